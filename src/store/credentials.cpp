/*
 * Keeps sessions, API keys, devices and device pairing codes in SQL tables, running each statement
 * on the Querier the caller hands in. Rows are read by position, so each column list and its
 * scanner form a pair that must change together. Functions given an EstablishmentScope validate it
 * first and use its ID in the statement; lookups by token hash, key prefix or code hash take no
 * scope, since the row they find is what names its user or establishment. Times come from the
 * caller, not from the database clock. Revoking stamps a row and leaves it in place, whereas
 * sessions and expired pairing codes are deleted.
 */
#include "store/credentials.h"

#include <algorithm>

#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {

// Reads nine adjacent columns starting at the given position, so a query may select other columns
// first: with at = 2 the ID comes from column 2 and the last time from column 10. The braces fill
// Session by position, so the selected order and the field order must agree.
Session ScanSession(const Row& r, std::size_t at) {
  return {r.Get<std::string>(at),     r.Get<std::string>(at + 1), r.Get<std::string>(at + 2),
          r.Get<Instant>(at + 3),     r.Get<Instant>(at + 4),     r.Get<std::string>(at + 5),
          r.Get<std::string>(at + 6), r.Get<Instant>(at + 7),     r.Get<Instant>(at + 8)};
}

namespace {

// ScanKey reads these by index, 0 for id up to 11 for updated_at. A column added in the middle
// shifts all those after it.
constexpr std::string_view kKeyColumns =
    "id, establishment_id, name, prefix, key_hash, scopes, created_by_user_id, last_used_at, revoked_at, expires_at, "
    "created_at, updated_at";

APIKey ScanKey(const Row& r) {
  APIKey k;
  k.ID = r.Get<std::string>(0);
  k.EstablishmentID = r.Get<std::string>(1);
  k.Name = r.Get<std::string>(2);
  k.Prefix = r.Get<std::string>(3);
  k.KeyHash = r.Get<std::string>(4);
  // The scopes live in one column as JSON, written by JSONText in InsertAPIKey and UpdateAPIKey.
  k.Scopes = FromJSONColumn<std::vector<std::string>>(r.At(5));
  k.CreatedByUserID = r.Get<std::optional<std::string>>(6);
  k.LastUsedAt = r.Get<std::optional<Instant>>(7);
  k.RevokedAt = r.Get<std::optional<Instant>>(8);
  k.ExpiresAt = r.Get<std::optional<Instant>>(9);
  k.CreatedAt = r.Get<Instant>(10);
  k.UpdatedAt = r.Get<Instant>(11);
  return k;
}

// Qualified with d because the list queries join users, which has id and name columns too; a query
// using this list must therefore alias devices as d. The fourteen columns take positions 0 to 13,
// so what a query appends starts at 14.
constexpr std::string_view kDeviceColumns =
    "d.id, d.establishment_id, d.user_id, d.name, d.platform, d.kind, d.app_version, d.token_prefix, d.token_hash, "
    "d.pairing_code_id, d.created_at, d.updated_at, d.last_used_at, d.revoked_at";

Device ScanDevice(const Row& r) {
  Device d;
  d.ID = r.Get<std::string>(0);
  d.EstablishmentID = r.Get<std::string>(1);
  d.UserID = r.Get<std::string>(2);
  d.Name = r.Get<std::string>(3);
  d.Platform = r.Get<std::string>(4);
  d.Kind = r.Get<std::string>(5);
  d.AppVersion = r.Get<std::optional<std::string>>(6);
  d.TokenPrefix = r.Get<std::string>(7);
  d.TokenHash = r.Get<std::string>(8);
  d.PairingCodeID = r.Get<std::optional<std::string>>(9);
  d.CreatedAt = r.Get<Instant>(10);
  d.UpdatedAt = r.Get<Instant>(11);
  d.LastUsedAt = r.Get<std::optional<Instant>>(12);
  d.RevokedAt = r.Get<std::optional<Instant>>(13);
  return d;
}

constexpr std::string_view kCodeColumns =
    "id, establishment_id, user_id, created_by_user_id, kind, code_hash, expires_at, used_at, device_id, created_at";

// Positional like ScanSession: swapping two neighbours of the same type, such as
// created_by_user_id and kind, would still compile and fill the wrong fields.
DevicePairingCode ScanCode(const Row& r) {
  return {r.Get<std::string>(0),
          r.Get<std::string>(1),
          r.Get<std::string>(2),
          r.Get<std::optional<std::string>>(3),
          r.Get<std::optional<std::string>>(4),
          r.Get<std::string>(5),
          r.Get<Instant>(6),
          r.Get<std::optional<Instant>>(7),
          r.Get<std::optional<std::string>>(8),
          r.Get<Instant>(9)};
}

// Folds "absent" and "present but empty" into NULL, so an optional holding "" is read back as no
// value.
Value EmptyAsNull(const std::optional<std::string>& s) { return s && !s->empty() ? Value(*s) : Value(); }

}  // namespace

