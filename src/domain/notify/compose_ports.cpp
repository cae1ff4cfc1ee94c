// What composing asks of the editor, the reminders and the panel notices: the texts of a real
// message, the sample booking of a template test, a reminder's still-due check and a notice's
// variables.
#include <fmt/format.h>

#include "calendar/zone.h"
#include "core/text.h"
#include "domain/notify/service.h"
#include "errors/errors.h"
#include "store/errors.h"
#include "store/notify_messages.h"

namespace velmora::notify {

namespace {

// A missing key, a value that isn't a string and a payload that isn't an object all give the empty
// string, so callers compare text without first checking the payload's shape.
std::string textMember(const nlohmann::json& p, std::string_view key) {
  if (!p.is_object()) return {};
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Looks up without inserting, so a variable that was not set becomes an empty placeholder value.
std::string var(const std::map<std::string, std::string>& vars, const std::string& key) {
  auto it = vars.find(key);
  return it == vars.end() ? std::string() : it->second;
}

}  // namespace

// Holds the dates a reminder was queued with against the booking as it stands now. A reminder
// queued with starts_on 2026-07-31 for a booking that now starts on 2026-08-01 gives false, since
// the text no longer fits the stay.
bool ReminderStillDue(std::string_view kind, const store::Booking& b, const nlohmann::json& payload,
                      calendar::Date today) {
  if (textMember(payload, "starts_on") != b.StartsOn.String()) return false;
  // The comparison is strict: on the day of arrival itself a reminder is already too late.
  if (!(today < b.StartsOn)) return false;
  // Other kinds depend on the arrival date alone; the balance reminder must pass the due date
  // check below as well.
  if (kind != "balance_reminder") return true;
  const auto due = BalanceDueDate(b);
  if (!due.OK) return false;
  // The due day may be today but not earlier, and it must be the very day the payload names.
  return textMember(payload, "balance_due_on") == due.Day.String() && !(due.Day < today);
}

// The keys are the names an establishment writes in braces in its own texts, so "Richiesta
// {codice}" takes the booking's code. Renaming one would leave texts already stored without their
// value.
std::map<std::string, std::string> placeholderValues(const std::map<std::string, std::string>& vars,
                                                     std::string_view kind) {
  auto amount = var(vars, "booking.total");
  if (kind == "refund_issued") {
    // A refund mail speaks of the money given back, not of the booking's total. The total stays as
    // the amount when no refund amount is set.
    if (auto refund = var(vars, "refund.amount"); !refund.empty()) amount = refund;
  }
  return {{"nome", var(vars, "customer.first_name")}, {"cognome", var(vars, "customer.last_name")},
          {"codice", var(vars, "booking.code")},      {"data", var(vars, "booking.period")},
          {"postazione", var(vars, "booking.spots")}, {"stabilimento", var(vars, "establishment.name")},
          {"importo", amount},                        {"saldo", var(vars, "booking.balance")},
          {"scadenza", var(vars, "balance.due")}};
}

// An establishment's active texts for this kind and language replace the built-in ones whole; the
// four parts are not mixed.
Texts Service::textsFor(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                        std::string_view kind, std::string_view lang) const {
  try {
    auto row = store::GetActiveTemplateOverride(ctx, q, scope, kind, lang);
    return Texts{row.Subject, row.Opening, row.Closing, row.Signature};
  } catch (...) {
    // Only a missing row leads to the built-in texts. Any other store error goes up, so a database
    // failure can't make a mail go out with the wrong wording.
    if (!errors::Is(std::current_exception(), store::ErrNotFound)) errors::Rethrow("notify: texts");
  }
  return defaultTexts(kind, lang);
}

std::map<std::string, std::string> Service::panelVars(const store::Message& m, const store::Establishment& est) {
  nlohmann::json p;
  try {
    // Empty text is not valid JSON and would throw, so it is read as an empty object; text that
    // can't be parsed ends up the same way.
    p = nlohmann::json::parse(m.Payload.Text().empty() ? "{}" : m.Payload.Text());
  } catch (...) {
    p = nlohmann::json::object();
  }
  std::map<std::string, std::string> vars{{"establishment.name", est.Name}};
  // Valid JSON can also be an array or a plain value, so the object check comes before the
  // iterator is used.
  if (auto it = p.find("webhook_host"); p.is_object() && it != p.end() && it->is_string()) {
    vars["webhook.host"] = it->get<std::string>();
  }
  if (p.is_object() && p.contains("webhook_failures")) {
    // A count that can't be read as a number leaves the variable unset rather than showing zero.
    if (auto n = payloadInt(p["webhook_failures"])) vars["webhook.failures"] = std::to_string(*n);
  }
  return vars;
}

// The sample booking the editor previews, never stored.
mailContent Service::sampleContent(const Context&, const store::EstablishmentScope&, const store::Establishment& est,
                                   const catalog& cat, std::string_view kind, std::string* qr_code) const {
  const auto lang = cat.Lang();
  // An unknown time zone falls back to UTC, so the preview still renders.
  const auto zone = calendar::LoadZone(est.Timezone).value_or(calendar::Zone::UTC());
  // Two weeks ahead keeps the policy's limits of 3 and 7 days before arrival in the future. Seen
  // on 2026-06-01, the stay runs from 2026-06-15 to 2026-06-17.
  const auto start = calendar::In(now(), zone).AddDays(14);
  const auto end = start.AddDays(2);

  bookingData d;
  d.Est = est;
  auto& b = d.Booking;
  b.ID = "00000000-0000-7000-8000-000000000000";
  b.EstablishmentID = est.ID;
  // The first four characters of the start date are its year, which gives a code such as
  // PROVA-2026-000123.
  b.Code = fmt::format("PROVA-{}-000123", start.String().substr(0, 4));
  b.CustomerID = "sample-customer";
  b.Status = "confirmed";
  b.StartsOn = start;
  b.EndsOn = end;
  b.Slots = calendar::Slots(calendar::Slots::kFull);
  // Amounts are in minor units: 18000 in total less 6000 paid leaves 12000, so a balance mail has
  // something to ask for.
  b.TotalAmount = 18000;
  b.PaidAmount = 6000;
  b.DepositDue = 6000;
  b.Version = 1;
  b.Locale = lang;
  b.PolicySnapshot = store::JSON(
      R"({"version":1,"rules":{"payment":{"balance_due":"days_before:3"},"cancellation":[{"until_days_before":7,)"
      R"("refund_percent":100}],"modification":{"allowed_until_days_before":3}},"resolved_at":"2026-01-01T00:00:00Z"})");
  d.Customer.ID = "sample-customer";
  d.Customer.FirstName = cat.t("preview_first_name");
  d.Customer.LastName = cat.t("preview_last_name");
  d.Customer.Locale = lang;
  store::BookingLine line;
  line.PackID = "sample-pack";
  line.ZoneID = "sample-zone";
  line.Quantity = 1;
  line.AssignmentStatus = "assigned";
  d.Lines.push_back(line);
  store::Zone z;
  // The line above refers to its zone and pack by ID, so these entries must be keyed by the same
  // IDs to be found.
  z.ID = "sample-zone";
  z.Name = {{lang, cat.t("preview_zone")}};
  d.Zones.emplace(z.ID, z);
  store::Pack p;
  p.ID = "sample-pack";
  p.Name = {{lang, cat.t("preview_pack")}};
  d.Packs.emplace(p.ID, p);
  d.Spots = {"A12"};

  contentOptions o;
  // Set for each kind, though placeholderValues takes it as the amount for refund_issued alone.
  o.Vars["refund.amount"] = formatMoney(6000, est.Currency, lang);
  const bool linked = kind == "booking_confirmed" || kind == "booking_modified" || kind == "day_before_reminder" ||
                      kind == "balance_reminder" || kind == "manage_link";
  if (linked) {
    // No link is issued for a preview; the URL is built from 43 letters x.
    o.LinkURL = manageURL(est.Slug, std::string(43, 'x'));
    // 720 hours after the last day begins in the establishment's zone, so a stay ending on 17 June
    // gives 17 July.
    o.LinkExpiresAt = calendar::StartOfDay(end, zone) + std::chrono::hours(24 * 30);
  }
  o.ShowQR = kind == "booking_confirmed" || kind == "booking_modified" || kind == "day_before_reminder";
  o.ICSNote = kind == "booking_confirmed" || kind == "booking_modified";
  o.Policy = kind == "booking_confirmed";
  o.Balance = kind == "balance_reminder";
  // Callers that need no code pass null. The code is handed out even for kinds whose mail shows no
  // QR.
  if (qr_code) *qr_code = b.Code;
  return bookingContent(cat, d, o);
}

}  // namespace velmora::notify
