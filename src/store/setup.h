#pragma once
// What the setup wizard reads and writes beyond the configuration tables' own groups: counts,
// the price categories in use, the quick price list's rules, the existence tests that guard a
// reset, and the reset itself.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/pricing_rules.h"
#include "store/scope.h"

namespace velmora::store {

// Rows of one of the setup counts; table and alias come from the caller's constants, never from
// input. extra is a further condition with placeholders from $2 on, bound from args.
std::int64_t SetupCount(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view table,
                        std::string_view alias, std::string_view extra = {}, const Args& args = {});

// Distinct non-empty zone price categories and non-null spot overrides, active or not.
std::vector<std::string> ZonePriceCategories(const Context& ctx, Querier& q, const EstablishmentScope& scope);
std::vector<std::string> SpotPriceCategories(const Context& ctx, Querier& q, const EstablishmentScope& scope);

// The zone codes of the establishment.
std::vector<std::string> ZoneCodes(const Context& ctx, Querier& q, const EstablishmentScope& scope);

// Ids of the season's base rules whose name begins with prefix.
std::vector<std::string> BaseRuleIDsNamed(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          std::string_view season_id, std::string_view prefix);
void DeletePriceRules(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                      const std::vector<std::string>& ids);
// Multi-row inserts in batches, inside the caller's transaction.
void InsertPriceRules(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::vector<PriceRule>& rows);

// A row in bookings, holds, payments, payment intents, cash sessions, tickets, waitlist entries,
// renewal campaigns, customer credits or partner payments.
bool HasOperations(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// Card payments still open, or refunds not settled.
bool HasPaymentsInFlight(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// Fiscal documents of a real driver, or bridge jobs still due.
bool HasFiscalRecords(const Context& ctx, Querier& q, const EstablishmentScope& scope);

// Deletes the establishment's configuration (and, with everything, its operational data first)
// in a fixed order, switches online booking off, and answers the rows deleted per table (tables
// that lost none are left out).
std::map<std::string, std::int64_t> ResetEstablishment(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                       bool everything, Instant at);

}  // namespace velmora::store

namespace velmora::store {

// Raises the map's version by one and sets its update time; ErrNotFound when no such map.
void SetupBumpMapVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view map_id,
                         Instant at);

}  // namespace velmora::store

namespace velmora::store {

// Marks dispatched the establishment's pending events created at or after since whose payload
// names one of ids; answers how many.
std::int64_t SetupMarkDemoEventsDispatched(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           Instant since, const std::set<std::string>& ids, Instant at);

}  // namespace velmora::store