void InsertSession(const Context& ctx, Querier& q, const Session& s) {
  Write("insert session", [&] {
    q.Exec(ctx,
           "INSERT INTO sessions (id, token_hash, user_id, expires_at, last_seen_at, ip, user_agent, created_at, "
           "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
           {s.ID, s.TokenHash, s.UserID, s.ExpiresAt, s.LastSeenAt, s.IP, s.UserAgent, s.CreatedAt, s.UpdatedAt});
  });
}

// A session whose expires_at equals now no longer matches, which agrees with DeleteExpiredSessions
// removing rows at or before its instant.
Session GetSessionByTokenHash(const Context& ctx, Querier& q, std::string_view token_hash, Instant now) {
  return Read("get session", [&] {
    return ScanSession(q.QueryOne(
        ctx, fmt::format("SELECT {} FROM sessions WHERE token_hash = $1 AND expires_at > $2", kSessionColumns),
        {token_hash, now}));
  });
}

// Fetches the session and its user's access version in one query. The LEFT JOIN keeps a session
// whose user has no access_versions row; an inner join would make that user look signed out. An
// unknown or expired token gives nullopt here, where GetSessionByTokenHash goes through QueryOne,
// which needs a row.
std::optional<SessionCheck> CheckSession(const Context& ctx, Querier& q, std::string_view token_hash, Instant now) {
  return Read("check session", [&]() -> std::optional<SessionCheck> {
    auto r = q.QueryRow(ctx,
                        "SELECT s.id, s.user_id, s.created_at, s.last_seen_at, v.version FROM sessions s "
                        "LEFT JOIN access_versions v ON v.user_id = s.user_id "
                        "WHERE s.token_hash = $1 AND s.expires_at > $2",
                        {token_hash, now});
    if (!r) return std::nullopt;
    // The version is NULL when the join found no row, and becomes the empty string.
    return SessionCheck{r->Get<std::string>(0), r->Get<std::string>(1), r->Get<Instant>(2), r->Get<Instant>(3),
                        r->Get<std::optional<std::string>>(4).value_or("")};
  });
}

// Sets the expiry to exactly what the caller passes, so it can shorten a session as well as extend
// it. The number of rows changed is dropped: a session deleted in the meantime is not reported and
// not recreated.
void TouchSession(const Context& ctx, Querier& q, std::string_view id, Instant at, Instant expires_at) {
  if (!PlausibleID(id)) return;
  Write("touch session", [&] {
    q.Exec(ctx, "UPDATE sessions SET last_seen_at = $1, updated_at = $1, expires_at = $2 WHERE id = $3",
           {at, expires_at, id});
  });
}

// Deleting a session that is already gone changes no rows and is not treated as an error, so a
// sign-out can be repeated.
void DeleteSessionByTokenHash(const Context& ctx, Querier& q, std::string_view token_hash) {
  Write("delete session", [&] { q.Exec(ctx, "DELETE FROM sessions WHERE token_hash = $1", {token_hash}); });
}

void DeleteUserSessions(const Context& ctx, Querier& q, std::string_view user_id) {
  if (!PlausibleID(user_id)) return;
  Write("delete user sessions", [&] { q.Exec(ctx, "DELETE FROM sessions WHERE user_id = $1", {user_id}); });
}

// Returns how many rows were removed.
std::int64_t DeleteExpiredSessions(const Context& ctx, Querier& q, Instant at) {
  return Write("delete expired sessions", [&] { return q.Exec(ctx, "DELETE FROM sessions WHERE expires_at <= $1", {at}); });
}

// The establishment stored is the scope's; k.EstablishmentID is ignored, so a row filled in for
// another establishment cannot land there.
void InsertAPIKey(const Context& ctx, Querier& q, const EstablishmentScope& scope, const APIKey& k) {
  scope.MustBeValid();
  Write("insert api key", [&] {
    q.Exec(ctx,
           "INSERT INTO api_keys (id, establishment_id, name, prefix, key_hash, scopes, created_by_user_id, "
           "last_used_at, revoked_at, expires_at, created_at, updated_at) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
           {k.ID, scope.ID(), k.Name, k.Prefix, k.KeyHash, JSONText(k.Scopes), EmptyAsNull(k.CreatedByUserID),
            k.LastUsedAt, k.RevokedAt, k.ExpiresAt, k.CreatedAt, k.UpdatedAt});
  });
}

