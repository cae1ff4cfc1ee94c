#include "store/season_passes.h"

#include <fmt/format.h>

#include "store/errors.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {

bool UpdateSeasonPassNotes(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view pass_id,
                           std::int64_t expected_version, std::string_view customer_notes,
                           std::string_view internal_notes, Instant at) {
  scope.MustBeValid();
  if (!PlausibleID(pass_id)) return false;
  try {
    return q.Exec(ctx,
                  "UPDATE bookings SET notes_customer = $1, notes_internal = $2, version = version + 1, updated_at = "
                  "$3 WHERE id = $4 AND establishment_id = $5 AND is_season_pass = $6 AND version = $7",
                  {customer_notes, internal_notes, at, pass_id, scope.ID(), true, expected_version}) == 1;
  } catch (...) {
    errors::Rethrow("store: update season pass notes");
  }
}

std::map<std::string, std::string> PassLineBookingIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                      const std::vector<std::string>& line_ids) {
  scope.MustBeValid();
  std::map<std::string, std::string> out;
  auto ids = DistinctRowIDs(line_ids);
  if (ids.empty()) return out;
  Args args{scope.ID()};
  auto in = BindIn(args, ids);
  try {
    auto rs = q.Query(
        ctx,
        fmt::format("SELECT bl.id, bl.booking_id FROM booking_lines AS bl WHERE bl.establishment_id = $1 AND bl.id IN ({})",
                    in),
        args);
    while (auto r = rs.Next()) out[r->Get<std::string>(0)] = r->Get<std::string>(1);
  } catch (...) {
    errors::Rethrow("store: line booking ids");
  }
  return out;
}

std::map<std::string, SeasonPassParts> SeasonPassPartsOf(const Context& ctx, Querier& q,
                                                         const EstablishmentScope& scope,
                                                         const std::vector<std::string>& booking_ids) {
  scope.MustBeValid();
  std::map<std::string, SeasonPassParts> out;
  auto ids = DistinctRowIDs(booking_ids);
  if (ids.empty()) return out;
  Args args{scope.ID()};
  auto in = BindIn(args, ids);
  try {
    // Each row overwrites the one before, so the line kept is the last: lowest sort order, lowest id.
    auto rs = q.Query(ctx,
                      fmt::format("SELECT bl.id, bl.booking_id, bl.pack_id, bl.spot_id, sp.label FROM booking_lines AS "
                                  "bl LEFT JOIN spots AS sp ON sp.id = bl.spot_id WHERE bl.establishment_id = $1 AND "
                                  "bl.booking_id IN ({}) ORDER BY bl.sort_order DESC, bl.id DESC",
                                  in),
                      args);
    while (auto r = rs.Next()) {
      auto& p = out[r->Get<std::string>(1)];
      p.LineID = r->Get<std::string>(0);
      p.PackID = r->Get<std::string>(2);
      p.SpotID = r->Get<std::optional<std::string>>(3).value_or("");
      p.SpotLabel = r->Get<std::optional<std::string>>(4).value_or("");
    }
  } catch (...) {
    errors::Rethrow("store: season pass lines");
  }
  try {
    auto rs = q.Query(ctx,
                      fmt::format("SELECT sr.booking_id, COUNT(*), COALESCE(SUM(sr.credit_amount), 0) FROM "
                                  "season_releases AS sr WHERE sr.establishment_id = $1 AND sr.booking_id IN ({}) AND "
                                  "sr.revoked_at IS NULL GROUP BY sr.booking_id",
                                  in),
                      args);
    while (auto r = rs.Next()) {
      auto& p = out[r->Get<std::string>(0)];
      p.ReleasedDays = r->Get<std::int64_t>(1);
      p.CreditAmount = r->Get<money::Cents>(2);
    }
  } catch (...) {
    errors::Rethrow("store: season pass releases");
  }
  return out;
}

}  // namespace velmora::store
