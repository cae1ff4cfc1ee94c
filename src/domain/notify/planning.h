#pragma once
// The records of the event sink's plan, the reminders, the template editor, the panel's notices
// and the booking summary for the desk.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/date.h"
#include "calendar/zone.h"
#include "core/time.h"
#include "domain/configerr/configerr.h"
#include "domain/notify/texts.h"
#include "domain/pricingcfg/frame.h"
#include "store/admin_notices.h"
#include "store/bookings.h"
#include "store/customers.h"
#include "store/establishments.h"
#include "store/reminder_candidates.h"

namespace velmora::notify {

// ---- event sink and plan ----

inline constexpr std::string_view kHandledEventTypes[] = {
    "booking.confirmed", "booking.modified", "booking.cancelled", "booking.rejected", "booking.approval_requested",
    "payment.refunded",  "payment.failed",   "message.failed",    "customer.anonymized"};

// The kinds sent to the staff address.
inline constexpr std::string_view kManagerKinds[] = {"manager_new_booking",     "manager_approval_requested",
                                                     "manager_payment_failed",  "manager_delivery_failed",
                                                     "test",                    "manager_webhook_disabled"};
bool isManagerKind(std::string_view kind);

// One e-mail of a plan.
struct planned {
  std::string Template;
  bool Manager = false;  // the staff address; else the booking's customer
  std::optional<nlohmann::json> Payload;
};

struct Plan {
  std::string BookingID;  // may be empty ("message.failed")
  std::vector<planned> Items;
  // What planning read in the same transaction, so that queueing does not read it again.
  std::optional<store::Establishment> Est;
  std::optional<store::Booking> Booking;
  std::optional<store::Customer> Customer;
};

// ---- reminders ----

using ReminderCandidateFilter = store::ReminderCandidateFilter;

struct Window {
  calendar::Date Today;  // in the establishment's zone
  Instant At{};          // today's reminder instant
  bool Due = false;
};
// Not due for a clock that is not "HH:MM".
Window ReminderWindow(Instant now, const calendar::Zone& loc, std::string_view clock);
// Whether a queued reminder still applies to the booking as it is now.
bool ReminderStillDue(std::string_view kind, const store::Booking& b, const nlohmann::json& payload,
                      calendar::Date today);

// ---- template editor ----

inline const pricingcfg::WrappingError ErrEmailTemplate(configerr::ErrConfigNotFound, "email template");
inline const pricingcfg::WrappingError ErrUserNoEmail(configerr::ErrConfigConflict,
                                                      "il tuo utente non ha un indirizzo email");

struct TemplateView {
  std::string Kind;
  std::string Locale;
  notify::Texts Texts;
  notify::Texts Defaults;
  bool Customized = false;
  std::vector<std::string> FixedBlocks;
  std::int64_t Version = 0;
  std::optional<Instant> UpdatedAt;
};

struct Preview {
  std::string Subject;
  std::string HTML;
  std::string Text;
};

bool isEditableKind(std::string_view kind);
bool isSupportedLocale(std::string_view locale);
// The editable texts' placeholder values from a message's content variables.
std::map<std::string, std::string> placeholderValues(std::string_view kind,
                                                     const std::map<std::string, std::string>& vars);

// ---- panel notices ----

struct PanelNotice {
  std::string Kind;      // required
  std::string Severity;  // "info" when empty
  bool Owner = false;    // for owners only
  std::map<std::string, std::string> Params;
  std::string ResourceType;
  std::string ResourceID;
  std::string DedupeKey;  // required
};

struct PanelList {
  std::vector<store::AdminNotification> Items;  // newest first
  std::int64_t UnreadCount = 0;                 // over every page, whatever the filter
  std::string NextCursor;
};

// The host of an endpoint URL as written, port included; "?" when there is none.
std::string endpointHost(std::string_view url);

// ---- the booking's summary at the desk ----

struct ShareSummary {
  std::string Text;
  std::string Locale;
  std::string ManageURL;
  std::string WhatsAppURL;
};

struct SummaryPrint {
  std::string Locale;
  std::string Establishment;
  std::string Title;
  std::string Hint;
  std::string BookingCode;
  std::string QRPayload;
  std::string QRNote;
  std::vector<Row> Summary;
  std::vector<Row> Totals;
  std::vector<std::string> Contacts;
};

// The product mark attached to every e-mail and shown in previews.
std::string_view MarkPNG();

// The digits of a phone number for a WhatsApp link; empty when too short to be one.
std::string waNumber(std::string_view phone);

}  // namespace velmora::notify
