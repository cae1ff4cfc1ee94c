#pragma once
// Organisations and establishments, and the scope checks every request runs through.
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/json.h"
#include "store/page.h"
#include "store/scope.h"
#include "store/types.h"

namespace velmora::store {

struct Organization {
  std::string ID;
  std::string Name;
  std::optional<std::string> VATNumber;
  std::optional<std::string> FiscalCode;
  JSON BillingAddress;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// Exact name; the lowest id among equal names. ErrNotFound when none.
Organization FindOrganizationByName(const Context& ctx, Querier& q, std::string_view name);
void InsertOrganization(const Context& ctx, Querier& q, const Organization& row);
Organization GetOrganization(const Context& ctx, Querier& q, std::string_view id);
// Locks the scope's organisation row until the transaction ends (team changes start with it).
void TeamLockOrganization(const Context& ctx, Querier& q, const EstablishmentScope& scope);

struct Establishment {
  std::string ID;
  std::string OrganizationID;
  std::string Slug;
  std::string Name;
  std::string Timezone;
  std::string Currency;
  std::string DefaultLocale;
  std::vector<std::string> EnabledLocales;
  std::string ContactEmail;
  std::string ContactPhone;
  store::Address Address;
  std::optional<store::Geo> Geo;
  std::optional<std::string> ConcessionRef;
  bool BookingEnabled = false;
  std::vector<std::string> AllowedEmbedOrigins;
  store::Theme Theme;
  JSON Settings;
  std::int64_t Version = 1;
  std::optional<Instant> ArchivedAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// A new row: new id, "Europe/Rome", "EUR", "it", enabled locales ["it"], settings "{}", version 1.
Establishment NewEstablishmentDefaults(std::string organization_id, std::string slug, std::string name, Instant now);
// A duplicate slug is ErrConflict under "insert establishment".
void InsertEstablishment(const Context& ctx, Querier& q, const Establishment& row);
// By the scope's id, archived rows too.
Establishment GetEstablishment(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// Any organisation, no access check.
Establishment GetEstablishmentBySlug(const Context& ctx, Querier& q, std::string_view slug);
// Another row than except_id holds the slug.
bool EstablishmentSlugTaken(const Context& ctx, Querier& q, std::string_view slug, std::string_view except_id);
// Whether the establishment holds an amount in its currency: a booking (day sales and passes are
// bookings), a payment or card payment, a cash session, a customer credit, a partner's payment,
// a price rule or fixed price, a promo code or an agreement. One statement of EXISTS tests, each
// on an index that leads with the establishment.
bool EstablishmentHoldsAmounts(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// Writes every column where id, organisation and version = expected match; row.Version is the new
// version. False when the stored version differs.
bool UpdateEstablishmentIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  const Establishment& row, std::int64_t expected);
// Non-archived establishments of the given organisations or with the given ids, id ascending.
Page<Establishment> ListEstablishments(const Context& ctx, Querier& q, std::string_view cursor, int limit,
                                       const std::vector<std::string>& organization_ids,
                                       const std::vector<std::string>& establishment_ids);

// The establishment by id within scope: ErrNotFound for an empty id, an empty scope, an unknown
// id or one outside the scope (never "forbidden": other organisations stay invisible).
EstablishmentScope ResolveEstablishment(const Context& ctx, Querier& q, std::string_view id, const Scope& scope);
// The establishment's scope without any access check (jobs, callbacks, token authentication).
EstablishmentScope SystemEstablishmentScope(const Context& ctx, Querier& q, std::string_view id);

}  // namespace velmora::store
