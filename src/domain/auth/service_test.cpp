// The identity service on every test dialect with a fake clock.
#include "domain/auth/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "domain/auth/authorize.h"
#include "domain/auth/testing.h"
#include "domain/auth/tokens.h"
#include "store/credentials.h"
#include "store/errors.h"

namespace velmora::auth {
namespace {

using namespace std::chrono_literals;
using testing::kCheapArgon2;
using testing::kT0;

// Logins through LoginAs use this password by default, so they succeed only while the users made
// by AddUser are stored with a hash of this same text.
const std::string kPassword = "correct horse battery";

// Every test starts with a fresh service, one organisation and two establishments in it. With two
// establishments, a test can tell a grant that covers the whole organisation from one that names a
// single establishment.
class IdentityTest : public testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    // A skip raised in the base SetUp returns only from that function, so without this check the
    // rest would go on to use a world that was not set up.
    if (IsSkipped()) return;
    // The ring must exist before the first NewService call, which copies this pointer. Services
    // that share it can open each other's sealed TOTP secrets.
    keys_ = std::make_shared<crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')}));
    svc_ = NewService({});
    org_ = Org();
    e1_ = Est(org_, "sole");
    e2_ = Est(org_, "mare");
  }

  // Services made here share the database, clock and audit writer, so a session opened through one
  // is accepted by another. Tests use this to log in through svc_ and authenticate through a
  // service with other options.
  std::unique_ptr<Service> NewService(Options o, bool with_keys = true) {
    // The constructor already hashes a dummy password with these parameters, so cheap ones speed
    // up each service a test builds as well as each login. Parameters the caller has set are kept.
    if (!o.Argon2) o.Argon2 = kCheapArgon2;
    return std::make_unique<Service>(db(), clock_, with_keys ? keys_ : nullptr, audit_, nullptr, o);
  }

  // No previous token is passed, so a second call opens a further session beside the first. The
  // fixed default address means that repeated failures come from one place unless a test names
  // another.
  LoginResult LoginAs(const std::string& email, const std::string& password = kPassword, std::string code = "",
                      std::string ip = "10.0.0.1") {
    return svc_->Login(ctx_, LoginInput{email, password, std::move(code), std::move(ip), "test-agent", ""});
  }

  // Enrols and confirms TOTP for the user; answers the secret.
  std::string EnableTOTP(const store::User& u) {
    // This login passes no code, so it works only while the user has no TOTP enabled.
    auto p = svc_->AuthenticateSession(ctx_, LoginAs(u.Email).Token);
    auto en = svc_->BeginTOTPEnrolment(ctx_, &p, "10.0.0.1");
    // A TOTP step is the number of whole 30-second spans since the epoch: second 59 gives step 1,
    // second 60 gives step 2.
    auto step = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                clock_->Now().time_since_epoch()).count() / 30);
    // Confirming uses up the current step. A caller that wants to log in with a code afterwards
    // must first advance the clock by 30 seconds.
    svc_->ConfirmTOTP(ctx_, &p, TOTPCode(en.Secret, step), "10.0.0.1");
    return en.Secret;
  }

  // Reads the fake clock at each call, so advancing by exactly 30 seconds always raises the result
  // by one.
  std::uint64_t Step() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count() / 30);
  }

  std::shared_ptr<crypto::KeyRing> keys_;
  std::unique_ptr<Service> svc_;
  store::Organization org_;
  store::EstablishmentScope e1_, e2_;
};