// Finds revoked keys too. A key of another establishment is filtered out by the same WHERE as a
// missing one, so the caller cannot tell the two apart.
APIKey GetAPIKey(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get api key", [&] {
    return ScanKey(q.QueryOne(
        ctx, fmt::format("SELECT {} FROM api_keys WHERE id = $1 AND establishment_id = $2", kKeyColumns),
        {id, scope.ID()}));
  });
}

// Filters on revocation only. ExpiresAt and KeyHash come back unjudged: a match on the prefix
// alone does not show that the caller holds the key.
APIKey GetActiveAPIKeyByPrefix(const Context& ctx, Querier& q, std::string_view prefix) {
  return Read("get api key by prefix", [&] {
    return ScanKey(q.QueryOne(
        ctx, fmt::format("SELECT {} FROM api_keys WHERE prefix = $1 AND revoked_at IS NULL", kKeyColumns), {prefix}));
  });
}

std::vector<APIKey> ListEstablishmentAPIKeys(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             bool include_revoked) {
  scope.MustBeValid();
  std::vector<APIKey> out;
  errors::Prefixed("store: list api keys", [&] {
    auto rs = q.Query(ctx,
                      fmt::format("SELECT {} FROM api_keys WHERE establishment_id = $1{} ORDER BY id DESC", kKeyColumns,
                                  include_revoked ? "" : " AND revoked_at IS NULL"),
                      {scope.ID()});
    while (auto r = rs.Next()) out.push_back(ScanKey(*r));
  });
  return out;
}

// Writes just the named columns, with values taken from k, and k.UpdatedAt as the new update time.
// The extra condition freezes revoked keys.
void UpdateAPIKey(const Context& ctx, Querier& q, const EstablishmentScope& scope, const APIKey& k,
                  const std::vector<std::string>& columns) {
  scope.MustBeValid();
  if (!PlausibleID(k.ID)) throw ErrNotFound;
  // The only columns a caller may name. Anything else, such as key_hash or revoked_at, yields
  // nullopt instead of a value.
  auto value_of = [&](std::string_view c) -> std::optional<Value> {
    if (c == "name") return Value(k.Name);
    if (c == "scopes") return JSONText(k.Scopes);
    if (c == "expires_at") return Value(k.ExpiresAt);
    return std::nullopt;
  };
  auto n = Write("update api key", [&] {
    return UpdateNamedColumns(ctx, q, "api_keys", columns, value_of, k.UpdatedAt, k.ID, scope.ID(),
                              " AND revoked_at IS NULL");
  });
  // No row changed means an unknown ID, another establishment's key or a revoked one; all three
  // look the same to the caller.
  if (n == 0) throw ErrNotFound;
}

// The revoked_at IS NULL condition keeps the first revocation time. A second call therefore
// changes nothing and throws ErrNotFound, unlike RevokeDevice, which answers false.
void RevokeAPIKey(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id, Instant at) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto n = Write("revoke api key", [&] {
    return q.Exec(ctx,
                  "UPDATE api_keys SET revoked_at = $1, updated_at = $1 WHERE id = $2 AND establishment_id = $3 AND "
                  "revoked_at IS NULL",
                  {at, id, scope.ID()});
  });
  if (n == 0) throw ErrNotFound;
}

// Leaves updated_at alone, so use of a key does not look like an edit of it.
void TouchAPIKey(const Context& ctx, Querier& q, std::string_view id, Instant at) {
  if (!PlausibleID(id)) return;
  Write("touch api key", [&] { q.Exec(ctx, "UPDATE api_keys SET last_used_at = $1 WHERE id = $2", {at, id}); });
}

void InsertDevice(const Context& ctx, Querier& q, const EstablishmentScope& scope, const Device& d) {
  scope.MustBeValid();
  Write("insert device", [&] {
    q.Exec(ctx,
           "INSERT INTO devices (id, establishment_id, user_id, name, platform, kind, app_version, token_prefix, "
           "token_hash, pairing_code_id, created_at, updated_at, last_used_at, revoked_at) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
           {d.ID, scope.ID(), d.UserID, d.Name, d.Platform, d.Kind, EmptyAsNull(d.AppVersion), d.TokenPrefix,
            d.TokenHash, EmptyAsNull(d.PairingCodeID), d.CreatedAt, d.UpdatedAt, d.LastUsedAt, d.RevokedAt});
  });
}

