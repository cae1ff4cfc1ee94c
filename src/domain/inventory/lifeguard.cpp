// The roll the beach staff carry: the day board's occupied spots, row by row.
#include <unordered_map>

#include "domain/configerr/configerr.h"
#include "domain/auth/authorize.h"
#include "domain/inventory/service.h"
#include "store/establishments.h"
#include "store/inventory_reads.h"

namespace velmora::inventory {

// Builds the list of booked spots for one establishment and day, as a struct here or as encoded
// text in LifeguardText. Both end in the private lifeguard(), which takes the day board and keeps
// the spots that carry a booking. Here an empty slot is replaced by the full-day slot, and the
// scope is resolved before the list is read.
Lifeguard Service::LifeguardList(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 Date date, std::string_view slot, std::string_view map_id) const {
  Slots slots(slot.empty() ? Slots::kFull : slot);
  auto scope = dayScope(ctx, p, establishment, date, slots);
  return wrapped("lifeguard list", [&] { return lifeguard(ctx, scope, date, slots, map_id); });
}

std::shared_ptr<const std::string> Service::LifeguardText(const Context& ctx, const auth::Principal* p,
                                                          std::string_view establishment, Date date,
                                                          std::string_view slot, std::string_view map_id,
                                                          const LifeguardEncoder& encode) const {
  // The callback does the same read as LifeguardList and hands the result to encode, so both forms
  // hold the same rows.
  return dayText(ctx, p, establishment, date, slot, map_id, "lifeguard",
                 [&](const auto& scope, const Slots& slots, const ReadsOver& over) {
                   return readThenWrite(
                       over, [&] { return wrapped("lifeguard list", [&] { return lifeguard(ctx, scope, date, slots, map_id); }); },
                       encode);
                 });
}

Lifeguard Service::lifeguard(const Context& ctx, const store::EstablishmentScope& scope, Date date,
                             const Slots& slots, std::string_view map_id) const {
  auto est = store::GetEstablishment(ctx, *deps_.DB, scope);
  // Filled by operationsDay through the pointer; the board's own spots are joined to these heads
  // below for their row label.
  std::vector<store::SpotHead> spots;
  auto board = operationsDay(ctx, scope, date, slots, map_id, {.Spots = &spots});
  // Keys and values are views into spots, so that vector must stay alive and unchanged while the
  // map is in use.
  std::unordered_map<std::string_view, std::string_view> rows;
  rows.reserve(spots.size());
  for (const auto& s : spots) rows.emplace(s.ID, s.RowLabel);
  Lifeguard out{est.Name, est.DefaultLocale, board.Date, board.Slot, {}, board.Totals};
  for (const auto& s : board.Spots) {
    // Free spots are dropped from the rows, but the totals are copied from the board, not counted
    // from the rows.
    if (!s.Booking) continue;
    const auto& b = *s.Booking;
    auto row = rows.find(s.SpotID);
    // A spot without a matching head still gets its line, with an empty row label. The balance is
    // reduced to a flag: zero or less gives false.
    out.Rows.push_back(LifeguardRow{std::string(row == rows.end() ? std::string_view() : row->second), s.SpotID,
                                    s.Label, b.OccupantLabel, b.Marks.SetupLabel, b.Marks.GroupName,
                                    b.Marks.IsFirstDay, b.Marks.IsLastDay, b.BalanceDue > 0});
  }
  return out;
}

}  // namespace velmora::inventory
