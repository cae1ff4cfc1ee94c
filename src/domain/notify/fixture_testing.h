/*
 * Seeds the database through the store and then builds the service on top, so tests start from
 * known rows. The base world comes first, since it supplies the database, clock and audit that
 * NewDeps hands on. Messages and AuditRows read the tables directly with SQL, which lets a test
 * check the service's effects without trusting its answers.
 */
#pragma once
// The notification tests' world: two establishments of one organisation, a customer with a
// confirmed booking in the first, the service over a key ring and a fake clock.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/auth/testing.h"
#include "domain/notify/service.h"
#include "store/seed_testing.h"

namespace velmora::notify::testing {

class Fixture : public auth::testing::EstablishmentWorld {
 protected:
  Fixture() : EstablishmentWorld("lido") {}

  void SetUp() override {
    EstablishmentWorld::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the seeding
    // would carry on.
    if (IsSkipped()) return;
    other_ = Est(org_, "mare");
    // The seeder needs its database before the first insert, and customer_ must exist before
    // Booking falls back on it.
    seed_.q = &db();
    customer_ = seed_.Customer(est_, "Rossi", "anna@example.it");
    booking_ = Booking("LIDO-1", "confirmed");
    svc_ = std::make_unique<Service>(NewDeps());
  }

  Deps NewDeps() {
    Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Audit = audit_;
    d.Keys = keys_;
    d.BaseURL = "https://spiaggia.example/";
    return d;
  }

  // An empty customer stands for customer_.
  std::string Booking(std::string code, std::string status, std::string customer = {}) {
    return seed_.AddBooking(est_, {.customer = customer.empty() ? customer_ : customer,
                                   .status = std::move(status),
                                   .starts = calendar::Date::FromYMD(2026, 8, 1),
                                   .ends = calendar::Date::FromYMD(2026, 8, 10),
                                   .code = std::move(code)});
  }

  std::int64_t Messages(const store::EstablishmentScope& s) {
    return db().QueryOne(ctx_, "SELECT COUNT(*) FROM message_log WHERE establishment_id = $1", {s.ID()})
        .Get<std::int64_t>(0);
  }

  struct Recorded {
    std::string Action;
    std::string EntityID;
    nlohmann::json Diff;
  };
  // Returns the whole table, for all establishments; tests pick rows by position, hence the
  // ordering.
  std::vector<Recorded> AuditRows() {
    std::vector<Recorded> out;
    auto rows = db().Query(ctx_, "SELECT action, entity_id, diff FROM audit_log ORDER BY id");
    while (auto r = rows.Next()) {
      out.push_back({r->Get<std::string>(0), r->Get<std::string>(1), nlohmann::json::parse(r->Get<std::string>(2))});
    }
    return out;
  }

  std::shared_ptr<const crypto::KeyRing> keys_ =
      std::make_shared<crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')}));
  store::seed::World seed_;
  store::EstablishmentScope other_{"", ""};
  std::string customer_, booking_;
  std::unique_ptr<Service> svc_;
};

}  // namespace velmora::notify::testing
