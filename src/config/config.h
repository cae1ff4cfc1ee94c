#pragma once
// The configuration of a running instance. A server reads the VELMORA_ variables and
// DATABASE_URL of its environment; the desktop program passes a private map so nothing of
// the process environment leaks in. Every key is read through the lookup alone.
//
// The record holds secrets (SecretKeys, BootstrapOwner.Password, SMTPURL, DatabaseURL):
// never log it, and errors never echo them.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ip_prefix.h"
#include "core/log.h"
#include "errors/errors.h"

namespace velmora::config {

// Answers the value of a key, or nullopt when it is not set.
using Lookup = std::function<std::optional<std::string>(std::string_view key)>;

// The process environment.
Lookup EnvironmentLookup();
// A private map; keys it does not hold are unset.
Lookup MapLookup(std::map<std::string, std::string> values);

inline const errors::Sentinel ErrInvalidConfiguration("invalid configuration");

// One defect, naming the key it concerns (the first key for a defect across several).
class EntryError : public errors::Error {
 public:
  EntryError(std::string key, std::string text, std::vector<std::exception_ptr> causes = {})
      : Error(std::move(text), std::move(causes)), key_(std::move(key)) {}
  const std::string& Key() const noexcept { return key_; }

 private:
  std::string key_;
};

// Every defect found, together: "invalid configuration" then one line per entry. Each entry
// is an EntryError reachable with errors::As / errors::Is. Matches ErrInvalidConfiguration.
class InvalidError : public errors::Error {
 public:
  explicit InvalidError(std::vector<std::exception_ptr> entries);
  const std::vector<std::exception_ptr>& Entries() const noexcept { return Causes(); }
  bool Matches(const errors::Sentinel& sentinel) const noexcept override;
};

struct BootstrapOwner {
  std::string Email;         // VELMORA_BOOTSTRAP_OWNER_EMAIL
  std::string Name;          // VELMORA_BOOTSTRAP_OWNER_NAME
  std::string Organization;  // VELMORA_BOOTSTRAP_OWNER_ORG
  std::string Password;      // VELMORA_ADMIN_PASSWORD (secret)
};

// The PostgreSQL connections kept beside the handlers' for the background jobs.
inline constexpr int kJobConnections = 4;

// A variable with the project's prefix that no key reads, and the key nearest to it (empty when
// none is close enough to be what was meant).
struct UnknownKey {
  std::string Name;
  std::string Nearest;
  bool operator==(const UnknownKey&) const = default;
};

struct Config {
  std::string Addr = "127.0.0.1:8080";       // VELMORA_ADDR
  std::string BaseURL;                        // VELMORA_BASE_URL, as configured
  std::string DataDir = "data";               // VELMORA_DATA_DIR
  std::string DatabaseURL;                    // DATABASE_URL; empty = SQLite in DataDir
  std::vector<std::string> SecretKeys;        // VELMORA_SECRET_KEY, raw 32-byte keys, first active
  bool AutoMigrate = true;                    // VELMORA_AUTO_MIGRATE
  std::vector<std::string> TLSAutocertDomains;  // VELMORA_TLS_AUTOCERT_DOMAINS, lower case
  std::string ACMEDirectoryURL;                 // VELMORA_ACME_DIRECTORY_URL, testing only; empty: Let's Encrypt
  std::string ACMECAFile;                       // VELMORA_ACME_CA_FILE, testing only: trust for that CA's address
  velmora::LogLevel LogLevel = velmora::LogLevel::Info;  // VELMORA_LOG_LEVEL
  std::vector<IPPrefix> TrustedProxies;       // VELMORA_TRUSTED_PROXIES
  bool Dev = false;                           // VELMORA_DEV
  std::string Edition = "server";             // VELMORA_EDITION: "server" or "desktop"
  int PublicReadsPerMinute = 0;               // VELMORA_PUBLIC_READS_PER_MINUTE (server: 60 when <= 0)
  int PublicCreationsPerMinute = 0;           // VELMORA_PUBLIC_CREATIONS_PER_MINUTE (server: 10 when <= 0)
  int EstablishmentCreationsPerMinute = 300;  // VELMORA_ESTABLISHMENT_CREATIONS_PER_MINUTE, 1 or more
  int Workers = 32;                           // VELMORA_WORKERS: requests handled at once, 1 or more
  int DBPoolSize = 0;                         // VELMORA_DB_POOL_SIZE (PostgreSQL; 0: Workers + kJobConnections)
  config::BootstrapOwner BootstrapOwner;
  bool RequireTOTPForOwners = false;          // VELMORA_REQUIRE_TOTP_FOR_OWNERS
  bool WebhooksAllowPrivate = false;          // VELMORA_WEBHOOKS_ALLOW_PRIVATE
  int WebhookAttemptRetentionDays = 0;        // VELMORA_WEBHOOK_ATTEMPT_RETENTION_DAYS (wiring: 30 when <= 0)
  std::chrono::nanoseconds HoldTTL = std::chrono::minutes(10);  // VELMORA_HOLD_TTL
  std::string SMTPURL;                        // VELMORA_SMTP_URL (may hold a password)
  std::string MailDir;                        // VELMORA_MAIL_DIR
  std::string MailFrom;                       // VELMORA_MAIL_FROM
  std::string StripeAPIURL;                   // VELMORA_STRIPE_API_URL
  int RefundMaxAttempts = 10;                 // VELMORA_REFUND_MAX_ATTEMPTS, 1..100
  // VELMORA_PRINTERS_ALLOW_LOOPBACK as given; unset follows Dev (see PrintersAllowLoopback).
  std::optional<bool> PrintersAllowLoopbackSetting;
  bool UpdateCheck = false;                   // VELMORA_UPDATE_CHECK
  std::string UpdateURL;                      // VELMORA_UPDATE_URL; empty = no update check
  std::string Install;                        // VELMORA_INSTALL
  std::string DemoPairingUser;                // VELMORA_DEMO_PAIRING_USER
  std::string DemoPairingEstablishment;       // VELMORA_DEMO_PAIRING_ESTABLISHMENT
  bool Telemetry = false;                     // VELMORA_TELEMETRY: accepted, no effect
  // Prefixed variables of the environment that no key reads (FromEnvironment only): a typo
  // would otherwise start on the defaults without a word.
  std::vector<UnknownKey> Unknown;

