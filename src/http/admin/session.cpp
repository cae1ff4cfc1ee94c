// Signing in and out, the caller's identity, TOTP enrolment and the establishments a caller may
// work on.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>

#include "domain/auth/service.h"
#include "domain/establishment/service.h"
#include "http/admin/establishments.h"
#include "http/admin/access_handlers.h"
#include "http/middleware/auth.h"
#include "store/establishments.h"

namespace velmora::http::admin {
namespace {

// ---- Cookies ------------------------------------------------------------------------------

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(Instant t) {
  // The moment is cut down to whole seconds here, because the cookie date has no place for a
  // fraction.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, so requests served at the same time share no static
  // buffer, and it works in UTC, which the literal GMT below promises.
  gmtime_r(&secs, &tm);
  // The names are spelled out because strftime would take them from the process locale. tm_wday
  // counts from 0 for Sunday and tm_mon from 0 for January, so both index these tables directly.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A date with a four-digit year takes 29 characters and the terminator, so 32 bytes hold it.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// A browser drops a stored cookie only when the name and path match, so Path=/ has to stay the
// same as in setSignInCookies. Max-Age=0 is what expires it.
void deleteSessionCookie(ResponseWriter& w, bool secure) {
  std::string c = std::string(middleware::SessionCookie) + "=; Path=/; Max-Age=0; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  w.Header().Add("Set-Cookie", std::move(c));
}

// ---- Mapping ------------------------------------------------------------------------------

bool sixDigits(std::string_view code) {
  // The size counts bytes, not characters: three Arabic-Indic digits take six bytes in UTF-8, pass
  // this test and are refused by the range check below.
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The session token travels only here: HttpOnly, so that page scripts never see it.
void setSignInCookies(ResponseWriter& w, const Request& r, std::string_view token, Instant expires,
                      std::chrono::nanoseconds ttl, bool secure_cookies) {
  // Decided once from the request and the setting, so that both sign-in cookies carry the same
  // Secure attribute.
  const bool secure = middleware::CookieSecure(r, secure_cookies);
  std::string c = std::string(middleware::SessionCookie) + "=" + std::string(token) + "; Path=/";
  c += "; Expires=" + HTTPDate(expires);
  // Max-Age counts whole seconds from now, so a ttl of seven days is written as 604800. A browser
  // that knows both attributes prefers it to Expires.
  c += "; Max-Age=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
  c += "; HttpOnly";
  if (secure) c += "; Secure";
  c += "; SameSite=Lax";
  // Add and not a replacing call, because the CSRF cookie follows as a second Set-Cookie line. The
  // tests rely on the session cookie coming first.
  w.Header().Add("Set-Cookie", std::move(c));
  middleware::SetCSRFCookie(w, middleware::NewCSRFToken(), secure, ttl);
}

api::Me MeFromPrincipal(const auth::Principal& p) {
  api::Me me;
  me.totp_enrolment_required = p.TOTPEnrolmentRequired;
  // A key is answered with its own data only: the early return skips the grants, so memberships
  // stays empty even for a key principal that holds some.
  if (p.Kind == auth::KindAPIKey) {
    me.principal_type = api::MePrincipalType::ApiKey;
    api::ApiKeyInfo k{.establishment_id = p.APIKeyEstablishmentID,
                      .id = p.APIKeyID,
                      .name = p.APIKeyName,
                      .prefix = p.APIKeyPrefix};
    for (const auto& s : p.Scopes) k.scopes.emplace_back(s);
    me.api_key = std::move(k);
    return me;
  }
  me.principal_type = api::MePrincipalType::User;
  me.user = api::User{.email = p.Email,
                      .id = p.UserID,
                      .last_login_at = p.LastLoginAt,
                      .locale = p.Locale,
                      .name = p.Name,
                      .totp_enabled = p.TOTPEnabled};
  // An empty DeviceID means that the caller is on no paired device, and the device member is then
  // left out.
  if (!p.DeviceID.empty()) {
    me.device = api::CurrentDeviceInfo{
        .establishment_id = p.DeviceEstablishmentID, .id = p.DeviceID, .name = p.DeviceName};
  }
  for (const auto& g : p.Grants) {
    api::Membership m;
    m.organization_id = g.OrganizationID;
    // A grant without an establishment covers the whole organisation; the member is left out
    // instead of being sent as an empty string.
    if (!g.EstablishmentID.empty()) m.establishment_id = g.EstablishmentID;
    m.role = api::Role(g.Role);
    // The permissions are worked out from the role at answer time. A role outside the table gives
    // an empty list, not an error.
    for (auto& perm : auth::RolePermissions(g.Role)) m.permissions.emplace_back(std::move(perm));
    me.memberships.push_back(std::move(m));
  }
  return me;
}

// ---- Session ------------------------------------------------------------------------------

void AccessHandlers::Login(ResponseWriter& w, Request& r) {
  if (!Auth) return notImplemented(w, r);  // never dereference an absent service
  run(w, r, [&] {
    api::LoginRequest body;
    // When decode returns false it has already written the problem, so nothing more may be sent.
    if (!decode(w, r, body)) return;
    // A missing code is passed as an empty string, which the service answers with totp_required
    // when the account has TOTP on. PreviousToken lets it end the session this browser held
    // before.
    auth::LoginInput in{.Email = body.email,
                        .Password = body.password,
                        .TOTPCode = body.totp_code.value_or(""),
                        .IP = requestInfo(r)->ClientIP,
                        .UserAgent = userAgent(r),
                        .PreviousToken = middleware::Cookie(r, middleware::SessionCookie).value_or("")};
    auto res = Auth->Login(r.ctx, in);
    // Reached only when Login returned, so a refused login sets no cookie. The headers have to be
    // added before writeJSON sends the status and body.
    setSignInCookies(w, r, res.Token, res.ExpiresAt, Auth->SessionTTL(), SecureCookies);
    writeJSON(w, 200, MeFromPrincipal(res.Principal));
  });
}

void AccessHandlers::Logout(ResponseWriter& w, Request& r, api::LogoutParams) {
  if (!Auth) return notImplemented(w, r);
  run(w, r, [&] {
    auto info = requestInfo(r);
    auto p = principalOf(r);
    auto a = auth::ActorOf(p.get(), info->ClientIP);
    // The session to end is the one named by the request information. An API key caller has no
    // token there, so no session ends, yet the cookie is still deleted below.
    Auth->Logout(r.ctx, info->SessionToken, audit::Actor{a.Type, a.ID, a.IP});
    deleteSessionCookie(w, middleware::CookieSecure(r, SecureCookies));
    w.WriteHeader(204);
  });
}

void AccessHandlers::GetMe(ResponseWriter& w, Request& r) {
  // The answer comes from the principal in the request context alone, so this handler needs no
  // service and has no check for one.
  auto p = principalOf(r);
  if (!p) return problem::Write(w, &r, "unauthorized");
  writeJSON(w, 200, MeFromPrincipal(*p));
}

// ---- TOTP ---------------------------------------------------------------------------------

void AccessHandlers::EnrollTotp(ResponseWriter& w, Request& r, api::EnrollTotpParams) {
  if (!Auth) return notImplemented(w, r);
  run(w, r, [&] {
    // The shared pointer returned by principalOf lives until the end of the full expression, so
    // the raw pointer stays valid for the whole call.
    auto en = Auth->BeginTOTPEnrolment(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP);
    writeJSON(w, 200, api::TotpEnrollment{.otpauth_url = en.OTPAuthURL, .secret = en.Secret});
  });
}

void AccessHandlers::ConfirmTotp(ResponseWriter& w, Request& r, api::ConfirmTotpParams) {
  if (!Auth) return notImplemented(w, r);
  run(w, r, [&] {
    api::TotpConfirmRequest body;
    if (!decode(w, r, body)) return;
    // Only the shape is checked here, giving a 400 tied to the field. A well-formed but wrong code
    // such as 000000 goes on to the service and gives 401.
    if (!sixDigits(body.code)) {
      return problem::Write(w, &r, "validation_failed",
                            {problem::Fields({{.field = "code", .message = "Inserisci le 6 cifre del codice."}})});
    }
    Auth->ConfirmTOTP(r.ctx, principalOf(r).get(), body.code, requestInfo(r)->ClientIP);
    w.WriteHeader(204);
  });
}

// ---- Establishments -----------------------------------------------------------------------

void AccessHandlers::ListEstablishments(ResponseWriter& w, Request& r, api::ListEstablishmentsParams params) {
  if (!Establishments) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    // The principal goes along so that the service can limit the page to the establishments the
    // caller's grants cover.
    auto page = Establishments->List(r.ctx, principalOf(r).get(), listCursor(params.Cursor), limit);
    writeJSON(w, 200, listPage<api::EstablishmentList>(page, EstablishmentToAPI));
  });
}

void AccessHandlers::GetEstablishment(ResponseWriter& w, Request& r, std::string establishmentId) {
  if (!Establishments) return notImplemented(w, r);
  run(w, r, [&] {
    auto e = Establishments->Get(r.ctx, principalOf(r).get(), establishmentId);
    auto body = EstablishmentToAPI(e);
    // The version is sent both in the body and as the ETag: version 7 gives "7" with the quotes.
    writeVersioned(w, 200, body.version, body);
  });
}

}  // namespace velmora::http::admin
