#pragma once
// Sessions, API keys, paired devices and pairing codes: every row here is found by the
// SHA-256 of a token a client presents, never by the token itself.
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

struct Session {
  std::string ID;
  std::string TokenHash;
  std::string UserID;
  Instant ExpiresAt{};
  Instant LastSeenAt{};
  std::string IP;
  std::string UserAgent;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// For reads that join sessions to other tables: the column list and its scanner from column at.
inline constexpr std::string_view kSessionColumns =
    "id, token_hash, user_id, expires_at, last_seen_at, ip, user_agent, created_at, updated_at";
Session ScanSession(const Row& r, std::size_t at = 0);

void InsertSession(const Context& ctx, Querier& q, const Session& row);
// The session with that fingerprint whose expiry is after now; else ErrNotFound.
Session GetSessionByTokenHash(const Context& ctx, Querier& q, std::string_view token_hash, Instant now);
// What a request checks of its session each time, once what the session authenticates as is
// kept: the session's times, and its user's access version ("" until the user's row or one of
// their memberships first changes; every committed change gives a fresh one).
struct SessionCheck {
  std::string SessionID;
  std::string UserID;
  Instant CreatedAt{};
  Instant LastSeenAt{};
  std::string AccessVersion;
};
// The session with that fingerprint whose expiry is after now; nullopt when there is none.
std::optional<SessionCheck> CheckSession(const Context& ctx, Querier& q, std::string_view token_hash, Instant now);
void TouchSession(const Context& ctx, Querier& q, std::string_view id, Instant at, Instant expires_at);
void DeleteSessionByTokenHash(const Context& ctx, Querier& q, std::string_view token_hash);
void DeleteUserSessions(const Context& ctx, Querier& q, std::string_view user_id);
// Sessions whose expiry is at or before the instant.
std::int64_t DeleteExpiredSessions(const Context& ctx, Querier& q, Instant at);

struct APIKey {
  std::string ID;
  std::string EstablishmentID;
  std::string Name;
  std::string Prefix;
  std::string KeyHash;
  std::vector<std::string> Scopes;
  std::optional<std::string> CreatedByUserID;
  std::optional<Instant> LastUsedAt;
  std::optional<Instant> RevokedAt;
  std::optional<Instant> ExpiresAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

void InsertAPIKey(const Context& ctx, Querier& q, const EstablishmentScope& scope, const APIKey& row);
APIKey GetAPIKey(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
APIKey GetActiveAPIKeyByPrefix(const Context& ctx, Querier& q, std::string_view prefix);
// Newest first; revoked keys only when asked.
std::vector<APIKey> ListEstablishmentAPIKeys(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             bool include_revoked);
// Writes the named columns ("name", "scopes", "expires_at") and updated_at of an unrevoked key.
// Any other column name is refused before it reaches SQL.
void UpdateAPIKey(const Context& ctx, Querier& q, const EstablishmentScope& scope, const APIKey& row,
                  const std::vector<std::string>& columns);
// ErrNotFound when there is no unrevoked key of that id.
void RevokeAPIKey(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id, Instant at);
void TouchAPIKey(const Context& ctx, Querier& q, std::string_view id, Instant at);

struct Device {
  std::string ID;
  std::string EstablishmentID;
  std::string UserID;
  std::string Name;
  std::string Platform;
  std::string Kind;
  std::optional<std::string> AppVersion;
  std::string TokenPrefix;
  std::string TokenHash;
  std::optional<std::string> PairingCodeID;
  Instant CreatedAt{};
  Instant UpdatedAt{};
  std::optional<Instant> LastUsedAt;
  std::optional<Instant> RevokedAt;
};

struct DeviceRow {
  store::Device Device;
  std::string UserName;
  bool FiscalBridge = false;  // an active fiscal-bridge registration exists
};

void InsertDevice(const Context& ctx, Querier& q, const EstablishmentScope& scope, const Device& row);
Device GetActiveDeviceByTokenHash(const Context& ctx, Querier& q, std::string_view token_hash);
Device GetDevice(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// last_used_at = now when unset or before cutoff.
bool TouchDevice(const Context& ctx, Querier& q, std::string_view id, Instant now, Instant cutoff);
// True when it revoked the device; false when it was already revoked; ErrNotFound when missing.
bool RevokeDevice(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id, Instant now);
// Device id ascending, at most 2000.
std::vector<DeviceRow> ListDevices(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   const std::optional<std::string>& user_id,
                                   const std::optional<std::string>& device_id, bool include_revoked);

// Where a page of devices by activity starts: after this activity time and device id.
struct DeviceActivityKey {
  Instant Activity{};  // last_used_at when set, else created_at
  std::string ID;
};
// The establishment's devices by activity, newest first (equal times: greater id first), after
// the key when given, at most limit rows; paged in the database so no device is ever dropped.
std::vector<DeviceRow> ListDevicesByActivity(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             const std::optional<std::string>& user_id, bool include_revoked,
                                             const std::optional<DeviceActivityKey>& after, int limit);

struct DevicePairingCode {
  std::string ID;
  std::string EstablishmentID;
  std::string UserID;
  std::optional<std::string> CreatedByUserID;
  std::optional<std::string> Kind;
  std::string CodeHash;
  Instant ExpiresAt{};
  std::optional<Instant> UsedAt;
  std::optional<std::string> DeviceID;
  Instant CreatedAt{};
};

void InsertPairingCode(const Context& ctx, Querier& q, const EstablishmentScope& scope, const DevicePairingCode& row);
// Marks the unused, unexpired code used and answers it; ErrNotFound otherwise (one exchange wins).
DevicePairingCode ConsumePairingCode(const Context& ctx, Querier& q, std::string_view code_hash, Instant now);
void SetPairingCodeDevice(const Context& ctx, Querier& q, std::string_view code_id, std::string_view device_id);
// Codes that expired before the instant, used or not.
std::int64_t DeleteExpiredPairingCodes(const Context& ctx, Querier& q, Instant before);

}  // namespace velmora::store