TEST_P(IdentityTest, AuthorizeEveryRoleAgainstEveryPermission) {
  for (auto role : AllRoles) {
    // The empty establishment id makes the grant cover the whole organisation, so it should hold
    // at e1_ without naming it.
    Principal p{.Kind = "user", .UserID = "u", .Grants = {{org_.ID, "", std::string(role)}}};
    auto held = RolePermissions(role);
    for (auto perm : AllPermissions) {
      bool want = std::find(held.begin(), held.end(), perm) != held.end();
      EXPECT_EQ(Can(&p, e1_.ID(), org_.ID, perm), want) << role << " " << perm;
      // Both outcomes are checked in one block: a normal return is right only if the role holds
      // the permission, and a throw is right only if it does not and the error is ErrForbidden.
      try {
        auto s = Authorize(ctx_, db(), &p, e1_.ID(), perm);
        EXPECT_TRUE(want) << role << " " << perm;
        EXPECT_EQ(s.ID(), e1_.ID());
        EXPECT_EQ(s.OrganizationID(), org_.ID);
      } catch (const std::exception& e) {
        EXPECT_FALSE(want) << role << " " << perm << ": " << e.what();
        EXPECT_TRUE(errors::Is(e, ErrForbidden)) << e.what();
      }
    }
  }
  // The loop takes its expectations from RolePermissions and so cannot notice a wrong table. This
  // literal list pins the manager's rights, including their order, since vectors compare element
  // by element.
  EXPECT_EQ(RolePermissions("manager"),
            (std::vector<Permission>{"establishment.configure", "bookings.write", "cash.operate", "refunds.issue",
                                     "operations.run", "bookings.read", "reports.read"}));
}

TEST_P(IdentityTest, AuthorizeHidesOtherOrganisationsAndHoldsBackEnrolment) {
  auto other = Org("Altro");
  auto x = Est(other, "vento");
  Principal owner{.Kind = "user", .UserID = "u", .Grants = {{org_.ID, "", "owner"}}};
  // An establishment of another organisation answers like one that does not exist, so the error
  // does not reveal that the id is real.
  ExpectIs([&] { Authorize(ctx_, db(), &owner, x.ID(), "bookings.read"); }, store::ErrNotFound, "other org");
  ExpectIs([&] { Authorize(ctx_, db(), &owner, "", "bookings.read"); }, store::ErrNotFound, "empty id");
  ExpectIs([&] { Authorize(ctx_, db(), nullptr, e1_.ID(), "bookings.read"); }, ErrUnauthenticated, "absent");
  // A grant naming the establishment but of another organisation never counts.
  Principal stray{.Kind = "user", .UserID = "u", .Grants = {{other.ID, e1_.ID(), "owner"}}};
  EXPECT_FALSE(Can(&stray, e1_.ID(), org_.ID, "bookings.read"));

  // Grants add up for each establishment. At e1_ both apply and the manager grant allows writing;
  // at e2_ only the organisation-wide viewer grant counts, which allows reports.read but not
  // bookings.write.
  Principal mixed{.Kind = "user", .UserID = "u", .Grants = {{org_.ID, "", "viewer"}, {org_.ID, e1_.ID(), "manager"}}};
  EXPECT_TRUE(Can(&mixed, e1_.ID(), org_.ID, "bookings.write"));
  EXPECT_FALSE(Can(&mixed, e2_.ID(), org_.ID, "bookings.write"));
  EXPECT_TRUE(Can(&mixed, e2_.ID(), org_.ID, "reports.read"));

  // A key is bound to one establishment. Even a sister establishment in the same organisation is
  // reported as not found, while a missing scope at its own establishment is forbidden.
  Principal key{.Kind = "api_key", .APIKeyID = "k", .APIKeyEstablishmentID = e1_.ID(),
                .APIKeyOrganizationID = org_.ID, .Scopes = {"bookings.read"}};
  EXPECT_EQ(Authorize(ctx_, db(), &key, e1_.ID(), "bookings.read").ID(), e1_.ID());
  ExpectIs([&] { Authorize(ctx_, db(), &key, e2_.ID(), "bookings.read"); }, store::ErrNotFound, "key other est");
  ExpectIs([&] { Authorize(ctx_, db(), &key, e1_.ID(), "bookings.write"); }, ErrForbidden, "key scope");

  owner.TOTPEnrolmentRequired = true;
  // The id does not exist, yet the enrolment error comes back, so that check has to run before the
  // establishment is looked up.
  ExpectIs([&] { Authorize(ctx_, db(), &owner, "no-such-id", "bookings.read"); }, ErrTOTPEnrolmentRequired, "totp");
  // An absent principal is accepted by both helpers: it reaches no data, and its actions are
  // recorded under the system actor.
  EXPECT_TRUE(Scope(nullptr).Empty());
  EXPECT_EQ(AuditActor(nullptr, "1.2.3.4").Type, "system");
}

