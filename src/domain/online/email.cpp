#include <nlohmann/json.hpp>

#include "domain/online/internal.h"
#include "domain/online/service.h"

namespace velmora::online {

// The stored record's JSON; reading keeps the target's values for absent members.
namespace {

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
  if (auto it = j.find("reminders"); it != j.end() && !it->is_null()) {
    ReminderSchedule s;
    from_json(*it, s);
    c.Reminders = s;
  }
}

ReminderSchedule EmailConfig::Schedule() const { throw ErrNotBuilt; }
EmailConfig ParseEmailConfig(std::string_view) { throw ErrNotBuilt; }
EmailConfig ValidateEmailConfig(const EmailConfig&) { throw ErrNotBuilt; }
ClockTime ParseClock(std::string_view) { throw ErrNotBuilt; }

EmailSettings Service::GetEmail(const Context&, const auth::Principal*, std::string_view) const { throw ErrNotBuilt; }
EmailSettings Service::UpdateEmail(const Context&, const auth::Principal*, std::string_view,
                                   std::optional<std::int64_t>, const EmailConfig&) const {
  throw ErrNotBuilt;
}
EmailConfig Service::EmailConfigFor(const Context&, store::Querier&, const store::EstablishmentScope&) const {
  throw ErrNotBuilt;
}

}  // namespace velmora::online
