/*
 * Admits a ticket at the gate. The code is normalized, resolved to a ticket within the
 * establishment, then judged against ticket status, booking and today's date, with the lookup and
 * the entry mark in one transaction. An empty or unknown code, or a ticket that is no entry,
 * throws; a refused entry ticket comes back as an outcome together with its view.
 */
#include <charconv>

#include "domain/configerr/configerr.h"
#include "domain/ticketing/service.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::ticketing {
namespace {

// A typed day number: one optional "#", then 1 to 6 characters reading as a decimal above zero.
std::optional<std::int64_t> ticketNumberOf(std::string_view code) {
  if (code.starts_with('#')) code.remove_prefix(1);
  if (code.empty() || code.size() > 6) return std::nullopt;
  // from_chars takes no leading plus, so it is dropped here, after the length check has counted
  // it: "+12345" passes, "+123456" does not.
  auto digits = code.starts_with('+') ? code.substr(1) : code;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The parse must reach the last character, so "12a" is no number and is looked up as a booking
  // code instead.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || n <= 0) return std::nullopt;
  return n;
}

// The scanned token first; typed numbers and booking codes only at a manual gate.
Ticket resolveGateCode(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, bool manual,
                       const std::string& code, calendar::Date today) {
  auto attempt = [](auto&& read) -> std::optional<Ticket> { return store::IfFound([&] { return read(); }); };
  if (auto t = attempt([&] { return store::GetTicketByGateToken(ctx, q, scope, code); })) return *t;
  if (manual) {
    std::optional<Ticket> t;
    if (auto n = ticketNumberOf(code))
      t = attempt([&] { return store::GetTicketByNumber(ctx, q, scope, today, *n); });
    else
      t = attempt([&] { return store::GetTicketByBookingCode(ctx, q, scope, code); });
    if (t) return *t;
  }
  throw ErrTicketNotFound;
}

}  // namespace

GateResult Service::CheckIn(const Context& ctx, const auth::Principal* p, std::string_view ip,
                            std::string_view establishment, std::string_view code, bool manual) const {
  const auto normal = NormalizeCode(code);
  if (normal.empty()) throw configerr::Invalid("code", "Codice mancante.");
  auto scope = authorize(ctx, p, establishment, {"operations.run"});
  const auto today = Today(ctx, *deps_.DB, scope, *deps_.Clock);
  GateResult out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto t = resolveGateCode(ctx, tx, scope, manual, normal, today);
    if (t.Kind != "entry")
      throw configerr::Invalid("code", "Il biglietto non è un ingresso: controllalo dalla mappa.");
    store::Booking b =
        errors::Prefixed("ticketing: gate booking", [&] { return store::GetBooking(ctx, tx, scope, t.BookingID); });
    // The order of these tests picks the answer: an entered ticket scanned a day later says
    // already_entered, not wrong_date.
    if (t.Status == "voided" || (b.Status != "confirmed" && b.Status != "checked_in")) {
      out.Outcome = "voided";
    } else if (t.EnteredAt) {
      out.Outcome = "already_entered";
    } else if (t.TicketDate != today) {
      out.Outcome = "wrong_date";
    } else {
      std::optional<std::string> user;
      if (p->Kind == auth::KindUser && !p->UserID.empty()) user = p->UserID;
      // The result of this write, not the EnteredAt read above, decides whether this gate admitted
      // the ticket.
      const bool admitted = store::MarkTicketEntered(ctx, tx, scope, t.ID, user, deps_.Clock->Now());
      // Read again so that the audit record and the view show the ticket as it now stands.
      t = store::GetTicket(ctx, tx, scope, t.ID);
      if (admitted) {
        record(ctx, tx, p, ip, "ticket.entered", t, scope, nlohmann::json{{"manual", manual}});
        out.Outcome = "admitted";
      } else {
        out.Outcome = t.Status == "voided" ? "voided" : "already_entered";
      }
    }
    out.View = LoadViews(ctx, tx, scope, {t}).front();
  });
  return out;
}

}  // namespace velmora::ticketing
