/*
 * Prices and sells a daily ticket at the desk, for a chosen spot or for a zone. Both paths
 * validate the input and use resolve to find the zone and its free places; a quote then stops at
 * the price. A sale goes on in one transaction: it creates the booking, checks the total, records
 * the payment, issues the ticket and stores the idempotent effect, so a failure at any step undoes
 * them all. The transaction is run again when the booking code meets contention. A repeated
 * request is answered from the stored ticket before its input is validated.
 */
#include <algorithm>

#include "core/uuid.h"
#include "domain/configerr/configerr.h"
#include "domain/dailysale/service.h"
#include "domain/policy/validate.h"
#include "store/bookings.h"
#include "store/inventory_reads.h"
#include "store/tickets.h"
#include "store/idempotency.h"

namespace velmora::dailysale {

namespace {

constexpr int kSaleAttempts = 5;
constexpr std::string_view kSaleNote = "Vendita giornaliera";

// Asks for a single unit of the pack. An empty spot names just the zone.
booking::CreateInput saleRequest(const SaleInput& in, std::string customer, const std::string& zone,
                                 std::string spot) {
  auto r = saleBooking(in.Date, in.Slots, std::move(customer));
  r.Lines = {booking::LineInput{in.PackID, zone, std::move(spot), 1, {}, {}}};
  r.Extras = in.Extras;
  r.NotesInternal = in.NotesInternal;
  return r;
}

// The causes a pool zone reports once it has no unit left for the sale.
bool zoneExhausted(const std::exception_ptr& e) {
  return errors::Is(e, availability::ErrPoolExhausted) || errors::Is(e, availability::ErrOnlineQuotaExceeded);
}

// A conflict is recognised by its type, which needs the rethrow, and an unavailable spot by its
// error code. Either means that another spot may still work.
bool spotTaken(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const availability::ConflictError&) {
    return true;
  } catch (...) {
    // anything else is not a taken spot
  }
  return errors::Is(e, availability::ErrSpotUnavailable);
}

}  // namespace

// Starts and ends on the same day and is confirmed at once, with no pending state.
booking::CreateInput saleBooking(calendar::Date day, const std::string& slots, std::string customer) {
  booking::CreateInput r;
  r.CustomerID = std::move(customer);
  r.Channel = "desk";
  r.Status = booking::Status::kConfirmed;
  r.StartsOn = r.EndsOn = day;
  r.Slots = calendar::Slots(slots);
  r.Formula = SaleFormula(slots);
  return r;
}

// Any value other than "FULL" counts as a half day, so slots must be validated before this.
std::string SaleFormula(std::string_view slots) { return slots == "FULL" ? "day" : "half_day"; }

// Today is still on sale. A missing date is tested first to get its own message.
void Service::checkDate(const Context& ctx, const store::EstablishmentScope& scope, calendar::Date day) const {
  if (day.IsZero()) throw configerr::Invalid("date", "Campo obbligatorio.");
  if (day < ticketing::Today(ctx, *deps_.DB, scope, *deps_.Clock))
    throw configerr::Invalid("date", "Non si vendono biglietti per un giorno passato.");
}

void Service::checkZoneFirst(const Context& ctx, const auth::Principal* p, std::string_view establishment) const {
  if (!Settings(ctx, p, establishment).ZoneFirstEnabled)
    throw configerr::Invalid("zone_id", "La vendita per zona è disattivata nelle impostazioni.");
}

