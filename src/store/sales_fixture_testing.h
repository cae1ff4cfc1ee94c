/*
 * Gives parameterized store tests a fresh, migrated database for each test and a way to provoke a
 * write conflict. SetUp creates the database, migrates it, and inserts one organization before the
 * two establishments that carry its id. The seeding helpers then write rows under a given scope
 * and return the new id for use in later rows, so a customer is made before its booking. Race
 * stands apart from the fixture and needs only a database.
 */
#pragma once
// For the ledger and seasonal-sale row tests: a migrated database with two establishments, rows
// of other groups seeded with plain statements, and the two-transaction race.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "migrations/runner.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/testing.h"

namespace velmora::store::salestest {

// The text has to be valid RFC 3339, because the parse result is dereferenced without a test.
inline Instant At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

class Fixture : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<TestDB>(GetParam());
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx_);
    Organization o{NewID(), "Lidi", std::nullopt, std::nullopt, JSON(), t0_, t0_};
    InsertOrganization(ctx_, db(), o);
    a_ = Est(o, "sole");
    b_ = Est(o, "mare");
  }

  EstablishmentScope Est(const Organization& o, std::string slug) {
    auto e = NewEstablishmentDefaults(o.ID, slug, "Bagno", t0_);
    InsertEstablishment(ctx_, db(), e);
    return EstablishmentScope(e.ID, o.ID);
  }

  // Usable only once SetUp has filled t_.
  DB& db() { return *t_->db; }

  std::string Customer(const EstablishmentScope& s, const std::string& last = "Rossi", const std::string& first = "Anna",
                       const char* email = nullptr, bool anonymized = false, const std::string& search = "") {
    auto id = NewID();
    db().Exec(ctx_,
              "INSERT INTO customers (id, establishment_id, first_name, last_name, email, search_text, anonymized_at, "
              "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $8)",
              {id, s.ID(), first, last, email ? Value(email) : Value(), search,
               anonymized ? Value(t0_) : Value(), t0_});
    return id;
  }

  struct BookingSeed {
    // When left empty, Booking derives a code from the row's id: B plus everything from the 25th
    // character on, which is the last 12 characters of a 36-character UUID.
    std::string Code;
    std::string Status = "confirmed";
    std::string SeasonID;
    bool SeasonPass = false;
    std::string RenewalOf;
    std::string StartsOn = "2026-06-01";
    std::int64_t Total = 0;
  };
  // The end date is fixed at 2026-09-30, so StartsOn should not lie after it. SeasonPass sets both
  // the flag and the formula, but SeasonID has to be given separately.
  std::string Booking(const EstablishmentScope& s, const std::string& customer, const BookingSeed& b) {
    auto id = NewID();
    db().Exec(ctx_,
              "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, "
              "slots, formula, season_id, is_season_pass, renewal_of_booking_id, total_amount, created_at, "
              "updated_at) VALUES ($1, $2, $3, $4, 'desk', $5, $6, '2026-09-30', 'FULL', $7, $8, $9, $10, $11, $12, "
              "$12)",
              {id, s.ID(), b.Code.empty() ? "B" + id.substr(24) : b.Code, customer, b.Status, b.StartsOn,
               b.SeasonPass ? "season" : "day", b.SeasonID.empty() ? Value() : Value(b.SeasonID), b.SeasonPass,
               b.RenewalOf.empty() ? Value() : Value(b.RenewalOf), b.Total, t0_});
    return id;
  }

  Context ctx_ = Context::Background();
  Instant t0_ = At("2026-06-01T08:00:00.123456Z");
  std::unique_ptr<TestDB> t_;
  // Both belong to the same organization, so a test that reads through one and finds rows of the
  // other has lost the establishment filter, not the organization's.
  EstablishmentScope a_, b_;
};

// Two transactions write the same key: the first holds its write uncommitted while the second
// starts; the second must fail with the returned error once the first commits.
inline std::exception_ptr Race(DB& db, const std::function<void(Tx&)>& first, const std::function<void(Tx&)>& second) {
  auto ctx = Context::Background();
  auto tx = db.BeginTx(ctx);
  first(*tx);
  // Written by the other thread and read only after join, so it needs no lock. It stays null when
  // the second transaction succeeds.
  std::exception_ptr lost;
  std::thread other([&] {
    // An exception that left the thread's function would end the whole process, so it is carried
    // out through lost.
    try {
      RunInTx(ctx, db, second);
    } catch (...) {
      lost = std::current_exception();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Has to come before join: the second transaction may be waiting for this one to finish, and
  // joining first would then wait forever.
  tx->Commit(ctx);
  other.join();
  return lost;
}

}  // namespace velmora::store::salestest
