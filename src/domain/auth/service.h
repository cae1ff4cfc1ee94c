#pragma once
// The identity service: password and TOTP login, server-side sessions, API-key authentication,
// TOTP enrolment, the first owner, and the principals of users and paired devices.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "core/log.h"
#include "crypto/keyring.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/auth/password.h"
#include "domain/auth/ratelimit.h"
#include "store/db.h"
#include "store/establishments.h"
#include "store/users.h"

namespace velmora::auth {

struct Options {
  std::chrono::nanoseconds SessionTTL{0};     // <= 0: 7 days
  std::chrono::nanoseconds SessionMaxAge{0};  // <= 0: 30 days
  bool RequireTOTPForOwners = false;
  std::string TOTPIssuer;  // empty: "Velmora"
  std::optional<Argon2Params> Argon2;
};

struct LoginInput {
  std::string Email;
  std::string Password;
  std::string TOTPCode;
  std::string IP;
  std::string UserAgent;
  std::string PreviousToken;
};

struct LoginResult {
  std::string Token;  // shown once
  Instant ExpiresAt{};
  auth::Principal Principal;
};

// What a verified device token tells about its device.
struct DeviceIdentity {
  std::string DeviceID;
  std::string DeviceName;
  std::string UserID;
  std::string EstablishmentID;
};

struct TOTPEnrolment {
  std::string Secret;
  std::string OTPAuthURL;
};

struct CreateOwnerInput {
  std::string Email;
  std::string Name;
  std::string Password;
  std::string OrganizationName;
  std::string Locale;  // empty: "it"
  bool OnlyIfNoUsers = false;
  std::string Source;  // empty: "cli"
};

struct CreateOwnerResult {
  store::User User;
  store::Organization Organization;
  bool OrganizationCreated = false;
};

class Service {
 public:
  // keys may be null (TOTP then cannot be used); log null means the discard logger. Hashes the
  // dummy password with the service's parameters, so a failure to hash fails construction.
  Service(store::DB& db, std::shared_ptr<clock::Clock> clock, std::shared_ptr<const crypto::KeyRing> keys,
          std::shared_ptr<const audit::Writer> audit, std::shared_ptr<Logger> log, Options opts);

  const Hasher& PasswordHasher() const { return hasher_; }
  std::chrono::nanoseconds SessionTTL() const { return opts_.SessionTTL; }

  LoginResult Login(const Context& ctx, const LoginInput& in);
  void Logout(const Context& ctx, std::string_view token, const audit::Actor& actor);
  Principal AuthenticateSession(const Context& ctx, std::string_view token);
  std::int64_t CleanupExpiredSessions(const Context& ctx);
  Principal PrincipalForDevice(const Context& ctx, const DeviceIdentity& device);

  Principal AuthenticateAPIKey(const Context& ctx, std::string_view key);
  TOTPEnrolment BeginTOTPEnrolment(const Context& ctx, const Principal* p, std::string_view ip);
  void ConfirmTOTP(const Context& ctx, const Principal* p, std::string_view code, std::string_view ip);
  CreateOwnerResult CreateOwner(const Context& ctx, const CreateOwnerInput& in);

 private:
  std::string DecryptTOTP(const store::User& u) const;
  Principal UserPrincipal(const Context& ctx, const store::User& u, std::string session_id) const;
  Principal UserPrincipal(const store::User& u, const std::vector<store::Membership>& ms, std::string session_id) const;
  void RecordFailure(const Context& ctx, const store::User& u, std::string_view ip, std::string_view reason);

  store::DB& db_;
  std::shared_ptr<clock::Clock> clock_;
  std::shared_ptr<const crypto::KeyRing> keys_;
  Hasher hasher_;
  LoginThrottle throttle_;
  std::shared_ptr<const audit::Writer> audit_;
  std::shared_ptr<Logger> log_;
  Options opts_;
  std::string dummy_;
  // What sessions authenticate as, by token fingerprint and access version.
  class KeptSessions;
  std::shared_ptr<KeptSessions> kept_;
};

// Internal plausibility test of an e-mail address (exposed for tests).
bool LooksLikeEmail(std::string_view email);

// s cut to at most n bytes, never inside a UTF-8 sequence.
std::string CutUTF8(std::string_view s, std::size_t n);

}  // namespace velmora::auth
