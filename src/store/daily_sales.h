#pragma once
// The quick sale's configuration: entry ticket types (a pack priced per rate period, a quantity
// zone whose pool is the day's entry capacity) and one settings row per establishment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/scope.h"
#include "store/types.h"

namespace velmora::store {

struct EntryTicketType {
  std::string ID;
  std::string EstablishmentID;
  std::string Code;  // fixed at insert
  I18nText Name;
  I18nText Description;
  std::string PackID;
  std::string ZoneID;
  int SortOrder = 0;
  bool Active = true;
  std::int64_t Version = 1;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct DailySaleSettings {
  std::string EstablishmentID;
  std::optional<std::string> WalkInCustomerID;
  std::string PrintFormat = "thermal_80";  // "thermal_80", "thermal_58", "a4" or "a5"
  bool AutoPrint = true;
  bool ZoneFirstEnabled = true;
  I18nText FooterText;
  std::int64_t Version = 1;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// Active or not, by sort order, code, id.
std::vector<EntryTicketType> ListEntryTicketTypes(const Context& ctx, Querier& q, const EstablishmentScope& scope);
EntryTicketType GetEntryTicketType(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view id);
// Sets the record's establishment from the scope. A code or pack another type has is ErrConflict.
void InsertEntryTicketType(const Context& ctx, Querier& q, const EstablishmentScope& scope, EntryTicketType& row);
// Never writes the code. On success the record carries expected + 1, otherwise expected.
bool UpdateEntryTicketTypeVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    EntryTicketType& row, std::int64_t expected);
// ErrNotFound when no row went.
void DeleteEntryTicketType(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// Whether any booking line of the establishment, of any booking status, uses the pack.
bool PackSold(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view pack_id);

// ErrNotFound until the first EnsureDailySaleSettings.
DailySaleSettings GetDailySaleSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// Inserts the default row; an existing row is left as it is.
void EnsureDailySaleSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope, Instant now);
// Holds the row for the transaction and answers it as read after the lock; ErrNotFound without one.
DailySaleSettings LockDailySaleSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// Writes the walk-in customer from the record too. On success the record carries expected + 1.
bool UpdateDailySaleSettingsVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      DailySaleSettings& row, std::int64_t expected);
// Leaves the version alone, so a settings form open elsewhere does not go stale.
void SetDailySaleWalkIn(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                        std::string_view customer_id, Instant now);

}  // namespace velmora::store
