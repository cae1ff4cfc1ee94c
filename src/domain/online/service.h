#pragma once
// The online booking settings of an establishment: the booking flow, the terms versions, the
// payment-provider accounts, the e-mail settings and the resolution of a public site. The
// online, payment and e-mail views share the one version of the establishment's online
// settings row: a change through any of them raises it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "crypto/keyring.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "domain/event/outbox.h"
#include "domain/pricingcfg/frame.h"
#include "ext/payment.h"
#include "store/db.h"
#include "store/establishments.h"
#include "store/online_settings.h"
#include "store/scope.h"
#include "store/types.h"

namespace velmora::online {

// ---- errors ----

// Slug empty or too long, unknown or archived establishment: answered as not found.
inline const establishment::NotFoundError ErrEstablishmentNotFound("establishment");
// The establishment exists but takes no online bookings; also not found.
inline const establishment::NotFoundError ErrBookingDisabled("online booking disabled");
inline const establishment::ConflictError ErrTermsVersionExists("versione delle condizioni già pubblicata");
inline const pricingcfg::WrappingError ErrUnknownProvider(configerr::ErrValidationFailed,
                                                         "provider di pagamento sconosciuto");
inline const errors::Sentinel ErrKeyRingMissing("online: key ring not configured");

// ---- the booking flow ----

inline constexpr std::string_view kFormulas[] = {"day", "week", "month", "season", "half_day", "fortnight", "multi_day"};
inline constexpr std::string_view kSlots[] = {"AM", "PM", "FULL"};
inline constexpr int kMaxDaysAhead = 730;
inline constexpr std::size_t kMaxOrigins = 20;

// The flow configuration, the online settings row's "config".
struct Config {
  std::vector<std::string> Formulas;  // empty: every formula
  std::vector<std::string> Slots;     // empty: "FULL", "AM", "PM"
  bool ShowRatePeriods = false;
  int MaxDaysAhead = 0;  // 0: no limit
  bool PromoCodesEnabled = true;
  bool RequirePhone = false;  // stored only: nothing online acts on it

