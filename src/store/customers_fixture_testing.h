/*
 * Gives store tests a fresh migrated database for the dialect named by the test parameter, holding
 * one organization and two establishments, reachable through the scopes a_ and b_. SetUp prepares
 * these before each test. Insert writes a row into any table from column and value pairs, and
 * AddBooking builds on it, while AddCustomer goes through the store's own InsertCustomer. Having
 * two scopes lets a test check that rows of one establishment stay hidden from the other.
 */
#pragma once
// The fixture of the customer, credit, partner and online settings tests: the migrated schema
// with two establishments, and plain inserts for the rows of other tables these statements read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "migrations/runner.h"
#include "store/customers.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/testing.h"
#include "store/types.h"

namespace velmora::store::testing_rows {

// Six fractional digits match PostgreSQL's microsecond timestamps, so these instants come back
// from the database unchanged.
inline const Instant kT0 = *ParseRFC3339("2026-06-01T08:00:00.123456Z");
inline const Instant kT1 = *ParseRFC3339("2026-06-02T09:30:00.654321Z");

using Cols = std::vector<std::pair<std::string, Value>>;

class RowsTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: the tables must exist before the organization is inserted, and org_ must be
  // set before Est reads it.
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<TestDB>(GetParam());
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx_);
    Organization o{NewID(), "Lidi", std::nullopt, std::nullopt, JSON(), kT0, kT0};
    InsertOrganization(ctx_, db(), o);
    org_ = o.ID;
    a_ = Est("sole");
    b_ = Est("mare");
  }

  EstablishmentScope Est(std::string slug) {
    auto e = NewEstablishmentDefaults(org_, slug, "Bagno", kT0);
    InsertEstablishment(ctx_, db(), e);
    return EstablishmentScope(e.ID, org_);
  }

  DB& db() { return *t_->db; }
  bool Postgres() { return db().IsPostgres(); }

  // INSERT of the given columns; answers the id column's value when given, else a new id.
  std::string Insert(std::string_view table, Cols cols) {
    std::string id;
    bool has_id = false;
    // A given id is remembered so that it can be returned. Otherwise a new one is put in front,
    // except for customer_category_members, whose rows get no id; the result is then an empty
    // string.
    for (auto& [c, v] : cols)
      if (c == "id") has_id = true, id = v.Text();
    if (!has_id && table != "customer_category_members") {
      id = NewID();
      cols.insert(cols.begin(), {"id", Value(id)});
    }
    // Table and column names go straight into the SQL text, so they must be literals from the
    // tests; the values are bound.
    std::vector<std::string> names;
    Args args;
    for (auto& [c, v] : cols) names.push_back(c), args.push_back(v);
    db().Exec(
        ctx_,
        fmt::format("INSERT INTO {} ({}) VALUES ({})", table, fmt::join(names, ", "), Placeholders(1, args.size())),
        args);
    return id;
  }

  // Takes the last name before the first. EstablishmentID stays empty because InsertCustomer fills
  // it from the scope.
  Customer NewCustomer(std::string last, std::string first, std::string search) {
    Customer c;
    c.ID = NewID();
    c.FirstName = std::move(first);
    c.LastName = std::move(last);
    c.Locale = "it";
    c.SearchText = std::move(search);
    c.Version = 1;
    c.CreatedAt = kT0;
    c.UpdatedAt = kT0;
    return c;
  }

  std::string AddCustomer(const EstablishmentScope& s, std::string last, std::string search = "",
                          std::optional<std::string> email = std::nullopt,
                          std::optional<std::string> phone = std::nullopt) {
    auto c = NewCustomer(std::move(last), "", std::move(search));
    c.Email = std::move(email);
    c.Phone = std::move(phone);
    // InsertCustomer works on a copy, but the id was already chosen in NewCustomer, so c.ID names
    // the stored row.
    InsertCustomer(ctx_, db(), s, c);
    return c.ID;
  }

  // A booking with the columns every booking needs, then `more` (which may replace them).
  std::string AddBooking(const EstablishmentScope& s, const std::string& customer, std::string status,
                         std::string starts_on = "2026-07-01", Cols more = {}) {
    Cols cols{{"establishment_id", s.ID()},
              {"code", "B-" + NewID().substr(24)},
              {"customer_id", customer},
              {"channel", "desk"},
              {"status", std::move(status)},
              {"starts_on", starts_on},
              {"ends_on", starts_on},
              {"slots", "FULL"},
              {"formula", "day"},
              {"created_at", kT0},
              {"updated_at", kT0}};
    // Replaces a default in place, because naming a column twice would make the INSERT fail.
    // Overriding starts_on here leaves ends_on at the parameter's day, so a longer stay needs
    // ends_on in more.
    for (auto& [c, v] : more) {
      bool replaced = false;
      for (auto& [k, w] : cols)
        if (k == c) w = v, replaced = true;
      if (!replaced) cols.emplace_back(c, v);
    }
    return Insert("bookings", std::move(cols));
  }

  std::int64_t BookingVersion(const std::string& id) {
    return db().QueryOne(ctx_, "SELECT version FROM bookings WHERE id = $1", {id}).Get<std::int64_t>(0);
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<TestDB> t_;
  std::string org_;
  EstablishmentScope a_, b_;
};

}  // namespace velmora::store::testing_rows