TEST_P(IdentityTest, LoginOpensASessionThatSlidesAndEnds) {
  auto u = AddUser("anna@example.com");
  Grant(u, org_.ID, std::nullopt, "owner");
  auto r = LoginAs("  Anna@Example.COM ");
  EXPECT_EQ(r.Principal.UserID, u.ID);
  EXPECT_FALSE(r.Principal.SessionID.empty());
  EXPECT_EQ(r.ExpiresAt, kT0 + 7 * 24h);
  ASSERT_EQ(r.Principal.Grants.size(), 1u);
  EXPECT_TRUE(r.Principal.LastLoginAt.has_value());
  EXPECT_EQ(Actions(), std::vector<std::string>{"auth.login"});

  // Touched only after five minutes; the expiry then moves.
  clock_->Advance(4min);
  // Four minutes after login the session still authenticates, but the stored expiry must stay
  // where it was; this spares a write on most requests.
  svc_->AuthenticateSession(ctx_, r.Token);
  EXPECT_EQ(store::GetSessionByTokenHash(ctx_, db(), HashToken(r.Token), clock_->Now()).ExpiresAt, kT0 + 7 * 24h);
  // Six minutes have now passed since login, more than the five-minute threshold, so the expiry
  // moves to seven days from this moment.
  clock_->Advance(2min);
  svc_->AuthenticateSession(ctx_, r.Token);
  EXPECT_EQ(store::GetSessionByTokenHash(ctx_, db(), HashToken(r.Token), clock_->Now()).ExpiresAt,
            clock_->Now() + 7 * 24h);

  // Used every few days, it lives until the maximum age and is then deleted.
  while (clock_->Now() - kT0 < 30 * 24h - 6 * 24h) {
    clock_->Advance(6 * 24h);
    svc_->AuthenticateSession(ctx_, r.Token);
  }
  // The last use was at 24 days and 6 minutes, and seven more days would reach past day 31. Only
  // the 30-day maximum age can therefore explain the refusal here.
  clock_->Set(kT0 + 30 * 24h + 1s);
  ExpectIs([&] { svc_->AuthenticateSession(ctx_, r.Token); }, ErrUnauthenticated, "max age");
  EXPECT_EQ(Count("sessions"), 0);

  // A new login replaces the browser's previous session; logout ends the new one.
  auto a = LoginAs(u.Email);
  auto b = svc_->Login(ctx_, LoginInput{u.Email, kPassword, "", "10.0.0.1", "ua", a.Token});
  ExpectIs([&] { svc_->AuthenticateSession(ctx_, a.Token); }, ErrUnauthenticated, "replaced");
  // Logging out with an empty token must not throw. The next call, with the real token, is the one
  // that ends the session.
  svc_->Logout(ctx_, "", AuditActor(&b.Principal, "10.0.0.1"));
  svc_->Logout(ctx_, b.Token, AuditActor(&b.Principal, "10.0.0.1"));
  ExpectIs([&] { svc_->AuthenticateSession(ctx_, b.Token); }, ErrUnauthenticated, "logged out");
  EXPECT_EQ(Actions().back(), "auth.logout");
  // An overlong token gets the same refusal as an unknown one, not a different kind of error.
  ExpectIs([&] { svc_->AuthenticateSession(ctx_, std::string(129, 'a')); }, ErrUnauthenticated, "long token");
}

