/*
 * Translates an establishment's email settings between the online service and the admin API, and
 * serves reading and updating them. An update turns the request body into a service config, hands
 * it over with the caller's If-Match, and answers with the settings the service returns, converted
 * back the same way as for a read. Both answers carry the version, which a client sends back with
 * its next update. Without the online service both requests are answered as not implemented.
 */
#include "http/admin/email_settings.h"

#include "http/admin/printing_handlers.h"

namespace velmora::http::admin {

api::EmailSettings emailSettingsToAPI(const online::EmailSettings& s) {
  const auto& c = s.Config;
  api::EmailSettings out;
  out.sender_name = c.SenderName;
  // In the config an empty string means that no address is set; EmailConfigFromAPI writes the same
  // for a missing one.
  out.reply_to = NonEmpty(c.ReplyTo);
  out.manager_email = NonEmpty(c.Manager);
  // Designated initializers must follow the order in which the members are declared. The API types
  // and the service types differ in it, so the lists here and in EmailConfigFromAPI can't be
  // copied from each other.
  out.manager_notifications = {.approval_requested = c.ToManager.ApprovalRequested,
                               .new_online_booking = c.ToManager.NewOnlineBooking,
                               .payment_failed = c.ToManager.PaymentFailed,
                               .webhook_error = c.ToManager.WebhookError};
  out.customer_notifications = {.balance_reminder = c.ToCustomer.BalanceReminder,
                                .cancellation = c.ToCustomer.Cancellation,
                                .confirmation = c.ToCustomer.Confirmation,
                                .day_before_reminder = c.ToCustomer.DayBeforeReminder,
                                .refund = c.ToCustomer.Refund};
  // Asks for the schedule instead of reading Reminders, which is optional and may be unset, so the
  // answer has all three values.
  const auto sched = c.Schedule();
  out.reminders = {.balance_lead_days = sched.BalanceLeadDays,
                   .balance_time = sched.BalanceTime,
                   .day_before_time = sched.DayBeforeTime};
  // Without a kind the member stays unset, as there is no value to build the API type from.
  if (!s.Transport.Kind.empty()) out.transport = api::EmailSettingsTransport(s.Transport.Kind);
  out.mail_from = NonEmpty(s.Transport.MailFrom);
  out.smtp_configured = s.Transport.SMTPConfigured;
  out.version = s.Version;
  return out;
}

online::EmailConfig EmailConfigFromAPI(const api::EmailSettingsInput& in) {
  online::EmailConfig out;
  out.SenderName = in.sender_name;
  out.ReplyTo = in.reply_to.value_or("");
  out.Manager = in.manager_email.value_or("");
  const auto& m = in.manager_notifications;
  out.ToManager = {.NewOnlineBooking = m.new_online_booking,
                   .ApprovalRequested = m.approval_requested,
                   .PaymentFailed = m.payment_failed,
                   .WebhookError = m.webhook_error};
  const auto& c = in.customer_notifications;
  out.ToCustomer = {.Confirmation = c.confirmation,
                    .BalanceReminder = c.balance_reminder,
                    .DayBeforeReminder = c.day_before_reminder,
                    .Cancellation = c.cancellation,
                    .Refund = c.refund};
  // No schedule given: the service keeps the stored one.
  if (in.reminders) {
    // The three values are set together: a schedule that is given replaces the stored one as a
    // whole.
    out.Reminders = online::ReminderSchedule{.DayBeforeTime = in.reminders->day_before_time,
                                             .BalanceTime = in.reminders->balance_time,
                                             .BalanceLeadDays = in.reminders->balance_lead_days};
  }
  return out;
}

void PrintingHandlers::GetEmailSettings(ResponseWriter& w, Request& r, std::string establishmentId) {
  if (!Online) return notImplemented(w, r);
  run(w, r, [&] {
    auto s = Online->GetEmail(r.ctx, principalOf(r).get(), establishmentId);
    writeVersioned(w, 200, s.Version, emailSettingsToAPI(s));
  });
}

void PrintingHandlers::UpdateEmailSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                                   api::UpdateEmailSettingsParams params) {
  if (!Online) return notImplemented(w, r);
  run(w, r, [&] {
    // Parsed before the body, so a problem raised by the header is reported ahead of one in the
    // JSON.
    auto if_match = ParseIfMatch(params.IfMatch);
    api::EmailSettingsInput body;
    if (!decode(w, r, body)) return;
    auto s = Online->UpdateEmail(r.ctx, principalOf(r).get(), establishmentId, if_match, EmailConfigFromAPI(body));
    // Uses the version the service returned and not the one the client sent, so the client can
    // update again without reading first.
    writeVersioned(w, 200, s.Version, emailSettingsToAPI(s));
  });
}

}  // namespace velmora::http::admin
