// The booking service's hook for released half-days sold again: links the release rows to the
// buying line and credits the holder, and undoes both when the line gives the half-days up.
#include <map>
#include <set>

#include "domain/pass/plan.h"
#include "domain/pass/resale.h"
#include "domain/pass/service.h"
#include "domain/policy/resolve.h"
#include "domain/policy/validate.h"
#include "errors/prefixed.h"

namespace velmora::pass {

std::int64_t halfDays(const store::Booking& b) {
  auto per_day = static_cast<std::int64_t>(slotsOf(b.Slots.String()).size());
  if (per_day == 0 || b.EndsOn < b.StartsOn) return 0;
  return (b.StartsOn.DaysUntil(b.EndsOn) + 1) * per_day;
}

Cents perHalfDay(Cents total, std::int64_t half_days) {
  if (half_days <= 0 || total <= 0) return 0;
  return money::MulRat(total, 1, half_days);
}

Cents resaleAmountPerHalfDay(const store::BookingLine& line, const store::Booking& b) {
  return perHalfDay(line.LineTotal, halfDays(b));
}

policy::Rules snapshotRules(const store::JSON& snapshot) {
  if (snapshot.Text().empty()) return {};
  try {
    return policy::ParseSnapshot(snapshot.Text()).Rules;
  } catch (const std::exception&) {
    return {};
  }
}

Cents releaseCredit(Cents value, const store::JSON& snapshot) {
  return policy::SeasonReleaseCreditAmount(value, snapshotRules(snapshot));
}

namespace {

// The holder's credit movement for one release row; the ledger gives the id and any expiry.
store::CustomerCredit movement(const store::Booking& pass, const std::string& release_id, Cents amount,
                               std::string note, Instant at) {
  store::CustomerCredit c;
  c.CustomerID = pass.CustomerID;
  c.Amount = amount;
  c.Source = "season_release";
  c.BookingID = pass.ID;
  c.SeasonReleaseID = release_id;
  c.Note = std::move(note);
  c.CreatedAt = at;
  return c;
}

// Reads each pass booking once per hook call.
const store::Booking& cachedBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    std::map<std::string, store::Booking>& cache, const std::string& id) {
  auto it = cache.find(id);
  if (it == cache.end()) it = cache.emplace(id, store::PassGetBooking(ctx, q, scope, id)).first;
  return it->second;
}

}  // namespace

Resale::Resale(ResaleDeps deps) : deps_(std::move(deps)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
}

std::shared_ptr<Resale> NewResale(ResaleDeps deps) { return std::make_shared<Resale>(std::move(deps)); }

void Resale::MarkResold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                        std::string_view line_id, std::string_view spot_id, const std::vector<Date>& days,
                        const calendar::Slots& slots) const {
  std::vector<store::Slot> half;
  for (auto s : slotsOf(slots.String())) half.emplace_back(calendar::SlotText(s));
  std::vector<store::SeasonRelease> rows = errors::Prefixed(
      "pass: mark resold", [&] { return store::ResellableSeasonReleases(ctx, q, scope, spot_id, days, half); });
  if (rows.empty()) return;
  store::BookingLine line =
      errors::Prefixed("pass: mark resold: line", [&] { return store::PassGetBookingLine(ctx, q, scope, line_id); });
  store::Booking buyer = errors::Prefixed("pass: mark resold: booking",
                                          [&] { return store::PassGetBooking(ctx, q, scope, line.BookingID); });
  // A change calls the hook after writing the line's new total and allocations but before the
  // booking row gets its new stay: the half-days the line holds now are the ones its total pays.
  const std::int64_t held = errors::Prefixed("pass: mark resold: line", [&] {
    std::int64_t n = 0;
    std::set<std::pair<Date, std::string>> seen;
    for (const auto& a : store::ListBookingSpotAllocations(ctx, q, scope, buyer.ID)) {
      if (a.BookingLineID == line.ID && seen.emplace(a.Date, a.Slot).second) ++n;
    }
    return n;
  });
  const auto value = held > 0 ? perHalfDay(line.LineTotal, held) : resaleAmountPerHalfDay(line, buyer);
  const auto at = deps_.Clock->Now();
  std::map<std::string, store::Booking> passes;
  for (const auto& r : rows) {
    if (r.BookingID == buyer.ID) continue;
    const store::Booking* pass = nullptr;
    errors::Prefixed("pass: mark resold: pass", [&] { pass = &cachedBooking(ctx, q, scope, passes, r.BookingID); });
    // The pass's own stored rules decide, not today's policy.
    const auto credit = releaseCredit(value, pass->PolicySnapshot);
    bool changed = errors::Prefixed(
        "pass: mark resold", [&] { return store::MarkSeasonReleaseResold(ctx, q, scope, credit, r.ID, line_id, at); });
    if (!changed || credit <= 0) continue;
    errors::Prefixed("pass: mark resold: credit", [&] {
      deps_.Credits->GrantCredit(ctx, q, scope,
                             movement(*pass, r.ID, credit, "Credito per giorno rilasciato e rivenduto", at));
    });
  }
}

void Resale::UnmarkResold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          std::string_view line_id) const {
  std::vector<store::SeasonRelease> rows =
      errors::Prefixed("pass: unmark resold", [&] { return store::SeasonReleasesResoldBy(ctx, q, scope, line_id); });
  if (rows.empty()) return;
  const auto at = deps_.Clock->Now();
  std::map<std::string, store::Booking> passes;
  for (const auto& r : rows) {
    bool changed = errors::Prefixed("pass: unmark resold",
                                    [&] { return store::UnmarkSeasonReleaseResold(ctx, q, scope, r.ID, line_id, at); });
    if (!changed || r.CreditAmount <= 0) continue;
    const store::Booking* pass = nullptr;
    errors::Prefixed("pass: unmark resold: pass", [&] { pass = &cachedBooking(ctx, q, scope, passes, r.BookingID); });
    // The ledger caps the reversal at what the holder has left.
    errors::Prefixed("pass: unmark resold: credit", [&] {
      deps_.Credits->GrantCredit(ctx, q, scope,
                             movement(*pass, r.ID, -r.CreditAmount, "Storno credito: rivendita annullata", at));
    });
  }
}

}  // namespace velmora::pass
