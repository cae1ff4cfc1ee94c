/*
 * Stores booking policies by handing the shared pricing helpers a column mapping, an alias and an
 * error label. The PricingTable specialization turns a record into statement arguments and a
 * result row back into a record, and the helpers build the SQL around it. The season listing is
 * the exception: it extends the select with its own filter and order.
 */
#include "store/policies.h"

namespace velmora::store {

// The order must match kColumns, since values pair with columns by position.
Args PricingTable<BookingPolicy>::ArgsOf(const BookingPolicy& r) {
  return {r.ID,       r.EstablishmentID, r.SeasonID, r.Name,      r.Scope,    r.Rules,
          r.Priority, r.Active,          r.Version,  r.CreatedAt, r.UpdatedAt};
}

// Reads by index in kColumns order: a column added in the middle shifts the indexes after it.
BookingPolicy PricingTable<BookingPolicy>::Scan(const Row& r) {
  return BookingPolicy{r.Get<std::string>(0), r.Get<std::string>(1),  r.Get<std::string>(2), r.Get<std::string>(3),
                       r.Get<JSON>(4),        r.Get<JSON>(5),         r.Get<int>(6),         r.Get<bool>(7),
                       r.Get<std::int64_t>(8), r.Get<Instant>(9),     r.Get<Instant>(10)};
}

void InsertBookingPolicy(const Context& ctx, Querier& q, const EstablishmentScope& scope, BookingPolicy& row) {
  PricingInsert(ctx, q, scope, row, "insert booking policy");
}

BookingPolicy GetBookingPolicy(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  return PricingGetScoped<BookingPolicy>(ctx, q, scope, "bp", id, "get booking policy");
}

bool UpdateBookingPolicy(const Context& ctx, Querier& q, const EstablishmentScope& scope, const BookingPolicy& row,
                         std::int64_t expected) {
  return PricingUpdateVersioned(ctx, q, scope, expected, row, "update booking policy");
}

void DeleteBookingPolicy(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  PricingDeleteScoped<BookingPolicy>(ctx, q, scope, id, "delete booking policy");
}

Page<BookingPolicy> ListBookingPolicies(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        std::string_view season_id, std::string_view cursor, int limit) {
  return PricingListPage<BookingPolicy>(ctx, q, scope, "bp", {{"season_id", PricingGiven(season_id)}}, cursor, limit,
                                        "list booking policies");
}

std::vector<BookingPolicy> ListSeasonBookingPolicies(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                     std::string_view season_id) {
  // Checked before the season id, so an invalid scope throws even when the season id would have
  // given an empty list.
  scope.MustBeValid();
  if (!PlausibleID(season_id)) return {};
  // The appended text continues the select's WHERE, where $1 is the establishment. The id breaks
  // priority ties, so the order is the same on each read.
  return PricingReadRows<BookingPolicy>(
      ctx, q, "list season booking policies",
      PricingSelect<BookingPolicy>("bp") + " AND bp.season_id = $2 ORDER BY bp.priority DESC, bp.id ASC",
      {scope.ID(), season_id});
}

}  // namespace velmora::store