Device GetActiveDeviceByTokenHash(const Context& ctx, Querier& q, std::string_view token_hash) {
  return Read("get device by token", [&] {
    return ScanDevice(q.QueryOne(
        ctx, fmt::format("SELECT {} FROM devices d WHERE d.token_hash = $1 AND d.revoked_at IS NULL", kDeviceColumns),
        {token_hash}));
  });
}

Device GetDevice(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get device", [&] {
    return ScanDevice(q.QueryOne(
        ctx, fmt::format("SELECT {} FROM devices d WHERE d.id = $1 AND d.establishment_id = $2", kDeviceColumns),
        {id, scope.ID()}));
  });
}

// Limits how often a busy device causes a write. With now 12:00 and cutoff 11:55, a device last
// used at 11:50 is updated and gives true, while one last used at 11:57 is left as it is and gives
// false. A device never used before is always due. False also covers an ID that matches no row.
bool TouchDevice(const Context& ctx, Querier& q, std::string_view id, Instant now, Instant cutoff) {
  if (!PlausibleID(id)) return false;
  return Write("touch device", [&] {
           return q.Exec(ctx,
                         "UPDATE devices SET last_used_at = $1 WHERE id = $2 AND (last_used_at IS NULL OR "
                         "last_used_at < $3)",
                         {now, id, cutoff});
         }) == 1;
}

// True if this call revoked the device, false if it was revoked already, ErrNotFound if the scope
// has no such device. After an update of no rows, GetDevice separates the last two cases; it works
// because GetDevice also returns revoked devices.
bool RevokeDevice(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id, Instant now) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  auto n = Write("revoke device", [&] {
    return q.Exec(ctx,
                  "UPDATE devices SET revoked_at = $1, updated_at = $1 WHERE id = $2 AND establishment_id = $3 AND "
                  "revoked_at IS NULL",
                  {now, id, scope.ID()});
  });
  if (n == 1) return true;
  GetDevice(ctx, q, scope, id);  // ErrNotFound when it does not exist
  return false;
}

std::vector<DeviceRow> ListDevices(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   const std::optional<std::string>& user_id,
                                   const std::optional<std::string>& device_id, bool include_revoked) {
  scope.MustBeValid();
  std::vector<DeviceRow> out;
  // A filter that cannot be an ID matches nothing, so the answer is an empty list and not an
  // error.
  if ((user_id && !PlausibleID(*user_id)) || (device_id && !PlausibleID(*device_id))) return out;
  errors::Prefixed("store: list devices", [&] {
    // Each value is appended first and its placeholder then numbered from args.size(). With both
    // filters the user is $2, the device $3 and the flag below $4; with the device alone, it is $2
    // and the flag $3.
    Args args{scope.ID()};
    std::string where = "d.establishment_id = $1";
    if (user_id) {
      args.emplace_back(*user_id);
      where += fmt::format(" AND d.user_id = ${}", args.size());
    }
    if (device_id) {
      args.emplace_back(*device_id);
      where += fmt::format(" AND d.id = ${}", args.size());
    }
    if (!include_revoked) where += " AND d.revoked_at IS NULL";
    args.emplace_back(true);
    // EXISTS gives one flag per device however many bridges point to it, where a join would repeat
    // the device. The list stops at 2000 rows without telling the caller.
    std::string sql = fmt::format(
        "SELECT {}, u.name, EXISTS (SELECT 1 FROM fiscal_bridges fb WHERE fb.device_id = d.id AND fb.active = ${}) "
        "FROM devices d JOIN users u ON u.id = d.user_id WHERE {} ORDER BY d.id LIMIT 2000",
        kDeviceColumns, args.size(), where);
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) out.push_back({ScanDevice(*r), r->Get<std::string>(14), r->Get<bool>(15)});
  });
  return out;
}

