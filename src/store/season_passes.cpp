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

}  // namespace velmora::store
