#pragma once
// Administration of an establishment's API keys: list, read, create (the full key is shown
// once), change and revoke. Only owners, never keys or paired devices, manage keys.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/auth/conflict.h"
#include "errors/errors.h"
#include "store/credentials.h"
#include "store/db.h"

namespace velmora::apikey {

// Changing a revoked key; also matches the configuration conflict error.
inline const auth::ConflictSentinel ErrKeyRevoked("chiave API revocata");

using Status = std::string;  // "active", "expired", "revoked"

struct Key {
  std::string ID;
  std::string EstablishmentID;
  std::string Name;
  std::string DisplayPrefix;  // "vm_live_" + prefix
  std::vector<auth::Permission> Scopes;
  apikey::Status Status;
  std::string CreatedByUserID;
  std::string CreatedByName;
  Instant CreatedAt{};
  std::optional<Instant> LastUsedAt;
  std::optional<Instant> ExpiresAt;
  std::optional<Instant> RevokedAt;
};

struct CreateInput {
  std::string Name;
  std::vector<auth::Permission> Scopes;
  std::optional<Instant> ExpiresAt;
  std::string IP;
};

struct UpdateInput {
  std::optional<std::string> Name;
  std::optional<std::vector<auth::Permission>> Scopes;  // present and empty is refused
  std::optional<Instant> ExpiresAt;
  bool ClearExpiry = false;
  std::string IP;
};

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<const audit::Writer> Audit;
  std::shared_ptr<Logger> Log;
};

Status StatusOf(const store::APIKey& row, Instant now);

class Service {
 public:
  explicit Service(Deps d);

  std::vector<Key> List(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                        bool include_revoked);
  Key Get(const Context& ctx, const auth::Principal* p, std::string_view establishment_id, std::string_view id);
  // The view and the full key, which exists only in this answer.
  std::pair<Key, std::string> Create(const Context& ctx, const auth::Principal* p,
                                     std::string_view establishment_id, const CreateInput& in);
  Key Update(const Context& ctx, const auth::Principal* p, std::string_view establishment_id, std::string_view id,
             const UpdateInput& in);
  void Revoke(const Context& ctx, const auth::Principal* p, std::string_view establishment_id, std::string_view id,
              std::string_view ip);

 private:
  store::EstablishmentScope Authorize(const Context& ctx, const auth::Principal* p,
                                      std::string_view establishment_id);
  std::vector<Key> Views(const Context& ctx, store::Querier& q, const std::vector<store::APIKey>& rows);

  Deps deps_;
};

}  // namespace velmora::apikey
