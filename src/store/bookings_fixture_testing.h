/*
 * Builds a new database for each test and hands the tests ready ids and builders. SetUp migrates
 * the schema, inserts one organization and hangs both establishments on it, then stores the ids of
 * the seeded rows in members that later helpers read, so its order matters. NewBooking and NewLine
 * build values in memory only, while Est, Seed and the Add helpers write through db() at once,
 * outside a transaction. CountingQuerier can be put in front of db() to count what a call sends.
 */
#pragma once
// A migrated database with two establishments, each with a customer, and in the first a map,
// zone, pack, two spots, an extra and a pool: what booking rows refer to.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <memory>
#include <string>

#include "migrations/runner.h"
#include "store/bookings.h"
#include "store/date.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/testing.h"

namespace velmora::store {

// Seeded rows are stamped kT0, so a later kT1, one day on, shows which timestamps a write has
// changed.
inline const Instant kT0 = *ParseRFC3339("2026-06-01T08:00:00Z");
inline const Instant kT1 = *ParseRFC3339("2026-06-02T08:00:00Z");

inline calendar::Date D(const char* s) { return calendar::Date::Parse(s); }

// Counts the statements that reach the database, to show a read's query count is fixed.
class CountingQuerier : public Querier {
 public:
  // Keeps a reference, so the inner querier must outlive the wrapper.
  explicit CountingQuerier(Querier& inner) : inner_(inner) {}
  std::string_view Dialect() const override { return inner_.Dialect(); }
  std::int64_t Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    // Counted before forwarding, so a statement that throws counts too.
    ++count;
    return inner_.Exec(ctx, sql, args);
  }
  Rows Query(const Context& ctx, std::string_view sql, const Args& args) override {
    ++count;
    return inner_.Query(ctx, sql, args);
  }
  void ExecScript(const Context& ctx, std::string_view sql) override {
    // A script counts once, however many statements it holds.
    ++count;
    inner_.ExecScript(ctx, sql);
  }
  // Statements sent straight to the returned database bypass the count.
  DB& Database() override { return inner_.Database(); }
  // Runs on for the wrapper's life: measure a single step with a new wrapper.
  int count = 0;

 private:
  Querier& inner_;
};

class BookingFixture : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<TestDB>(GetParam());
    // The inserts below need the tables that this creates.
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx_);
    Organization o{NewID(), "Lidi", std::nullopt, std::nullopt, JSON(), kT0, kT0};
    InsertOrganization(ctx_, db(), o);
    // Both establishments share an organization, so the tests on b_ show that rows are kept apart
    // by establishment, not merely by organization.
    a_ = Est(o, "sole");
    b_ = Est(o, "mare");
    cust_a_ = AddCustomer(a_, "Mario", "Rossi", "mario rossi");
    cust_b_ = AddCustomer(b_, "Anna", "Bianchi", "anna bianchi");
    map_ = Seed("INSERT INTO maps (id, establishment_id, width, height, created_at, updated_at) VALUES ($1, $2, 10, 10, "
                "$3, $3)");
    zone_ = Seed("INSERT INTO zones (id, establishment_id, code, assignment_mode, created_at, updated_at) VALUES ($1, "
                 "$2, 'Z1', 'seat', $3, $3)");
    zone2_ = Seed("INSERT INTO zones (id, establishment_id, code, assignment_mode, created_at, updated_at) VALUES ($1, "
                  "$2, 'Z2', 'seat', $3, $3)");
    pack_ = Seed("INSERT INTO packs (id, establishment_id, code, created_at, updated_at) VALUES ($1, $2, 'P1', $3, $3)");
    extra_ = Seed("INSERT INTO extras (id, establishment_id, code, pricing_unit, created_at, updated_at) VALUES ($1, "
                  "$2, 'E1', 'per_booking', $3, $3)");
    pool_ = Seed("INSERT INTO pools (id, establishment_id, component_code, created_at, updated_at) VALUES ($1, $2, "
                 "'lettino', $3, $3)");
    // Comes after the map and zone, because AddSpot writes map_ and takes the zone's id.
    spot_a_ = AddSpot("A", zone_, true);
    spot_b_ = AddSpot("B", zone_, true);
  }

  EstablishmentScope Est(const Organization& o, std::string slug) {
    auto e = NewEstablishmentDefaults(o.ID, slug, "Bagno", kT0);
    InsertEstablishment(ctx_, db(), e);
    return EstablishmentScope(e.ID, o.ID);
  }

  DB& db() { return *t_->db; }

  // Runs an INSERT whose $1 is a new id, $2 the first establishment and $3 kT0; the new id.
  std::string Seed(std::string_view sql) {
    auto id = NewID();
    db().Exec(ctx_, sql, {id, a_.ID(), kT0});
    return id;
  }

  // The search text is stored as given and not derived from the names, so pass it in lower case as
  // the callers here do.
  std::string AddCustomer(const EstablishmentScope& s, std::string first, std::string last, std::string search) {
    auto id = NewID();
    db().Exec(ctx_,
              "INSERT INTO customers (id, establishment_id, first_name, last_name, search_text, created_at, "
              "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $6)",
              {id, s.ID(), first, last, search, kT0});
    return id;
  }

  std::string AddSpot(std::string label, const std::string& zone, bool active) {
    auto id = NewID();
    db().Exec(ctx_,
              "INSERT INTO spots (id, establishment_id, map_id, zone_id, label, active, created_at, updated_at) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $7)",
              {id, a_.ID(), map_, zone, label, active, kT0});
    return id;
  }

  // Leaves EstablishmentID empty and Version 0: the insert takes the establishment from the scope
  // and stores version 1.
  Booking NewBooking(std::string code, calendar::Date from, calendar::Date to, std::string status = "confirmed") {
    Booking b;
    b.ID = NewID();
    b.Code = std::move(code);
    b.CustomerID = cust_a_;
    b.Channel = "desk";
    b.Status = std::move(status);
    b.StartsOn = from;
    b.EndsOn = to;
    b.Slots = calendar::Slots("FULL");
    b.Formula = "day";
    b.CreatedAt = kT0;
    b.UpdatedAt = kT0;
    return b;
  }

  Booking AddBooking(std::string code, calendar::Date from, calendar::Date to, std::string status = "confirmed") {
    auto b = NewBooking(std::move(code), from, to, std::move(status));
    InsertBooking(ctx_, db(), a_, b);
    return b;
  }

  BookingLine NewLine(const Booking& b, std::optional<std::string> spot, int sort_order) {
    BookingLine l;
    l.ID = NewID();
    l.BookingID = b.ID;
    l.PackID = pack_;
    l.ZoneID = zone_;
    l.SpotID = std::move(spot);
    // Reads the member because spot has been moved from. The status has to match: an "assigned"
    // line without a spot is refused.
    l.AssignmentStatus = l.SpotID ? "assigned" : "pending";
    l.SortOrder = sort_order;
    l.CreatedAt = kT0;
    l.UpdatedAt = kT0;
    return l;
  }

  // Pads to six digits: 1 gives "VM-2026-000001".
  std::string Code(int i) { return fmt::format("VM-2026-{:06}", i); }

  Context ctx_ = Context::Background();
  std::unique_ptr<TestDB> t_;
  // Empty scopes until SetUp assigns them.
  EstablishmentScope a_, b_;
  std::string cust_a_, cust_b_, map_, zone_, zone2_, pack_, extra_, pool_, spot_a_, spot_b_;
};

}  // namespace velmora::store
