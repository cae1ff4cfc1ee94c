/*
 * Finds bookings with due holds or finished stays in pages, and moves the expiry of a booking's
 * hold rows. Both listings order by a time or day and then by id, and the caller passes the last
 * item of one page to get the next. Placeholder numbers follow the order in which arguments are
 * appended, so the SQL text and args must grow together.
 */
#include "store/booking_jobs.h"

#include <algorithm>

#include <fmt/format.h>

#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/collect.h"
#include "store/date.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {

std::vector<DueHold> ListDueBookingHolds(const Context& ctx, Querier& q, Instant due, Instant renew_before,
                                         const std::optional<DueHold>& after, int limit) {
  // The literal conditions keep both engines on the partial index of hold ends.
  Args args{std::max(due, renew_before), due};
  // $1 is the later of the two limits and bounds the whole scan; $2 then narrows it to due, except
  // for paid bookings awaiting approval. With due 12:00 and renew_before 12:10, a 'held' booking
  // ending at 12:05 is left out, while a paid one awaiting approval is returned.
  std::string sql =
      "SELECT establishment_id, id, hold_expires_at FROM bookings WHERE hold_expires_at IS NOT NULL AND "
      "hold_expires_at <= $1 AND status IN ('held', 'pending_payment', 'awaiting_approval') AND "
      "(hold_expires_at <= $2 OR (status = 'awaiting_approval' AND paid_amount > 0))";
  if (after) {
    args.emplace_back(after->HoldExpiresAt);
    args.emplace_back(after->ID);
    // The id breaks ties, so bookings that share a hold end are neither skipped nor repeated
    // across a page border.
    sql += " AND (hold_expires_at > $3 OR (hold_expires_at = $3 AND id > $4))";
  }
  // A limit of 0 or less becomes 1. Its placeholder is $3 on the first page and $5 after a cursor.
  args.emplace_back(static_cast<std::int64_t>(std::max(limit, 1)));
  sql += fmt::format(" ORDER BY hold_expires_at ASC, id ASC LIMIT ${}", args.size());
  return errors::Prefixed("store: due booking holds", [&] {
    return Collect<DueHold>(ctx, q, sql, args, [](const Row& r) {
      return DueHold{r.Get<std::string>(0), r.Get<std::string>(1), r.Get<Instant>(2)};
    });
  });
}

std::vector<EndedBooking> ListEndedBookingsPage(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                calendar::Date day, const std::vector<std::string>& statuses,
                                                const std::optional<EndedBooking>& after, int limit) {
  scope.MustBeValid();
  // No statuses can match nothing, and an empty IN list is not portable SQL.
  if (statuses.empty()) return {};
  Args args{scope.ID(), day};
  std::string sql = fmt::format(
      "SELECT id, ends_on FROM bookings WHERE establishment_id = $1 AND ends_on < $2 AND status IN ({})",
      BindIn(args, statuses));
  if (after) {
    args.emplace_back(after->EndsOn);
    args.emplace_back(after->ID);
    // The numbers are computed because the status list varies in length: with two statuses at $3
    // and $4, the cursor takes $5 and $6 and the limit $7.
    sql += fmt::format(" AND (ends_on > ${0} OR (ends_on = ${0} AND id > ${1}))", args.size() - 1, args.size());
  }
  args.emplace_back(static_cast<std::int64_t>(std::max(limit, 1)));
  sql += fmt::format(" ORDER BY ends_on ASC, id ASC LIMIT ${}", args.size());
  return errors::Prefixed("store: ended bookings", [&] {
    return Collect<EndedBooking>(ctx, q, sql, args, [](const Row& r) {
      return EndedBooking{r.Get<std::string>(0), r.Get<calendar::Date>(1)};
    });
  });
}

std::int64_t ExtendLapsedHoldRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  std::string_view booking_id, Instant expires_at) {
  scope.MustBeValid();
  // An ID that fails this test gives 0 without a query.
  if (!PlausibleID(booking_id)) return 0;
  return errors::Prefixed("store: extend lapsed holds", [&] {
    std::int64_t n = 0;
    // Table names cannot be bound as parameters, so they come from this fixed list. The two
    // updates are separate statements and take effect together just when q runs in a transaction;
    // rows of another kind keep their expiry.
    for (std::string_view table : {"spot_allocations", "pool_allocations"}) {
      n += q.Exec(ctx,
                  fmt::format("UPDATE {} SET expires_at = $1 WHERE establishment_id = $2 AND booking_id = $3 AND "
                              "kind = 'hold'",
                              table),
                  {expires_at, scope.ID(), booking_id});
    }
    return n;
  });
}

}  // namespace velmora::store
