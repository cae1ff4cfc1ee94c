#pragma once
// The catalog: components, packs and extras, and the read-only look-ups the catalog service runs
// before it deletes or archives an item. Plain statements inside the caller's transaction.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/page.h"
#include "store/scope.h"
#include "store/types.h"

namespace velmora::store {

struct Component {
  std::string ID;
  std::string EstablishmentID;
  std::string Code;
  I18nText Name;
  bool Tracked = false;  // draws on a capacity pool
  std::optional<std::string> PoolID;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct Pack {
  std::string ID;
  std::string EstablishmentID;
  std::string Code;
  I18nText Name;
  I18nText Description;
  std::optional<std::string> Image;
  std::map<std::string, std::int64_t> Composition;  // component code -> quantity in one pack
  std::vector<std::string> RequiresSpotKind;         // empty: any kind (stored as NULL)
  std::vector<std::string> AllowedZoneIDs;           // empty: any zone (stored as NULL)
  std::vector<std::string> AllowedFormulas;
  std::vector<std::string> Channels;
  int MaxPerBooking = 1;
  bool RequiresApproval = false;
  int SortOrder = 0;
  bool Active = true;
  std::optional<std::int64_t> VATRateBP;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct Extra {
  std::string ID;
  std::string EstablishmentID;
  std::string Code;
  I18nText Name;
  I18nText Description;
  std::optional<std::string> ComponentCode;
  std::string PricingUnit;  // "per_booking", "per_day" or "per_slot"
  int MaxQuantity = 1;
  std::string AttachTo = "line";            // "line" or "booking"
  std::vector<std::string> AllowedPackIDs;  // empty: any pack (stored as NULL)
  std::vector<std::string> Channels;
  int SortOrder = 0;
  bool Active = true;
  std::optional<std::int64_t> VATRateBP;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
  bool ShowOnMap = false;
  std::string MapLabel;
};

// Single rows: ErrNotFound itself when missing or of another establishment.
Component GetComponent(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
Pack GetPack(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
Extra GetExtra(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);

// Inserts write every column of the record, which must belong to the scope's establishment
// ("store: insert pack: establishment mismatch" otherwise, nothing written). A code already used
// in the establishment is ErrConflict under the operation's name.
void InsertComponent(const Context& ctx, Querier& q, const EstablishmentScope& scope, const Component& row);
void InsertPack(const Context& ctx, Querier& q, const EstablishmentScope& scope, Pack row);
void InsertExtra(const Context& ctx, Querier& q, const EstablishmentScope& scope, Extra row);

// The record carries its new version and update time; false (no error) when the stored row is
// missing, of another establishment or at another version than expected.
bool UpdateComponent(const Context& ctx, Querier& q, const EstablishmentScope& scope, const Component& row,
                     std::int64_t expected);
bool UpdatePack(const Context& ctx, Querier& q, const EstablishmentScope& scope, Pack row, std::int64_t expected);
bool UpdateExtra(const Context& ctx, Querier& q, const EstablishmentScope& scope, Extra row, std::int64_t expected);

// ErrNotFound when nothing was deleted; a row still named by bookings, proposals, waitlist
// entries or ticket types fails with the database's wrapped error (neither not-found nor conflict).
void DeleteComponent(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
void DeletePack(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
void DeleteExtra(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);

// Keyset pages by id (creation order); a limit of 0 or less is 50.
Page<Component> ListComponents(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                               std::string_view cursor);
Page<Pack> ListPacks(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::optional<bool> active,
                     std::string_view cursor, int limit);
Page<Extra> ListExtras(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::optional<bool> active,
                       std::string_view cursor, int limit);

// Every row of the establishment, active or not: components by code, packs and extras by sort
// order then code.
std::vector<Component> ListAllComponents(const Context& ctx, Querier& q, const EstablishmentScope& scope);
std::vector<Pack> ListAllPacks(const Context& ctx, Querier& q, const EstablishmentScope& scope);
std::vector<Extra> ListAllExtras(const Context& ctx, Querier& q, const EstablishmentScope& scope);

// Every pack or extra column under the given alias, in the order ScanPack and ScanExtra read them.
std::string PackColumns(std::string_view alias);
Pack ScanPack(const Row& r);
std::string ExtraColumns(std::string_view alias);
Extra ScanExtra(const Row& r);

// Those of ids that name a row of table ("packs", "zones", ...) in the establishment, in no
// particular order; no statement for an empty list.
std::vector<std::string> CatalogExistingIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            std::string_view table, const std::vector<std::string>& ids,
                                            std::string_view op);

// Reference look-ups before a delete.
std::int64_t CatalogPoolsUsingComponent(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        std::string_view component_code);
// One non-empty target-id list per price rule of that target type ("pack" or "extra").
std::vector<std::vector<std::string>> CatalogPriceRuleTargets(const Context& ctx, Querier& q,
                                                              const EstablishmentScope& scope,
                                                              std::string_view target_type);
bool CatalogPackHasFixedPrices(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view pack_id);
// The raw scope JSON of every booking policy of the establishment.
std::vector<std::string> CatalogPolicyScopes(const Context& ctx, Querier& q, const EstablishmentScope& scope);

}  // namespace velmora::store