  // Throws one InvalidError with an entry per problem when the server cannot serve: no base
  // URL outside development and the desktop edition, or no secret key.
  void ValidateServe() const;

  // VELMORA_BASE_URL when set, else "http://" + Addr ("localhost" put before a bare ":port").
  std::string EffectiveBaseURL() const;

  // VELMORA_MAIL_FROM when set, else "noreply@" + the host of the effective base URL, or
  // "noreply@localhost" when that has none. Never fails.
  std::string EffectiveMailFrom() const;

  // Whether printers may have loopback addresses: the setting, else the development flag.
  bool PrintersAllowLoopback() const { return PrintersAllowLoopbackSetting.value_or(Dev); }

  // VELMORA_DB_POOL_SIZE when set, else the handlers' connections and the jobs'.
  int EffectiveDBPoolSize() const { return DBPoolSize > 0 ? DBPoolSize : Workers + kJobConnections; }
};

// The keys Parse reads, in its order.
const std::vector<std::string>& KnownKeys();

// Of the names given (those of an environment), the prefixed ones that are neither a key nor a
// variable of the project's own scripts and tests, in the order given.
std::vector<UnknownKey> UnknownKeys(const std::vector<std::string>& names);

// "NAME (did you mean KEY?), NAME, ...": one line for a warning.
std::string DescribeUnknown(const std::vector<UnknownKey>& unknown);

// Reads every key through lookup: values trimmed, empty = unset = default. Throws one
// InvalidError holding every bad value.
Config Parse(const Lookup& lookup);

// Parse(EnvironmentLookup()), with Unknown filled from the process environment's names.
Config FromEnvironment();

}  // namespace velmora::config
