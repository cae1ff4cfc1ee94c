// Team members of an establishment: bind, call the team service, convert its records.
#include <string>

#include "domain/team/service.h"
#include "http/admin/access_handlers.h"

namespace velmora::http::admin {

namespace {

// role and scope are the service's own summary of the member; memberships lists the single grants.
// A user with an organisation-wide and an establishment grant therefore has one role but two
// memberships.
api::TeamMember TeamMemberToAPI(const team::Member& m) {
  api::TeamMember out;
  out.user_id = m.User.ID;
  out.email = m.User.Email;
  out.name = m.User.Name;
  out.locale = m.User.Locale;
  out.active = m.User.Active;
  out.totp_enabled = m.User.TOTPEnabled;
  out.last_login_at = m.User.LastLoginAt;
  out.role = api::Role(m.Role);
  out.scope = api::TeamScope(m.Scope);
  out.memberships.reserve(m.Memberships.size());
  for (const auto& g : m.Memberships) {
    api::TeamMembership t;
    t.id = g.ID;
    t.organization_id = g.OrganizationID;
    t.establishment_id = g.EstablishmentID;
    t.role = api::Role(g.Role);
    out.memberships.push_back(std::move(t));
  }
  return out;
}

// The service receives this address with each change, and adding a member records it in the audit
// log.
std::string ClientIP(const Request& r) { return requestInfo(r)->ClientIP; }

}  // namespace

void AccessHandlers::ListTeamMembers(ResponseWriter& w, Request& r, std::string establishmentId,
                                     api::ListTeamMembersParams params) {
  if (!Team) return notImplemented(w, r);
  run(w, r, [&] {
    // Limit and cursor are read inside run, so that a bad value such as limit=201 becomes a 400
    // answer.
    int limit = listLimit(params.Limit);
    auto page = Team->List(r.ctx, principalOf(r).get(), establishmentId, listCursor(params.Cursor), limit);
    api::TeamMemberList out;
    out.items.reserve(page.Items.size());
    for (const auto& m : page.Items) out.items.push_back(TeamMemberToAPI(m));
    // An absent next_cursor tells the caller that this was the last page.
    if (!page.NextCursor.empty()) out.next_cursor = page.NextCursor;
    writeJSON(w, 200, out);
  });
}

void AccessHandlers::CreateTeamMember(ResponseWriter& w, Request& r, std::string establishmentId,
                                      api::CreateTeamMemberParams) {
  if (!Team) return notImplemented(w, r);
  run(w, r, [&] {
    api::TeamMemberCreate body;
    // decode has already sent the error answer when it returns false.
    if (!decode(w, r, body)) return;
    team::CreateInput in;
    in.Email = body.email;
    in.Name = body.name;
    // Absent optional fields reach the service as empty strings: with no password it generates one
    // for a new user, and with no scope it uses the establishment.
    in.Locale = body.locale.value_or("");
    in.Password = body.password.value_or("");
    in.Role = body.role.Value();
    in.Scope = body.scope ? body.scope->Value() : "";
    in.IP = ClientIP(r);
    auto res = Team->Create(r.ctx, principalOf(r).get(), establishmentId, in);
    api::TeamMemberCreated out;
    out.member = TeamMemberToAPI(res.Member);
    out.user_created = res.UserCreated;
    if (!res.InitialPassword.empty()) out.initial_password = res.InitialPassword;
    // Must come before writeJSON, since headers cannot change once the body is sent; it keeps the
    // generated password out of caches and idempotent replays.
    showOnce(w);
    writeJSON(w, 201, out);
  });
}

void AccessHandlers::UpdateTeamMember(ResponseWriter& w, Request& r, std::string establishmentId, std::string userId,
                                      api::UpdateTeamMemberParams) {
  if (!Team) return notImplemented(w, r);
  run(w, r, [&] {
    api::TeamMemberUpdate body;
    if (!decode(w, r, body)) return;
    team::UpdateInput in;
    // Fields missing from the body stay unset in the input, so an empty object changes nothing and
    // still answers the member.
    if (body.role) in.Role = body.role->Value();
    if (body.scope) in.Scope = body.scope->Value();
    in.Active = body.active;
    in.IP = ClientIP(r);
    writeJSON(w, 200, TeamMemberToAPI(Team->Update(r.ctx, principalOf(r).get(), establishmentId, userId, in)));
  });
}

void AccessHandlers::RemoveTeamMember(ResponseWriter& w, Request& r, std::string establishmentId, std::string userId,
                                      api::RemoveTeamMemberParams) {
  if (!Team) return notImplemented(w, r);
  run(w, r, [&] {
    Team->Remove(r.ctx, principalOf(r).get(), establishmentId, userId, ClientIP(r));
    w.WriteHeader(204);
  });
}

}  // namespace velmora::http::admin
