#pragma once
// Authentication, CSRF and the per-API-key rate limit of the guarded API areas.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "domain/auth/auth.h"
#include "domain/auth/ratelimit.h"
#include "http/middleware/basic.h"

namespace velmora::http::middleware {

inline constexpr std::string_view SessionCookie = "velmora_session";
inline constexpr std::string_view CSRFCookie = "velmora_csrf";

// How Authenticate reaches the identity services. Both throw auth::ErrUnauthenticated (possibly
// wrapped) for a token they refuse, any other error for a failure of their own.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The token of an "Authorization: Bearer" header.
  virtual auth::Principal AuthenticateAPIKey(const Context& ctx, std::string_view token) = 0;
  // The value of the session cookie.
  virtual auth::Principal AuthenticateSession(const Context& ctx, std::string_view token) = 0;
};

// A bearer header wins over the session cookie, and a refused bearer never falls back to it.
// An expired or revoked session goes on anonymously (RequireAuth decides).
Middleware Authenticate(std::shared_ptr<Authenticator> authenticator, std::shared_ptr<Logger> log);
// 429 "rate_limited" once an API key is over its limit; other callers are not counted.
Middleware APIKeyRateLimit(std::shared_ptr<auth::RateLimiter> limiter, std::shared_ptr<Logger> log);
// Refuses anonymous callers (except on the exact skip paths) and callers who must enrol TOTP
// first outside the paths beginning with totp_prefix.
Middleware RequireAuth(std::vector<std::string> skip_paths, std::string totp_prefix);
// The double-submit check on state-changing cookie-authenticated requests; hands out a fresh
// cookie to any client of the area that holds none of at least 32 characters.
Middleware CSRF(bool secure_cookies, std::chrono::nanoseconds lifetime);

// The configured flag, or else whether the request came over HTTPS.
bool CookieSecure(const api::Request& r, bool configured);
// 32 random bytes as unpadded base64url (43 characters).
std::string NewCSRFToken();
// Adds the velmora_csrf cookie; one set earlier on the same answer is dropped.
void SetCSRFCookie(api::ResponseWriter& w, std::string_view token, bool secure, std::chrono::nanoseconds lifetime);

// The value of the first cookie of that name, or nullopt.
std::optional<std::string> Cookie(const api::Request& r, std::string_view name);

}  // namespace velmora::http::middleware
