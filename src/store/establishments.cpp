/*
 * Stores and reads organisations and establishments in SQL, and turns an establishment id into the
 * EstablishmentScope that scoped queries take. Row reads depend on column lists whose order
 * matches the scan functions' indexes. Database calls run inside Read or Write, which turn an
 * empty single-row read into ErrNotFound and a duplicate key into ErrConflict. Listing also uses
 * rows kept in memory per reference version, and scope resolution uses id and organisation pairs
 * remembered on the DB handle.
 */
#include "store/establishments.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "store/errors.h"
#include "store/ids.h"
#include "store/reference.h"

namespace velmora::store {
namespace {

// ScanOrganization reads these by position, so a column added or moved here must be added or moved
// there too.
constexpr std::string_view kOrgColumns = "id, name, vat_number, fiscal_code, billing_address, created_at, updated_at";

Organization ScanOrganization(const Row& r) {
  return {r.Get<std::string>(0), r.Get<std::string>(1), r.Get<std::optional<std::string>>(2),
          r.Get<std::optional<std::string>>(3), r.Get<JSON>(4), r.Get<Instant>(5), r.Get<Instant>(6)};
}

// The columns carry the alias e, so a query using this list must name the table "establishments
// e". ScanEstablishment reads them as indexes 0 to 20, in this order.
constexpr std::string_view kEstColumns =
    "e.id, e.organization_id, e.slug, e.name, e.timezone, e.currency, e.default_locale, e.enabled_locales, "
    "e.contact_email, e.contact_phone, e.address, e.geo, e.concession_ref, e.booking_enabled, "
    "e.allowed_embed_origins, e.theme, e.settings, e.version, e.archived_at, e.created_at, e.updated_at";
const std::size_t kEstColumnCount = ColumnCount(kEstColumns);
// Under the name the write paths keep the establishment's row by, so either fills it for the other.
constexpr std::string_view kReferenceName = "establishment";

Establishment ScanEstablishment(const Row& r) {
  Establishment e;
  e.ID = r.Get<std::string>(0);
  e.OrganizationID = r.Get<std::string>(1);
  e.Slug = r.Get<std::string>(2);
  e.Name = r.Get<std::string>(3);
  e.Timezone = r.Get<std::string>(4);
  e.Currency = r.Get<std::string>(5);
  e.DefaultLocale = r.Get<std::string>(6);
  e.EnabledLocales = FromJSONColumn<std::vector<std::string>>(r.At(7));
  e.ContactEmail = r.Get<std::string>(8);
  e.ContactPhone = r.Get<std::string>(9);
  e.Address = FromJSONColumn<store::Address>(r.At(10));
  // Geo is the one JSON column tested for null before parsing; a null leaves the optional empty.
  // GeoValue is the writing side of the same rule.
  if (!r.At(11).IsNull()) e.Geo = FromJSONColumn<store::Geo>(r.At(11));
  e.ConcessionRef = r.Get<std::optional<std::string>>(12);
  e.BookingEnabled = r.Get<bool>(13);
  e.AllowedEmbedOrigins = FromJSONColumn<std::vector<std::string>>(r.At(14));
  e.Theme = FromJSONColumn<store::Theme>(r.At(15));
  e.Settings = r.Get<JSON>(16);
  e.Version = r.Get<std::int64_t>(17);
  e.ArchivedAt = r.Get<std::optional<Instant>>(18);
  e.CreatedAt = r.Get<Instant>(19);
  e.UpdatedAt = r.Get<Instant>(20);
  return e;
}

// Unset settings are stored as an empty JSON object, so the column holds JSON text either way.
Value SettingsValue(const JSON& j) { return j.Empty() ? Value("{}") : Value(j.Text()); }

Value GeoValue(const std::optional<Geo>& g) { return g ? JSONText(*g) : Value(); }

}  // namespace

Organization FindOrganizationByName(const Context& ctx, Querier& q, std::string_view name) {
  return Read("find organization by name", [&] {
    // Names may repeat, and ordering by id makes the choice among equal names the same on each
    // call.
    return ScanOrganization(q.QueryOne(
        ctx, fmt::format("SELECT {} FROM organizations WHERE name = $1 ORDER BY id LIMIT 1", kOrgColumns), {name}));
  });
}

// Nothing is filled in here: the caller supplies the id and both timestamps.
void InsertOrganization(const Context& ctx, Querier& q, const Organization& o) {
  Write("insert organization", [&] {
    q.Exec(ctx,
           "INSERT INTO organizations (id, name, vat_number, fiscal_code, billing_address, created_at, updated_at) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7)",
           {o.ID, o.Name, o.VATNumber, o.FiscalCode, o.BillingAddress, o.CreatedAt, o.UpdatedAt});
  });
}

Organization GetOrganization(const Context& ctx, Querier& q, std::string_view id) {
  // An id that cannot be one is answered as not found without a query, the same result an unknown
  // id gives.
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get organization", [&] {
    return ScanOrganization(
        q.QueryOne(ctx, fmt::format("SELECT {} FROM organizations WHERE id = $1", kOrgColumns), {id}));
  });
}

