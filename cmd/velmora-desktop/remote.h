#pragma once
// Pairing this PC with another instance: what the user gives, the remote configuration in
// remote.json, the device token in remote-token, and the exchange with the instance over a
// client pinned to its certificate when a fingerprint is known.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "core/context.h"
#include "core/time.h"
#include "errors/errors.h"
#include "desktop/autostart.h"
#include "desktop/ui.h"
#include "fiscalagent/agent.h"
#include "fiscalagent/local.h"
#include "fiscalagent/transport.h"
#include "launcher.h"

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
inline const errors::Sentinel ErrNotPaired(
    "remote: this PC is not paired with an instance (start with -pair or use the build with the window)");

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
  std::function<std::shared_ptr<fiscalagent::HTTPTransport>(const std::string& fingerprint)> HTTP;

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

// ---- The panel in a browser -----------------------------------------------------------------

using OpenFunc = std::function<void(const std::string& url)>;
// Finds a program in PATH: its full path, or nullopt.
using LookPathFunc = std::function<std::optional<std::string>(const std::string& name)>;

struct WindowOptions {
  std::string URL;
  std::string Title;
  bool Kiosk = false;
  OpenFunc OpenExternal;
  int Width = 1366;
  int Height = 860;
};

// The browsers to try, in order: paths on "windows" and "darwin", program names elsewhere.
std::vector<std::string> KioskCandidates(std::string_view goos, const desktop::EnvLookup& env);
// "--kiosk" (only for a kiosk), "--app=<url>", "--no-first-run", "--disable-features=Translate"
// and, with a profile folder, "--user-data-dir=<folder>".
std::vector<std::string> KioskArgs(const std::string& url, const std::string& profileDir, bool kiosk = true);

// Opens the panel in a browser of its own profile, so that the instance's cookies never mix with
// the user's browsing; without such a browser, hands the address to Fallback.
class BrowserWindow {
 public:
  OpenFunc Fallback;
  std::string ProfileDir;
  std::string GOOS = "linux";
  LookPathFunc LookPath;     // none: PATH of the process
  desktop::EnvLookup Env;    // none: the process environment

  ~BrowserWindow();
  // The first candidate found, or empty.
  std::string kioskBrowser() const;
  // Returns at once; a browser it started is ended with ctx. Throws what Fallback throws. May
  // be called again (the panel opened once more).
  void open(const Context& ctx, const WindowOptions& o);

 private:
  std::mutex mu_;
  std::vector<std::thread> waiters_;
};

// ---- Remote mode ----------------------------------------------------------------------------

using ClientFactory = std::function<std::shared_ptr<fiscalagent::HTTPTransport>(const std::string& fingerprint)>;

struct Options {
  std::string Version;
  std::string GOOS = "linux";
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<fiscalagent::LocalDrivers> Drivers;  // none: the built-in ones ("noop")
  ClientFactory HTTPClient;                             // none: pinned when a fingerprint is given
  std::shared_ptr<desktop::Autostart> Autostart;        // none: the XDG entry of this executable
  std::string DataDirFlag;                              // the data-dir option as given
  OpenFunc OpenExternal;                                // none: the interface's OpenURL
  bool NoBrowser = false;  // the panel only through the interface's OpenURL, no browser of its own
  LookPathFunc LookPath;
  desktop::EnvLookup Env;
};

// The desktop as a thin client of a paired instance: its panel (through the loopback proxy when
// the instance's certificate is pinned), the fiscal-bridge agent, start at login, and the end of
// the pairing when the instance refuses the device token.
class Mode final : public RemoteMode {
 public:
  explicit Mode(Options o);

  // remote.json loads and says "remote".
  bool Configured(const std::string& dataDir) override;
  // Until the interface quits, ctx ends or the device is revoked.
  void Run(const Context& ctx, desktop::UI& ui, const std::string& dataDir, std::shared_ptr<Logger> log) override;

  Config PairAndSave(const Context& ctx, const std::string& dataDir, const PairInput& in) const;
  fiscalagent::AgentState BridgeState() const;
  // Tells the instance, then forgets the pairing locally whatever it answered; the error says
  // when the instance did not confirm.
  void Unpair(const Context& ctx, const std::string& dataDir, const std::string& token,
              fiscalagent::HTTPTransport& http, Config c) const;

  std::vector<desktop::MenuItem> menu(const Context& ctx, desktop::UI& ui, const std::string& dataDir,
                                      const std::string& token, const Config& c,
                                      std::shared_ptr<fiscalagent::HTTPTransport> http, std::function<void()> show);

 private:
  Pairer pairer() const;
  std::shared_ptr<fiscalagent::HTTPTransport> client(const std::string& fingerprint) const;
  std::shared_ptr<fiscalagent::Agent> newAgent(const std::string& token, std::shared_ptr<fiscalagent::HTTPTransport> http,
                                                const std::string& dataDir, std::shared_ptr<Logger> log, const Config& c);
  void applyAutostart(Logger& log, const Config& c);

  Options o_;
  mutable std::mutex mu_;
  std::shared_ptr<fiscalagent::Agent> agent_;
};

// The 127/8 address of this data folder's proxy when the panel opens in the user's own browser:
// never 127.0.0.1, and the same at every start so the panel's session survives a restart.
std::string OwnLoopbackHost(const std::string& dataDir);

}  // namespace velmora::desktopapp::remote