  std::vector<std::string> EffectiveSlots() const;
  bool AllowsSlots(std::string_view slot) const;
  bool AllowsFormula(std::string_view formula) const;
  bool operator==(const Config&) const = default;
};
// "formulas", "slots" and "max_days_ahead" left out when empty or 0.
void to_json(nlohmann::json& j, const Config& c);
void from_json(const nlohmann::json& j, Config& c);

// Never fails: text that does not read gives the defaults.
Config ParseConfig(std::string_view json);
// The cleaned configuration; the field errors are added to errs.
Config ValidateConfig(const Config& c, configerr::ValidationError& errs);
// Throws the ValidationError when a field is refused.
Config ValidateConfig(const Config& c);
// Normalised, each once, in first-seen order; the field errors are added to errs.
std::vector<std::string> ValidateOrigins(const std::vector<std::string>& origins, configerr::ValidationError& errs);

// ---- the online settings views ----

// What the panel reads and writes as "online settings".
struct Settings {
  std::string EstablishmentID;
  std::string Slug;
  bool BookingEnabled = false;
  std::vector<std::string> AllowedEmbedOrigins;
  store::Theme Theme;
  Config Flow;
  std::optional<store::TermsVersion> CurrentTerms;
  std::string PageURL;
  std::int64_t Version = 0;
};

struct Input {
  bool BookingEnabled = false;
  std::vector<std::string> AllowedEmbedOrigins;
  store::Theme Theme;
  Config Flow;
};
// The input with its origins, theme and flow normalised; throws one ValidationError with every
// field error.
Input ValidateInput(const Input& in);

// ---- terms versions ----

inline constexpr std::string_view kTermsLocales[] = {"it", "en", "de", "fr"};
inline constexpr std::size_t kMaxTermsLabel = 50;     // characters
inline constexpr std::size_t kMaxTermsText = 50000;  // characters

using TermsTexts = store::TermsTexts;
using TermsVersion = store::TermsVersion;

struct TermsInput {
  std::string Version;
  std::map<std::string, TermsTexts> Texts;
  bool MakeCurrent = true;
};
// The trimmed label and cleaned texts; throws one ValidationError with every field error.
TermsInput ValidateTerms(const TermsInput& in);

struct TermsList {
  std::vector<TermsVersion> Items;  // newest first, at most 200
  std::string CurrentID;            // empty: none current
};

// ---- payment providers ----

inline constexpr std::string_view kManual = "manual";
inline constexpr std::string_view kStripe = "stripe";

using Credentials = ext::Credentials;

struct StripeView {
  bool Configured = false;  // the secret key's last four and a webhook secret are known
  std::string PublishableKey;
  std::string SecretKeyLast4;
  bool WebhookSecretConfigured = false;
  bool EmbeddedMode = false;
  std::optional<Instant> VerifiedAt;
};

struct PaymentSettings {
  std::string Provider;  // "manual" when none is active
  std::vector<std::string> AvailableProviders;
  std::string Mode;  // "test" when none is active
  StripeView Stripe;
  std::string WebhookURL;
  bool LivePaymentsBlocked = false;
  std::int64_t Version = 0;
};

// Each member absent keeps the stored value; an empty text removes a key.
struct StripeInput {
  std::optional<std::string> PublishableKey;
  std::optional<std::string> SecretKey;
  std::optional<std::string> WebhookSecret;
  std::optional<bool> EmbeddedMode;
};

struct PaymentSettingsInput {
  std::string Provider;
  std::string Mode;  // empty: "test"
  std::optional<StripeInput> Stripe;
};

struct TestResult {
  bool OK = false;
  std::string Provider;
  std::string Mode;
  std::string Message;
  std::string AccountLabel;
};

// A provider resolved for a booking, credentials opened.
struct ProviderConfig {
  std::string EstablishmentID;
  std::string Code;
  std::string Mode;
  online::Credentials Credentials;
  bool Embedded = false;  // Stripe: embedded mode on with a publishable key
  std::string PublishableKey;
  bool Online = false;  // the registered provider takes online payments
};

// ---- e-mail settings ----

struct ManagerNotifications {
  bool NewOnlineBooking = true;
  bool ApprovalRequested = true;
  bool PaymentFailed = true;
  bool WebhookError = true;
  bool operator==(const ManagerNotifications&) const = default;
};

struct CustomerNotifications {
  bool Confirmation = true;
  bool BalanceReminder = true;
  bool DayBeforeReminder = true;
  bool Cancellation = true;
  bool Refund = true;
  bool operator==(const CustomerNotifications&) const = default;
};

struct ReminderSchedule {
  std::string DayBeforeTime = "18:00";
  std::string BalanceTime = "10:00";
  int BalanceLeadDays = 2;
  bool operator==(const ReminderSchedule&) const = default;
};

struct EmailConfig {
  std::string SenderName;
  std::string ReplyTo;
  std::string Manager;
  ManagerNotifications ToManager;
  CustomerNotifications ToCustomer;
  std::optional<ReminderSchedule> Reminders;  // absent: the default schedule

  // The stored schedule with defaults for what is missing or invalid.
  ReminderSchedule Schedule() const;
  bool operator==(const EmailConfig&) const = default;
};
void to_json(nlohmann::json& j, const ManagerNotifications& n);
void from_json(const nlohmann::json& j, ManagerNotifications& n);
void to_json(nlohmann::json& j, const CustomerNotifications& n);
void from_json(const nlohmann::json& j, CustomerNotifications& n);
void to_json(nlohmann::json& j, const ReminderSchedule& s);
void from_json(const nlohmann::json& j, ReminderSchedule& s);
// "reply_to", "manager_email" and "reminders" left out when empty or absent.
void to_json(nlohmann::json& j, const EmailConfig& c);
void from_json(const nlohmann::json& j, EmailConfig& c);

// Never fails: empty, "{}" or unreadable text gives the defaults.
EmailConfig ParseEmailConfig(std::string_view json);
// Trimmed sender name and normalised addresses; throws one ValidationError with every field error.
EmailConfig ValidateEmailConfig(const EmailConfig& c);

struct ClockTime {
  int Hour = 0;
  int Minute = 0;
  bool Valid = false;
};
// "HH:MM" exactly, hour 0-23, minute 0-59; otherwise zero and not valid.
ClockTime ParseClock(std::string_view text);

// The mail transport as the e-mail settings show it.
struct Transport {
  std::string Kind;  // "smtp", "file" or "log"
  bool SMTPConfigured = false;
  std::string MailFrom;
};

struct EmailSettings {
  online::Transport Transport;
  EmailConfig Config;
  std::int64_t Version = 0;
};

// ---- the public site ----

struct PublicEstablishment {
  store::EstablishmentScope Scope;
  store::Establishment Establishment;
  Config Flow;
  std::optional<TermsVersion> Terms;
  std::string Provider = std::string(kManual);
  bool Online = false;
  bool Embedded = false;
  std::string PublishableKey;  // only when Embedded
  bool TestMode = false;
  bool LivePaymentsBlocked = false;
};

// ---- ports and dependencies ----

// The registered payment providers, answered by the application's registry.
class Providers {
 public:
  virtual ~Providers() = default;
  // Null when no provider is registered under the code.
  virtual std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const = 0;
  // Sorted.
  virtual std::vector<std::string> PaymentProviderCodes() const = 0;
};

struct Deps {
  store::Querier* DB = nullptr;  // the database, or a transaction (WithDB)
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;  // none: records are discarded
  std::shared_ptr<const crypto::KeyRing> Keys;  // none: credentials neither sealed nor opened
  std::shared_ptr<const online::Providers> Providers;
  std::string BaseURL;  // trailing "/" removed at construction
  online::Transport Transport;
};

inline constexpr std::string_view kEventOnlineChanged = "config.online_changed";

class Service {
 public:
  explicit Service(Deps deps);
  Service WithDB(store::Querier* db) const;

