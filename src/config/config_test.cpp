#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "crypto/base64.h"

namespace velmora::config {
namespace {

using namespace std::chrono_literals;
using Map = std::map<std::string, std::string>;

const std::string kKeyA(32, 'a');
const std::string kKeyB(32, 'b');
const std::string kKeyAText = crypto::EncodeBase64(kKeyA);  // padded, as the desktop writes it

TEST(Config, Defaults) {
  const Config c = Parse(MapLookup({}));
  EXPECT_EQ(c.Addr, "127.0.0.1:8080");
  EXPECT_EQ(c.BaseURL, "");
  EXPECT_EQ(c.DataDir, "data");
  EXPECT_EQ(c.DatabaseURL, "");
  EXPECT_TRUE(c.SecretKeys.empty());
  EXPECT_TRUE(c.AutoMigrate);
  EXPECT_TRUE(c.TLSAutocertDomains.empty());
  EXPECT_EQ(c.LogLevel, LogLevel::Info);
  EXPECT_TRUE(c.TrustedProxies.empty());
  EXPECT_FALSE(c.Dev);
  EXPECT_EQ(c.Edition, "server");
  EXPECT_EQ(c.PublicReadsPerMinute, 0);
  EXPECT_EQ(c.PublicCreationsPerMinute, 0);
  EXPECT_EQ(c.EstablishmentCreationsPerMinute, 300);
  EXPECT_EQ(c.Workers, 32);
  EXPECT_EQ(c.EffectiveDBPoolSize(), 32 + kJobConnections);
  EXPECT_EQ(c.BootstrapOwner.Email, "");
  EXPECT_FALSE(c.RequireTOTPForOwners);
  EXPECT_FALSE(c.WebhooksAllowPrivate);
  EXPECT_EQ(c.WebhookAttemptRetentionDays, 0);
  EXPECT_EQ(c.HoldTTL, 10min);
  EXPECT_EQ(c.SMTPURL, "");
  EXPECT_EQ(c.MailDir, "");
  EXPECT_EQ(c.MailFrom, "");
  EXPECT_EQ(c.StripeAPIURL, "");
  EXPECT_EQ(c.RefundMaxAttempts, 10);
  EXPECT_FALSE(c.PrintersAllowLoopbackSetting.has_value());
  EXPECT_FALSE(c.UpdateCheck);
  EXPECT_EQ(c.UpdateURL, "");
  EXPECT_EQ(c.Install, "");
  EXPECT_EQ(c.DemoPairingUser, "");
  EXPECT_FALSE(c.Telemetry);
}

TEST(Config, GoodValues) {
  struct Case {
    Map values;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {{{"VELMORA_ADDR", ":0"}}, [](const Config& c) { EXPECT_EQ(c.Addr, ":0"); }},
      {{{"VELMORA_ADDR", "0.0.0.0:65535"}}, [](const Config& c) { EXPECT_EQ(c.Addr, "0.0.0.0:65535"); }},
      {{{"VELMORA_ADDR", "[::1]:8080"}}, [](const Config& c) { EXPECT_EQ(c.Addr, "[::1]:8080"); }},
      {{{"DATABASE_URL", "postgresql://db/velmora?sslmode=disable"}},
       [](const Config& c) { EXPECT_EQ(c.DatabaseURL, "postgresql://db/velmora?sslmode=disable"); }},
      {{{"VELMORA_BASE_URL", " https://panel.example.it "}},
       [](const Config& c) { EXPECT_EQ(c.BaseURL, "https://panel.example.it"); }},
      {{{"VELMORA_DATA_DIR", "/var/lib/velmora"}}, [](const Config& c) { EXPECT_EQ(c.DataDir, "/var/lib/velmora"); }},
      {{{"DATABASE_URL", "postgres://u:p@db/velmora"}},
       [](const Config& c) { EXPECT_EQ(c.DatabaseURL, "postgres://u:p@db/velmora"); }},
      {{{"VELMORA_SECRET_KEY", kKeyAText}}, [](const Config& c) { EXPECT_EQ(c.SecretKeys, std::vector{kKeyA}); }},
      {{{"VELMORA_SECRET_KEY", " " + crypto::EncodeBase64(kKeyB, crypto::Alphabet::Std, crypto::Padding::Without) +
                                   " , ," + kKeyAText}},
       [](const Config& c) { EXPECT_EQ(c.SecretKeys, (std::vector{kKeyB, kKeyA})); }},
      {{{"VELMORA_AUTO_MIGRATE", "F"}}, [](const Config& c) { EXPECT_FALSE(c.AutoMigrate); }},
      {{{"VELMORA_TLS_AUTOCERT_DOMAINS", "Panel.Example.IT, ,www.example.it,"}},
       [](const Config& c) {
         EXPECT_EQ(c.TLSAutocertDomains, (std::vector<std::string>{"panel.example.it", "www.example.it"}));
       }},
      {{{"VELMORA_ACME_DIRECTORY_URL", "https://127.0.0.1:14000/dir"}, {"VELMORA_ACME_CA_FILE", "/tmp/ca.pem"}},
       [](const Config& c) {
         EXPECT_EQ(c.ACMEDirectoryURL, "https://127.0.0.1:14000/dir");
         EXPECT_EQ(c.ACMECAFile, "/tmp/ca.pem");
       }},
      {{{"VELMORA_LOG_LEVEL", "warn"}}, [](const Config& c) { EXPECT_EQ(c.LogLevel, LogLevel::Warn); }},
      {{{"VELMORA_TRUSTED_PROXIES", "10.0.0.0/8, 192.168.1.7,fd00::/8"}},
       [](const Config& c) {
         ASSERT_EQ(c.TrustedProxies.size(), 3u);
         EXPECT_EQ(c.TrustedProxies[0].String(), "10.0.0.0/8");
         EXPECT_EQ(c.TrustedProxies[1].String(), "192.168.1.7/32");
         EXPECT_EQ(c.TrustedProxies[2].String(), "fd00::/8");
       }},
      {{{"VELMORA_DEV", "1"}}, [](const Config& c) { EXPECT_TRUE(c.Dev); }},
      {{{"VELMORA_EDITION", "desktop"}}, [](const Config& c) { EXPECT_EQ(c.Edition, "desktop"); }},
      {{{"VELMORA_PUBLIC_READS_PER_MINUTE", "+120"}, {"VELMORA_PUBLIC_CREATIONS_PER_MINUTE", "-1"}},
       [](const Config& c) {
         EXPECT_EQ(c.PublicReadsPerMinute, 120);
         EXPECT_EQ(c.PublicCreationsPerMinute, -1);
       }},
      {{{"VELMORA_ESTABLISHMENT_CREATIONS_PER_MINUTE", "1200"}},
       [](const Config& c) { EXPECT_EQ(c.EstablishmentCreationsPerMinute, 1200); }},
      // The pool follows the handlers unless given.
      {{{"VELMORA_WORKERS", "64"}}, [](const Config& c) { EXPECT_EQ(c.EffectiveDBPoolSize(), 64 + kJobConnections); }},
      {{{"VELMORA_WORKERS", "8"}, {"VELMORA_DB_POOL_SIZE", "12"}},
       [](const Config& c) {
         EXPECT_EQ(c.Workers, 8);
         EXPECT_EQ(c.EffectiveDBPoolSize(), 12);
       }},
      {{{"VELMORA_BOOTSTRAP_OWNER_EMAIL", "owner@example.it"},
        {"VELMORA_BOOTSTRAP_OWNER_NAME", "Anna Rossi"},
        {"VELMORA_BOOTSTRAP_OWNER_ORG", "Bagni Anna"},
        {"VELMORA_ADMIN_PASSWORD", "s3cret pass"}},
       [](const Config& c) {
         EXPECT_EQ(c.BootstrapOwner.Email, "owner@example.it");
         EXPECT_EQ(c.BootstrapOwner.Name, "Anna Rossi");
         EXPECT_EQ(c.BootstrapOwner.Organization, "Bagni Anna");
         EXPECT_EQ(c.BootstrapOwner.Password, "s3cret pass");
       }},
      // Without the e-mail the other three are kept and ask for nothing.
      {{{"VELMORA_BOOTSTRAP_OWNER_NAME", "Anna"}},
       [](const Config& c) { EXPECT_EQ(c.BootstrapOwner.Name, "Anna"); }},
      {{{"VELMORA_REQUIRE_TOTP_FOR_OWNERS", "TRUE"}}, [](const Config& c) { EXPECT_TRUE(c.RequireTOTPForOwners); }},
      {{{"VELMORA_WEBHOOKS_ALLOW_PRIVATE", "True"}}, [](const Config& c) { EXPECT_TRUE(c.WebhooksAllowPrivate); }},
      {{{"VELMORA_WEBHOOK_ATTEMPT_RETENTION_DAYS", "7"}},
       [](const Config& c) { EXPECT_EQ(c.WebhookAttemptRetentionDays, 7); }},
      {{{"VELMORA_HOLD_TTL", "1h30m"}}, [](const Config& c) { EXPECT_EQ(c.HoldTTL, 90min); }},
      {{{"VELMORA_SMTP_URL", "smtps://user:pa%40ss@mail.example.it:465?tls=none"}},
       [](const Config& c) { EXPECT_EQ(c.SMTPURL, "smtps://user:pa%40ss@mail.example.it:465?tls=none"); }},
      // Clear text without credentials, or with them to this machine only.
      {{{"VELMORA_SMTP_URL", "smtp://mail.example.it:25?tls=none"}},
       [](const Config& c) { EXPECT_EQ(c.SMTPURL, "smtp://mail.example.it:25?tls=none"); }},
      {{{"VELMORA_SMTP_URL", "smtp://u:p@[::1]:2525?tls=none"}},
       [](const Config& c) { EXPECT_EQ(c.SMTPURL, "smtp://u:p@[::1]:2525?tls=none"); }},
      {{{"VELMORA_SMTP_URL", "smtp://u:p@mail.example.it:587?tls=x&tls=none"}},
       [](const Config& c) { EXPECT_EQ(c.SMTPURL, "smtp://u:p@mail.example.it:587?tls=x&tls=none"); }},
      {{{"VELMORA_MAIL_DIR", "/tmp/mail"}}, [](const Config& c) { EXPECT_EQ(c.MailDir, "/tmp/mail"); }},
      {{{"VELMORA_MAIL_FROM", "Bagni Anna <prenotazioni@bagnianna.it>"}},
       [](const Config& c) { EXPECT_EQ(c.MailFrom, "Bagni Anna <prenotazioni@bagnianna.it>"); }},
      {{{"VELMORA_MAIL_FROM", "\"Anna, Bagni\" <a.b+c@bagni-anna.it>"}},
       [](const Config& c) { EXPECT_EQ(c.MailFrom, "\"Anna, Bagni\" <a.b+c@bagni-anna.it>"); }},
      {{{"VELMORA_STRIPE_API_URL", "http://127.0.0.1:12111"}},
       [](const Config& c) { EXPECT_EQ(c.StripeAPIURL, "http://127.0.0.1:12111"); }},
      {{{"VELMORA_REFUND_MAX_ATTEMPTS", "100"}}, [](const Config& c) { EXPECT_EQ(c.RefundMaxAttempts, 100); }},
      {{{"VELMORA_REFUND_MAX_ATTEMPTS", "1"}}, [](const Config& c) { EXPECT_EQ(c.RefundMaxAttempts, 1); }},
      {{{"VELMORA_PRINTERS_ALLOW_LOOPBACK", " t "}}, [](const Config& c) { EXPECT_TRUE(c.PrintersAllowLoopback()); }},
      {{{"VELMORA_PRINTERS_ALLOW_LOOPBACK", "false"}, {"VELMORA_DEV", "true"}},
       [](const Config& c) { EXPECT_FALSE(c.PrintersAllowLoopback()); }},
      {{{"VELMORA_DEV", "true"}}, [](const Config& c) { EXPECT_TRUE(c.PrintersAllowLoopback()); }},
      {{{"VELMORA_UPDATE_CHECK", "true"}, {"VELMORA_UPDATE_URL", "https://updates.example.it/feed.json"}},
       [](const Config& c) {
         EXPECT_TRUE(c.UpdateCheck);
         EXPECT_EQ(c.UpdateURL, "https://updates.example.it/feed.json");
       }},
      {{{"VELMORA_INSTALL", "docker"}}, [](const Config& c) { EXPECT_EQ(c.Install, "docker"); }},
      {{{"VELMORA_DEMO_PAIRING_USER", " demo@example.it "}, {"VELMORA_DEMO_PAIRING_ESTABLISHMENT", " lido-demo "}},
       [](const Config& c) {
         EXPECT_EQ(c.DemoPairingUser, "demo@example.it");
         EXPECT_EQ(c.DemoPairingEstablishment, "lido-demo");
       }},
      {{{"VELMORA_TELEMETRY", "false"}}, [](const Config& c) { EXPECT_FALSE(c.Telemetry); }},
      // Empty after trimming counts as unset.
      {{{"VELMORA_HOLD_TTL", "   "}, {"VELMORA_ADDR", ""}, {"VELMORA_DEMO_PAIRING_USER", " "}},
       [](const Config& c) {
         EXPECT_EQ(c.HoldTTL, 10min);
         EXPECT_EQ(c.Addr, "127.0.0.1:8080");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.values.begin()->first + "=" + tc.values.begin()->second);
    try {
      tc.check(Parse(MapLookup(tc.values)));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(Config, BadValues) {
  struct Case {
    std::string key;
    std::string value;
    std::string entry;
  };
  const std::string keys_msg = "VELMORA_SECRET_KEY: must be one or more comma-separated base64 32-byte keys: ";
  const Case cases[] = {
      {"VELMORA_SECRET_KEY", "not*base64", keys_msg + "key 0: illegal base64 data at input byte 3"},
      {"VELMORA_SECRET_KEY", kKeyAText + "," + crypto::EncodeBase64(std::string(16, 'x')),
       keys_msg + "key 1 has 16 bytes, want 32"},
      {"VELMORA_SECRET_KEY", " , ", keys_msg + "no key given"},
      {"VELMORA_SECRET_KEY", crypto::EncodeBase64(std::string(32, '\xfb'), crypto::Alphabet::URL),
       keys_msg + "key 0: illegal base64 data at input byte 0"},
      {"VELMORA_ADDR", "nonsense", "VELMORA_ADDR: must be an IP address and a port, like 127.0.0.1:8080, [::1]:8080 or :8080"},
      {"VELMORA_ADDR", "localhost:8080", "VELMORA_ADDR: must be an IP address and a port, like 127.0.0.1:8080, [::1]:8080 or :8080"},
      {"VELMORA_ADDR", "127.0.0.1", "VELMORA_ADDR: must be an IP address and a port, like 127.0.0.1:8080, [::1]:8080 or :8080"},
      {"VELMORA_ADDR", "127.0.0.1:65536", "VELMORA_ADDR: must be an IP address and a port, like 127.0.0.1:8080, [::1]:8080 or :8080"},
      {"VELMORA_ADDR", "127.0.0.1:", "VELMORA_ADDR: must be an IP address and a port, like 127.0.0.1:8080, [::1]:8080 or :8080"},
      {"VELMORA_ADDR", "::1:8080", "VELMORA_ADDR: must be an IP address and a port, like 127.0.0.1:8080, [::1]:8080 or :8080"},
      {"VELMORA_ADDR", "256.0.0.1:80", "VELMORA_ADDR: must be an IP address and a port, like 127.0.0.1:8080, [::1]:8080 or :8080"},
      {"VELMORA_BASE_URL", "panel.example.it", "VELMORA_BASE_URL: must be an http or https URL with a host"},
      {"VELMORA_BASE_URL", "ftp://panel.example.it", "VELMORA_BASE_URL: must be an http or https URL with a host"},
      {"DATABASE_URL", "mysql://u:hunter2@db/velmora",
       "DATABASE_URL: must be a postgres:// or postgresql:// URL (unset: SQLite in the data folder)"},
      {"VELMORA_ACME_DIRECTORY_URL", "not a url", "VELMORA_ACME_DIRECTORY_URL: must be an http or https URL with a host"},
      {"VELMORA_STRIPE_API_URL", "127.0.0.1:12111", "VELMORA_STRIPE_API_URL: must be an http or https URL with a host"},
      {"VELMORA_UPDATE_URL", "file:///etc/passwd", "VELMORA_UPDATE_URL: must be an http or https URL with a host"},
      {"VELMORA_AUTO_MIGRATE", "yes", "VELMORA_AUTO_MIGRATE: invalid boolean \"yes\""},
      {"VELMORA_LOG_LEVEL", "verbose", "VELMORA_LOG_LEVEL: must be one of debug, info, warn, error"},
      {"VELMORA_LOG_LEVEL", "INFO", "VELMORA_LOG_LEVEL: must be one of debug, info, warn, error"},
      {"VELMORA_TRUSTED_PROXIES", "10.0.0.0/8,10.0.0/8",
       "VELMORA_TRUSTED_PROXIES: invalid address prefix \"10.0.0/8\""},
      {"VELMORA_TRUSTED_PROXIES", "10.0.0.0/33", "VELMORA_TRUSTED_PROXIES: invalid address prefix \"10.0.0.0/33\""},
      {"VELMORA_DEV", "on", "VELMORA_DEV: invalid boolean \"on\""},
      {"VELMORA_EDITION", "Desktop", "VELMORA_EDITION: must be server or desktop"},
      {"VELMORA_PUBLIC_READS_PER_MINUTE", "6O", "VELMORA_PUBLIC_READS_PER_MINUTE: must be a whole number"},
      {"VELMORA_PUBLIC_CREATIONS_PER_MINUTE", "1.5", "VELMORA_PUBLIC_CREATIONS_PER_MINUTE: must be a whole number"},
      {"VELMORA_PUBLIC_CREATIONS_PER_MINUTE", "99999999999", "VELMORA_PUBLIC_CREATIONS_PER_MINUTE: must be a whole number"},
      {"VELMORA_PUBLIC_READS_PER_MINUTE", "+-5", "VELMORA_PUBLIC_READS_PER_MINUTE: must be a whole number"},
      {"VELMORA_ESTABLISHMENT_CREATIONS_PER_MINUTE", "0",
       "VELMORA_ESTABLISHMENT_CREATIONS_PER_MINUTE: must be a whole number of at least 1"},
      {"VELMORA_WORKERS", "0", "VELMORA_WORKERS: must be a whole number between 1 and 1024"},
      {"VELMORA_DB_POOL_SIZE", "-3", "VELMORA_DB_POOL_SIZE: must be a whole number between 1 and 10000"},
      // 32 handlers by default, and the jobs' 4.
      {"VELMORA_DB_POOL_SIZE", "35",
       "VELMORA_DB_POOL_SIZE: must be at least VELMORA_WORKERS + 4 (36): one connection per handler and 4 for the "
       "background jobs"},
      {"VELMORA_BOOTSTRAP_OWNER_EMAIL", "owner@example.it",
       "VELMORA_BOOTSTRAP_OWNER_EMAIL requires VELMORA_BOOTSTRAP_OWNER_NAME, VELMORA_BOOTSTRAP_OWNER_ORG and "
       "VELMORA_ADMIN_PASSWORD"},
      {"VELMORA_REQUIRE_TOTP_FOR_OWNERS", "2", "VELMORA_REQUIRE_TOTP_FOR_OWNERS: invalid boolean \"2\""},
      {"VELMORA_WEBHOOKS_ALLOW_PRIVATE", "tRUE", "VELMORA_WEBHOOKS_ALLOW_PRIVATE: invalid boolean \"tRUE\""},
      {"VELMORA_WEBHOOK_ATTEMPT_RETENTION_DAYS", "30d",
       "VELMORA_WEBHOOK_ATTEMPT_RETENTION_DAYS: must be a whole number"},
      {"VELMORA_HOLD_TTL", "10", "VELMORA_HOLD_TTL: must be a positive duration like 10m"},
      {"VELMORA_HOLD_TTL", "0s", "VELMORA_HOLD_TTL: must be a positive duration like 10m"},
      {"VELMORA_HOLD_TTL", "-5m", "VELMORA_HOLD_TTL: must be a positive duration like 10m"},
      {"VELMORA_SMTP_URL", "http://mail.example.it",
       "VELMORA_SMTP_URL: must be a URL with the scheme smtp or smtps and a host"},
      {"VELMORA_SMTP_URL", "smtp://user:hunter2@", "VELMORA_SMTP_URL: must be a URL with the scheme smtp or smtps and a host"},
      {"VELMORA_SMTP_URL", "smtp://u:hunter2@mail.example.it:25?tls=none",
       "VELMORA_SMTP_URL: ?tls=none with a user and password: credentials go only over an encrypted link or to this "
       "machine"},
      {"VELMORA_SMTP_URL", "smtp://u@10.0.0.5?port=2&tls=none",
       "VELMORA_SMTP_URL: ?tls=none with a user and password: credentials go only over an encrypted link or to this "
       "machine"},
      {"VELMORA_MAIL_FROM", "a@example.it, b@example.it", "VELMORA_MAIL_FROM: must be one e-mail address"},
      {"VELMORA_MAIL_FROM", "not an address", "VELMORA_MAIL_FROM: must be one e-mail address"},
      {"VELMORA_MAIL_FROM", "a@example.it\r\nBcc: x@evil.example", "VELMORA_MAIL_FROM: must be one e-mail address"},
      {"VELMORA_REFUND_MAX_ATTEMPTS", "0", "VELMORA_REFUND_MAX_ATTEMPTS: must be a whole number between 1 and 100"},
      {"VELMORA_REFUND_MAX_ATTEMPTS", "101", "VELMORA_REFUND_MAX_ATTEMPTS: must be a whole number between 1 and 100"},
      {"VELMORA_PRINTERS_ALLOW_LOOPBACK", "maybe", "VELMORA_PRINTERS_ALLOW_LOOPBACK: invalid boolean \"maybe\""},
      {"VELMORA_UPDATE_CHECK", "off", "VELMORA_UPDATE_CHECK: invalid boolean \"off\""},
      {"VELMORA_DEMO_PAIRING_USER", "demo@example.it",
       "VELMORA_DEMO_PAIRING_USER and VELMORA_DEMO_PAIRING_ESTABLISHMENT: set both or neither"},
      {"VELMORA_DEMO_PAIRING_ESTABLISHMENT", "lido-demo",
       "VELMORA_DEMO_PAIRING_USER and VELMORA_DEMO_PAIRING_ESTABLISHMENT: set both or neither"},
      {"VELMORA_TELEMETRY", "nope", "VELMORA_TELEMETRY: invalid boolean \"nope\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key + "=" + tc.value);
    try {
      Parse(MapLookup({{tc.key, tc.value}}));
      ADD_FAILURE() << "accepted";
    } catch (const InvalidError& e) {
      EXPECT_EQ(std::string(e.what()), "invalid configuration\n" + tc.entry);
      EXPECT_TRUE(errors::Is(e, ErrInvalidConfiguration));
      ASSERT_EQ(e.Entries().size(), 1u);
      const auto* entry = errors::As<EntryError>(e.Entries()[0]);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->what(), tc.entry);
    }
  }
}

TEST(Config, SeveralBadKeysTogetherWithoutSecrets) {
  const std::string secret_text = "c2VjcmV0LWtleS10b28tc2hvcnQ=";  // 20 bytes
  try {
    Parse(MapLookup({{"VELMORA_HOLD_TTL", "soon"},
                     {"VELMORA_SECRET_KEY", secret_text},
                     {"VELMORA_SMTP_URL", "ftp://user:hunter2@mail.example.it"},
                     {"VELMORA_BOOTSTRAP_OWNER_EMAIL", "owner@example.it"},
                     {"VELMORA_ADMIN_PASSWORD", "pa55word"},
                     {"VELMORA_DEV", "yes"}}));
    FAIL() << "accepted";
  } catch (const InvalidError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text,
              "invalid configuration\n"
              "VELMORA_SECRET_KEY: must be one or more comma-separated base64 32-byte keys: key 0 has 20 bytes, "
              "want 32\n"
              "VELMORA_DEV: invalid boolean \"yes\"\n"
              "VELMORA_BOOTSTRAP_OWNER_EMAIL requires VELMORA_BOOTSTRAP_OWNER_NAME, VELMORA_BOOTSTRAP_OWNER_ORG and "
              "VELMORA_ADMIN_PASSWORD\n"
              "VELMORA_HOLD_TTL: must be a positive duration like 10m\n"
              "VELMORA_SMTP_URL: must be a URL with the scheme smtp or smtps and a host");
    for (const std::string& secret : {secret_text, std::string("hunter2"), std::string("pa55word")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    std::vector<std::string> keys;
    for (const auto& entry : e.Entries()) keys.push_back(errors::As<EntryError>(entry)->Key());
    EXPECT_EQ(keys, (std::vector<std::string>{"VELMORA_SECRET_KEY", "VELMORA_DEV", "VELMORA_BOOTSTRAP_OWNER_EMAIL",
                                              "VELMORA_HOLD_TTL", "VELMORA_SMTP_URL"}));
  }
}

TEST(Config, BadBase64KeyKeepsItsCause) {
  try {
    Parse(MapLookup({{"VELMORA_SECRET_KEY", "@@@@"}}));
    FAIL() << "accepted";
  } catch (const InvalidError& e) {
    EXPECT_TRUE(errors::Is(e, crypto::ErrBase64));
  }
}

// The desktop program's nine keys; the process environment must not reach the record.
TEST(Config, PrivateMapIgnoresProcessEnvironment) {
  ::setenv("VELMORA_DEV", "true", 1);
  ::setenv("VELMORA_HOLD_TTL", "not a duration", 1);
  ::setenv("DATABASE_URL", "postgres://elsewhere/db", 1);
  const Map desktop = {
      {"VELMORA_AUTO_MIGRATE", "true"},
      {"VELMORA_TELEMETRY", "false"},
      {"VELMORA_EDITION", "desktop"},
      {"VELMORA_LOG_LEVEL", "info"},
      {"VELMORA_ADDR", "127.0.0.1:49152"},
      {"VELMORA_BASE_URL", "http://127.0.0.1:49152"},
      {"VELMORA_DATA_DIR", "/home/anna/.velmora"},
      {"VELMORA_SECRET_KEY", kKeyAText},
      {"VELMORA_UPDATE_URL", "https://updates.example.it/feed.json"},
  };
  const Config c = Parse(MapLookup(desktop));
  EXPECT_FALSE(c.Dev);
  EXPECT_EQ(c.HoldTTL, 10min);
  EXPECT_EQ(c.DatabaseURL, "");
  EXPECT_EQ(c.Edition, "desktop");
  EXPECT_EQ(c.DataDir, "/home/anna/.velmora");
  EXPECT_EQ(c.SecretKeys, std::vector{kKeyA});
  EXPECT_NO_THROW(c.ValidateServe());

  // The server reads the same keys from its environment.
  ::unsetenv("VELMORA_HOLD_TTL");
  const Config env = FromEnvironment();
  EXPECT_TRUE(env.Dev);
  EXPECT_EQ(env.DatabaseURL, "postgres://elsewhere/db");
  ::unsetenv("VELMORA_DEV");
  ::unsetenv("DATABASE_URL");
}

TEST(Config, ValidateServe) {
  auto text = [](const Config& c) -> std::string {
    try {
      c.ValidateServe();
    } catch (const InvalidError& e) {
      return e.what();
    }
    return "ok";
  };
  const std::string base = "VELMORA_BASE_URL is required in production (set VELMORA_DEV=true for local development)";
  const std::string key = "VELMORA_SECRET_KEY is required: generate one with `openssl rand -base64 32`";

  Config c;
  EXPECT_EQ(text(c), "invalid configuration\n" + base + "\n" + key);
  c.SecretKeys = {kKeyA};
  EXPECT_EQ(text(c), "invalid configuration\n" + base);
  c.Dev = true;
  EXPECT_EQ(text(c), "ok");
  c.Dev = false;
  c.Edition = "desktop";
  EXPECT_EQ(text(c), "ok");
  c.Edition = "server";
  c.BaseURL = "https://panel.example.it";
  EXPECT_EQ(text(c), "ok");
  c.SecretKeys.clear();
  EXPECT_EQ(text(c), "invalid configuration\n" + key);
}

TEST(Config, EffectiveBaseURLAndMailFrom) {
  struct Case {
    std::string base_url;
    std::string addr;
    std::string mail_from;
    std::string want_base;
    std::string want_from;
  };
  const Case cases[] = {
      {"", "127.0.0.1:8080", "", "http://127.0.0.1:8080", "noreply@127.0.0.1"},
      {"", ":8080", "", "http://localhost:8080", "noreply@localhost"},
      {"https://panel.example.it:8443/app", ":8080", "", "https://panel.example.it:8443/app",
       "noreply@panel.example.it"},
      {"panel.example.it", ":8080", "", "panel.example.it", "noreply@localhost"},  // no scheme: no host
      {"http://", ":8080", "", "http://", "noreply@localhost"},
      {"https://panel.example.it", ":8080", "Bagni <info@bagni.it>", "https://panel.example.it",
       "Bagni <info@bagni.it>"},
  };
  for (const auto& tc : cases) {
    Config c;
    c.BaseURL = tc.base_url;
    c.Addr = tc.addr;
    c.MailFrom = tc.mail_from;
    EXPECT_EQ(c.EffectiveBaseURL(), tc.want_base) << tc.base_url << " " << tc.addr;
    EXPECT_EQ(c.EffectiveMailFrom(), tc.want_from) << tc.base_url << " " << tc.addr;
  }
}

TEST(IPPrefix, ParseAndContains) {
  struct Case {
    std::string prefix;
    std::string ip;
    bool contains;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits cleared
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},  // IPv4 in IPv6 form judged as IPv4
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::5", false},
      {"::1", "::1", true},
      {"fd00::/8", "not an ip", false},
  };
  for (const auto& tc : cases) {
    const auto p = ParseIPPrefix(tc.prefix);
    ASSERT_TRUE(p.has_value()) << tc.prefix;
    EXPECT_EQ(p->Contains(tc.ip), tc.contains) << tc.prefix << " " << tc.ip;
  }
  EXPECT_EQ(ParseIPPrefix("10.1.2.3/8")->String(), "10.0.0.0/8");
  for (const char* bad : {"", "10.0.0/8", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/-1", "::/129",
                          "fe80::1%eth0", "10.0.0.0/8/8", " 10.0.0.0/8", "host.example"}) {
    EXPECT_FALSE(ParseIPPrefix(bad).has_value()) << bad;
  }
}

// A prefixed variable nothing reads is named with the key it most likely meant; the keys and the
// variables of the project's own scripts pass in silence.
TEST(UnknownKeys, NamedWithTheNearestKey) {
  const std::vector<std::string> names = {
      "PATH",  "VELMORA_ADRR", "VELMORA_DATABASE_URL", "VELMORA_ADDR", "DATABASE_URL", "VELMORA_LOG_LEVLE",
      "VELMORA_SMTPURL", "VELMORA_JOBS", "VELMORA_TEST_DATABASE_URL", "VELMORA_COMPLETELY_DIFFERENT", "VELMORA_X",
  };
  const std::vector<UnknownKey> want = {
      {"VELMORA_ADRR", "VELMORA_ADDR"},
      {"VELMORA_DATABASE_URL", "DATABASE_URL"},
      {"VELMORA_LOG_LEVLE", "VELMORA_LOG_LEVEL"},
      {"VELMORA_SMTPURL", "VELMORA_SMTP_URL"},
      {"VELMORA_COMPLETELY_DIFFERENT", ""},
      {"VELMORA_X", ""},
  };
  const auto got = UnknownKeys(names);
  EXPECT_EQ(got, want);
  EXPECT_EQ(DescribeUnknown(got),
            "VELMORA_ADRR (did you mean VELMORA_ADDR?), VELMORA_DATABASE_URL (did you mean DATABASE_URL?), "
            "VELMORA_LOG_LEVLE (did you mean VELMORA_LOG_LEVEL?), VELMORA_SMTPURL (did you mean VELMORA_SMTP_URL?), "
            "VELMORA_COMPLETELY_DIFFERENT, VELMORA_X");
  EXPECT_TRUE(UnknownKeys({"VELMORA_WORKERS", "VELMORA_TELEMETRY"}).empty());
}

}  // namespace
}  // namespace velmora::config
