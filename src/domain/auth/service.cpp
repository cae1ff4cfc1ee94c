/*
 * Signs people in and turns a session token, an API key or a paired device into a Principal with
 * its grants or scopes. Login checks throttle, password and TOTP code in that order, then writes
 * the session in one transaction; AuthenticateSession checks that session on each request and
 * keeps built principals in KeptSessions. Tokens and keys are looked up or compared by hash. TOTP
 * enrolment takes two steps, a pending secret and its confirmation, and CreateOwner sets up an
 * owner with an organisation.
 */
#include "domain/auth/service.h"

#include <mutex>
#include <unordered_map>

#include "core/freetext.h"
#include "core/text.h"
#include "crypto/hash.h"
#include "domain/auth/authorize.h"
#include "domain/auth/tokens.h"
#include "errors/prefixed.h"
#include "store/credentials.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"

namespace velmora::auth {

using namespace std::chrono_literals;

namespace {

// Hashed once in the constructor and verified when Login finds no user, so that an unknown email
// costs a derivation too.
constexpr std::string_view kDummyPassword = "velmora-dummy-password-1";  // 24 ASCII characters
// Use of a session or key is written at most this often, so that most requests do not write a row.
constexpr auto kTouchEvery = 5min;
constexpr auto kKeyTouchEvery = 1min;

// A secret without a confirmation time is an enrolment still under way, and login does not ask for
// a code yet.
bool HasTOTP(const store::User& u) { return u.TOTPSecret.has_value() && u.TOTPConfirmedAt.has_value(); }

// True when the current exception is, or wraps, the sentinel.
bool CurrentIs(const errors::Sentinel& s) { return errors::Is(std::current_exception(), s); }

}  // namespace

// Every request still reads its session row and its user's access version, so a session revoked
// or expired, or a user or membership changed, by any process, tells at once; what is kept spares
// the read of the user and their memberships. Bounded: past the cap an arbitrary entry makes room.
class Service::KeptSessions {
 public:
  static constexpr std::size_t kCap = 10000;

  // The three strings must equal what the session check answers for the principal to be used
  // again. The principal is shared, so Find hands it out without copying it under the lock.
  struct Entry {
    std::string sessionID, userID, accessVersion;
    std::shared_ptr<const Principal> principal;
  };

  std::shared_ptr<const Principal> Find(const std::string& hash, const store::SessionCheck& c) {
    std::lock_guard lock(mu_);
    auto it = kept_.find(hash);
    if (it == kept_.end()) return nullptr;
    const auto& e = it->second;
    // A mismatch counts as a miss. The stale entry stays until Keep replaces it under the same
    // hash.
    if (e.sessionID != c.SessionID || e.userID != c.UserID || e.accessVersion != c.AccessVersion) return nullptr;
    return e.principal;
  }

  void Keep(std::string hash, Entry e) {
    std::lock_guard lock(mu_);
    // Room is made only for a new hash; replacing an entry does not grow the map.
    if (kept_.size() >= kCap && !kept_.contains(hash)) kept_.erase(kept_.begin());
    kept_.insert_or_assign(std::move(hash), std::move(e));
  }