  // The public booking page: base URL, "/b/" and the slug.
  std::string PageURL(std::string_view slug) const;

  // Online booking settings. "bookings.read"; "establishment.configure" to change. Without a
  // stored row the defaults answer at version 1.
  Settings Get(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;
  Settings Update(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                  std::optional<std::int64_t> expected, const Input& in) const;

  // Terms versions. "bookings.read"; "establishment.configure" to publish.
  TermsList ListTerms(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;
  TermsVersion PublishTerms(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                            const TermsInput& in) const;
  // No access check (checkout, waitlist); none when no version is current or it is gone.
  std::optional<TermsVersion> CurrentTerms(const Context& ctx, store::Querier& q,
                                           const store::EstablishmentScope& scope) const;

  // Payment-provider settings; "payments.configure" for all three.
  PaymentSettings GetPayments(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;
  PaymentSettings UpdatePayments(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 std::optional<std::int64_t> expected, const PaymentSettingsInput& in) const;
  TestResult TestPayments(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;
  // The gateway's settings port: no access check, on the caller's handle.
  online::ProviderConfig ActiveProvider(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                bool test_booking) const;
  // Empty mode: the provider's most relevant row. store::ErrNotFound when none applies.
  online::ProviderConfig ProviderConfig(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                        std::string_view code, std::string_view mode) const;

  // E-mail settings. "bookings.read"; "establishment.configure" to change.
  EmailSettings GetEmail(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;
  EmailSettings UpdateEmail(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                            std::optional<std::int64_t> expected, const EmailConfig& in) const;
  // The notification service's port: an empty sender name becomes the establishment's name.
  EmailConfig EmailConfigFor(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;

  // The public site's establishment by slug; no principal.
  PublicEstablishment ResolvePublic(const Context& ctx, std::string_view slug) const;

 private:
  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view permission) const;
  // The stored row, or an unsaved one of version 1 with empty JSON.
  store::OnlineSettings settingsRow(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;
  // Creates the row with the defaults when missing; checks the expected version.
  store::OnlineSettings lockedSettings(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                                       std::optional<std::int64_t> expected) const;
  // Versioned save: row.Version becomes the new version; a lost race is a VersionConflictError.
  void saveSettings(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                    store::OnlineSettings& row) const;
  // The audit row and the "config.online_changed" event of a change (version 0: left out).
  void record(const Context& ctx, store::Tx& tx, const auth::Principal* p, std::string_view action,
              std::int64_t version, const store::EstablishmentScope& scope, std::string_view entity_type,
              std::string_view entity_id, const nlohmann::json& diff) const;
  Settings view(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;
  // The version the row names as current; none when it names none or the version is gone.
  std::optional<TermsVersion> currentOf(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                        const store::OnlineSettings& row) const;

  // payments
  std::vector<std::string> providerCodes() const;
  bool providerOnline(std::string_view code) const;
  PaymentSettings paymentsView(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;
  std::vector<std::string> saveProvider(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                                        std::string_view provider, std::string_view mode,
                                        const std::optional<StripeInput>& in, Instant at) const;
  Credentials decrypt(const store::PaymentProviderSettings& row) const;
  store::PaymentProviderSettings providerForBooking(const Context& ctx, store::Querier& q,
                                                    const store::EstablishmentScope& scope, bool test_booking) const;
  online::ProviderConfig providerConfig(const store::PaymentProviderSettings& row) const;

  Deps deps_;
};

// The public view of a Stripe row's public configuration.
StripeView MakeStripeView(const store::PaymentProviderSettings& row);

}  // namespace velmora::online
