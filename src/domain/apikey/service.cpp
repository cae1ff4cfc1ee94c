/*
 * Manages an establishment's API keys: listing, creating, editing and revoking them. Each public
 * operation first authorises the caller and obtains a scope, which it then passes to the store
 * calls. Changes run in a transaction together with their audit entry, so one isn't committed
 * without the other. The full key leaves the service once, as part of the result of creation; the
 * stored row has its hash and a short prefix for display.
 */
#include "domain/apikey/service.h"

#include <algorithm>
#include <set>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/auth/tokens.h"
#include "domain/configerr/configerr.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/users.h"

namespace velmora::apikey {

namespace {

// Counted in runes after trimming, not in bytes, so accented letters count once.
constexpr std::size_t kMaxName = 100;

// A missing instant becomes an explicit JSON null, so an audit entry shows that a key had no
// expiry.
nlohmann::json InstantJSON(const std::optional<Instant>& t) {
  return t ? nlohmann::json(FormatRFC3339Nano(*t)) : nlohmann::json(nullptr);
}

std::string DisplayPrefix(const store::APIKey& row) { return std::string(auth::APIKeyPrefix) + row.Prefix; }

// Returns the trimmed name, or adds one error and returns nothing. The length is checked first, so
// a name that is too long isn't also reported for control characters. A name of spaces trims to
// length 0 and is refused; 100 runes pass and 101 don't.
std::optional<std::string> ValidateName(configerr::ValidationError& v, std::string_view name) {
  auto trimmed = TrimSpace(name);
  auto n = RuneCount(trimmed);
  if (n < 1 || n > kMaxName) {
    v.Add("name", fmt::format("Il nome è obbligatorio e al massimo di {} caratteri.", kMaxName));
    return std::nullopt;
  }
  if (HasControlChars(trimmed)) {
    v.Add("name", kControlCharsMessage);
    return std::nullopt;
  }
  return std::string(trimmed);
}

// Stops at the first scope that fails, so at most one scopes error is added per request. On
// success it returns the list in a canonical form.
std::optional<std::vector<std::string>> ValidateScopes(configerr::ValidationError& v, const auth::Principal* p,
                                                       const store::EstablishmentScope& scope,
                                                       const std::vector<auth::Permission>& list) {
  if (list.empty()) {
    v.Add("scopes", "Indica almeno un permesso.");
    return std::nullopt;
  }
  for (const auto& s : list) {
    if (!auth::ValidPermission(s)) {
      v.Add("scopes", "Permesso sconosciuto: " + Quote(s) + ".");
      return std::nullopt;
    }
    // This is the permission that managing keys requires. It is refused even when the caller holds
    // it, so a key can't be used to create further keys.
    if (s == "users.manage") {
      v.Add("scopes", "Una chiave API non può gestire utenti, chiavi o webhook.");
      return std::nullopt;
    }
    // A caller can't hand out more than they hold in this establishment. An update checks the
    // complete new list, including scopes the key already has.
    if (!auth::Can(p, scope.ID(), scope.OrganizationID(), s)) {
      v.Add("scopes", "Non puoi concedere un permesso che non hai: " + Quote(s) + ".");
      return std::nullopt;
    }
  }
  std::vector<std::string> out;
  // Walking the full permission list puts the result in a fixed order and drops duplicates. A
  // request for B, A, A yields A, B if A is listed first. Update relies on this when it compares
  // scopes, so reordering alone isn't a change.
  for (auto perm : auth::AllPermissions) {
    if (std::find(list.begin(), list.end(), perm) != list.end()) out.emplace_back(perm);
  }
  return out;
}

// An expiry equal to now is refused, which agrees with StatusOf, where a key has expired at that
// very instant. No expiry is accepted.
bool ValidateExpiry(configerr::ValidationError& v, const std::optional<Instant>& expiry, Instant now) {
  if (!expiry || *expiry > now) return true;
  v.Add("expires_at", "La scadenza deve essere nel futuro.");
  return false;
}

}  // namespace

// Revocation is tested first, so a key that is both revoked and past its expiry reports "revoked".
Status StatusOf(const store::APIKey& row, Instant now) {
  if (row.RevokedAt) return "revoked";
  if (!row.ExpiresAt || now < *row.ExpiresAt) return "active";
  return "expired";
}

Service::Service(Deps d) : deps_(std::move(d)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
}

store::EstablishmentScope Service::Authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment_id) {
  return auth::AuthorizePerson(ctx, *deps_.DB, p, establishment_id, "users.manage");
}

