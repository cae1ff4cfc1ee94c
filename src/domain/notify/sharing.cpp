// The booking's summary at the desk: a text to paste into any messenger (with a fresh manage
// link that replaces the earlier ones) and the record of the printable page.
#include "core/form_escape.h"
#include "core/text.h"
#include "domain/notify/service.h"
#include "errors/errors.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::notify {

namespace {

// Turns one booking into either a message to paste or the data of a printable page. Both paths
// check the permission first, load the booking within the authorised scope, pick the catalogue
// from the booking data and take their rows from bookingContent. Only ShareSummary calls
// RegenerateLink, so calling it has a lasting effect on links already handed out.
constexpr std::string_view kWhatsApp = "https://wa.me/";

bool anonymised(const bookingData& d) { return d.Customer.AnonymizedAt.has_value(); }

std::string shareText(const catalog& c, const bookingData& d, const mailContent& m) {
  std::vector<std::string> lines;
  std::string name;
  if (!anonymised(d)) {
    // The first non-blank of first and last name is used, never both: " " and "Rossi" greet
    // "Rossi".
    for (const auto* part : {&d.Customer.FirstName, &d.Customer.LastName}) {
      if (auto t = TrimSpace(*part); !t.empty()) {
        name = std::string(t);
        break;
      }
    }
  }
  lines.push_back(name.empty() ? c.t("share_greeting_anonymous", {{"establishment", d.Est.Name}})
                               : c.t("share_greeting", {{"name", name}, {"establishment", d.Est.Name}}));
  lines.emplace_back();
  const auto guest = c.t("label_guest");
  for (const auto& r : m.Summary) {
    // The guest row is recognised by its translated label, so the content must have been built
    // with this same catalogue.
    if (r.Label != guest) lines.push_back(r.Label + ": " + r.Value);
  }
  if (!m.Totals.empty()) {
    lines.emplace_back();
    for (const auto& r : m.Totals) lines.push_back(r.Label + ": " + r.Value);
  }
  if (!m.ManageURL.empty()) {
    lines.emplace_back();
    lines.push_back(c.t("share_manage"));
    lines.push_back(m.ManageURL);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The newline goes between lines and not after the last, so with a link the text ends exactly
    // at the URL.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string waNumber(std::string_view phone) {
  std::string digits;
  for (char c : phone) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // A leading "00" is the international prefix only without a "+": "0039 333 1234567" gives
  // "393331234567", while "+0039..." keeps its zeros.
  if (!TrimSpace(phone).starts_with('+') && digits.starts_with("00")) digits.erase(0, 2);
  // Fewer than eight digits yields an empty string, which callers treat as no usable number.
  return digits.size() > 7 ? digits : std::string();
}

namespace {

bookingData summaryBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           std::string_view booking_id) {
  return store::NotFoundAs(ErrBooking, [&] { return loadBooking(ctx, q, scope, booking_id); });
}

}  // namespace

notify::ShareSummary Service::ShareSummary(const Context& ctx, const auth::Principal* p,
                                           std::string_view establishment, std::string_view booking_id) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.write");
  auto d = summaryBooking(ctx, *deps_.DB, scope, booking_id);
  auto [lang, cat] = catalogFor(d.messageLocale());
  // Revokes every earlier link of the booking and issues a new one, sending nothing.
  auto link = RegenerateLink(ctx, p, establishment, d.Booking.ID, false).Link;
  contentOptions opts;
  opts.LinkURL = link.URL;
  auto content = bookingContent(cat, d, opts);
  notify::ShareSummary out;
  out.Text = shareText(cat, d, content);
  out.Locale = cat.Lang();
  out.ManageURL = link.URL;
  if (!anonymised(d) && d.Customer.Phone) {
    if (auto number = waNumber(*d.Customer.Phone); !number.empty()) {
      // The whole text goes into the query, so it has to be escaped; otherwise its line breaks and
      // any "&" would break the URL.
      out.WhatsAppURL = std::string(kWhatsApp) + number + "?text=" + FormEscape(out.Text);
    }
  }
  return out;
}

notify::SummaryPrint Service::SummaryPrint(const Context& ctx, const auth::Principal* p,
                                           std::string_view establishment, std::string_view booking_id) const {
  // Reading rights suffice here, unlike sharing, which replaces a link and asks for write access.
  const auto scope = authorize(ctx, p, establishment, "bookings.read");
  auto d = summaryBooking(ctx, *deps_.DB, scope, booking_id);
  auto [lang, cat] = catalogFor(d.messageLocale());
  // Empty options pass no link on to the content, and none is issued.
  auto content = bookingContent(cat, d, {});
  notify::SummaryPrint out;
  out.Locale = cat.Lang();
  out.Establishment = d.Est.Name;
  out.Title = cat.t("summary_title");
  out.Hint = cat.t("summary_print_hint");
  out.BookingCode = d.Booking.Code;
  out.QRPayload = "VELMORA:" + d.Booking.Code;
  out.QRNote = cat.t("summary_qr");
  // The rows are moved out, so content must not be read for them afterwards.
  out.Summary = std::move(content.Summary);
  out.Totals = std::move(content.Totals);
  out.Contacts = establishmentContacts(d.Est);
  return out;
}

}  // namespace velmora::notify
