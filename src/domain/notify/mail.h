#pragma once
// Outgoing e-mail: the MIME form of a composed message and the transports that deliver it
// (SMTP, a folder of .eml files, the log).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "core/log.h"
#include "domain/notify/service.h"

namespace velmora::notify {

// The whole message, CR LF line ends; the same Email always gives the same bytes. Throws
// "notify: from address: ..." / "notify: recipient address: ..." for an unparsable address.
std::string BuildMIME(const Email& e);

// "%w: %w" around ErrPermanentFailure and cause: a failure that no retry can mend.
[[noreturn]] void throwPermanent(std::exception_ptr cause);
// BuildMIME for a transport: its failure is permanent.
std::string messageBytes(const Email& e);

// The parsed VELMORA_SMTP_URL.
struct smtpTarget {
  std::string Host;  // name or address, IPv6 without brackets
  std::string Addr;  // host:port, IPv6 in brackets
  std::string Port;
  bool ImplicitTLS = false;
  std::string Username;
  std::string Password;
  bool TLSOff = false;
};
// Throws "notify: invalid VELMORA_SMTP_URL" or "notify: VELMORA_SMTP_URL scheme must be smtp
// or smtps".
smtpTarget parseSMTPURL(std::string_view url);

struct SMTPDialer {
  std::chrono::milliseconds ConnectTimeout{15000};
};

struct SMTPTLSConfig {
  std::string ServerName;   // empty: the URL's host
  std::string CAPEM;        // extra trusted certificates (PEM); empty: the system's store only
  bool MinTLS13 = false;    // otherwise TLS 1.2 is the lowest version
};

// SMTP with STARTTLS (or TLS from the first byte for smtps). Clear text only to a loopback
// host or with ?tls=none, credentials never over a plain link to another host. 5xx replies are
// permanent failures, everything else temporary. One connection per message, 60 s in all.
class SMTPTransport : public Transport {
 public:
  explicit SMTPTransport(std::string url, std::optional<SMTPDialer> dialer = std::nullopt,
                         std::optional<SMTPTLSConfig> tls = std::nullopt)
      : url_(std::move(url)), dialer_(std::move(dialer)), tls_(std::move(tls)) {}
  std::string Kind() const override { return "smtp"; }
  std::string Send(const Context& ctx, const Email& e) override;

  // Test hook: the whole-send limit (60 s).
  void SetTimeLimit(std::chrono::milliseconds d) { limit_ = d; }

 private:
  std::string url_;
  std::optional<SMTPDialer> dialer_;
  std::optional<SMTPTLSConfig> tls_;
  std::chrono::milliseconds limit_{60000};
};

// Each message as "<UTC stamp>-<id>.eml" in a folder of the owner's only, written under a
// temporary name and renamed into place, so a watcher never reads half a message.
class FileTransport : public Transport {
 public:
  explicit FileTransport(std::string dir, std::shared_ptr<clock::Clock> clock = nullptr)
      : dir_(std::move(dir)), clock_(std::move(clock)) {}
  std::string Kind() const override { return "file"; }
  std::string Send(const Context& ctx, const Email& e) override;  // the file name

 private:
  std::string dir_;
  std::shared_ptr<clock::Clock> clock_;
};

// Sends nothing: logs that the message reached no one and reports it sent.
class LogTransport : public Transport {
 public:
  explicit LogTransport(std::shared_ptr<Logger> log = nullptr) : log_(std::move(log)) {}
  std::string Kind() const override { return "log"; }
  std::string Send(const Context& ctx, const Email& e) override;

 private:
  std::shared_ptr<Logger> log_;
};

// The transport the configuration asks for: SMTP when smtp_url is set, else the folder when
// mail_dir is set, else the log.
std::shared_ptr<Transport> TransportFor(std::string_view smtp_url, std::string_view mail_dir,
                                        std::shared_ptr<clock::Clock> clock, std::shared_ptr<Logger> log);

}  // namespace velmora::notify