where Service::resolve(const Context& ctx, store::Querier& q, const auth::Principal* p,
                       const store::EstablishmentScope& scope, const SaleInput& in) const {
  where w;
  std::string zone_id = in.Target.ZoneID;
  // A spot takes precedence: its own zone replaces whatever ZoneID the request carried.
  if (!in.Target.SpotID.empty()) {
    // Text that is not a UUID skips the query and ends in the same error as an unknown spot.
    auto spots = IsUUID(in.Target.SpotID) ? store::BookingSpotsByIDs(ctx, q, scope, {in.Target.SpotID})
                                          : std::vector<store::Spot>{};
    if (spots.empty()) throw configerr::Invalid("spot_id", "Postazione inesistente.");
    w.spot = std::move(spots.front());
    zone_id = w.spot->ZoneID;
  }
  auto zones = IsUUID(zone_id) ? store::InventoryZones(ctx, q, scope, std::vector<std::string>{zone_id})
                               : std::vector<store::Zone>{};
  if (zones.empty()) throw configerr::Invalid("zone_id", "Zona inesistente.");
  w.zone = std::move(zones.front());
  // The booking creation itself refuses a taken spot.
  if (w.spot) return w;
  // Reached only without a spot.
  if (w.zone.AssignmentMode == "quantity")
    throw configerr::Invalid("zone_id", "Le zone a quantità si vendono con i biglietti d'ingresso.");
  inventory::AvailabilityQuery aq;
  aq.From = aq.To = in.Date;
  aq.Slots = calendar::Slots(in.Slots);
  aq.Channel = "desk";
  aq.ZoneID = w.zone.ID;
  aq.PackID = in.PackID;
  // Reads through the caller's querier, so during a sale the availability is seen from inside its
  // transaction.
  auto avail = deps_.AvailabilityIn(&q)->GetAvailability(ctx, p, scope.ID(), std::move(aq));
  for (const auto& z : avail.Zones) {
    if (z.ZoneID != w.zone.ID) continue;
    // A negative figure is treated as zero free places.
    w.freeCount = std::max<std::int64_t>(z.Available, 0);
    if (z.Spots)
      for (const auto& s : *z.Spots)
        if (s.Available) w.free.push_back(s.SpotID);
    break;
  }
  // For seats the listed free spots replace the reported figure, so count and list agree: with 5
  // reported and 3 listed, the result is 3.
  if (w.zone.AssignmentMode == "seat") w.freeCount = static_cast<std::int64_t>(w.free.size());
  return w;
}

// Quoting needs the booking permission alone, while selling also needs the cash one.
dailysale::Quote Service::QuoteDaily(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     SaleInput in) const {
  const auto scope = authorize(ctx, p, establishment, {"bookings.write"});
  ValidateSale(in);
  checkDate(ctx, scope, in.Date);
  const bool zone_first = in.Target.ZoneFirst();
  if (zone_first) checkZoneFirst(ctx, p, establishment);
  auto w = resolve(ctx, *deps_.DB, p, scope, in);
  const bool seats = w.zone.AssignmentMode == "seat";
  std::string spot = w.spot ? w.spot->ID : "";
  // Seats are priced on a concrete spot. The last free one is used because a sale tries it first;
  // in a full zone the last spot of all still gives a price.
  if (zone_first && seats) {
    if (!w.free.empty()) {
      spot = w.free.back();
    } else {
      auto all = store::ListZoneSpots(ctx, *deps_.DB, scope, {w.zone.ID});
      if (all.empty()) throw configerr::Invalid("zone_id", "La zona non ha postazioni.");
      spot = all.back().ID;
    }
  }
  auto bq = deps_.Bookings->Quote(ctx, p, establishment, saleRequest(in, "", w.zone.ID, std::move(spot)));
  // Broken rules end the quote, while conflicts are returned as part of it.
  if (!bq.Result.Violations.empty()) throw policy::ViolationError(bq.Result.Violations);
  dailysale::Quote out{std::move(bq.Result), std::move(bq.Conflicts), false, std::nullopt};
  out.Available = out.Conflicts.empty();
  if (zone_first) {
    out.ZoneFree = w.freeCount;
    // For a zone the free count decides, not the conflicts. Those of a seat are dropped, since the
    // customer did not choose that spot.
    out.Available = w.freeCount > 0;
    if (seats) out.Conflicts.clear();
  }
  return out;
}

Result Service::CreateDaily(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                            SaleInput in) const {
  const auto scope = authorize(ctx, p, establishment, {"bookings.write", "cash.operate"});
  // Comes before validation so that a repeat still gets its first result, for example after the
  // sale date has passed.
  if (auto sold = storedSale(ctx, scope, in.Payment)) return *sold;
  ValidateSale(in);
  ValidatePayment(in.Payment);
  checkDate(ctx, scope, in.Date);
  const bool zone_first = in.Target.ZoneFirst();
  if (zone_first) checkZoneFirst(ctx, p, establishment);
  const auto walk_in = WalkIn(ctx, p, scope);
  // Each attempt opens a new transaction and a fresh Result, so nothing carries over from a failed
  // one.
  return runSale([&] {
    Result out;
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      auto w = resolve(ctx, tx, p, scope, in);
      std::string picked;
      booking::Detail made;
      if (w.spot) {
        made = deps_.Bookings->CreateInTx(ctx, tx, p, scope, saleRequest(in, walk_in, w.zone.ID, w.spot->ID));
      } else if (w.zone.AssignmentMode == "seat") {
        made = createOnFreeSpot(ctx, tx, p, scope, saleRequest(in, walk_in, w.zone.ID, ""), w.free, picked);
      } else {
        try {
          made = deps_.Bookings->CreateInTx(ctx, tx, p, scope, saleRequest(in, walk_in, w.zone.ID, ""));
        } catch (...) {
          // Only exhaustion becomes a full zone; other errors pass unchanged, which lets runSale
          // see code contention.
          if (zoneExhausted(std::current_exception())) throw ticketing::ErrZoneFull;
          throw;
        }
      }
      saleTail tail;
      tail.ticket.Kind = "sale";
      tail.ticket.Date = in.Date;
      tail.ticket.ZoneID = w.zone.ID;
      // A zone sale still needs its spot assigned, even when a seat was picked. That seat is
      // recorded as provisional.
      tail.ticket.NeedsAssignment = zone_first;
      if (!picked.empty()) tail.ticket.ProvisionalSpotID = picked;
      tail.ticket.HolderName = HolderName(in.FirstName, in.LastName);
      tail.payment = &in.Payment;
      tail.expected = in.ExpectedTotal;
      out = settle(ctx, tx, p, scope, made, std::move(tail));
    });
    return out;
  });
}

