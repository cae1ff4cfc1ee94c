#pragma once
// Booking policies: a season's named booking rules with the bookings they cover. The scope and
// rules JSON belong to the price engine; the store keeps them raw.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/pricing_rules.h"

namespace velmora::store {

struct BookingPolicy {
  std::string ID;
  std::string EstablishmentID;
  std::string SeasonID;
  std::string Name;
  JSON Scope;
  JSON Rules;
  int Priority = 0;
  bool Active = true;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

template <>
struct PricingTable<BookingPolicy> {
  static constexpr std::string_view kTable = "booking_policies";
  static constexpr std::string_view kColumns =
      "id, establishment_id, season_id, name, scope, rules, priority, active, version, created_at, updated_at";
  static Args ArgsOf(const BookingPolicy& r);
  static BookingPolicy Scan(const Row& r);
};

void InsertBookingPolicy(const Context& ctx, Querier& q, const EstablishmentScope& scope, BookingPolicy& row);
BookingPolicy GetBookingPolicy(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// The record's Version is the new one; expected is the version that was read.
bool UpdateBookingPolicy(const Context& ctx, Querier& q, const EstablishmentScope& scope, const BookingPolicy& row,
                         std::int64_t expected);
void DeleteBookingPolicy(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// Id-ordered; every season when season_id is empty.
Page<BookingPolicy> ListBookingPolicies(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        std::string_view season_id, std::string_view cursor, int limit);
// The season's policies, priority descending then id; inactive ones included.
std::vector<BookingPolicy> ListSeasonBookingPolicies(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                     std::string_view season_id);

}  // namespace velmora::store
