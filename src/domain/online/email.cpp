/*
 * Reads, checks and stores an establishment's e-mail settings, kept as one JSON text in its
 * settings row. Reading is lenient: absent members keep their defaults and text that can't be read
 * counts as no settings. Writing is strict: ValidateEmailConfig refuses bad values before
 * UpdateEmail opens its transaction. Schedule fills the gaps of the reminder times, and
 * EmailConfigFor gives a message its settings with a sender name where one can be found.
 */
#include "domain/online/service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/customer/normalize.h"

namespace velmora::online {

// The stored record's JSON; reading keeps the target's values for absent members.
namespace {

// A null member counts as absent. A member of the wrong type throws, and ParseEmailConfig turns
// that into the defaults for the whole record.
template <class T>
void member(const nlohmann::json& j, const char* name, T& into) {
  if (auto it = j.find(name); it != j.end() && !it->is_null()) it->get_to(into);
}

}  // namespace

void to_json(nlohmann::json& j, const ManagerNotifications& n) {
  j = nlohmann::json{{"new_online_booking", n.NewOnlineBooking},
                     {"approval_requested", n.ApprovalRequested},
                     {"payment_failed", n.PaymentFailed},
                     {"webhook_error", n.WebhookError}};
}

void from_json(const nlohmann::json& j, ManagerNotifications& n) {
  member(j, "new_online_booking", n.NewOnlineBooking);
  member(j, "approval_requested", n.ApprovalRequested);
  member(j, "payment_failed", n.PaymentFailed);
  member(j, "webhook_error", n.WebhookError);
}

void to_json(nlohmann::json& j, const CustomerNotifications& n) {
  j = nlohmann::json{{"confirmation", n.Confirmation},
                     {"balance_reminder", n.BalanceReminder},
                     {"day_before_reminder", n.DayBeforeReminder},
                     {"cancellation", n.Cancellation},
                     {"refund", n.Refund}};
}

void from_json(const nlohmann::json& j, CustomerNotifications& n) {
  member(j, "confirmation", n.Confirmation);
  member(j, "balance_reminder", n.BalanceReminder);
  member(j, "day_before_reminder", n.DayBeforeReminder);
  member(j, "cancellation", n.Cancellation);
  member(j, "refund", n.Refund);
}

void to_json(nlohmann::json& j, const ReminderSchedule& s) {
  j = nlohmann::json{
      {"day_before_time", s.DayBeforeTime}, {"balance_time", s.BalanceTime}, {"balance_lead_days", s.BalanceLeadDays}};
}

void from_json(const nlohmann::json& j, ReminderSchedule& s) {
  member(j, "day_before_time", s.DayBeforeTime);
  member(j, "balance_time", s.BalanceTime);
  member(j, "balance_lead_days", s.BalanceLeadDays);
}

void to_json(nlohmann::json& j, const EmailConfig& c) {
  j = nlohmann::json{{"sender_name", c.SenderName},
                     {"manager_notifications", c.ToManager},
                     {"customer_notifications", c.ToCustomer}};
  // Empty addresses are left out and not stored as "", and so is a schedule nobody has set.
  if (!c.ReplyTo.empty()) j["reply_to"] = c.ReplyTo;
  if (!c.Manager.empty()) j["manager_email"] = c.Manager;
  if (c.Reminders) j["reminders"] = *c.Reminders;
}

void from_json(const nlohmann::json& j, EmailConfig& c) {
  member(j, "sender_name", c.SenderName);
  member(j, "reply_to", c.ReplyTo);
  member(j, "manager_email", c.Manager);
  member(j, "manager_notifications", c.ToManager);
  member(j, "customer_notifications", c.ToCustomer);
  // Reminders stays unset when nothing is stored, which UpdateEmail and Schedule tell apart from a
  // schedule equal to the defaults. A partial object is read over a default schedule, so its
  // missing members keep the default values.
  if (auto it = j.find("reminders"); it != j.end() && !it->is_null()) {
    ReminderSchedule s;
    from_json(*it, s);
    c.Reminders = s;
  }
}

namespace {

constexpr std::size_t kMaxSenderName = 100;
constexpr int kMaxLeadDays = 30;
constexpr char kBadClock[] = "Orario non valido (HH:MM).";
constexpr char kBadAddress[] = "Indirizzo email non valido.";

bool validLead(int days) { return days >= 0 && days <= kMaxLeadDays; }

// Trimmed and lower case; an address the customer check refuses is a field error.
std::string address(std::string_view given, const char* field, configerr::ValidationError& errs) {
  auto a = customer::NormalizeEmail(given);
  // An empty address is valid and means that none is set.
  if (!a.empty() && !customer::ValidEmail(a)) errs.Add(field, kBadAddress);
  return a;
}

}  // namespace

// Takes exactly "HH:MM": "7:30" and "24:00" both come back with Valid false. The length is tested
// first, so the indexing below stays inside the text.
ClockTime ParseClock(std::string_view s) {
  auto digit = [&](std::size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  if (s.size() != 5 || s[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return {};
  // "18:45" gives 1 * 10 + 8 = 18 and 4 * 10 + 5 = 45.
  const int h = (s[0] - '0') * 10 + (s[1] - '0');
  const int m = (s[3] - '0') * 10 + (s[4] - '0');
  if (h > 23 || m > 59) return {};
  return {h, m, true};
}

// The schedule to act on, usable whatever is stored. Each member falls back by itself: with a lead
// of 31 days and a valid time, only the lead returns to its default.
ReminderSchedule EmailConfig::Schedule() const {
  const ReminderSchedule defaults;
  if (!Reminders) return defaults;
  ReminderSchedule s = *Reminders;
  if (!ParseClock(s.DayBeforeTime).Valid) s.DayBeforeTime = defaults.DayBeforeTime;
  if (!ParseClock(s.BalanceTime).Valid) s.BalanceTime = defaults.BalanceTime;
  if (!validLead(s.BalanceLeadDays)) s.BalanceLeadDays = defaults.BalanceLeadDays;
  return s;
}

EmailConfig ParseEmailConfig(std::string_view text) {
  // A record never filled in skips the parser and gives the defaults.
  if (text.empty() || text == "{}") return EmailConfig{};
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return EmailConfig{};
    EmailConfig c;
    from_json(j, c);
    return c;
  } catch (const std::exception&) {
    // stored text of another shape reads as the defaults
    return EmailConfig{};
  }
}

// Gathers the errors of all fields and throws them together, so a form can mark each one at once.
// What it returns is the cleaned copy, and that copy is the one to store.
EmailConfig ValidateEmailConfig(const EmailConfig& c) {
  configerr::ValidationError errs;
  EmailConfig out = c;
  out.SenderName = std::string(TrimSpace(c.SenderName));
  // Line breaks, quotes and angle brackets have a meaning of their own in a mail header, where the
  // name stands before the address. The length counts characters, not bytes, so "è" is one.
  if (RuneCount(out.SenderName) > kMaxSenderName || out.SenderName.find_first_of("\r\n<>\"") != std::string::npos ||
      HasControlChars(out.SenderName)) {
    errs.Add("sender_name", fmt::format("Al massimo {} caratteri, senza a capo né < > \".", kMaxSenderName));
  }
  out.ReplyTo = address(c.ReplyTo, "reply_to", errs);
  out.Manager = address(c.Manager, "manager_email", errs);
  // Without a schedule there is nothing to check: the stored one stays, as UpdateEmail sees to.
  if (c.Reminders) {
    if (!ParseClock(c.Reminders->DayBeforeTime).Valid) errs.Add("reminders.day_before_time", kBadClock);
    if (!ParseClock(c.Reminders->BalanceTime).Valid) errs.Add("reminders.balance_time", kBadClock);
    if (!validLead(c.Reminders->BalanceLeadDays)) {
      errs.Add("reminders.balance_lead_days", fmt::format("Da 0 a {} giorni.", kMaxLeadDays));
    }
  }
  errs.ThrowIfAny();
  return out;
}

EmailSettings Service::GetEmail(const Context& ctx, const auth::Principal* p, std::string_view establishment) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.read");
  const auto row = settingsRow(ctx, *deps_.DB, scope);
  return EmailSettings{deps_.Transport, ParseEmailConfig(row.EmailConfig.Text()), row.Version};
}

EmailSettings Service::UpdateEmail(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                   std::optional<std::int64_t> expected, const EmailConfig& in) const {
  // Permission comes before validation, so a caller without it learns nothing from field errors.
  const auto scope = authorize(ctx, p, establishment, "establishment.configure");
  auto cfg = ValidateEmailConfig(in);
  std::int64_t version = 0;
  // Reading the row, saving it and writing the audit entry share one transaction: if the entry
  // fails, the change is undone too.
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto row = lockedSettings(ctx, tx, scope, expected);
    // A change without a schedule keeps the stored one.
    if (!cfg.Reminders) cfg.Reminders = ParseEmailConfig(row.EmailConfig.Text()).Reminders;
    row.EmailConfig = store::MarshalJSONValue(nlohmann::json(cfg));
    saveSettings(ctx, tx, scope, row);
    // The addresses themselves stay out of the audit trail.
    nlohmann::json diff{{"reply_to_set", !cfg.ReplyTo.empty()},
                        {"manager_email_set", !cfg.Manager.empty()},
                        {"balance_reminder", cfg.ToCustomer.BalanceReminder},
                        {"day_before_reminder", cfg.ToCustomer.DayBeforeReminder},
                        {"reminders", cfg.Schedule()}};
    // Version is taken from the row after saveSettings, for the entry and for the answer alike.
    record(ctx, tx, p, "online.email_settings_updated", row.Version, scope, "email_settings", scope.ID(), diff);
    version = row.Version;
  });
  // cfg now holds the kept schedule too, so the caller gets what was stored and not merely what
  // was sent.
  return EmailSettings{deps_.Transport, cfg, version};
}

// Makes no permission check of its own: the caller brings a scope already settled, and its own
// querier, so it can run inside a transaction.
EmailConfig Service::EmailConfigFor(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  auto cfg = ParseEmailConfig(settingsRow(ctx, q, scope).EmailConfig.Text());
  if (cfg.SenderName.empty()) {
    // Without the name the message still goes out, under the transport's sender.
    try {
      // Only a failure to read the name is swallowed; one in reading the settings row above still
      // reaches the caller.
      cfg.SenderName = store::GetEstablishment(ctx, q, scope).Name;
    } catch (const std::exception&) {
      // the transport's sender, as said above
    }
  }
  return cfg;
}

}  // namespace velmora::online