// Assigning updated_at to itself changes no value but makes the database take a write lock. The
// lock lasts as long as the transaction, so q must be inside one; on its own the statement would
// release it at once.
void TeamLockOrganization(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  std::int64_t n = Write("lock organization", [&] {
    return q.Exec(ctx, "UPDATE organizations SET updated_at = updated_at WHERE id = $1", {scope.OrganizationID()});
  });
  // An update that touched no row has locked nothing, so the caller must not go on.
  if (n == 0) throw ErrNotFound;
}

// Builds the value in memory only; InsertEstablishment stores it. Booking stays disabled and the
// contact, address and theme fields keep their struct defaults until the caller sets them.
Establishment NewEstablishmentDefaults(std::string organization_id, std::string slug, std::string name, Instant now) {
  Establishment e;
  e.ID = NewID();
  e.OrganizationID = std::move(organization_id);
  e.Slug = std::move(slug);
  e.Name = std::move(name);
  e.Timezone = "Europe/Rome";
  e.Currency = "EUR";
  e.DefaultLocale = "it";
  e.EnabledLocales = {"it"};
  e.Settings = JSON("{}");
  e.Version = 1;
  e.CreatedAt = now;
  e.UpdatedAt = now;
  return e;
}

// The column list, the placeholders and the values are three parallel lists of 21 and must change
// together. A version of zero or less is stored as 1, so the optimistic check in
// UpdateEstablishmentIfVersion starts from a positive number.
void InsertEstablishment(const Context& ctx, Querier& q, const Establishment& e) {
  Write("insert establishment", [&] {
    q.Exec(ctx,
           "INSERT INTO establishments (id, organization_id, slug, name, timezone, currency, default_locale, "
           "enabled_locales, contact_email, contact_phone, address, geo, concession_ref, booking_enabled, "
           "allowed_embed_origins, theme, settings, version, archived_at, created_at, updated_at) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21)",
           {e.ID, e.OrganizationID, e.Slug, e.Name, e.Timezone, e.Currency, e.DefaultLocale, JSONText(e.EnabledLocales),
            e.ContactEmail, e.ContactPhone, JSONText(e.Address), GeoValue(e.Geo), e.ConcessionRef, e.BookingEnabled,
            JSONText(e.AllowedEmbedOrigins), JSONText(e.Theme), SettingsValue(e.Settings),
            e.Version > 0 ? e.Version : 1, e.ArchivedAt, e.CreatedAt, e.UpdatedAt});
  });
}

// Selects by id alone; the organisation in the scope is not compared here, as it is in the update.
Establishment GetEstablishment(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  if (!PlausibleID(scope.ID())) throw ErrNotFound;
  return Read("get establishment", [&] {
    return ScanEstablishment(
        q.QueryOne(ctx, fmt::format("SELECT {} FROM establishments e WHERE e.id = $1", kEstColumns), {scope.ID()}));
  });
}