// Last free spot first; a spot taken meanwhile is undone on its savepoint and the next one tried.
booking::Detail Service::createOnFreeSpot(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                                          const store::EstablishmentScope& scope, const booking::CreateInput& req,
                                          const std::vector<std::string>& free, std::string& picked) const {
  // An empty list skips the loop and reports the zone as full.
  for (auto it = free.rbegin(); it != free.rend(); ++it) {
    auto r = req;
    r.Lines.front().SpotID = *it;
    try {
      booking::Detail made;
      store::RunInTx(ctx, tx, [&](store::Tx& sp) { made = deps_.Bookings->CreateInTx(ctx, sp, p, scope, r); });
      picked = *it;
      return made;
    } catch (...) {
      // Other failures stop the search, because another spot would not cure them.
      if (!spotTaken(std::current_exception())) throw;
    }
  }
  throw ticketing::ErrZoneFull;
}

// Attempts 1 to 4 are repeated on code contention; the fifth failure is rethrown, as is any other
// error at once.
Result Service::runSale(const std::function<Result()>& attempt) const {
  for (int n = 1;; ++n) {
    try {
      return attempt();
    } catch (...) {
      if (n >= kSaleAttempts || !errors::Is(std::current_exception(), booking::ErrCodeContention)) throw;
    }
  }
}

Result Service::settle(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                       const store::EstablishmentScope& scope, const booking::Detail& made, saleTail tail) const {
  const auto total = made.Booking.TotalAmount;
  // Throws inside the transaction, so the booking just made at the new price is rolled back.
  if (tail.expected && *tail.expected != total) throw ticketing::ErrPriceChanged;
  Result out;
  out.BookingID = made.Booking.ID;
  const auto& pay = *tail.payment;
  // With 2000 tendered for 1500 the change is 500; less than the total is refused.
  if (pay.Tendered) {
    if (*pay.Tendered < total)
      throw configerr::Invalid("payment.tendered_amount", "Il contante ricevuto non copre il totale.");
    out.Change = *pay.Tendered - total;
  }
  auto& t = tail.ticket;
  t.BookingID = made.Booking.ID;
  t.TotalAmount = total;
  t.PaymentMethod = pay.Method;
  // A free sale records no payment, and its ticket carries no payment ID.
  if (total > 0) {
    auto row = deps_.Payments->RecordManualInTx(
        ctx, tx, p, scope, PaymentInput{made.Booking.ID, total, pay.Method, pay.CashSessionID, std::string(kSaleNote)});
    out.PaymentID = row.ID;
    t.PaymentID = row.ID;
    t.CashSessionID = row.CashSessionID;
  }
  out.Ticket = deps_.Tickets->Issue(ctx, tx, p, scope, t);
  // Written in the same transaction as the ticket, so a repeat can find it only if the sale was
  // committed.
  store::RecordIdempotentEffect(ctx, tx, store::effect::kTicketSale, out.Ticket.ID);
  return out;
}

// Rebuilds the result from the ticket. The change is worked out again from the amount tendered in
// the repeated request and the ticket's total.
std::optional<Result> Service::storedSale(const Context& ctx, const store::EstablishmentScope& scope,
                                          const SalePayment& pay) const {
  const auto id = store::StoredIdempotentEffect(ctx, store::effect::kTicketSale);
  if (!id) return std::nullopt;
  Result out;
  out.Ticket = store::GetTicket(ctx, *deps_.DB, scope, *id);
  out.BookingID = out.Ticket.BookingID;
  out.PaymentID = out.Ticket.PaymentID.value_or("");
  if (pay.Tendered) out.Change = *pay.Tendered - out.Ticket.TotalAmount;
  return out;
}

}  // namespace velmora::dailysale
