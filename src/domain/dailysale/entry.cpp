/*
 * Quotes and sells entry tickets: counted places in a single zone, requested as ticket types with
 * quantities. QuoteEntry and CreateEntry share the same path: authorize, check the request with
 * ValidateEntry, then let entryLines turn the items into booking lines. A quote combines the price
 * and conflicts from the booking service with the zone's remaining places. A sale creates the
 * booking and passes it to settle inside one transaction, which runSale wraps.
 */
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "domain/configerr/configerr.h"
#include "domain/dailysale/service.h"

namespace velmora::dailysale {

namespace {

// The customer is empty for a quote and the walk-in customer's id for a sale.
booking::CreateInput entryRequest(const EntryInput& in, std::string customer, std::vector<booking::LineInput> lines) {
  auto r = saleBooking(in.Date, in.Slots, std::move(customer));
  r.Lines = std::move(lines);
  return r;
}

}  // namespace

// Gathers its findings in a fixed order and throws them together, without touching the database.
// Later code relies on it: entryLines and its callers use lines.front(), which needs at least one
// item.
void ValidateEntry(const EntryInput& in) {
  configerr::ValidationError errs;
  if (in.Date.IsZero()) errs.Add("date", "Campo obbligatorio.");
  if (in.Slots != "AM" && in.Slots != "PM" && in.Slots != "FULL") errs.Add("slots", "Usa AM, PM o FULL.");
  if (in.Items.empty() || in.Items.size() > kMaxEntryItems)
    errs.Add("items", fmt::format("Da 1 a {} tipi di biglietto.", kMaxEntryItems));
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < in.Items.size(); ++i) {
    const auto& it = in.Items[i];
    // An empty id is flagged without entering the set. A repeat is flagged at its later position:
    // t1, t2, t1 reports index 2.
    if (it.TypeID.empty() || !seen.insert(it.TypeID).second)
      errs.Add(fmt::format("items[{}].entry_ticket_type_id", i), "Tipo mancante o ripetuto.");
    if (it.Quantity < 1 || it.Quantity > kMaxEntryQuantity)
      errs.Add(fmt::format("items[{}].quantity", i), fmt::format("Quantità da 1 a {}.", kMaxEntryQuantity));
  }
  errs.ThrowIfAny();
}

// Stops at the first unusable type, unlike ValidateEntry. Lines keep the order of the items, so
// the index in the error is the caller's own.
std::vector<booking::LineInput> Service::entryLines(const Context& ctx, store::Querier& q,
                                                    const store::EstablishmentScope& scope,
                                                    const EntryInput& in) const {
  auto types = store::ListEntryTicketTypes(ctx, q, scope);
  std::unordered_map<std::string_view, const store::EntryTicketType*> by_id;
  // Keys and pointers refer into types, which must stay unchanged while the map is in use.
  for (const auto& t : types) by_id.emplace(t.ID, &t);
  std::vector<booking::LineInput> lines;
  for (std::size_t i = 0; i < in.Items.size(); ++i) {
    auto found = by_id.find(in.Items[i].TypeID);
    if (found == by_id.end() || !found->second->Active)
      throw configerr::Invalid(fmt::format("items[{}].entry_ticket_type_id", i),
                               "Tipo di biglietto inesistente o disattivato.");
    lines.push_back(booking::LineInput{found->second->PackID, found->second->ZoneID, "", in.Items[i].Quantity, {}, {}});
  }
  // Comparing with the first line is enough to prove one shared zone, which the ticket and the
  // remaining count depend on.
  for (const auto& l : lines)
    if (l.ZoneID != lines.front().ZoneID)
      throw configerr::Invalid("items", "I tipi scelti appartengono a zone diverse: vendili in biglietti separati.");
  return lines;
}

EntryQuote Service::QuoteEntry(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               const EntryInput& in) const {
  const auto scope = authorize(ctx, p, establishment, {"bookings.write"});
  ValidateEntry(in);
  auto lines = entryLines(ctx, *deps_.DB, scope, in);
  // Copied out before lines is moved into the booking request.
  const auto zone = lines.front().ZoneID;
  auto bq = deps_.Bookings->Quote(ctx, p, establishment, entryRequest(in, "", std::move(lines)));
  inventory::AvailabilityQuery aq;
  aq.From = aq.To = in.Date;
  aq.Slots = calendar::Slots(in.Slots);
  aq.Channel = "desk";
  aq.ZoneID = zone;
  auto avail = deps_.AvailabilityIn(deps_.DB)->GetAvailability(ctx, p, establishment, std::move(aq));
  std::optional<std::int64_t> remaining;
  // If the zone is listed more than once, the lowest count wins: 7 and 2 give 2. If it is not
  // listed at all, 0 is reported.
  for (const auto& z : avail.Zones)
    if (z.ZoneID == zone && (!remaining || z.Available < *remaining)) remaining = z.Available;
  // Answered whatever the rules say, but never promising a sale that the rules refuse (a closed
  // same day, a day gone by).
  const bool allowed = bq.Result.Violations.empty();
  // Moves the result out of bq, so allowed had to be read first.
  EntryQuote out{std::move(bq.Result), std::move(bq.Conflicts), false, remaining.value_or(0)};
  out.Available = out.Conflicts.empty() && allowed;
  return out;
}

Result Service::CreateEntry(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                            const EntryInput& in) const {
  const auto scope = authorize(ctx, p, establishment, {"bookings.write", "cash.operate"});
  // A sale already stored for this payment is returned before any check, so repeating the request
  // does not book again.
  if (auto sold = storedSale(ctx, scope, in.Payment)) return *sold;
  ValidateEntry(in);
  ValidatePayment(in.Payment);
  // Done for sales and not for quotes, which is why a past day can be priced but not sold.
  checkDate(ctx, scope, in.Date);
  const auto walk_in = WalkIn(ctx, p, scope);
  // The callback builds its lines, tail and result afresh and only copies from in, so it can be
  // run more than once.
  return runSale([&] {
    Result out;
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // Read again inside the transaction: a type switched off meanwhile is refused.
      auto lines = entryLines(ctx, tx, scope, in);
      const auto zone = lines.front().ZoneID;
      auto made = deps_.Bookings->CreateInTx(ctx, tx, p, scope, entryRequest(in, walk_in, std::move(lines)));
      saleTail tail;
      tail.ticket.Kind = "entry";
      tail.ticket.Date = in.Date;
      tail.ticket.ZoneID = zone;
      tail.ticket.HolderName = HolderName(in.FirstName, in.LastName);
      // Points into the caller's request, which outlives the settle call.
      tail.payment = &in.Payment;
      tail.expected = in.ExpectedTotal;
      out = settle(ctx, tx, p, scope, made, std::move(tail));
    });
    return out;
  });
}

}  // namespace velmora::dailysale
