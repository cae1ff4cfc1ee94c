#pragma once
#include "errors/testing.h"
// Test support for the access-control services: a migrated database per dialect, a fake clock,
// the audit writer and small builders of organisations, establishments, users and memberships.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "domain/audit/audit.h"
#include "domain/auth/password.h"
#include "domain/auth/service.h"
#include "errors/errors.h"
#include "migrations/runner.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/testing.h"
#include "store/users.h"

namespace velmora::auth::testing {

inline const Argon2Params kCheapArgon2{64, 1, 1, 16, 32};
inline const Instant kT0 = *ParseRFC3339("2026-06-01T08:00:00Z");

class World : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<store::TestDB>(GetParam());
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx_);
  }

  store::DB& db() { return *t_->db; }

  store::Organization Org(std::string name = "Lidi Riuniti") {
    store::Organization o{store::NewID(), std::move(name), std::nullopt, std::nullopt, {}, kT0, kT0};
    store::InsertOrganization(ctx_, db(), o);
    return o;
  }

  store::EstablishmentScope Est(const store::Organization& o, const std::string& slug) {
    auto e = store::NewEstablishmentDefaults(o.ID, slug, "Bagno " + slug, kT0);
    store::InsertEstablishment(ctx_, db(), e);
    return store::EstablishmentScope(e.ID, o.ID);
  }

  store::User AddUser(const std::string& email, const std::string& password = "correct horse battery",
                      bool active = true) {
    store::User u;
    u.ID = store::NewID();
    u.Email = email;
    u.PasswordHash = hasher_.Hash(password);
    u.Name = "Name of " + email;
    u.Locale = "it";
    u.Active = active;
    u.CreatedAt = u.UpdatedAt = kT0;
    store::InsertUser(ctx_, db(), u);
    return store::GetUser(ctx_, db(), u.ID);
  }

  // A signed-in user holding one organisation-wide role, as the services' callers pass it.
  static Principal UserPrincipal(const std::string& user_id, const std::string& org_id, std::string role) {
    Principal p;
    p.Kind = std::string(KindUser);
    p.UserID = user_id;
    p.Grants = {{org_id, "", std::move(role)}};
    return p;
  }

  store::Membership Grant(const store::User& u, const std::string& org_id, std::optional<std::string> est,
                          std::string role) {
    store::Membership m{store::NewID(), u.ID, org_id, std::move(est), std::move(role), kT0, kT0};
    store::InsertMembership(ctx_, db(), m);
    return m;
  }

  // Audit actions in insertion order (ids grow with time).
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    auto rows = db().Query(ctx_, "SELECT action FROM audit_log ORDER BY id");
    while (auto r = rows.Next()) out.push_back(r->Get<std::string>(0));
    return out;
  }

  std::int64_t Count(const std::string& table) {
    return db().QueryOne(ctx_, "SELECT COUNT(*) FROM " + table).Get<std::int64_t>(0);
  }

  template <class F>
  static void ExpectIs(F&& f, const errors::Sentinel& s, const std::string& what = "") {
    errors::ExpectIs(std::forward<F>(f), s, what);
  }

  // An identity service with cheap password hashing and no key ring.
  std::unique_ptr<auth::Service> NewIdentity() {
    return std::make_unique<auth::Service>(db(), clock_, nullptr, audit_, nullptr,
                                           auth::Options{.Argon2 = kCheapArgon2});
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<store::TestDB> t_;
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>(kT0);
  std::shared_ptr<audit::Writer> audit_ = std::make_shared<audit::Writer>(clock_);
  Hasher hasher_{kCheapArgon2};
};

// The world with one organisation and one establishment, and one user signed in as the
// organisation's owner (owner_) or, as a second principal, its viewer (viewer_).
class EstablishmentWorld : public World {
 protected:
  explicit EstablishmentWorld(std::string slug = "sole") : slug_(std::move(slug)) {}

  void SetUp() override {
    World::SetUp();
    if (IsSkipped()) return;
    org_ = Org();
    est_ = Est(org_, slug_);
    auto user = AddUser("owner@example.com");
    owner_ = UserPrincipal(user.ID, org_.ID, "owner");
    viewer_ = UserPrincipal(user.ID, org_.ID, "viewer");
  }

  std::string slug_;
  store::Organization org_;
  store::EstablishmentScope est_{"", ""};
  Principal owner_, viewer_;
};

}  // namespace velmora::auth::testing
