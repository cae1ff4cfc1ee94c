/*
 * Reads and writes rows of season_releases, binding the scope's establishment id into the
 * statements so that a call stays within one establishment. Reads go through Releases or
 * ReadOneRow and end in ScanRelease, which takes columns by position. A row that is neither
 * revoked nor resold is open: it can be revoked, moved to another spot, or marked as resold, and
 * unmarking opens it again. Revoking, marking and unmarking test the row's current state inside
 * the UPDATE itself and report through Changed whether it matched, so callers have to look at the
 * returned bool.
 */
#include "store/season_releases.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// The order is shared: ScanRelease reads these columns by position 0 to 13, kSR repeats them with
// the table alias, and InsertSeasonReleases binds its values in this sequence. A column added or
// moved here has to change in all of them, along with the count of 14 in the insert.
constexpr std::string_view kColumns =
    "id, establishment_id, booking_id, booking_line_id, spot_id, date, slot, resold_booking_line_id, credit_amount, "
    "note, created_by_user_id, revoked_at, created_at, updated_at";
constexpr std::string_view kSR =
    "sr.id, sr.establishment_id, sr.booking_id, sr.booking_line_id, sr.spot_id, sr.date, sr.slot, "
    "sr.resold_booking_line_id, sr.credit_amount, sr.note, sr.created_by_user_id, sr.revoked_at, sr.created_at, "
    "sr.updated_at";
// The text needs the alias sr, so the UPDATE statements below, which have no alias, spell the same
// two conditions out.
constexpr std::string_view kOpen = "sr.revoked_at IS NULL AND sr.resold_booking_line_id IS NULL";

SeasonRelease ScanRelease(const Row& r) {
  return SeasonRelease{r.Get<std::string>(0),
                       r.Get<std::string>(1),
                       r.Get<std::string>(2),
                       r.Get<std::string>(3),
                       r.Get<std::string>(4),
                       r.Get<calendar::Date>(5),
                       r.Get<std::string>(6),
                       r.Get<std::optional<std::string>>(7),
                       r.Get<money::Cents>(8),
                       r.Get<std::string>(9),
                       r.Get<std::optional<std::string>>(10),
                       r.Get<std::optional<Instant>>(11),
                       r.Get<Instant>(12),
                       r.Get<Instant>(13)};
}

// The where text follows "$1 AND", so args must start with the establishment id, and where also
// carries the ORDER BY. A top-level OR in it would bind weaker than the AND and let rows of other
// establishments through; such a condition needs parentheses.
std::vector<SeasonRelease> Releases(const Context& ctx, Querier& q, std::string_view where, const Args& args,
                                    std::string_view op) {
  return errors::Prefixed(op, [&] {
    return Collect<SeasonRelease>(
        ctx, q, fmt::format("SELECT {} FROM season_releases AS sr WHERE sr.establishment_id = $1 AND {}", kSR, where),
        args, ScanRelease);
  });
}

// Appends the days to args and returns their placeholders. The first number is taken before the
// loop grows args: with two values already bound, three days become $3 to $5. Callers return early
// for an empty list, so the IN clause is not built without values.
std::string BindDays(Args& args, const std::vector<calendar::Date>& days) {
  auto first = args.size() + 1;
  for (const auto& d : days) args.emplace_back(d);
  return Placeholders(first, days.size());
}

// The statements passed here select by id, so false means nothing matched. It does not tell a
// missing row from one of another establishment or in the wrong state.
bool Changed(const Context& ctx, Querier& q, std::string_view sql, const Args& args, std::string_view op) {
  return errors::Prefixed(op, [&] { return q.Exec(ctx, sql, args) == 1; });
}

}  // namespace

std::vector<SeasonRelease> ListSeasonReleases(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              std::string_view booking_id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id)) return {};
  // A half-day released, revoked and released again has several rows with the same date and slot;
  // creation time and then id settle their order.
  return Releases(ctx, q, "sr.booking_id = $2 ORDER BY sr.date, sr.slot, sr.created_at, sr.id", {scope.ID(), booking_id},
                  "store: list season releases");
}

SeasonRelease GetSeasonRelease(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view booking_id, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(booking_id) || !PlausibleID(id)) throw ErrNotFound;
  // The booking id is part of the condition, so a release that exists under another booking is not
  // found either.
  return ReadOneRow<SeasonRelease>(
      ctx, q, "get season release",
      fmt::format("SELECT {} FROM season_releases AS sr WHERE sr.establishment_id = $1 AND sr.id = $2 AND "
                  "sr.booking_id = $3",
                  kSR),
      {scope.ID(), id, booking_id}, ScanRelease);
}

std::vector<SeasonRelease> ActiveSeasonReleases(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                std::string_view booking_line_id,
                                                const std::vector<calendar::Date>& days) {
  scope.MustBeValid();
  if (days.empty() || !PlausibleID(booking_line_id)) return {};
  Args args{scope.ID(), booking_line_id};
  auto in = BindDays(args, days);
  // Only the revocation is tested, not kOpen, so a half-day already sold on still counts as given
  // back by the line.
  return Releases(ctx, q,
                  fmt::format("sr.booking_line_id = $2 AND sr.date IN ({}) AND sr.revoked_at IS NULL ORDER BY "
                              "sr.date, sr.slot",
                              in),
                  args, "store: active season releases");
}

