// Moving several lines of one or several bookings from one day on: all of them or none.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/auth/authorize.h"
#include "domain/booking/moves.h"
#include "domain/booking/reassign.h"
#include "domain/booking/service.h"
#include "domain/configerr/configerr.h"
#include "errors/errors.h"
#include "store/errors.h"
#include "store/spot_allocations.h"

namespace velmora::booking {
namespace {

constexpr std::size_t kMaxGroupMoves = 50;

// Gathers the faults of the whole request and throws them together, so a list that is too long
// still has each item examined. A line may appear once in the request, even under different
// bookings; the later mention is the one reported.
void validateGroupMove(const std::vector<GroupMoveItem>& items) {
  configerr::ValidationError v;
  if (items.empty()) v.Add("moves", "Almeno uno spostamento.");
  if (items.size() > kMaxGroupMoves) v.Add("moves", fmt::format("Al massimo {} spostamenti.", kMaxGroupMoves));
  std::set<std::string> lines;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    const auto at = fmt::format("moves[{}]", i);
    if (it.BookingID.empty()) v.Add(at + ".booking_id", "Campo obbligatorio.");
    if (it.LineID.empty()) {
      v.Add(at + ".line_id", "Campo obbligatorio.");
    } else if (!lines.insert(it.LineID).second) {
      v.Add(at + ".line_id", "Riga ripetuta.");
    }
    if (it.SpotID.empty()) v.Add(at + ".spot_id", "Campo obbligatorio.");
  }
  v.ThrowIfAny();
}

}  // namespace

// Two expectations of one booking that disagree become -1, which no booking has.
void expectVersion(std::map<std::string, std::optional<std::int64_t>>& expected, const std::string& booking_id,
                   std::optional<std::int64_t> version) {
  // Without a version no entry is made, so that item sets no expectation for its booking.
  if (!version) return;
  auto& e = expected[booking_id];
  // For example 1 and then 1 stays 1, while 1 and then 2 gives -1, and a further 2 leaves it at
  // -1.
  e = e && *e != *version ? -1 : *version;
}

// The items are validated before the caller is authorized, so a malformed request gets its field
// errors first.
GroupMoveResult Service::GroupMove(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                   const std::vector<GroupMoveItem>& items, std::optional<Date> from,
                                   bool dry_run) const {
  validateGroupMove(items);
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.write");
  GroupMoveResult res;
  res.Conflicts = runChange(ctx, dry_run, [&](store::Tx& tx) { groupMoveInTx(ctx, tx, p, res, scope, items, from); });
  res.Applied = !dry_run;
  // groupMoveInTx fills the result alike for both kinds of run, with Applied set and an undo, so a
  // dry run has to take these back. When there are conflicts it returns them without any results.
  if (dry_run) {
    res.Undo.reset();
    for (auto& r : res.Results) r.Applied = false;
    if (!res.Conflicts.empty()) res.Results.clear();
  }
  return res;
}

// Builds one specification from all the items and hands it over in a single call. Moved one at a
// time, two lines swapping spots would each find the other still in place.
void Service::groupMoveInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p, GroupMoveResult& res,
                            const store::EstablishmentScope& scope, const std::vector<GroupMoveItem>& items,
                            std::optional<Date> from) const {
  std::vector<std::string> order;  // as the items first name them
  for (const auto& it : items) {
    if (std::find(order.begin(), order.end(), it.BookingID) == order.end()) order.push_back(it.BookingID);
  }
  // The locks come before the reads, so that the dates and versions the plan rests on cannot
  // change under it.
  store::LockBookings(ctx, tx, scope, order);

  const Date now_day = today(ctx, tx, scope);
  // A missing or zero date means today.
  const Date day = from && !from->IsZero() ? *from : now_day;
  if (day.Before(now_day)) throw configerr::Invalid("from", "La data non può essere nel passato.");

  reassignSpec spec;
  std::map<std::string, store::Booking> read;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    auto found = read.find(it.BookingID);
    if (found == read.end()) {
      found = read.emplace(it.BookingID, getBooking(ctx, tx, scope, it.BookingID)).first;
    }
    const auto& b = found->second;
    // A booking that has not begun moves from its first day: with a move day of 1 July, a stay of
    // 3 to 4 July changes from 3 July. One that ended on 2 July is refused for a move day of 3
    // July.
    const Date first = day.Before(b.StartsOn) ? b.StartsOn : day;
    if (first.After(b.EndsOn)) {
      throw configerr::Invalid(fmt::format("moves[{}].booking_id", i),
                               "La prenotazione è già terminata alla data dello spostamento.");
    }
    // The new spot is taken from that first day through the end of the booking; days before it
    // keep their old spot.
    spec.Changes.push_back(lineChange{b.ID, it.LineID, first, {{it.SpotID, first, b.EndsOn}}});
    expectVersion(spec.Expected, b.ID, it.ExpectedVersion);
  }
  spec.Action = "booking.group_moved";
  spec.Diff = {{"group_move", items.size()}};

  auto done = reassignInTx(ctx, tx, p, scope, spec);
  // Returns the results in the order the items first name the bookings, one for each booking
  // however many of its lines moved.
  for (const auto& id : order) {
    auto r = done.Results.at(read.at(id).ID);
    r.Applied = true;
    res.Results.push_back(std::move(r));
  }
  res.Undo = recordUndo(ctx, tx, p, "group", done.Versions, scope, done.Lines);
}

}  // namespace velmora::booking