TEST_P(IdentityTest, SessionCleanupAndInactiveUsers) {
  auto u = AddUser("bea@example.com");
  Grant(u, org_.ID, e1_.ID(), "cashier");
  auto r = LoginAs(u.Email);
  auto s = store::GetSessionByTokenHash(ctx_, db(), HashToken(r.Token), clock_->Now());
  // The boundary is tested from both sides: one second before the expiry the row stays, and at the
  // exact instant of expiry it is already removed.
  clock_->Set(s.ExpiresAt - 1s);
  EXPECT_EQ(svc_->CleanupExpiredSessions(ctx_), 0);
  clock_->Set(s.ExpiresAt);
  EXPECT_EQ(svc_->CleanupExpiredSessions(ctx_), 1);

  // The clock goes back to the start so that the second login opens a session that is well within
  // its lifetime when the user is deactivated.
  clock_->Set(kT0);
  auto r2 = LoginAs(u.Email);
  store::TeamSetUserActive(ctx_, db(), u.ID, false, kT0);
  ExpectIs([&] { svc_->AuthenticateSession(ctx_, r2.Token); }, ErrUnauthenticated, "inactive session");
  // The password is right, but the caller sees the same error as for a wrong one; the audit trail
  // does record the failed login.
  ExpectIs([&] { LoginAs(u.Email); }, ErrInvalidCredentials, "inactive login");
  EXPECT_EQ(Actions().back(), "auth.login_failed");
}

// What a session authenticates as is kept between requests, yet a change made straight in the
// database (as another process would, the service never told) shows on the very next request,
// and a change rolled back shows nowhere.
TEST_P(IdentityTest, AKeptSessionNeverOutlivesAChange) {
  struct Case {
    const char* name;
    const char* sql;  // $1: the user's id
    bool rolledBack;
    std::vector<std::string> roles;  // the grants' roles after; empty: refused
  };
  const Case cases[] = {
      {"session revoked", "DELETE FROM sessions WHERE user_id = $1", false, {}},
      {"user deactivated", "UPDATE users SET active = $2 WHERE id = $1", false, {}},
      {"role changed", "UPDATE memberships SET role = 'viewer' WHERE user_id = $1", false, {"viewer"}},
      {"membership removed", "DELETE FROM memberships WHERE user_id = $1", false, {"none"}},
      {"role change rolled back", "UPDATE memberships SET role = 'viewer' WHERE user_id = $1", true, {"cashier"}},
      {"revocation rolled back", "DELETE FROM sessions WHERE user_id = $1", true, {"cashier"}},
  };
  // Users of earlier cases stay in the database for the whole test, so each case needs an address
  // of its own.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = AddUser("kept" + std::to_string(++n) + "@example.com");
    Grant(u, org_.ID, e1_.ID(), "cashier");
    auto token = LoginAs(u.Email).Token;
    // Makes sure the principal is kept before counting starts; the next call may then run only a
    // single statement.
    svc_->AuthenticateSession(ctx_, token);
    const auto before = db().Database().Counted().statements;
    EXPECT_EQ(svc_->AuthenticateSession(ctx_, token).Grants.size(), 1u);
    EXPECT_EQ(db().Database().Counted().statements - before, 1u) << "the kept principal, after the session check";

    // Only the deactivation statement has a second placeholder, so the second value is bound for
    // that one alone and the argument count matches each statement.
    store::Args args{u.ID};
    if (std::string_view(c.sql).find("$2") != std::string_view::npos) args.emplace_back(false);
    if (c.rolledBack) {
      auto tx = db().BeginTx(ctx_);
      tx->Exec(ctx_, c.sql, args);
      tx->Rollback(ctx_);
    } else {
      db().Exec(ctx_, c.sql, args);
    }
    // A refused session throws, so the case must end here; reading the grants below would let the
    // exception escape the test.
    if (c.roles.empty()) {
      ExpectIs([&] { svc_->AuthenticateSession(ctx_, token); }, ErrUnauthenticated, c.name);
      continue;
    }
    std::vector<std::string> roles;
    for (const auto& g : svc_->AuthenticateSession(ctx_, token).Grants) roles.push_back(g.Role);
    // An empty list in the table already means refused, so a session that is still valid but has
    // no grants left is written as "none".
    if (roles.empty()) roles.push_back("none");
    EXPECT_EQ(roles, c.roles);
  }
}

