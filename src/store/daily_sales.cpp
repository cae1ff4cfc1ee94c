/*
 * Reads and writes entry ticket types and the single row of daily sale settings kept per
 * establishment. Every public function first checks the scope and puts its establishment id into
 * the SQL, so a row of another establishment behaves like a missing one. Records travel through
 * fixed column lists whose order the scan functions and value lists repeat by position. Changes
 * are guarded by a version: the caller passes the one it read, and an update that no longer finds
 * it returns false. The settings row must be created with EnsureDailySaleSettings before it can be
 * read, locked or updated.
 */
#include "store/daily_sales.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/collect.h"
#include "store/errors.h"
#include "store/row_reads.h"

namespace velmora::store {

namespace {

// The order is a contract: ScanType reads these columns by index, and InsertEntryTicketType binds
// its twelve values in the same sequence. A new column has to be added in all three places, and
// the placeholder count raised.
constexpr std::string_view kTypeColumns =
    "id, establishment_id, code, name, description, pack_id, zone_id, sort_order, active, version, created_at, "
    "updated_at";
// The versioned update's columns: the code stays as inserted.
constexpr std::string_view kTypeUpdateColumns =
    "id, establishment_id, name, description, pack_id, zone_id, sort_order, active, version, updated_at";
// Nine columns, read by index in ScanSettings and bound in this order by EnsureDailySaleSettings;
// all three must change together.
constexpr std::string_view kSettingsColumns =
    "establishment_id, walk_in_customer_id, print_format, auto_print, zone_first_enabled, footer_text, version, "
    "created_at, updated_at";

// Fills the struct by position, so the field order in the header has to match kTypeColumns too.
// Swapping two neighbouring strings, such as the pack and zone ids, would still compile and
// quietly mix them up.
EntryTicketType ScanType(const Row& r) {
  return EntryTicketType{r.Get<std::string>(0),
                         r.Get<std::string>(1),
                         r.Get<std::string>(2),
                         FromJSONColumn<I18nText>(r.At(3)),
                         FromJSONColumn<I18nText>(r.At(4)),
                         r.Get<std::string>(5),
                         r.Get<std::string>(6),
                         r.Get<int>(7),
                         r.Get<bool>(8),
                         r.Get<std::int64_t>(9),
                         r.Get<Instant>(10),
                         r.Get<Instant>(11)};
}

// Only the walk-in customer may be null, hence the optional at index 1; the other columns are read
// as plain values.
DailySaleSettings ScanSettings(const Row& r) {
  return DailySaleSettings{r.Get<std::string>(0),
                           r.Get<std::optional<std::string>>(1),
                           r.Get<std::string>(2),
                           r.Get<bool>(3),
                           r.Get<bool>(4),
                           FromJSONColumn<I18nText>(r.At(5)),
                           r.Get<std::int64_t>(6),
                           r.Get<Instant>(7),
                           r.Get<Instant>(8)};
}

// An unset optional is bound as SQL null, not as an empty string, so it reads back as unset in
// ScanSettings.
Value OptionalText(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

}  // namespace

std::vector<EntryTicketType> ListEntryTicketTypes(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return errors::Prefixed("store: list entry ticket types", [&] {
    return Collect<EntryTicketType>(ctx, q,
                                    fmt::format("SELECT {} FROM entry_ticket_types ett WHERE ett.establishment_id = $1 "
                                                "ORDER BY ett.sort_order, ett.code, ett.id",
                                                QualifiedColumns("ett", kTypeColumns)),
                                    {scope.ID()}, ScanType);
  });
}

// An id that cannot be valid ends as ErrNotFound before any query runs, the same answer as for a
// row that does not exist in this establishment.
EntryTicketType GetEntryTicketType(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return ReadOneRow<EntryTicketType>(
      ctx, q, "get entry ticket type",
      fmt::format("SELECT {} FROM entry_ticket_types ett WHERE ett.id = $1 AND ett.establishment_id = $2",
                  QualifiedColumns("ett", kTypeColumns)),
      {id, scope.ID()}, ScanType);
}

// Overwrites the establishment in the caller's record before writing, so whatever it held is
// ignored. The record keeps that value even when the insert throws.
void InsertEntryTicketType(const Context& ctx, Querier& q, const EstablishmentScope& scope, EntryTicketType& row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  Write("insert entry ticket type", [&] {
    q.Exec(ctx,
           fmt::format("INSERT INTO entry_ticket_types ({}) VALUES ({})", kTypeColumns, Placeholders(1, 12)),
           {row.ID, row.EstablishmentID, row.Code, JSONText(row.Name), JSONText(row.Description), row.PackID,
            row.ZoneID, row.SortOrder, row.Active, row.Version, row.CreatedAt, row.UpdatedAt});
  });
}

// The record's version is raised first because it is one of the values written. If the row no
// longer has the expected version, or the write throws, it is set back, so the record never claims
// a version that was not stored. With expected 1 it leaves as 2 on success and as 1 otherwise.
bool UpdateEntryTicketTypeVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    EntryTicketType& row, std::int64_t expected) {
  scope.MustBeValid();
  if (!PlausibleID(row.ID)) return false;
  row.Version = expected + 1;
  bool changed = false;
  try {
    // The ten values follow kTypeUpdateColumns one for one. The establishment comes from the
    // scope, not from the record.
    changed = UpdateIfVersion(ctx, q, "update entry ticket type", "entry_ticket_types", kTypeUpdateColumns,
                              {row.ID, scope.ID(), JSONText(row.Name), JSONText(row.Description), row.PackID,
                               row.ZoneID, row.SortOrder, row.Active, row.Version, row.UpdatedAt},
                              expected);
  } catch (...) {
    row.Version = expected;
    throw;
  }
  if (!changed) row.Version = expected;
  return changed;
}

void DeleteEntryTicketType(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto n = Write("delete entry ticket type", [&] {
    return q.Exec(ctx, "DELETE FROM entry_ticket_types WHERE id = $1 AND establishment_id = $2", {id, scope.ID()});
  });
  // No row deleted means the id is unknown or belongs to another establishment; the two are not
  // told apart. Deleting the same type twice therefore throws the second time.
  if (n == 0) throw ErrNotFound;
}

// Only existence matters, so the query stops at the first line found. It does not join the
// bookings, which is why their status plays no part.
bool PackSold(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view pack_id) {
  scope.MustBeValid();
  if (!PlausibleID(pack_id)) return false;
  return errors::Prefixed("store: pack sold", [&] {
    auto rs = q.Query(ctx, "SELECT 1 FROM booking_lines bl WHERE bl.establishment_id = $1 AND bl.pack_id = $2 LIMIT 1",
                      {scope.ID(), pack_id});
    return rs.Next().has_value();
  });
}

DailySaleSettings GetDailySaleSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return ReadOneRow<DailySaleSettings>(
      ctx, q, "get daily sale settings",
      fmt::format("SELECT {} FROM daily_sale_settings dss WHERE dss.establishment_id = $1",
                  QualifiedColumns("dss", kSettingsColumns)),
      {scope.ID()}, ScanSettings);
}