// Builds the outward form of the rows in their given order. Creator names are fetched in one query
// for the whole list instead of one per row.
std::vector<Key> Service::Views(const Context& ctx, store::Querier& q, const std::vector<store::APIKey>& rows) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    // insert reports true the first time an ID is seen, so two keys by the same user add that ID
    // once. Rows without a creator are left out.
    if (r.CreatedByUserID && !r.CreatedByUserID->empty() && seen.insert(*r.CreatedByUserID).second) {
      ids.push_back(*r.CreatedByUserID);
    }
  }
  auto names = ids.empty() ? std::map<std::string, std::string>{} : store::UserNames(ctx, q, ids);
  std::vector<Key> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // The members are filled by position, so this list must follow the order in which Key declares
    // them. The empty string is the creator's name, set below if the lookup found one.
    Key k{r.ID, r.EstablishmentID, r.Name, DisplayPrefix(r), r.Scopes, StatusOf(r, deps_.Clock->Now()),
          r.CreatedByUserID.value_or(""), "", r.CreatedAt, r.LastUsedAt, r.ExpiresAt, r.RevokedAt};
    if (auto it = names.find(k.CreatedByUserID); it != names.end()) k.CreatedByName = it->second;
    out.push_back(std::move(k));
  }
  return out;
}

std::vector<Key> Service::List(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                               bool include_revoked) {
  auto scope = Authorize(ctx, p, establishment_id);
  return Views(ctx, *deps_.DB, store::ListEstablishmentAPIKeys(ctx, *deps_.DB, scope, include_revoked));
}

Key Service::Get(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                 std::string_view id) {
  auto scope = Authorize(ctx, p, establishment_id);
  // Views returns one entry per row, so with a single row front() has an element to return.
  return Views(ctx, *deps_.DB, {store::GetAPIKey(ctx, *deps_.DB, scope, id)}).front();
}

std::pair<Key, std::string> Service::Create(const Context& ctx, const auth::Principal* p,
                                            std::string_view establishment_id, const CreateInput& in) {
  auto scope = Authorize(ctx, p, establishment_id);
  const auto now = deps_.Clock->Now();
  configerr::ValidationError v;
  auto name = ValidateName(v, in.Name);
  auto scopes = ValidateScopes(v, p, scope, in.Scopes);
  // All three checks run before the throw, so the caller sees the errors for name, scopes and
  // expiry together. Past the throw, name and scopes are known to hold values.
  ValidateExpiry(v, in.ExpiresAt, now);
  v.ThrowIfAny();

  auto key = auth::NewAPIKey();
  // The row receives the hash and the prefix. The key itself stays in memory until it is returned.
  store::APIKey row{store::NewID(), scope.ID(), *name, key.prefix, auth::HashToken(key.key), *scopes,
                    std::nullopt, std::nullopt, std::nullopt, in.ExpiresAt, now, now};
  // A principal without a user ID leaves the creator unset instead of storing an empty ID.
  if (!p->UserID.empty()) row.CreatedByUserID = p->UserID;
  errors::Prefixed("apikey: create", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      store::InsertAPIKey(ctx, tx, scope, row);
      deps_.Audit->Record(ctx, tx,
                          audit::Entry{scope.ID(), auth::AuditActor(p, in.IP), "api_key.created", "api_key", row.ID,
                                       nlohmann::json{{"name", row.Name},
                                                      {"scopes", row.Scopes},
                                                      {"prefix", DisplayPrefix(row)},
                                                      {"expires_at", InstantJSON(row.ExpiresAt)}}});
    });
  });
  // Built from the values at hand rather than through Views, which would query the creator's name;
  // the caller is the creator, so p->Name serves.
  Key view{row.ID, row.EstablishmentID, row.Name, DisplayPrefix(row), row.Scopes, StatusOf(row, now),
           row.CreatedByUserID.value_or(""), row.CreatedByUserID ? p->Name : "", row.CreatedAt,
           std::nullopt, row.ExpiresAt, std::nullopt};
  return {std::move(view), std::move(key.key)};
}