TEST_P(IdentityTest, LoginRefusalsAndThrottle) {
  auto u = AddUser("carla@example.com");
  // The suffix has 12 characters, and 243 + 12 makes 255 bytes, which is refused with the same
  // error as a wrong password.
  ExpectIs([&] { LoginAs(std::string(243, 'a') + "@example.com"); }, ErrInvalidCredentials, "255 bytes");
  ExpectIs([&] { LoginAs(u.Email, ""); }, ErrInvalidCredentials, "empty password");
  ExpectIs([&] { LoginAs("nobody@example.com"); }, ErrInvalidCredentials, "unknown");
  // None of these three refusals writes an audit entry; the wrong passwords for a known user below
  // do.
  EXPECT_TRUE(Actions().empty());

  // Seven more failures from another address fill the account's eight.
  for (int i = 0; i < 7; ++i) {
    clock_->Advance(1s);
    ExpectIs([&] { LoginAs(u.Email, "wrong password!"); }, ErrInvalidCredentials, "wrong");
  }
  EXPECT_EQ(Actions().size(), 7u);
  // The unknown-address failure counted against "nobody", not carla: one more is allowed.
  ExpectIs([&] { LoginAs(u.Email, "wrong password!"); }, ErrInvalidCredentials, "eighth");
  try {
    // The password is right and the address is new, yet the login is refused: the block follows
    // the account, and a correct password does not lift it.
    LoginAs(u.Email, kPassword, "", "10.9.9.9");
    ADD_FAILURE() << "not throttled";
  } catch (const RateLimitError& e) {
    EXPECT_TRUE(errors::Is(e, ErrTooManyAttempts));
    // The wrong passwords fell between second 1 and second 7, and the clock stands at second 7. A
    // fifteen-minute wait counted from any of them still leaves more than fourteen minutes.
    EXPECT_GT(e.RetryAfter(), 14min);
  }
  clock_->Advance(15min);
  LoginAs(u.Email);
}

TEST_P(IdentityTest, LoginWithTOTPRefusesAUsedStep) {
  auto u = AddUser("dora@example.com");
  Grant(u, org_.ID, std::nullopt, "owner");
  auto secret = EnableTOTP(u);
  // The confirming step is spent: it cannot log in.
  ExpectIs([&] { LoginAs(u.Email); }, ErrTOTPRequired, "no code");
  ExpectIs([&] { LoginAs(u.Email, kPassword, TOTPCode(secret, Step())); }, ErrInvalidTOTP, "confirmed step");
  // One step later the secret yields a code that has not been spent, so this login succeeds and
  // spends that step in turn.
  clock_->Advance(30s);
  auto r = LoginAs(u.Email, kPassword, TOTPCode(secret, Step()));
  EXPECT_TRUE(r.Principal.TOTPEnabled);
  ExpectIs([&] { LoginAs(u.Email, kPassword, TOTPCode(secret, Step())); }, ErrInvalidTOTP, "replay");
  ExpectIs([&] { LoginAs(u.Email, kPassword, "000000"); }, ErrInvalidTOTP, "wrong code");
  auto acts = Actions();
  // Four logins were refused but only three count as failures: the confirmed step, the replay and
  // the wrong code. Leaving the code out just prompts for it and is not recorded as a failed
  // login.
  EXPECT_EQ(std::count(acts.begin(), acts.end(), "auth.login_failed"), 3);
  EXPECT_EQ(std::count(acts.begin(), acts.end(), "auth.totp_enabled"), 1);

  // Without a key ring the secret cannot be opened.
  auto no_keys = NewService({}, false);
  clock_->Advance(30s);
  // The password is right and the code is fresh, so the login gets as far as opening the sealed
  // secret and fails for want of a key.
  ExpectIs([&] { no_keys->Login(ctx_, LoginInput{u.Email, kPassword, TOTPCode(secret, Step()), "", "", ""}); },
           ErrNoSecretKey, "no key ring");
}