Establishment GetEstablishmentBySlug(const Context& ctx, Querier& q, std::string_view slug) {
  return Read("get establishment by slug", [&] {
    return ScanEstablishment(
        q.QueryOne(ctx, fmt::format("SELECT {} FROM establishments e WHERE e.slug = $1", kEstColumns), {slug}));
  });
}

bool EstablishmentSlugTaken(const Context& ctx, Querier& q, std::string_view slug, std::string_view except_id) {
  return Read("establishment slug taken", [&] {
    // QueryRow gives an empty optional when nothing matches, where QueryOne would end as
    // ErrNotFound. An empty except_id suits a new establishment, which has no row of its own to
    // leave out. The answer can be outdated by the time of the write, so callers still need to
    // handle ErrConflict.
    auto row = except_id.empty()
                   ? q.QueryRow(ctx, "SELECT 1 FROM establishments WHERE slug = $1", {slug})
                   : q.QueryRow(ctx, "SELECT 1 FROM establishments WHERE slug = $1 AND id <> $2",
                                {slug, PlausibleID(except_id) ? Value(except_id) : Value()});
    return row.has_value();
  });
}

bool EstablishmentHoldsAmounts(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  // Built once, on the first call, and then shared. The table names are constants and the id stays
  // a bound parameter, used as $1 in each test: "SELECT 1 WHERE EXISTS (SELECT 1 FROM bookings
  // WHERE establishment_id = $1) OR EXISTS (...)". A new table that holds amounts has to be added
  // to kTables to be counted.
  static const std::string sql = [] {
    static constexpr std::string_view kTables[] = {
        "bookings",         "payments",         "payment_intents", "cash_sessions",
        "customer_credits", "partner_payments", "price_rules",     "fixed_duration_prices",
        "promo_codes",      "agreements"};
    std::string out = "SELECT 1 WHERE ";
    for (std::size_t i = 0; i < std::size(kTables); ++i) {
      out += fmt::format("{}EXISTS (SELECT 1 FROM {} WHERE establishment_id = $1)", i == 0 ? "" : " OR ", kTables[i]);
    }
    return out;
  }();
  return Read("establishment holds amounts", [&] { return q.QueryRow(ctx, sql, {scope.ID()}).has_value(); });
}

// Optimistic locking: expected is the version the caller read, and e.Version is the one to store.
// With expected 4 and e.Version 5, the first writer matches and leaves 5; a second writer also
// expecting 4 then matches no row and gets false. Nothing is incremented here, so the caller must
// set e.Version to a new number. A slug already in use throws ErrConflict instead of returning
// false.
bool UpdateEstablishmentIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  const Establishment& e, std::int64_t expected) {
  scope.MustBeValid();
  // Stops a row loaded for one establishment from being written over another, since the WHERE
  // clause uses the scope's id and not e.ID.
  if (e.ID != scope.ID()) throw ErrNotFound;
  std::int64_t n = Write("update establishment", [&] {
    return q.Exec(
        ctx,
        "UPDATE establishments SET slug = $1, name = $2, timezone = $3, currency = $4, default_locale = $5, "
        "enabled_locales = $6, contact_email = $7, contact_phone = $8, address = $9, geo = $10, concession_ref = $11, "
        "booking_enabled = $12, allowed_embed_origins = $13, theme = $14, settings = $15, version = $16, "
        "archived_at = $17, updated_at = $18 WHERE id = $19 AND organization_id = $20 AND version = $21",
        {e.Slug, e.Name, e.Timezone, e.Currency, e.DefaultLocale, JSONText(e.EnabledLocales), e.ContactEmail,
         e.ContactPhone, JSONText(e.Address), GeoValue(e.Geo), e.ConcessionRef, e.BookingEnabled,
         JSONText(e.AllowedEmbedOrigins), JSONText(e.Theme), SettingsValue(e.Settings), e.Version, e.ArchivedAt,
         e.UpdatedAt, scope.ID(), scope.OrganizationID(), expected});
  });
  // Zero rows can also mean that the id and organisation no longer match a row, not only that the
  // version moved on.
  return n == 1;
}

