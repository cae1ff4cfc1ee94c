// API keys of an establishment: bind, call the key service, convert its record.
#include <string>
#include <vector>

#include "domain/apikey/service.h"
#include "http/admin/access_handlers.h"

namespace velmora::http::admin {

namespace {

// Copies the requested names one by one, keeping order and repeats: a scope sent twice reaches the
// service twice, and it is the stored key, read back through APIKeyToAPI, that lists it once.
std::vector<auth::Permission> PermissionNames(const std::vector<api::Permission>& scopes) {
  std::vector<auth::Permission> out;
  out.reserve(scopes.size());
  for (const auto& s : scopes) out.push_back(s.Value());
  return out;
}

std::string ClientIP(const Request& r) { return requestInfo(r)->ClientIP; }

// Used for every answer that shows a key. It has no member for the secret, so lists, reads and
// updates cannot carry it.
api::ApiKey APIKeyToAPI(const apikey::Key& k) {
  api::ApiKey out;
  out.id = k.ID;
  out.establishment_id = k.EstablishmentID;
  out.name = k.Name;
  out.prefix = k.DisplayPrefix;
  out.scopes.reserve(k.Scopes.size());
  for (const auto& s : k.Scopes) out.scopes.emplace_back(s);
  out.status = api::ApiKeyStatus(k.Status);
  // Without a creator both members are left out together, so a client never gets a name without
  // its id.
  if (!k.CreatedByUserID.empty()) {
    out.created_by_user_id = k.CreatedByUserID;
    out.created_by_name = k.CreatedByName;
  }
  out.created_at = k.CreatedAt;
  out.last_used_at = k.LastUsedAt;
  out.expires_at = k.ExpiresAt;
  out.revoked_at = k.RevokedAt;
  return out;
}

}  // namespace

void AccessHandlers::ListAPIKeys(ResponseWriter& w, Request& r, std::string establishmentId,
                                 api::ListAPIKeysParams params) {
  if (!APIKeys) return notImplemented(w, r);
  run(w, r, [&] {
    // Revoked keys are left out unless asked for; expired ones are still listed.
    auto keys = APIKeys->List(r.ctx, principalOf(r).get(), establishmentId, params.IncludeRevoked.value_or(false));
    api::ApiKeyList out;
    out.items.reserve(keys.size());
    for (const auto& k : keys) out.items.push_back(APIKeyToAPI(k));
    writeJSON(w, 200, out);
  });
}

void AccessHandlers::CreateAPIKey(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateAPIKeyParams) {
  if (!APIKeys) return notImplemented(w, r);
  run(w, r, [&] {
    api::ApiKeyCreate body;
    if (!decode(w, r, body)) return;
    apikey::CreateInput in{body.name, PermissionNames(body.scopes), body.expires_at, ClientIP(r)};
    // The secret leaves the service beside the record, not in it, and this answer is the one place
    // the handlers write it.
    auto [key, secret] = APIKeys->Create(r.ctx, principalOf(r).get(), establishmentId, in);
    // Must come before writeJSON, because headers cannot be changed once the answer is being sent.
    // It marks the answer as no-store, so caches do not keep the secret.
    showOnce(w);
    writeJSON(w, 201, api::ApiKeyCreated{APIKeyToAPI(key), std::move(secret)});
  });
}

void AccessHandlers::GetAPIKey(ResponseWriter& w, Request& r, std::string establishmentId, std::string apiKeyId) {
  if (!APIKeys) return notImplemented(w, r);
  run(w, r, [&] {
    writeJSON(w, 200, APIKeyToAPI(APIKeys->Get(r.ctx, principalOf(r).get(), establishmentId, apiKeyId)));
  });
}

void AccessHandlers::UpdateAPIKey(ResponseWriter& w, Request& r, std::string establishmentId, std::string apiKeyId,
                                  api::UpdateAPIKeyParams) {
  if (!APIKeys) return notImplemented(w, r);
  run(w, r, [&] {
    api::ApiKeyUpdate body;
    if (!decode(w, r, body)) return;
    apikey::UpdateInput in;
    in.Name = body.name;
    // Absent scopes leave the field unset and the key's scopes unchanged. An empty list is passed
    // on as a list and refused, so it cannot be mistaken for "no change".
    if (body.scopes) in.Scopes = PermissionNames(*body.scopes);
    in.ExpiresAt = body.expires_at;
    // An absent expires_at already means "keep the date", so removing it needs a flag of its own.
    // Sending both the flag and a date is refused.
    in.ClearExpiry = body.clear_expiry.value_or(false);
    in.IP = ClientIP(r);
    writeJSON(w, 200, APIKeyToAPI(APIKeys->Update(r.ctx, principalOf(r).get(), establishmentId, apiKeyId, in)));
  });
}

void AccessHandlers::RevokeAPIKey(ResponseWriter& w, Request& r, std::string establishmentId, std::string apiKeyId,
                                  api::RevokeAPIKeyParams) {
  if (!APIKeys) return notImplemented(w, r);
  run(w, r, [&] {
    // Revoking a key that is already revoked succeeds as well, so a client may repeat the call.
    APIKeys->Revoke(r.ctx, principalOf(r).get(), establishmentId, apiKeyId, ClientIP(r));
    w.WriteHeader(204);
  });
}

}  // namespace velmora::http::admin