TEST_P(IdentityTest, TwoLoginsWithOneCodeCannotBothSucceed) {
  auto u = AddUser("hugo@example.com");
  auto secret = EnableTOTP(u);
  // Enrolment has spent the current step; without this advance both logins would be refused.
  clock_->Advance(30s);
  const auto code = TOTPCode(secret, Step());
  std::atomic<int> ok = 0, refused = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    // Both threads may find the code good before either has recorded its use, so the recording
    // itself has to let just one through.
    ts.emplace_back([&] {
      try {
        LoginAs(u.Email, kPassword, code);
        ++ok;
      } catch (const std::exception& e) {
        if (errors::Is(e, ErrInvalidTOTP)) ++refused;
        else ADD_FAILURE() << e.what();
      }
    });
  }
  // The threads hold references to the locals above, and the counters are final only once both
  // have ended.
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 1);
}

TEST_P(IdentityTest, WeakerHashIsReplacedOnLogin) {
  Hasher weak(Argon2Params{32, 1, 1, 16, 32});
  auto u = AddUser("eva@example.com");
  // Puts a hash made with other parameters in place of the user's own, as if it dated from a
  // weaker configuration.
  store::UpdateUserPasswordHash(ctx_, db(), u.ID, weak.Hash(kPassword), kT0);
  LoginAs(u.Email);
  // Read again from the database, because u still holds the values from before the login.
  auto stored = store::GetUser(ctx_, db(), u.ID).PasswordHash;
  EXPECT_FALSE(svc_->PasswordHasher().NeedsRehash(stored)) << stored;
  // The plain password is at hand only during a login, which is why the replacement happens there;
  // the new hash must still accept that same password.
  EXPECT_TRUE(svc_->PasswordHasher().Verify(kPassword, stored));
}

TEST_P(IdentityTest, TOTPEnrolment) {
  auto u = AddUser("fede@example.com");
  Grant(u, org_.ID, std::nullopt, "owner");
  auto strict = NewService(Options{.RequireTOTPForOwners = true});
  // The session is opened by svc_, which does not require TOTP, and authenticated by strict, which
  // does. The flag therefore comes from the authenticating service's options.
  auto p = strict->AuthenticateSession(ctx_, LoginAs(u.Email).Token);
  EXPECT_TRUE(p.TOTPEnrolmentRequired);
  ExpectIs([&] { strict->ConfirmTOTP(ctx_, &p, "123456", ""); }, ErrTOTPNotStarted, "not started");
  Principal key{.Kind = "api_key", .APIKeyID = "k"};
  ExpectIs([&] { strict->BeginTOTPEnrolment(ctx_, &key, ""); }, ErrForbidden, "api key");
  ExpectIs([&] { NewService({}, false)->BeginTOTPEnrolment(ctx_, &p, ""); }, ErrNoSecretKey, "no keys");

  auto first = strict->BeginTOTPEnrolment(ctx_, &p, "");
  auto en = strict->BeginTOTPEnrolment(ctx_, &p, "");  // replaces the pending secret
  // The issuer option was left empty, so the default name appears as the label before the user's
  // address.
  EXPECT_EQ(en.OTPAuthURL.rfind("otpauth://totp/Velmora:fede@example.com?", 0), 0u) << en.OTPAuthURL;
  ExpectIs([&] { strict->ConfirmTOTP(ctx_, &p, TOTPCode(first.Secret, Step()), ""); }, ErrInvalidTOTP, "old secret");
  // The sealed secret only opens for its own user.
  auto stored = store::GetUser(ctx_, db(), u.ID);
  EXPECT_NE(stored.TOTPSecret->find("v1:"), std::string::npos);
  // The user's id is bound into the sealed text, so a secret copied to another user's row would
  // not open there.
  EXPECT_ANY_THROW(keys_->Decrypt(*stored.TOTPSecret, "another-user"));

  // A code one step old is still accepted when confirming: at second 90, in step 3, the code of
  // step 2 would do.
  strict->ConfirmTOTP(ctx_, &p, TOTPCode(en.Secret, Step() - 1), "");
  ExpectIs([&] { strict->BeginTOTPEnrolment(ctx_, &p, ""); }, ErrTOTPAlreadyEnabled, "enabled");
  clock_->Advance(30s);
  auto again = strict->AuthenticateSession(ctx_, LoginAs(u.Email, kPassword, TOTPCode(en.Secret, Step())).Token);
  // The option is still on, but the owner now has TOTP enabled, so nothing more is asked.
  EXPECT_FALSE(again.TOTPEnrolmentRequired);
}