Page<Establishment> ListEstablishments(const Context& ctx, Querier& q, std::string_view cursor, int limit,
                                       const std::vector<std::string>& organization_ids,
                                       const std::vector<std::string>& establishment_ids) {
  std::string after = DecodeCursor(cursor);
  if (limit <= 0) limit = 50;
  auto scope = NewScope(organization_ids, establishment_ids);
  std::vector<std::string> orgs, ests;
  for (const auto& id : scope.OrganizationIDs) {
    // Ids that cannot exist are dropped before they reach the query, so one bad entry does not
    // spoil the rest.
    if (PlausibleID(id)) orgs.push_back(id);
  }
  for (const auto& id : scope.EstablishmentIDs) {
    if (PlausibleID(id)) ests.push_back(id);
  }
  // With nothing in reach the answer is an empty page. Going on would leave an empty pair of
  // parentheses in the WHERE clause, which is not valid SQL.
  if (orgs.empty() && ests.empty()) return {};
  return Read("list establishments", [&] {
    Args args;
    std::vector<std::string> reach;
    if (!orgs.empty()) {
      // Placeholder numbers continue from the arguments already added. Two organisations and one
      // establishment use $1 and $2, then $3; a cursor would be $4 and the limit $5. Each piece of
      // SQL must therefore be built before its own arguments are appended.
      reach.push_back("e.organization_id IN (" + Placeholders(args.size() + 1, orgs.size()) + ")");
      args.insert(args.end(), orgs.begin(), orgs.end());
    }
    if (!ests.empty()) {
      reach.push_back("e.id IN (" + Placeholders(args.size() + 1, ests.size()) + ")");
      args.insert(args.end(), ests.begin(), ests.end());
    }
    // The page's ids and reference versions first: the rows kept for those versions are used as
    // they are, and only the others are read, with the version each was read at.
    std::string sql = fmt::format(
        "SELECT e.id, v.version FROM establishments e LEFT JOIN reference_versions v ON v.establishment_id = e.id "
        "WHERE e.archived_at IS NULL AND ({})",
        fmt::join(reach, " OR "));
    if (!after.empty()) {
      args.emplace_back(after);
      sql += fmt::format(" AND e.id > ${}", args.size());
    }
    // Asks for one row more than the page holds, 51 for a limit of 50, so that MakePage can tell
    // whether another page follows. Widening to 64 bits before adding keeps the largest int from
    // overflowing.
    args.emplace_back(static_cast<std::int64_t>(limit) + 1);
    sql += fmt::format(" ORDER BY e.id LIMIT ${}", args.size());
    std::vector<Establishment> rows;
    // Positions in rows that still need reading, ascending; missingIDs holds the id for each at
    // the same index.
    std::vector<std::size_t> missing;
    Args missingIDs;
    {
      auto rs = q.Query(ctx, sql, args);
      while (auto r = rs.Next()) {
        auto id = r->Get<std::string>(0);
        // The left join keeps establishments that have no reference version yet; they go by the
        // empty version.
        auto version = r->Get<std::optional<std::string>>(1).value_or("");
        if (auto kept = KeptReference<Establishment>(q, id, kReferenceName, version)) {
          rows.push_back(*kept);
        } else {
          missing.push_back(rows.size());
          missingIDs.emplace_back(id);
          // An empty row holds the place, so the id order from the first query survives.
          rows.emplace_back();
        }
      }
    }
    if (!missing.empty()) {
      std::unordered_map<std::string, Establishment> read;
      // The version is selected again together with the row. Labelling the row with the version
      // from the first query could keep newer data under an older version if a write came in
      // between.
      auto rs = q.Query(ctx,
                        fmt::format("SELECT {}, v.version FROM establishments e LEFT JOIN reference_versions v "
                                    "ON v.establishment_id = e.id WHERE e.id IN ({})",
                                    kEstColumns, Placeholders(1, missingIDs.size())),
                        missingIDs);
      while (auto r = rs.Next()) {
        auto e = ScanEstablishment(*r);
        // The kept copy has to be made before e is moved into the map below.
        KeepReference(q, e.ID, kReferenceName, r->Get<std::optional<std::string>>(kEstColumnCount).value_or(""),
                      std::make_shared<const Establishment>(e));
        read.emplace(e.ID, std::move(e));
      }
      // A row gone between the two reads (establishments are archived, never deleted) is left out.
      std::vector<Establishment> page;
      page.reserve(rows.size());
      // Merges the two reads in id order, with m pointing at the next gap. For four rows and
      // missing {1, 3}, rows 0 and 2 are moved as they are, while 1 and 3 are looked up by
      // missingIDs[0] and missingIDs[1]. The lookup is by id because the second query has no ORDER
      // BY.
      for (std::size_t i = 0, m = 0; i < rows.size(); ++i) {
        if (m < missing.size() && missing[m] == i) {
          auto it = read.find(missingIDs[m].Text());
          ++m;
          if (it != read.end()) page.push_back(std::move(it->second));
        } else {
          page.push_back(std::move(rows[i]));
        }
      }
      rows = std::move(page);
    }
    // The cursor key must stay the column the query sorts and filters on, e.id, or the next page
    // would skip or repeat rows.
    return MakePage(std::move(rows), static_cast<std::size_t>(limit), [](const Establishment& e) { return e.ID; });
  });
}

