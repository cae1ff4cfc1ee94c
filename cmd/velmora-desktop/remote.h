#pragma once
// Pairing this PC with another instance: what the user gives, the remote configuration in
// remote.json, the device token in remote-token, and the exchange with the instance over a
// client pinned to its certificate when a fingerprint is known.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "core/context.h"
#include "core/time.h"
#include "errors/errors.h"
#include "fiscalbridge/transport.h"

namespace velmora::desktopapp::remote {

inline const errors::Sentinel ErrNotConfigured("remote: not configured");
inline const errors::Sentinel ErrPairingInput("inserisci il testo del QR oppure indirizzo e codice di abbinamento");
inline const errors::Sentinel ErrInstanceNotHTTPS("l'indirizzo dell'istanza deve usare https");
inline const errors::Sentinel ErrNotAnInstance("a questo indirizzo non risponde un'istanza Velmora");
inline const errors::Sentinel ErrClientTooOld(
    "questa versione dell'app è troppo vecchia per l'istanza: aggiornala dal portale Halvoran");
inline const errors::Sentinel ErrPairingCodeRejected(
    "codice di abbinamento non valido, scaduto o già usato: generane uno nuovo dal pannello");
inline const errors::Sentinel ErrTooManyPairingAttempts("troppi tentativi di abbinamento: riprova tra un minuto");
inline const errors::Sentinel ErrNoDeviceToken("remote: no device token");

struct Config {
  std::string Mode = "local";  // "local" or "remote"
  std::string InstanceURL;
  std::string Fingerprint;
  std::string DeviceID;
  std::string DeviceName;
  std::string EstablishmentID;
  std::string EstablishmentName;
  Instant PairedAt{};
  bool Kiosk = false;
  bool Autostart = false;
  bool FiscalBridge = false;
  std::string FiscalDriver = "noop";
  nlohmann::json FiscalDriverConfig;  // null: none
  bool Paired() const { return !InstanceURL.empty() && !DeviceID.empty(); }
};

// ErrNotConfigured without a file; "remote: config file is corrupted: ..." for a damaged one.
Config LoadConfig(const std::string& dataDir);
void SaveConfig(const std::string& dataDir, const Config& c);

struct PairInput {
  std::string QR;
  std::string URL;
  std::string Code;
  std::string Fingerprint;
  std::string DeviceName;
};

struct Target {
  std::string URL;  // an origin
  std::string Code;
  std::string Fingerprint;  // upper case, may be empty
  std::string EstablishmentName;
};
Target ParseInput(const PairInput& in);
// "https://host[:port]"; "http://" only for a loopback host.
std::string NormalizeInstanceURL(std::string_view text);
bool IsLoopbackHost(std::string_view host);
// Pre-release and build parts dropped; a version that cannot be read never blocks.
bool VersionAtLeast(std::string_view have, std::string_view min);

// The device token in remote-token of the data folder (standard base64 and a line feed, 0600).
class TokenStore {
 public:
  explicit TokenStore(std::string dataDir);
  std::string Get() const;  // ErrNoDeviceToken
  void Set(const std::string& token) const;
  void Delete() const;

 private:
  std::string path_;
};

struct Pairer {
  std::string Version;
  std::string Platform = "linux";
  std::shared_ptr<clock::Clock> Clock;
  // The client for a fingerprint; none: pinned when one is given, else the plain one.
  std::function<std::shared_ptr<fiscalbridge::HTTPTransport>(const std::string& fingerprint)> HTTP;

  struct Paired {
    std::string Token;
    remote::Config Config;
    nlohmann::json Meta;
  };
  Paired Pair(const Context& ctx, const PairInput& in) const;
};

// Pairs, stores the token and saves the configuration (keeping the local choices of an old one).
Config PairAndSave(const Context& ctx, const Pairer& p, const std::string& dataDir, const PairInput& in);

// Control characters of a text that came from elsewhere, made visible before it is printed.
std::string Printable(std::string_view text);

}  // namespace velmora::desktopapp::remote