TEST_P(IdentityTest, APIKeyAuthentication) {
  // Stores a key for e1_ and returns its full text with the row id. The row holds only the prefix
  // and the hash, so the text must be taken from here.
  auto add = [&](std::vector<std::string> scopes, std::optional<Instant> expires = std::nullopt) {
    auto k = NewAPIKey();
    store::APIKey row{store::NewID(), e1_.ID(), "Cassa", k.prefix, HashToken(k.key), std::move(scopes),
                      std::nullopt, std::nullopt, std::nullopt, expires, kT0, kT0};
    store::InsertAPIKey(ctx_, db(), e1_, row);
    return std::pair{k.key, row.ID};
  };
  auto [key, id] = add({"bookings.read", "admin"});
  auto p = svc_->AuthenticateAPIKey(ctx_, key);
  EXPECT_EQ(p.Kind, "api_key");
  EXPECT_EQ(p.APIKeyEstablishmentID, e1_.ID());
  EXPECT_EQ(p.APIKeyOrganizationID, org_.ID);
  EXPECT_EQ(p.APIKeyPrefix, key.substr(0, 16));
  // "admin" is not a known permission, so it is dropped from the principal while the valid scope
  // remains.
  EXPECT_EQ(p.Scopes, std::vector<Permission>{"bookings.read"});

  auto last_used = [&] { return store::GetAPIKey(ctx_, db(), e1_, id).LastUsedAt; };
  EXPECT_EQ(last_used(), kT0);
  // The time of last use is not written on every request: 30 seconds after the first use it stays
  // at kT0, and at 61 seconds it moves to the current time.
  clock_->Advance(30s);
  svc_->AuthenticateAPIKey(ctx_, key);
  EXPECT_EQ(last_used(), kT0);
  clock_->Advance(31s);
  svc_->AuthenticateAPIKey(ctx_, key);
  EXPECT_EQ(last_used(), clock_->Now());

  auto altered = key;
  // Picks a letter that differs from the present one, so the altered key can never equal the real
  // one by chance.
  altered.back() = altered.back() == 'a' ? 'b' : 'a';
  ExpectIs([&] { svc_->AuthenticateAPIKey(ctx_, altered); }, ErrUnauthenticated, "altered");
  ExpectIs([&] { svc_->AuthenticateAPIKey(ctx_, "vm_live_nope"); }, ErrUnauthenticated, "malformed");
  // A read that cannot run says so; a good key is never refused as a bad one.
  auto [gone, cancel] = WithCancel(ctx_);
  cancel();
  ExpectIs([&] { svc_->AuthenticateAPIKey(gone, key); }, ErrCanceled, "no database");
  auto [expiring, eid] = add({"bookings.read"}, clock_->Now());
  // A key whose expiry equals the current instant has already expired; the bound is exclusive.
  ExpectIs([&] { svc_->AuthenticateAPIKey(ctx_, expiring); }, ErrUnauthenticated, "expires now");
  store::RevokeAPIKey(ctx_, db(), e1_, id, clock_->Now());
  ExpectIs([&] { svc_->AuthenticateAPIKey(ctx_, key); }, ErrUnauthenticated, "revoked");
}

