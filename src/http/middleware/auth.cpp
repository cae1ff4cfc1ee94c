/*
 * Works out who is calling and turns away callers who may not go on. Authenticate stores the
 * principal in the request's context and the way it was proved in the shared reqctx info; the rate
 * limit and RequireAuth read the first, the CSRF check the second. So Authenticate has to run
 * before those three, and something must have put the info in the context before it. Each step
 * either writes a problem and returns, or calls next.
 */
#include "http/middleware/auth.h"

#include <algorithm>

#include "core/text.h"
#include "core/uuid.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "http/middleware/limits.h"
#include "http/problem/problem.h"
#include "reqctx/reqctx.h"

namespace velmora::http::middleware {
namespace {

constexpr std::string_view kBearerHint = "Usa Authorization: Bearer <chiave API>.";

bool EqualFold(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

}  // namespace

// Walks each Cookie header pair by pair. Names match case-sensitively, pairs without "=" are
// skipped, and one pair of surrounding quotes is removed. A cookie with an empty value gives an
// empty string, not nullopt.
std::optional<std::string> Cookie(const api::Request& r, std::string_view name) {
  for (auto line : r.headers.Values("Cookie")) {
    while (!line.empty()) {
      const auto semi = line.find(';');
      auto part = TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos || TrimSpace(part.substr(0, eq)) != name) continue;
      auto value = TrimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

Middleware Authenticate(std::shared_ptr<Authenticator> authenticator, std::shared_ptr<Logger> log) {
  if (!log) log = DiscardLogger();
  return [authenticator, log](Handler next) -> Handler {
    return [authenticator, log, next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      auto info = reqctx::From(r.ctx);
      const auto header = r.headers.Get("Authorization").value_or("");
      if (!header.empty()) {
        const auto space = header.find(' ');
        // The scheme matches in any letter case, so "bearer key" passes, while "Bearer" alone has
        // no space and is refused with the hint.
        if (space == std::string_view::npos || !EqualFold(header.substr(0, space), "Bearer")) {
          problem::Write(w, &r, "unauthorized", {problem::Detail(std::string(kBearerHint))});
          return;
        }
        const auto token = TrimSpace(header.substr(space + 1));
        std::shared_ptr<const auth::Principal> principal;
        // Only the lookup is inside the try. An exception from next must travel up the chain and
        // not be answered here as a failed login.
        try {
          principal = std::make_shared<const auth::Principal>(authenticator->AuthenticateAPIKey(r.ctx, token));
        } catch (...) {
          auto err = std::current_exception();
          if (errors::Is(err, auth::ErrUnauthenticated)) {
            problem::Write(w, &r, "unauthorized");
          } else {
            problem::Error(w, r, log.get(), err);
          }
          return;
        }
        info->AuthMethod = "bearer";
        r.ctx = auth::WithPrincipal(r.ctx, std::move(principal));
        next(w, r);
        return;
      }
      // An empty cookie counts as no session, and the authenticator is not asked.
      auto session = Cookie(r, SessionCookie);
      if (session && !session->empty()) {
        try {
          auto principal = std::make_shared<const auth::Principal>(authenticator->AuthenticateSession(r.ctx, *session));
          // Set only after the lookup succeeded: a refused session leaves AuthMethod alone, so the
          // CSRF check does not take the request for a cookie login.
          info->AuthMethod = "cookie";
          info->SessionToken = *session;
          r.ctx = auth::WithPrincipal(r.ctx, std::move(principal));
        } catch (...) {
          auto err = std::current_exception();
          // Only a refused session goes on anonymously. A failure of the lookup itself ends the
          // request, or an outage would look like a logout.
          if (!errors::Is(err, auth::ErrUnauthenticated)) {
            problem::Error(w, r, log.get(), err);
            return;
          }
        }
      }
      next(w, r);
    };
  };
}

Middleware APIKeyRateLimit(std::shared_ptr<auth::RateLimiter> limiter, std::shared_ptr<Logger> log) {
  if (!log) log = DiscardLogger();
  return [limiter, log](Handler next) -> Handler {
    return [limiter, log, next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      auto p = auth::PrincipalFrom(r.ctx);
      // Counts per APIKeyID, so every caller using one key shares its allowance. The limiter is
      // dereferenced unchecked and must not be null.
      if (p && p->Kind == auth::KindAPIKey && RateRefused(w, r, *limiter, p->APIKeyID, log.get())) return;
      next(w, r);
    };
  };
}

Middleware RequireAuth(std::vector<std::string> skip_paths, std::string totp_prefix) {
  return [skip = std::move(skip_paths), prefix = std::move(totp_prefix)](Handler next) -> Handler {
    return [skip, prefix, next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      // Looked up before the principal, so a skip path also lets through a user who still has to
      // enrol.
      if (std::find(skip.begin(), skip.end(), r.path) != skip.end()) {
        next(w, r);
        return;
      }
      auto p = auth::PrincipalFrom(r.ctx);
      if (!p) {
        problem::Write(w, &r, "unauthorized");
        return;
      }
      // An empty prefix matches every path and so turns this refusal off.
      if (p->TOTPEnrolmentRequired && !r.path.starts_with(prefix)) {
        problem::Write(w, &r, "totp_enrolment_required");
        return;
      }
      next(w, r);
    };
  };
}

bool CookieSecure(const api::Request& r, bool configured) { return configured || reqctx::From(r.ctx)->HTTPS; }

std::string NewCSRFToken() {
  std::string raw(32, '\0');
  RandomBytes(raw.data(), raw.size());
  return crypto::EncodeBase64(raw, crypto::Alphabet::URL, crypto::Padding::Without);
}

void SetCSRFCookie(api::ResponseWriter& w, std::string_view token, bool secure, std::chrono::nanoseconds lifetime) {
  std::string cookie = std::string(CSRFCookie) + "=" + std::string(token) + "; Path=/";
  // Whole seconds, rounded down: 1500ms gives Max-Age=1. Below one second the attribute is left
  // out, which makes it a cookie for the browser session.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  if (secs > 0) cookie += "; Max-Age=" + std::to_string(secs);
  if (secure) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  // One CSRF cookie per answer: a later token (the login's) replaces the one set before.
  auto& h = w.Header();
  // The header can only be deleted as a whole, so the other cookies are copied out first and added
  // back in their old order.
  std::vector<std::string> others;
  const std::string name = std::string(CSRFCookie) + "=";
  for (auto v : h.Values("Set-Cookie")) {
    if (!v.starts_with(name)) others.emplace_back(v);
  }
  h.Del("Set-Cookie");
  for (auto& v : others) h.Add("Set-Cookie", std::move(v));
  h.Add("Set-Cookie", std::move(cookie));
}

Middleware CSRF(bool secure_cookies, std::chrono::nanoseconds lifetime) {
  return [secure_cookies, lifetime](Handler next) -> Handler {
    return [secure_cookies, lifetime, next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      auto cookie = Cookie(r, CSRFCookie);
      const bool valid = cookie && cookie->size() >= 32;
      // Comes before the check so that a refusal carries the new cookie too. The current request
      // still fails, as valid keeps its value; the client can repeat it with the new token.
      if (!valid) SetCSRFCookie(w, NewCSRFToken(), CookieSecure(r, secure_cookies), lifetime);
      // Bearer requests skip the check: a browser does not attach that header by itself, as it
      // does a cookie.
      if (IsUnsafe(r.method) && reqctx::From(r.ctx)->AuthMethod == "cookie") {
        const auto header = r.headers.Get("X-CSRF-Token").value_or("");
        if (!valid || header.empty() || !crypto::ConstantTimeEqual(header, *cookie)) {
          problem::Write(w, &r, "csrf_failed");
          return;
        }
      }
      next(w, r);
    };
  };
}

}  // namespace velmora::http::middleware
