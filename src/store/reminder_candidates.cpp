/*
 * Builds a single SELECT over an establishment's bookings, appends the clauses its filter asks for
 * and reads the rows through ScanBooking. Each optional clause pushes its value first and then
 * uses args.size() as the placeholder number, so the order of the pushes is the numbering.
 */
#include "store/reminder_candidates.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/balance.h"
#include "store/collect.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {

std::vector<Booking> ListReminderCandidates(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            const ReminderCandidateFilter& f) {
  scope.MustBeValid();
  Args args{scope.ID(), std::string("confirmed"), false, f.StartsFrom, f.StartsTo, f.CreatedBefore};
  std::string sql = fmt::format(
      "SELECT {} FROM bookings AS bk WHERE bk.establishment_id = $1 AND bk.status = $2 AND bk.test = $3 AND "
      "bk.starts_on >= $4 AND bk.starts_on <= $5 AND bk.created_at < $6",
      BookingColumns("bk"));
  if (f.BalanceDue) sql += " AND " + OwesBalanceSQL("bk");
  if (!f.DedupePrefix.empty()) {
    // One probe of the message log's unique (establishment, dedupe key) index per booking.
    args.emplace_back(f.DedupePrefix);
    sql += fmt::format(
        " AND NOT EXISTS (SELECT 1 FROM message_log AS ml WHERE ml.establishment_id = bk.establishment_id AND "
        "ml.dedupe_key = CAST(${} AS TEXT) || CAST(bk.id AS TEXT))",
        args.size());
  }
  if (!f.AfterID.empty()) {
    args.emplace_back(f.AfterStartsOn);
    args.emplace_back(f.AfterID);
    // Without a dedupe prefix the two cursor values are $7 and $8, with one they are $8 and $9.
    // The day is compared first and the id breaks ties, as in the ORDER BY, so a page can end in
    // the middle of a day without skipping or repeating bookings.
    sql += fmt::format(" AND (bk.starts_on > ${0} OR (bk.starts_on = ${0} AND bk.id > ${1}))", args.size() - 1,
                       args.size());
  }
  sql += " ORDER BY bk.starts_on, bk.id";
  if (f.Limit > 0) {
    args.emplace_back(f.Limit);
    sql += fmt::format(" LIMIT ${}", args.size());
  }
  return errors::Prefixed("store: reminder candidates",
                          [&] { return Collect<Booking>(ctx, q, sql, args, ScanBooking); });
}

}  // namespace velmora::store