void InsertSeasonReleases(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::vector<SeasonRelease> rows) {
  scope.MustBeValid();
  if (rows.empty()) return;
  Args args;
  std::string values;
  for (auto& r : rows) {
    // rows is the function's own copy, and the scope's id replaces whatever establishment the
    // caller filled in.
    r.EstablishmentID = scope.ID();
    if (!values.empty()) values += ", ";
    // args does not hold this row's values yet, so the first row gets $1 to $14 and the second $15
    // to $28.
    values += "(" + Placeholders(args.size() + 1, 14) + ")";
    // The list follows kColumns. Elements of an initializer list are const, so the loop copies
    // each one, and that copy can be moved into args.
    for (Value v : {Value(r.ID), Value(r.EstablishmentID), Value(r.BookingID), Value(r.BookingLineID),
                    Value(r.SpotID), Value(r.Date), Value(r.Slot), Value(r.ResoldBookingLineID),
                    Value(r.CreditAmount), Value(r.Note), Value(r.CreatedByUserID), Value(r.RevokedAt),
                    Value(r.CreatedAt), Value(r.UpdatedAt)}) {
      args.push_back(std::move(v));
    }
  }
  Write("insert season releases", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO season_releases ({}) VALUES {}", kColumns, values), args);
  });
}

bool RevokeSeasonRelease(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                         Instant at) {
  scope.MustBeValid();
  if (!PlausibleID(id)) return false;
  // A second revocation matches no row, so the first revoked_at stands. A resold release has to be
  // unmarked before it can be revoked.
  return Changed(ctx, q,
                 "UPDATE season_releases SET revoked_at = $1, updated_at = $1 WHERE id = $2 AND establishment_id = $3 "
                 "AND revoked_at IS NULL AND resold_booking_line_id IS NULL",
                 {at, id, scope.ID()}, "store: revoke season release");
}

std::vector<SeasonRelease> ResellableSeasonReleases(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                    std::string_view spot_id, const std::vector<calendar::Date>& days,
                                                    const std::vector<store::Slot>& slots) {
  scope.MustBeValid();
  if (days.empty() || slots.empty() || !PlausibleID(spot_id)) return {};
  Args args{scope.ID(), spot_id};
  auto in_days = BindDays(args, days);
  // The numbering runs on from the days: two days and one slot take $3, $4 and $5.
  auto in_slots = BindIn(args, slots);
  return Releases(ctx, q,
                  fmt::format("sr.spot_id = $2 AND sr.date IN ({}) AND sr.slot IN ({}) AND {} ORDER BY sr.date, sr.slot",
                              in_days, in_slots, kOpen),
                  args, "store: resellable season releases");
}

bool MarkSeasonReleaseResold(const Context& ctx, Querier& q, const EstablishmentScope& scope, money::Cents credit,
                             std::string_view id, std::string_view buyer_line_id, Instant at) {
  scope.MustBeValid();
  if (!PlausibleID(id) || !PlausibleID(buyer_line_id)) return false;
  // Test and write are one statement: of two buyers after the same release, the later finds the
  // buyer column filled and gets false. The buyer line is bound before the credit, unlike in the
  // parameter list.
  return Changed(ctx, q,
                 "UPDATE season_releases SET resold_booking_line_id = $1, credit_amount = $2, updated_at = $3 WHERE "
                 "id = $4 AND establishment_id = $5 AND revoked_at IS NULL AND resold_booking_line_id IS NULL",
                 {buyer_line_id, credit, at, id, scope.ID()}, "store: mark season release resold");
}

std::vector<SeasonRelease> SeasonReleasesResoldBy(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  std::string_view buyer_line_id) {
  scope.MustBeValid();
  if (!PlausibleID(buyer_line_id)) return {};
  return Releases(ctx, q, "sr.resold_booking_line_id = $2 ORDER BY sr.date, sr.slot", {scope.ID(), buyer_line_id},
                  "store: season releases resold by line");
}

bool UnmarkSeasonReleaseResold(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                               std::string_view buyer_line_id, Instant at) {
  scope.MustBeValid();
  if (!PlausibleID(id) || !PlausibleID(buyer_line_id)) return false;
  // Matching the buyer line keeps one buyer from undoing another's purchase. Afterwards the row
  // meets kOpen again and ResellableSeasonReleases can return it.
  return Changed(ctx, q,
                 "UPDATE season_releases SET resold_booking_line_id = NULL, credit_amount = 0, updated_at = $1 WHERE "
                 "id = $2 AND establishment_id = $3 AND resold_booking_line_id = $4",
                 {at, id, scope.ID(), buyer_line_id}, "store: unmark season release resold");
}

void MoveSeasonReleases(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                        std::string_view booking_line_id, calendar::Date first, calendar::Date last,
                        std::string_view target_spot_id, Instant at) {
  scope.MustBeValid();
  if (!PlausibleID(booking_line_id)) return;
  // Instants are bound in UTC already (Value of an Instant).
  Write("move season releases", [&] {
    // Resold rows keep the spot they were sold on. The last condition skips rows already on the
    // target, so repeating a move does not touch their updated_at.
    q.Exec(ctx,
           "UPDATE season_releases SET spot_id = $1, updated_at = $2 WHERE establishment_id = $3 AND "
           "booking_line_id = $4 AND date >= $5 AND date <= $6 AND revoked_at IS NULL AND resold_booking_line_id IS "
           "NULL AND spot_id <> $1",
           {target_spot_id, at, scope.ID(), booking_line_id, first, last});
  });
}

}  // namespace velmora::store