TEST_P(IdentityTest, CreateOwnerOnce) {
  auto in = CreateOwnerInput{" Owner@Example.com ", " Olga ", "long enough pw", "Lidi Riuniti", "", true, "bootstrap"};
  // Each address breaks one rule: no dot in the domain, nothing after the dot, and nothing before
  // the at sign.
  for (auto bad : {"owner@examplecom", "owner@e.", "@example.com"}) {
    auto b = in;
    b.Email = bad;
    try {
      svc_->CreateOwner(ctx_, b);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, ErrInvalidInput));
      EXPECT_STREQ(e.what(), "auth: invalid input: email, name and organization are required");
    }
  }
  auto weak = in;
  weak.Password = "123456789";
  ExpectIs([&] { svc_->CreateOwner(ctx_, weak); }, ErrWeakPassword, "weak");
  // The first pair has an escape character in the user's name, the second a line break in the
  // organisation's. Control characters are refused in either field.
  for (auto bad : {std::pair{"Olga\x1B[2J", "Lidi"}, std::pair{"Olga", "Lidi\nRiuniti"}}) {
    auto b = in;
    b.Name = bad.first;
    b.OrganizationName = bad.second;
    ExpectIs([&] { svc_->CreateOwner(ctx_, b); }, ErrInvalidInput, bad.first);
  }

  // The input demands an empty user table, so success here also shows that the refused attempts
  // above left no user behind.
  auto r = svc_->CreateOwner(ctx_, in);
  EXPECT_EQ(r.User.Email, "owner@example.com");
  EXPECT_EQ(r.User.Name, "Olga");
  EXPECT_EQ(r.User.Locale, "it");
  EXPECT_FALSE(r.OrganizationCreated);  // the fixture's organisation has this name
  EXPECT_EQ(r.Organization.ID, org_.ID);
  auto ms = store::ListUserMemberships(ctx_, db(), r.User.ID);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Role, "owner");
  EXPECT_FALSE(ms[0].EstablishmentID.has_value());
  EXPECT_EQ(Actions(), std::vector<std::string>{"user.created"});

  // The address is taken as well, but the check for existing users answers first; once the flag is
  // cleared, the same input reports the duplicate address instead.
  ExpectIs([&] { svc_->CreateOwner(ctx_, in); }, ErrUsersExist, "second bootstrap");
  auto cli = in;
  cli.OnlyIfNoUsers = false;
  ExpectIs([&] { svc_->CreateOwner(ctx_, cli); }, ErrUserExists, "same address");
  cli.Email = "second@example.com";
  cli.OrganizationName = "Nuova";
  auto r2 = svc_->CreateOwner(ctx_, cli);
  EXPECT_TRUE(r2.OrganizationCreated);
  EXPECT_EQ(Count("users"), 2);
  // Logging in proves that the stored hash belongs to the password given to CreateOwner.
  LoginAs("second@example.com", "long enough pw");
}

TEST_P(IdentityTest, DevicePrincipalIsNarrowedToItsEstablishment) {
  auto u = AddUser("gino@example.com");
  Grant(u, org_.ID, std::nullopt, "owner");
  Grant(u, org_.ID, e2_.ID(), "admin");  // not a role: no grant
  auto strict = NewService(Options{.RequireTOTPForOwners = true});
  auto p = strict->PrincipalForDevice(ctx_, DeviceIdentity{"d1", "Tablet", u.ID, e1_.ID()});
  // The owner grant covers the whole organisation, but the device gets it only for its own
  // establishment, so a tablet at e1_ cannot act at e2_.
  EXPECT_EQ(p.Grants, (std::vector<auth::Grant>{{org_.ID, e1_.ID(), "owner"}}));
  // The service requires TOTP of owners and this one has none, yet a device principal is not held
  // back for enrolment.
  EXPECT_FALSE(p.TOTPEnrolmentRequired);
  EXPECT_EQ(p.DeviceID, "d1");
  EXPECT_EQ(p.DeviceEstablishmentID, e1_.ID());
  EXPECT_EQ(Scope(&p).EstablishmentIDs, std::vector<std::string>{e1_.ID()});
  EXPECT_TRUE(Scope(&p).OrganizationIDs.empty());

  auto v = AddUser("vera@example.com");
  // The only grant is at e2_, so narrowing to e1_ leaves nothing, and the device is refused
  // instead of receiving a principal without rights.
  Grant(v, org_.ID, e2_.ID(), "cashier");
  ExpectIs([&] { svc_->PrincipalForDevice(ctx_, DeviceIdentity{"d2", "T", v.ID, e1_.ID()}); }, ErrUnauthenticated,
           "no grant here");
  ExpectIs([&] { svc_->PrincipalForDevice(ctx_, DeviceIdentity{"d3", "T", "missing", e1_.ID()}); },
           ErrUnauthenticated, "no user");
}

// Runs each test above once for every dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, IdentityTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::auth
