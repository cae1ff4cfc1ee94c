/*
 * Stores and reads the blocks that take a spot out of use over a range of days, as plain
 * statements on the caller's Querier. Every function first checks the scope and ties its statement
 * to that establishment, so a block of another one looks missing. Ids that PostgreSQL could not
 * read as a UUID are sorted out before any SQL runs. The reads share one column list, one SELECT
 * and one row scanner, which must stay in step with each other.
 */
#include "store/spot_blocks.h"

#include <algorithm>

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/collect.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/row_reads.h"
#include "store/seasons.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// The order is binding: ScanSpotBlock reads these columns by position and InsertSpotBlock binds
// its ten values in the same sequence.
constexpr std::string_view kBlockColumns =
    "id, establishment_id, spot_id, starts_on, ends_on, slots, reason, created_by_user_id, created_at, updated_at";

SpotBlock ScanSpotBlock(const Row& r) {
  return SpotBlock{r.Get<std::string>(0),
                   r.Get<std::string>(1),
                   r.Get<std::string>(2),
                   r.Get<calendar::Date>(3),
                   r.Get<calendar::Date>(4),
                   r.Get<std::string>(5),
                   r.Get<std::string>(6),
                   r.Get<std::optional<std::string>>(7),
                   r.Get<Instant>(8),
                   r.Get<Instant>(9)};
}

// Ends in an open WHERE, so each caller must append at least one condition, using the alias sb.
std::string BlockSelect() { return fmt::format("SELECT {} FROM spot_blocks sb WHERE ", QualifiedColumns("sb", kBlockColumns)); }

// The ids that can name a row, each once, ascending: an id PostgreSQL cannot read as a UUID names
// no row on either dialect.
std::vector<std::string> SortedRowIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids)
    if (PlausibleID(id)) out.push_back(id);
  // Sorting has to come first, because unique removes only neighbouring duplicates.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// Takes the block by value, so the scope's establishment can replace whatever the caller had set.
void InsertSpotBlock(const Context& ctx, Querier& q, const EstablishmentScope& scope, SpotBlock b) {
  scope.MustBeValid();
  b.EstablishmentID = scope.ID();
  Write("insert spot block", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO spot_blocks ({}) VALUES ({})", kBlockColumns, Placeholders(1, 10)),
           {b.ID, b.EstablishmentID, b.SpotID, b.StartsOn, b.EndsOn, b.Slots, b.Reason, b.CreatedByUserID,
            b.CreatedAt, b.UpdatedAt});
  });
}

SpotBlock GetSpotBlock(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return ReadOneRow<SpotBlock>(ctx, q, "get spot block", BlockSelect() + "sb.id = $1 AND sb.establishment_id = $2",
                               {id, scope.ID()}, ScanSpotBlock);
}

void DeleteSpotBlock(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto n = Write("delete spot block", [&] {
    return q.Exec(ctx, "DELETE FROM spot_blocks WHERE id = $1 AND establishment_id = $2", {id, scope.ID()});
  });
  // No deleted row means an unknown id or a block of another establishment; both are reported as
  // not found.
  if (n == 0) throw ErrNotFound;
}

Page<SpotBlock> ListSpotBlocks(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                               const SpotBlockFilter& filter, std::string_view cursor) {
  scope.MustBeValid();
  auto after = DecodeCursor(cursor);
  if (!after.empty() && !PlausibleID(after)) throw ErrInvalidCursor;
  // A spot id that cannot exist yields an empty page, not an error, unlike a malformed cursor.
  if (!filter.SpotID.empty() && !PlausibleID(filter.SpotID)) return {};
  std::string sql = BlockSelect() + "sb.establishment_id = $1";
  Args args{scope.ID()};
  // Together the two bounds keep blocks that overlap the range, ends included. A block from 1 to 5
  // July matches a filter from 4 to 10 July, as 5 >= 4 and 1 <= 10.
  if (!filter.From.IsZero()) AndBound(sql, args, "sb.ends_on >=", filter.From);
  if (!filter.To.IsZero()) AndBound(sql, args, "sb.starts_on <=", filter.To);
  if (!filter.SpotID.empty()) AndBound(sql, args, "sb.spot_id =", filter.SpotID);
  return IDKeysetPage<SpotBlock>(ctx, q, std::move(sql), std::move(args), "sb", cursor, limit, ScanSpotBlock,
                                 [](const SpotBlock& b) { return b.ID; }, "list spot blocks");
}

// Ids without a block in this establishment are simply absent from the answer.
std::vector<SpotBlock> SpotBlocksByID(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      const std::vector<std::string>& ids) {
  scope.MustBeValid();
  auto wanted = SortedRowIDs(ids);
  if (wanted.empty()) return {};
  // The scope's id must be bound first, as the SQL refers to it as $1; BindIn then adds the ids
  // after it.
  Args args{scope.ID()};
  auto in = BindIn(args, wanted);
  return errors::Prefixed("store: spot blocks by id", [&] {
    return Collect<SpotBlock>(ctx, q, BlockSelect() + "sb.establishment_id = $1 AND sb.id IN (" + in + ")", args,
                              ScanSpotBlock);
  });
}

}  // namespace velmora::store