namespace {

// An establishment's stored id and organisation. Both never change and establishments are never
// deleted, so what a read on the handle itself (committed data) found is remembered there.
std::optional<DB::Organization> OrganizationOf(const Context& ctx, Querier& q, std::string_view id, const char* what) {
  DB& db = q.Database();
  if (auto known = db.KnownOrganization(id)) return known;
  auto row = Read(what, [&] {
    return q.QueryRow(ctx, "SELECT id, organization_id FROM establishments WHERE id = $1", {id});
  });
  // An unknown id is not remembered, so an establishment created later is found by the next call.
  if (!row) return std::nullopt;
  DB::Organization o{row->Get<std::string>(0), row->Get<std::string>(1)};
  // Inside a transaction the row may be one that is later rolled back, and remembering it would
  // make an establishment that never existed resolve.
  if (&q == &db) db.RememberOrganization(id, o);
  return o;
}

}  // namespace

EstablishmentScope ResolveEstablishment(const Context& ctx, Querier& q, std::string_view id, const Scope& scope) {
  // The checks that need no database come first. Each refusal in this function is the same bare
  // ErrNotFound, so a caller cannot tell an unknown id from one out of reach.
  if (id.empty() || scope.Empty() || !PlausibleID(id)) throw ErrNotFound;
  auto o = OrganizationOf(ctx, q, id, "resolve establishment");
  if (!o) throw ErrNotFound;
  auto has = [](const std::vector<std::string>& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  // Either list is enough: a scope naming only the organisation reaches its establishments, and
  // one naming only the establishment reaches just that one. The stored ids are compared, not the
  // text the caller passed.
  if (!has(scope.EstablishmentIDs, o->establishment) && !has(scope.OrganizationIDs, o->organization)) {
    throw ErrNotFound;
  }
  return EstablishmentScope(std::move(o->establishment), std::move(o->organization));
}

// Shares the lookup and the remembered pairs with ResolveEstablishment but takes no Scope, so the
// caller must have settled access by other means. Archived establishments resolve too, as the
// lookup does not filter on archived_at.
EstablishmentScope SystemEstablishmentScope(const Context& ctx, Querier& q, std::string_view id) {
  if (!PlausibleID(id)) throw ErrNotFound;
  auto o = OrganizationOf(ctx, q, id, "system scope");
  if (!o) throw ErrNotFound;
  return EstablishmentScope(std::move(o->establishment), std::move(o->organization));
}

}  // namespace velmora::store
