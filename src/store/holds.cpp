/*
 * Stores holds and finds the open ones whose expiry has passed. A hold is open while released_at
 * and converted_booking_id are both NULL; closing sets one of them, and the expiry listing reads
 * by the same condition. Inserting, reading and closing are confined to the scope's establishment,
 * while the listing spans all of them and returns each hold's establishment with its ID. Items are
 * kept in one JSON column through the two conversion functions.
 */
#include "store/holds.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/prefixed.h"
#include "store/collect.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {

// Empty fields are left out: a spot "s1" with quantity 2 becomes {"spot_id":"s1","quantity":2},
// and an item with nothing set becomes {}, not null.
void to_json(nlohmann::json& j, const HoldItem& i) {
  j = nlohmann::json::object();
  if (!i.SpotID.empty()) j["spot_id"] = i.SpotID;
  if (!i.ZoneID.empty()) j["zone_id"] = i.ZoneID;
  if (!i.PoolID.empty()) j["pool_id"] = i.PoolID;
  if (i.Quantity != 0) j["quantity"] = i.Quantity;
}

// Absent keys get the same empty values that to_json leaves out, so an item survives the round
// trip. A key present with the wrong type throws.
void from_json(const nlohmann::json& j, HoldItem& i) {
  i = HoldItem{j.value("spot_id", std::string()), j.value("zone_id", std::string()), j.value("pool_id", std::string()),
               j.value("quantity", std::int64_t{0})};
}

namespace {

// ScanHold's indexes 0 to 13, InsertHold's arguments and its 14 placeholders all follow this
// order; a new column must change them together.
constexpr std::string_view kHoldColumns =
    "id, establishment_id, channel, starts_on, ends_on, slots, items, note, expires_at, released_at, "
    "converted_booking_id, created_by_user_id, created_at, updated_at";

Hold ScanHold(const Row& r) {
  return Hold{r.Get<std::string>(0),
              r.Get<std::string>(1),
              r.Get<std::string>(2),
              r.Get<calendar::Date>(3),
              r.Get<calendar::Date>(4),
              r.Get<std::string>(5),
              FromJSONColumn<std::vector<HoldItem>>(r.At(6)),
              r.Get<std::string>(7),
              r.Get<Instant>(8),
              r.Get<std::optional<Instant>>(9),
              r.Get<std::optional<std::string>>(10),
              r.Get<std::optional<std::string>>(11),
              r.Get<Instant>(12),
              r.Get<Instant>(13)};
}

}  // namespace

void InsertHold(const Context& ctx, Querier& q, const EstablishmentScope& scope, Hold h) {
  scope.MustBeValid();
  h.EstablishmentID = scope.ID();
  Write("insert hold", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO holds ({}) VALUES ({})", kHoldColumns, Placeholders(1, 14)),
           {h.ID, h.EstablishmentID, h.Channel, h.StartsOn, h.EndsOn, h.Slots, JSONText(h.Items), h.Note,
            h.ExpiresAt, h.ReleasedAt, h.ConvertedBookingID, h.CreatedByUserID, h.CreatedAt, h.UpdatedAt});
  });
}

Hold GetHold(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  // An ID that cannot be one gets the same error as a missing row, without a query.
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get hold", [&] {
    return ScanHold(q.QueryOne(
        ctx,
        fmt::format("SELECT {} FROM holds ho WHERE ho.id = $1 AND ho.establishment_id = $2",
                    QualifiedColumns("ho", kHoldColumns)),
        {id, scope.ID()}));
  });
}

// True only for the call that closes the hold: the update demands that it is still open, so a
// second release or conversion matches no row and returns false.
bool CloseHold(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
               std::string_view converted_booking_id, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(id)) return false;
  // The time is $3 in both forms; $4 exists only when converting, so the argument is appended
  // under the same condition.
  std::string_view set = converted_booking_id.empty() ? "released_at = $3" : "converted_booking_id = $4";
  Args args{id, scope.ID(), now};
  if (!converted_booking_id.empty()) args.emplace_back(converted_booking_id);
  return Write("close hold", [&] {
    return q.Exec(ctx,
                  fmt::format("UPDATE holds SET updated_at = $3, {} WHERE id = $1 AND establishment_id = $2 "
                              "AND released_at IS NULL AND converted_booking_id IS NULL",
                              set),
                  args) == 1;
  });
}

std::vector<ExpiredHold> ListExpiredOpenHolds(const Context& ctx, Querier& q, Instant now, int limit,
                                              const ExpiredHold* after) {
  if (limit <= 0) return {};
  Args args{now};
  std::string behind;
  if (after) {
    args.emplace_back(after->ExpiresAt);
    args.emplace_back(after->ID);
    // The ID breaks ties in expiry: after (10:00, "b") come (10:00, "c") and (10:05, "a"), but not
    // (10:00, "a"). This must match the ORDER BY, or pages would skip or repeat holds.
    behind = " AND (expires_at > $2 OR (expires_at = $2 AND id > $3))";
  }
  // Added last so that args.size() is its placeholder number: $2 on the first page, $4 when
  // continuing after a hold.
  args.emplace_back(limit);
  return errors::Prefixed("store: list expired holds", [&] {
    return Collect<ExpiredHold>(
        ctx, q,
        fmt::format("SELECT id, establishment_id, expires_at FROM holds WHERE released_at IS NULL AND "
                    "converted_booking_id IS NULL AND expires_at <= $1{} ORDER BY expires_at ASC, id ASC LIMIT ${}",
                    behind, args.size()),
        args, [](const Row& r) {
          return ExpiredHold{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<Instant>(2)};
        });
  });
}

}  // namespace velmora::store