  void Forget(const std::string& hash) {
    std::lock_guard lock(mu_);
    kept_.erase(hash);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Entry> kept_;
};

// Cuts to at most n bytes without splitting a character. s[n] is the first byte dropped; while it
// is a continuation byte the cut moves back. With n = 2, "aé" (three bytes) has its cut inside the
// second letter, so the cut moves to 1 and "a" remains.
std::string CutUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return std::string(s.substr(0, i));
}

bool LooksLikeEmail(std::string_view email) {
  if (email.size() >= 255) return false;
  auto at = email.rfind('@');
  if (at == std::string_view::npos || at == 0 || email.size() - at - 1 < 3) return false;
  if (email.substr(at).find('.') == std::string_view::npos) return false;
  return email.find_first_of(" \t\r\n") == std::string_view::npos;
}

// throttle_ is built from the member clock_ because the parameter has been moved from, and hasher_
// reads opts before opts_ takes it. Members are initialised in the order of their declaration, so
// that order must keep clock_ before throttle_ and hasher_ before opts_.
Service::Service(store::DB& db, std::shared_ptr<clock::Clock> clock, std::shared_ptr<const crypto::KeyRing> keys,
                 std::shared_ptr<const audit::Writer> audit, std::shared_ptr<Logger> log, Options opts)
    : db_(db),
      clock_(std::move(clock)),
      keys_(std::move(keys)),
      hasher_(opts.Argon2.value_or(DefaultArgon2Params)),
      throttle_(clock_, &db_),
      audit_(std::move(audit)),
      log_(log ? std::move(log) : DiscardLogger()),
      opts_(std::move(opts)),
      kept_(std::make_shared<KeptSessions>()) {
  // Made with the hasher's own parameters, so verifying it costs as much as verifying a password
  // hashed with the current ones.
  dummy_ = hasher_.Hash(kDummyPassword);
  // Zero or negative durations mean the defaults: 7 days for a session without use, 30 days in
  // all.
  if (opts_.SessionTTL <= 0ns) opts_.SessionTTL = 7 * 24h;
  if (opts_.SessionMaxAge <= 0ns) opts_.SessionMaxAge = 30 * 24h;
  if (opts_.TOTPIssuer.empty()) opts_.TOTPIssuer = "Velmora";
}

// The user's ID is given to Encrypt and Decrypt alike; both calls must pass the same one.
std::string Service::DecryptTOTP(const store::User& u) const {
  if (!keys_) throw ErrNoSecretKey;
  if (!u.TOTPSecret) throw ErrTOTPNotStarted;
  return errors::Prefixed("auth: decrypt totp", [&] { return keys_->Decrypt(*u.TOTPSecret, u.ID); });
}

Principal Service::UserPrincipal(const Context& ctx, const store::User& u, std::string session_id) const {
  std::vector<store::Membership> ms =
      errors::Prefixed("auth: memberships", [&] { return store::ListUserMemberships(ctx, db_, u.ID); });
  return UserPrincipal(u, ms, std::move(session_id));
}

Principal Service::UserPrincipal(const store::User& u, const std::vector<store::Membership>& ms,
                                 std::string session_id) const {
  Principal p;
  p.Kind = std::string(KindUser);
  p.UserID = u.ID;
  p.Email = u.Email;
  p.Name = u.Name;
  p.Locale = u.Locale;
  p.TOTPEnabled = HasTOTP(u);
  p.LastLoginAt = u.LastLoginAt;
  p.SessionID = std::move(session_id);
  bool owner = false;
  for (const auto& m : ms) {
    // A role that is not known gives no grant, and does not count as owner below.
    if (!ValidRole(m.Role)) continue;
    // An empty establishment ID stands for the whole organisation; PrincipalForDevice relies on
    // this.
    p.Grants.push_back(Grant{m.OrganizationID, m.EstablishmentID.value_or(""), m.Role});
    owner = owner || m.Role == "owner";
  }
  // One owner membership is enough to require enrolment when the option is on.
  p.TOTPEnrolmentRequired = opts_.RequireTOTPForOwners && !p.TOTPEnabled && owner;
  return p;
}

// Written directly on the database, since no login transaction is open at this point. An error is
// logged and swallowed, so that the caller still throws the refusal it was about to give.
void Service::RecordFailure(const Context& ctx, const store::User& u, std::string_view ip, std::string_view reason) {
  try {
    audit_->Record(ctx, db_,
                   audit::Entry{"", audit::Actor{"user", u.ID, std::string(ip)}, "auth.login_failed", "user", u.ID,
                                nlohmann::json{{"reason", reason}}});
  } catch (...) {
    log_->Warn("audit login failure", {{"error", std::current_exception()}});
  }
}

LoginResult Service::Login(const Context& ctx, const LoginInput& in) {
  const auto email = store::NormalizeEmail(in.Email);
  // Input that cannot match is refused before the throttle, so it neither counts as an attempt nor
  // costs a derivation.
  if (email.empty() || email.size() >= 255 || in.Password.empty() || in.Password.size() > 1024) {
    throw ErrInvalidCredentials;
  }
  // Comes before any password work, so a refused attempt costs no derivation. It also counts the
  // attempt against the address, whether the login then succeeds or not.
  if (auto d = throttle_.Check(ctx, in.IP, email); !d.allowed) throw RateLimitError(d.retry_after);

  auto found = errors::Prefixed(
      "auth: login", [&] { return store::IfFound([&] { return store::GetUserByEmail(ctx, db_, email); }); });
  // An unknown email goes through the same derivation, failure count and error as a wrong
  // password, so the answer does not tell which emails exist. No audit entry is written, as there
  // is no user to name.
  if (!found) {
    (void)hasher_.Verify(in.Password, dummy_);
    throttle_.Failure(ctx, email);
    throw ErrInvalidCredentials;
  }
  store::User user = std::move(*found);

  bool ok = false;
  ok = errors::Prefixed("auth: verify password", [&] { return hasher_.Verify(in.Password, user.PasswordHash); });
  // The inactive flag is looked at after the derivation and gives the same error, so a disabled
  // account looks like a wrong password; the audit reason is "password" for both.
  if (!ok || !user.Active) {
    throttle_.Failure(ctx, email);
    RecordFailure(ctx, user, in.IP, "password");
    throw ErrInvalidCredentials;
  }

  std::optional<std::uint64_t> step;
  if (HasTOTP(user)) {
    // The password was right and the client only has to ask for the code, so this is not counted
    // as a failure of the account.
    if (in.TOTPCode.empty()) throw ErrTOTPRequired;
    auto secret = DecryptTOTP(user);
    step = VerifyTOTP(secret, in.TOTPCode, clock_->Now());
    // A code works once: the step must be later than the last one accepted. With a last step of
    // 100, a code for step 100 is refused and one for 101 passes.
    if (!step || static_cast<std::int64_t>(*step) <= user.TOTPLastStep) {
      throttle_.Failure(ctx, email);
      RecordFailure(ctx, user, in.IP, "totp");
      throw ErrInvalidTOTP;
    }
  }

  std::string token = errors::Prefixed("auth: session token", [&] { return NewSessionToken(); });
  const auto now = clock_->Now();
  store::Session s;
  s.ID = store::NewID();
  // The row holds the hash, and the token itself goes back only in the result, so it cannot be
  // read from the database later.
  s.TokenHash = HashToken(token);
  s.UserID = user.ID;
  s.ExpiresAt = now + opts_.SessionTTL;
  s.LastSeenAt = s.CreatedAt = s.UpdatedAt = now;
  s.IP = CutUTF8(in.IP, 64);
  s.UserAgent = CutUTF8(in.UserAgent, 255);

  try {
    store::RunInTx(ctx, db_, [&](store::Tx& tx) {
      // The user was read before this transaction, so two logins with the same code can both pass
      // the test above. The advance decides between them, and the throw rolls back everything for
      // the one refused.
      if (step && !store::AdvanceUserTOTPStep(ctx, tx, user.ID, static_cast<std::int64_t>(*step), now)) {
        throw ErrInvalidTOTP;
      }
      // The session this login replaces goes in the same transaction, so it survives if the new
      // one cannot be created.
      if (!in.PreviousToken.empty()) store::DeleteSessionByTokenHash(ctx, tx, HashToken(in.PreviousToken));
      store::InsertSession(ctx, tx, s);
      store::UpdateUserLogin(ctx, tx, user.ID, now);
      // Login has the plain password at hand, so a hash with outdated parameters is renewed here.
      // A failure to hash is only logged: the old hash still works and must not stop the login.
      if (hasher_.NeedsRehash(user.PasswordHash)) {
        std::optional<std::string> rehashed;
        try {
          rehashed = hasher_.Hash(in.Password);
        } catch (...) {
          log_->Warn("rehash password", {{"error", std::current_exception()}});
        }
        if (rehashed) store::UpdateUserPasswordHash(ctx, tx, user.ID, *rehashed, now);
      }
      audit_->Record(ctx, tx,
                     audit::Entry{"", audit::Actor{"user", user.ID, in.IP}, "auth.login", "user", user.ID, std::nullopt});
    });
  } catch (...) {
    // The refusal keeps its identity for the caller; other errors are rethrown with the prefix.
    if (CurrentIs(ErrInvalidTOTP)) throw;
    errors::Rethrow("auth: create session");
  }
  // The account's failures are cleared only once the session is committed, so a right password
  // with a wrong code does not clear them.
  throttle_.Success(ctx, email);
  // The user was read before the update, so the new time is set by hand for the principal
  // returned.
  user.LastLoginAt = now;
  return LoginResult{std::move(token), s.ExpiresAt, UserPrincipal(ctx, user, s.ID)};
}

// An empty token does nothing. Deleting the row is what ends the session; dropping the kept entry
// only frees its place, since each request checks the row first. Without an actor ID the logout
// leaves no audit entry.
void Service::Logout(const Context& ctx, std::string_view token, const audit::Actor& actor) {
  if (token.empty()) return;
  kept_->Forget(HashToken(token));
  store::RunInTx(ctx, db_, [&](store::Tx& tx) {
    store::DeleteSessionByTokenHash(ctx, tx, HashToken(token));
    if (!actor.ID.empty()) {
      audit_->Record(ctx, tx, audit::Entry{"", actor, "auth.logout", "user", actor.ID, std::nullopt});
    }
  });
}

Principal Service::AuthenticateSession(const Context& ctx, std::string_view token) {
  // Overlong tokens are refused before any hashing or database read.
  if (token.empty() || token.size() > 128) throw ErrUnauthenticated;
  const auto now = clock_->Now();
  auto hash = HashToken(token);
  std::optional<store::SessionCheck> check =
      errors::Prefixed("auth: session", [&] { return store::CheckSession(ctx, db_, hash, now); });
  if (!check) {
    kept_->Forget(hash);
    throw ErrUnauthenticated;
  }
  // The age runs from creation and is not moved by use. With the defaults, a session used daily
  // has its expiry pushed 7 days ahead each time, yet ends after 30 days.
  if (now - check->CreatedAt > opts_.SessionMaxAge) {
    kept_->Forget(hash);
    try {
      store::DeleteSessionByTokenHash(ctx, db_, hash);
    } catch (...) {
      // the session is refused anyway; a row left behind has expired
    }
    throw ErrUnauthenticated;
  }
  auto principal = kept_->Find(hash, *check);
  if (!principal) {
    // Read after the version: a change made in between gave a version no later check matches.
    store::SessionPrincipal sp = store::NotFoundAs(ErrUnauthenticated, "auth: session",
                                                   [&] { return store::GetSessionPrincipal(ctx, db_, hash, now); });
    // The row was read a second time, so it must still be the session that was checked, and its
    // user active.
    if (!sp.User.Active || sp.Session.ID != check->SessionID) throw ErrUnauthenticated;
    principal = std::make_shared<const Principal>(UserPrincipal(sp.User, sp.Memberships, sp.Session.ID));
    kept_->Keep(hash, KeptSessions::Entry{check->SessionID, check->UserID, check->AccessVersion, principal});
  }
  // Moves the expiry ahead while the session is in use. Last seen at 10:00:00, a request at
  // 10:05:00 writes nothing and one at 10:05:01 does.
  if (now - check->LastSeenAt > kTouchEvery) {
    try {
      store::TouchSession(ctx, db_, check->SessionID, now, now + opts_.SessionTTL);
    } catch (...) {
      // The session stays valid to its old end; the database unavailable is told by its pool, and
      // every request of the session would tell it again.
      if (!store::IsUnavailable(std::current_exception())) log_->Warn("touch session", {{"error", std::current_exception()}});
    }
  }
  // The caller gets a copy, so changing it does not touch the kept principal other requests share.
  return *principal;
}

std::int64_t Service::CleanupExpiredSessions(const Context& ctx) {
  return store::DeleteExpiredSessions(ctx, db_, clock_->Now());
}

// A device acts for its user, but only within the one establishment it is paired with. User,
// memberships and establishment are read on each call, so a change to them holds from the next
// call.
Principal Service::PrincipalForDevice(const Context& ctx, const DeviceIdentity& device) {
  store::User u = store::NotFoundAs(ErrUnauthenticated, "auth: device user",
                                    [&] { return store::GetUser(ctx, db_, device.UserID); });
  if (!u.Active) throw ErrUnauthenticated;
  store::EstablishmentScope scope;
  try {
    scope = store::SystemEstablishmentScope(ctx, db_, device.EstablishmentID);
  } catch (...) {
    // An unavailable database is passed on as such, so that an outage does not look like a device
    // that lost its access.
    if (store::IsUnavailable(std::current_exception())) throw;
    throw ErrUnauthenticated;
  }
  auto p = UserPrincipal(ctx, u, "");
  std::vector<Grant> kept;
  for (const auto& g : p.Grants) {
    // Grants of other organisations or establishments are dropped, and one for the whole
    // organisation is narrowed: an owner grant with an empty establishment ID becomes an owner
    // grant for this establishment alone.
    if (g.OrganizationID == scope.OrganizationID() &&
        (g.EstablishmentID.empty() || g.EstablishmentID == scope.ID())) {
      kept.push_back(Grant{scope.OrganizationID(), scope.ID(), g.Role});
    }
  }
  // No grant left means that the user no longer has a role at this establishment, so the device is
  // refused.
  if (kept.empty()) throw ErrUnauthenticated;
  p.Grants = std::move(kept);
  // Set by UserPrincipal for owners without TOTP; cleared so that enrolment does not hold up the
  // device.
  p.TOTPEnrolmentRequired = false;
  p.DeviceID = device.DeviceID;
  p.DeviceName = device.DeviceName;
  p.DeviceEstablishmentID = scope.ID();
  return p;
}

// The prefix inside the key finds the row, and the hash of the whole key proves it. Each reason
// for refusal gives the same error, so the caller cannot tell an unknown prefix from a wrong or
// expired key.
Principal Service::AuthenticateAPIKey(const Context& ctx, std::string_view key) {
  auto prefix = ParseAPIKey(key);
  if (!prefix) throw ErrUnauthenticated;
  store::APIKey row = store::NotFoundAs(ErrUnauthenticated, "auth: api key",
                                        [&] { return store::GetActiveAPIKeyByPrefix(ctx, db_, *prefix); });
  if (!crypto::ConstantTimeEqual(HashToken(key), row.KeyHash)) throw ErrUnauthenticated;
  const auto now = clock_->Now();
  // A key is already over at the very instant of its expiry; one without an expiry does not run
  // out.
  if (row.ExpiresAt && !(*row.ExpiresAt > now)) throw ErrUnauthenticated;
  // An outage is not a bad key: the caller is told to retry, not that its key is gone.
  const auto scope = store::NotFoundAs(ErrUnauthenticated, "auth: api key establishment",
                                       [&] { return store::SystemEstablishmentScope(ctx, db_, row.EstablishmentID); });
  // A key never used is written at once, later uses only when more than a minute has passed. A
  // failed write does not refuse the key.
  if (!row.LastUsedAt || now - *row.LastUsedAt > kKeyTouchEvery) {
    try {
      store::TouchAPIKey(ctx, db_, row.ID, now);
    } catch (...) {
      if (!store::IsUnavailable(std::current_exception())) log_->Warn("touch api key", {{"error", std::current_exception()}});
    }
  }
  Principal p;
  p.Kind = std::string(KindAPIKey);
  p.APIKeyID = row.ID;
  p.APIKeyName = row.Name;
  p.APIKeyPrefix = std::string(APIKeyPrefix) + row.Prefix;
  p.APIKeyEstablishmentID = scope.ID();
  p.APIKeyOrganizationID = scope.OrganizationID();
  for (const auto& s : row.Scopes) {
    // A stored scope that is not a known permission is dropped, so it grants nothing.
    if (ValidPermission(s)) p.Scopes.push_back(s);
  }
  return p;
}

namespace {

store::User ReadTOTPUser(const Context& ctx, store::Querier& q, const std::string& id) {
  return errors::Prefixed("auth: totp user", [&] { return store::GetUser(ctx, q, id); });
}

}  // namespace

// Stores a new secret as pending and returns it for the authenticator app. Nothing is asked at
// login until ConfirmTOTP; calling this again before then replaces the pending secret, and codes
// from the earlier one no longer confirm.
TOTPEnrolment Service::BeginTOTPEnrolment(const Context& ctx, const Principal* p, std::string_view ip) {
  if (p == nullptr || p->Kind != KindUser) throw ErrForbidden;
  if (!keys_) throw ErrNoSecretKey;
  auto u = ReadTOTPUser(ctx, db_, p->UserID);
  if (HasTOTP(u)) throw ErrTOTPAlreadyEnabled;
  auto secret = NewTOTPSecret();
  std::string sealed = errors::Prefixed("auth: encrypt totp", [&] { return keys_->Encrypt(secret, u.ID); });
  errors::Prefixed("auth: begin totp", [&] {
    store::RunInTx(ctx, db_, [&](store::Tx& tx) {
      // The empty confirmation time is what marks the secret as pending.
      store::SetUserTOTP(ctx, tx, u.ID, sealed, std::nullopt, clock_->Now());
      audit_->Record(ctx, tx,
                     audit::Entry{"", AuditActor(p, ip), "auth.totp_enrolment_started", "user", u.ID, std::nullopt});
    });
  });
  return TOTPEnrolment{secret, TOTPURL(opts_.TOTPIssuer, u.Email, secret)};
}

// Turns the pending secret on once a code shows that the app holds it. DecryptTOTP throws
// ErrTOTPNotStarted when no enrolment was begun.
void Service::ConfirmTOTP(const Context& ctx, const Principal* p, std::string_view code, std::string_view ip) {
  if (p == nullptr || p->Kind != KindUser) throw ErrForbidden;
  auto u = ReadTOTPUser(ctx, db_, p->UserID);
  if (HasTOTP(u)) throw ErrTOTPAlreadyEnabled;
  auto secret = DecryptTOTP(u);
  const auto now = clock_->Now();
  auto step = VerifyTOTP(secret, code, now);
  if (!step) throw ErrInvalidTOTP;
  store::RunInTx(ctx, db_, [&](store::Tx& tx) {
    // The sealed secret is written back unchanged, now with its confirmation time. The step of the
    // code is recorded next, so the code that confirmed cannot also be used to log in.
    store::SetUserTOTP(ctx, tx, u.ID, u.TOTPSecret, now, now);
    (void)store::AdvanceUserTOTPStep(ctx, tx, u.ID, static_cast<std::int64_t>(*step), now);
    audit_->Record(ctx, tx, audit::Entry{"", AuditActor(p, ip), "auth.totp_enabled", "user", u.ID, std::nullopt});
  });
}

// Creates a user who owns the organisation of the given name, making that organisation if there is
// none. Input is checked first, and user, organisation, membership and audit entry are written in
// one transaction, so a failure leaves none of them behind.
CreateOwnerResult Service::CreateOwner(const Context& ctx, const CreateOwnerInput& in) {
  const auto email = store::NormalizeEmail(in.Email);
  const auto name = std::string(TrimSpace(in.Name));
  const auto org_name = std::string(TrimSpace(in.OrganizationName));
  if (!LooksLikeEmail(email) || name.empty() || org_name.empty()) {
    throw errors::WithDetail(ErrInvalidInput, "email, name and organization are required");
  }
  if (HasControlChars(name) || HasControlChars(org_name)) {
    throw errors::WithDetail(ErrInvalidInput, "name and organization hold a control character");
  }
  ValidatePassword(in.Password);
  // Hashed before the transaction opens, so that it is not held open during the derivation.
  auto hash = hasher_.Hash(in.Password);
  const auto now = clock_->Now();
  const std::string locale = in.Locale.empty() ? "it" : in.Locale;
  const std::string source = in.Source.empty() ? "cli" : in.Source;

  CreateOwnerResult res;
  try {
    store::RunInTx(ctx, db_, [&](store::Tx& tx) {
      // Starts the result afresh whenever the body runs, so OrganizationCreated cannot stay set
      // from a run that was rolled back.
      res = CreateOwnerResult{};
      if (in.OnlyIfNoUsers && store::HasUsers(ctx, tx)) throw ErrUsersExist;
      if (store::IfFound([&] { return store::GetUserByEmail(ctx, tx, email); })) throw ErrUserExists;
      // An existing organisation of that name is joined, with OrganizationCreated left false; the
      // new user becomes a further owner of it.
      if (auto org = store::IfFound([&] { return store::FindOrganizationByName(ctx, tx, org_name); })) {
        res.Organization = std::move(*org);
      } else {
        res.Organization = store::Organization{store::NewID(), org_name, std::nullopt, std::nullopt, {}, now, now};
        store::InsertOrganization(ctx, tx, res.Organization);
        res.OrganizationCreated = true;
      }
      store::User u;
      u.ID = store::NewID();
      u.Email = email;
      u.PasswordHash = hash;
      u.Name = name;
      u.Locale = locale;
      u.Active = true;
      u.CreatedAt = u.UpdatedAt = now;
      try {
        store::InsertUser(ctx, tx, u);
      } catch (const errors::Error& e) {
        // Another transaction may insert the same email after the lookup above; the conflict then
        // gives the same error as the lookup would.
        if (errors::Is(e, store::ErrConflict)) throw ErrUserExists;
        throw;
      }
      // No establishment in the membership: the owner role covers the whole organisation.
      store::InsertMembership(ctx, tx,
                              store::Membership{store::NewID(), u.ID, res.Organization.ID, std::nullopt, "owner", now, now});
      audit_->Record(ctx, tx,
                     audit::Entry{"", audit::SystemActor(), "user.created", "user", u.ID,
                                  nlohmann::json{{"organization_id", res.Organization.ID},
                                                 {"role", "owner"},
                                                 {"source", source}}});
      res.User = std::move(u);
    });
  } catch (...) {
    // These two are answers the caller can act on and keep their identity; the rest is rethrown
    // with the prefix.
    if (CurrentIs(ErrUsersExist) || CurrentIs(ErrUserExists)) throw;
    errors::Rethrow("auth: create owner");
  }
  return res;
}

}  // namespace velmora::auth