// Applies the given fields to a copy of the row, noting each change in both columns and diff.
// Errors are gathered over all fields and thrown before the write, so a request with one bad field
// changes nothing.
Key Service::Update(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                    std::string_view id, const UpdateInput& in) {
  auto scope = Authorize(ctx, p, establishment_id);
  const auto now = deps_.Clock->Now();
  Key result;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto row = store::GetAPIKey(ctx, tx, scope, id);
    if (row.RevokedAt) throw ErrKeyRevoked;
    configerr::ValidationError v;
    std::vector<std::string> columns;
    nlohmann::json diff = nlohmann::json::object();
    if (in.Name) {
      auto name = ValidateName(v, *in.Name);
      // The comparison uses the trimmed name, so sending the current name with extra spaces isn't
      // a change.
      if (name && *name != row.Name) {
        diff["name"] = {{"from", row.Name}, {"to", *name}};
        row.Name = *name;
        columns.push_back("name");
      }
    }
    if (in.Scopes) {
      auto scopes = ValidateScopes(v, p, scope, *in.Scopes);
      if (scopes && *scopes != row.Scopes) {
        diff["scopes"] = {{"from", row.Scopes}, {"to", *scopes}};
        row.Scopes = *scopes;
        columns.push_back("scopes");
      }
    }
    // Clearing and setting an expiry contradict each other, so neither is applied. Clearing a key
    // that has no expiry is accepted and changes nothing.
    if (in.ClearExpiry && in.ExpiresAt) {
      v.Add("clear_expiry", "Non indicare insieme clear_expiry ed expires_at.");
    } else if (in.ClearExpiry) {
      if (row.ExpiresAt) {
        diff["expires_at"] = {{"from", InstantJSON(row.ExpiresAt)}, {"to", nullptr}};
        row.ExpiresAt.reset();
        columns.push_back("expires_at");
      }
    } else if (in.ExpiresAt) {
      if (ValidateExpiry(v, in.ExpiresAt, now)) {
        // The diff has to be built before the next line overwrites the old expiry.
        diff["expires_at"] = {{"from", InstantJSON(row.ExpiresAt)}, {"to", InstantJSON(in.ExpiresAt)}};
        row.ExpiresAt = in.ExpiresAt;
        columns.push_back("expires_at");
      }
    }
    v.ThrowIfAny();
    // If nothing changed, the update time stays as it was and no audit entry is written, but the
    // caller still gets the current view.
    if (!columns.empty()) {
      row.UpdatedAt = now;
      store::UpdateAPIKey(ctx, tx, scope, row, columns);
      diff["prefix"] = DisplayPrefix(row);
      deps_.Audit->Record(
          ctx, tx, audit::Entry{scope.ID(), auth::AuditActor(p, in.IP), "api_key.updated", "api_key", row.ID, diff});
    }
    // Reads through the transaction rather than the plain connection, so the lookup stays within
    // the same unit of work.
    result = Views(ctx, tx, {row}).front();
  });
  return result;
}

// Can be repeated: revoking a key that is already revoked succeeds quietly, keeps the first
// revocation time and adds no second audit entry.
void Service::Revoke(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                     std::string_view id, std::string_view ip) {
  auto scope = Authorize(ctx, p, establishment_id);
  const auto now = deps_.Clock->Now();
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto row = store::GetAPIKey(ctx, tx, scope, id);
    // Leaves the lambda, not just the check, so neither the store update nor the audit call below
    // runs.
    if (row.RevokedAt) return;
    // The row can change between the read above and this write. The store then reports it as not
    // found, and that case is treated like an earlier revocation.
    try {
      store::RevokeAPIKey(ctx, tx, scope, row.ID, now);
    } catch (const errors::Error& e) {
      // Revoked meanwhile by another request, which recorded it.
      if (errors::Is(e, store::ErrNotFound)) return;
      // Rethrows the original exception, so other store errors reach the caller unchanged.
      throw;
    }
    deps_.Audit->Record(ctx, tx,
                        audit::Entry{scope.ID(), auth::AuditActor(p, ip), "api_key.revoked", "api_key", row.ID,
                                     nlohmann::json{{"name", row.Name}, {"prefix", DisplayPrefix(row)}}});
  });
}

}  // namespace velmora::apikey