// Pages through devices from the most recently active, continuing after the key of the last row
// seen instead of counting an offset. The ID breaks ties between equal times, so the order is
// total and no row is repeated or lost at a page edge while the data stands still.
std::vector<DeviceRow> ListDevicesByActivity(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             const std::optional<std::string>& user_id, bool include_revoked,
                                             const std::optional<DeviceActivityKey>& after, int limit) {
  scope.MustBeValid();
  std::vector<DeviceRow> out;
  if (user_id && !PlausibleID(*user_id)) return out;
  errors::Prefixed("store: list devices by activity", [&] {
    // A device never used counts as active at its creation. The filter and the ORDER BY must share
    // this expression, or the key would not mark a place in the sort order.
    constexpr std::string_view activity = "COALESCE(d.last_used_at, d.created_at)";
    Args args{scope.ID()};
    std::string where = "d.establishment_id = $1";
    if (user_id) {
      args.emplace_back(*user_id);
      where += fmt::format(" AND d.user_id = ${}", args.size());
    }
    if (!include_revoked) where += " AND d.revoked_at IS NULL";
    // After the key (10:00, "m") come rows earlier than 10:00, and rows at 10:00 with an ID below
    // "m". With a user filter set, the time is $3, used twice, and the ID $4.
    if (after) {
      args.emplace_back(after->Activity);
      args.emplace_back(after->ID);
      where += fmt::format(" AND ({0} < ${1} OR ({0} = ${1} AND d.id < ${2}))", activity, args.size() - 1, args.size());
    }
    args.emplace_back(true);
    // Remembered now because the limit is appended next, after which args.size() names the limit.
    const auto active_arg = args.size();
    // A negative LIMIT means no limit on SQLite and is an error on PostgreSQL; zero gives an empty
    // page on both.
    args.emplace_back(std::max(limit, 0));
    std::string sql = fmt::format(
        "SELECT {}, u.name, EXISTS (SELECT 1 FROM fiscal_bridges fb WHERE fb.device_id = d.id AND fb.active = ${}) "
        "FROM devices d JOIN users u ON u.id = d.user_id WHERE {} ORDER BY {} DESC, d.id DESC LIMIT ${}",
        kDeviceColumns, active_arg, where, activity, args.size());
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) out.push_back({ScanDevice(*r), r->Get<std::string>(14), r->Get<bool>(15)});
  });
  return out;
}

void InsertPairingCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, const DevicePairingCode& c) {
  scope.MustBeValid();
  Write("insert pairing code", [&] {
    q.Exec(ctx,
           "INSERT INTO device_pairing_codes (id, establishment_id, user_id, created_by_user_id, kind, code_hash, "
           "expires_at, used_at, device_id, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
           {c.ID, scope.ID(), c.UserID, EmptyAsNull(c.CreatedByUserID), EmptyAsNull(c.Kind), c.CodeHash, c.ExpiresAt,
            c.UsedAt, EmptyAsNull(c.DeviceID), c.CreatedAt});
  });
}

// Makes a code work once. The check and the mark are one UPDATE, so of two requests presenting the
// same code only one changes the row; reading first and marking later would let both through.
// Unknown, used and expired codes all end in ErrNotFound, and a code expiring exactly at now
// counts as expired.
DevicePairingCode ConsumePairingCode(const Context& ctx, Querier& q, std::string_view code_hash, Instant now) {
  auto n = Write("consume pairing code", [&] {
    return q.Exec(ctx,
                  "UPDATE device_pairing_codes SET used_at = $1 WHERE code_hash = $2 AND used_at IS NULL AND "
                  "expires_at > $1",
                  {now, code_hash});
  });
  if (n != 1) throw ErrNotFound;
  // Read after the mark, so the returned UsedAt is already set. If later steps can fail and should
  // give the code back, both statements must run in the caller's transaction.
  return Read("consume pairing code", [&] {
    return ScanCode(q.QueryOne(
        ctx, fmt::format("SELECT {} FROM device_pairing_codes WHERE code_hash = $1", kCodeColumns), {code_hash}));
  });
}

// Links a code to its device separately, since ConsumePairingCode marks the code without writing
// device_id. A code row that no longer exists is not reported.
void SetPairingCodeDevice(const Context& ctx, Querier& q, std::string_view code_id, std::string_view device_id) {
  if (!PlausibleID(code_id)) throw ErrNotFound;
  Write("set pairing code device", [&] {
    q.Exec(ctx, "UPDATE device_pairing_codes SET device_id = $1 WHERE id = $2", {device_id, code_id});
  });
}

// Goes by expiry alone, so used and unused codes are removed alike. A code expiring exactly at the
// given instant stays, unlike a session in DeleteExpiredSessions.
std::int64_t DeleteExpiredPairingCodes(const Context& ctx, Querier& q, Instant before) {
  return Write("delete expired pairing codes",
               [&] { return q.Exec(ctx, "DELETE FROM device_pairing_codes WHERE expires_at < $1", {before}); });
}

}  // namespace velmora::store