// May be called repeatedly: when the establishment already has a row, the conflict clause skips
// the insert and the old values and times remain. The defaults come from a fresh
// DailySaleSettings, so they are kept in one place, the header; the walk-in customer starts as
// null and the version as 1.
void EnsureDailySaleSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope, Instant now) {
  scope.MustBeValid();
  DailySaleSettings d;
  Write("ensure daily sale settings", [&] {
    q.Exec(ctx,
           fmt::format("INSERT INTO daily_sale_settings ({}) VALUES ({}) ON CONFLICT (establishment_id) DO NOTHING",
                       kSettingsColumns, Placeholders(1, 9)),
           {scope.ID(), Value(), d.PrintFormat, d.AutoPrint, d.ZoneFirstEnabled, JSONText(d.FooterText),
            std::int64_t{1}, now, now});
  });
}

// Setting the version to itself changes no data but makes the database take its write lock. That
// lock lasts until the transaction ends, so the call is only useful inside one. Reading after the
// update, not before, ensures the returned values cannot be changed by another writer meanwhile.
DailySaleSettings LockDailySaleSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  std::int64_t n = 0;
  errors::Prefixed("store: lock daily sale settings", [&] {
    n = q.Exec(ctx, "UPDATE daily_sale_settings SET version = version WHERE establishment_id = $1", {scope.ID()});
  });
  if (n == 0) throw ErrNotFound;
  return GetDailySaleSettings(ctx, q, scope);
}

// The row is keyed by establishment, not by an id of its own, so the version check is written out
// in this statement. As with ticket types, the record carries expected + 1 while the statement
// runs and gets expected back on a mismatch or an exception.
bool UpdateDailySaleSettingsVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      DailySaleSettings& row, std::int64_t expected) {
  scope.MustBeValid();
  row.Version = expected + 1;
  bool changed = false;
  try {
    changed = Write("update daily sale settings", [&] {
      return q.Exec(ctx,
                    "UPDATE daily_sale_settings SET walk_in_customer_id = $1, print_format = $2, auto_print = $3, "
                    "zone_first_enabled = $4, footer_text = $5, version = $6, updated_at = $7 "
                    "WHERE establishment_id = $8 AND version = $9",
                    {OptionalText(row.WalkInCustomerID), row.PrintFormat, row.AutoPrint, row.ZoneFirstEnabled,
                     JSONText(row.FooterText), row.Version, row.UpdatedAt, scope.ID(), expected}) == 1;
    });
  } catch (...) {
    row.Version = expected;
    throw;
  }
  if (!changed) row.Version = expected;
  return changed;
}

// Touches just the customer and the update time. The number of rows changed is not looked at, so
// without a settings row the call does nothing and raises no error.
void SetDailySaleWalkIn(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                        std::string_view customer_id, Instant now) {
  scope.MustBeValid();
  Write("set walk-in customer", [&] {
    q.Exec(ctx, "UPDATE daily_sale_settings SET walk_in_customer_id = $1, updated_at = $2 WHERE establishment_id = $3",
           {customer_id, now, scope.ID()});
  });
}

}  // namespace velmora::store
