/*
 * Builds the database each price-list test starts from and offers short calls to seed it. SetUp
 * opens a database for the dialect named by the test parameter, migrates it, then stores one
 * organisation and the scopes a_ and b_ of its two establishments. The seeding methods take a
 * scope and return the new id or record, so a test chains them: a zone id goes into a spot, a
 * booking id into a line. Price-list rows go through the store's own inserts, while rows of other
 * tables go through Put.
 */
#pragma once
// The fixture of the price-list row tests: a migrated database with two establishments of one
// organisation, and seeding by plain inserts for the rows of other tables these rows refer to.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "errors/testing.h"
#include "migrations/runner.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/pricing_rules.h"
#include "store/testing.h"

namespace velmora::store::pricingtest {

using calendar::Date;
using errors::ExpectIs;

// Microseconds on purpose: the SQLite text must keep them.
inline const Instant kT0 = *ParseRFC3339("2026-06-01T08:00:00.123456Z");
inline const Instant kT1 = *ParseRFC3339("2026-06-02T09:30:00.654321Z");

inline Date D(const char* s) { return Date::Parse(s); }

// The test parameter is the dialect name, so a suite instantiated with several names runs each
// test once per database kind.
class PricingRows : public ::testing::TestWithParam<std::string> {
 public:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<TestDB>(GetParam());
    // The tables exist only after the migrations have run, and the establishments need org_, so
    // the order here is migrate, organisation, establishments.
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

  // A row of any table from its columns and values; answers the id (first value).
  std::string Put(std::string_view table, std::string_view columns, Args values) {
    // The id must be the first of the values, and values must not be empty, because front() is
    // read before the insert.
    std::string id = values.front().Text();
    // Table and column names are joined into the statement and only the values are bound, so
    // columns and values must agree in number and order.
    db().Exec(ctx_, "INSERT INTO " + std::string(table) + " (" + std::string(columns) + ") VALUES (" +
                        Placeholders(1, values.size()) + ")",
              values);
    return id;
  }

  std::string AddSeason(const EstablishmentScope& s, int year, const char* opens = nullptr,
                        const char* closes = nullptr, std::string status = "draft") {
    // The empty establishment id is filled in by PricingInsertSeason from the scope. Without
    // dates, year 2026 runs from 2026-05-01 to 2026-09-30.
    Season row{NewID(), "", year, opens ? D(opens) : Date::FromYMD(year, 5, 1),
               closes ? D(closes) : Date::FromYMD(year, 9, 30), status, 1, kT0, kT0};
    PricingInsertSeason(ctx_, db(), s, row);
    return row.ID;
  }

  std::string AddPack(const EstablishmentScope& s, std::string code, bool active = true) {
    return Put("packs", "id, establishment_id, code, active, created_at, updated_at",
               {NewID(), s.ID(), code, active, kT0, kT0});
  }

  std::string AddZone(const EstablishmentScope& s, std::string code) {
    return Put("zones", "id, establishment_id, code, assignment_mode, created_at, updated_at",
               {NewID(), s.ID(), code, "seat", kT0, kT0});
  }

  std::string AddSpot(const EstablishmentScope& s, const std::string& zone, bool active = true) {
    // One map serves the spots of a test; the first call makes it under its own scope.
    if (map_.empty()) {
      map_ = Put("maps", "id, establishment_id, width, height, created_at, updated_at", {NewID(), s.ID(), 10, 10, kT0, kT0});
    }
    // The label is the tail of a fresh id, 8 characters of a 36-character uuid, so spots get
    // differing labels without the test naming them.
    return Put("spots", "id, establishment_id, map_id, zone_id, label, active, created_at, updated_at",
               {NewID(), s.ID(), map_, zone, NewID().substr(28), active, kT0, kT0});
  }

  std::string AddCustomer(const EstablishmentScope& s, std::optional<std::string> agreement = std::nullopt) {
    return Put("customers", "id, establishment_id, last_name, agreement_id, created_at, updated_at",
               {NewID(), s.ID(), "Rossi", agreement, kT0, kT0});
  }

  std::string AddBooking(const EstablishmentScope& s, std::optional<std::string> promo = std::nullopt,
                         std::optional<std::string> agreement = std::nullopt) {
    // A booking refers to a customer, so each call stores a new one first.
    auto customer = AddCustomer(s);
    return Put("bookings",
               "id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
               "promo_code_id, agreement_id, created_at, updated_at",
               {NewID(), s.ID(), NewID().substr(28), customer, "desk", "confirmed", D("2026-07-01"),
                D("2026-07-03"), "FULL", "multi_day", promo, agreement, kT0, kT0});
  }

  std::string AddLine(const EstablishmentScope& s, const std::string& booking) {
    // The pack and zone of the lines are made once and reused, so several lines do not insert the
    // codes "line-pack" and "line-zone" again.
    if (line_pack_.empty()) {
      line_pack_ = AddPack(s, "line-pack");
      line_zone_ = AddZone(s, "line-zone");
    }
    return Put("booking_lines",
               "id, establishment_id, booking_id, pack_id, zone_id, assignment_status, created_at, updated_at",
               {NewID(), s.ID(), booking, line_pack_, line_zone_, "pending", kT0, kT0});
  }

  // Only builds the record, with no establishment id yet; a test can change it before inserting it
  // itself. An empty quota leaves Quota as default-constructed.
  Agreement NewAgreement(std::optional<std::string> code, bool active = true, std::string quota = "") {
    Agreement a;
    a.ID = NewID();
    a.Code = std::move(code);
    a.Name = "Convenzione";
    a.Action = JSON(R"({"kind":"percent","value":10})");
    a.Conditions = JSON("{}");
    a.Active = active;
    a.Version = 1;
    a.CreatedAt = kT0;
    a.UpdatedAt = kT0;
    if (!quota.empty()) a.Quota = JSON(quota);
    return a;
  }

  Agreement AddAgreement(const EstablishmentScope& s, std::optional<std::string> code, bool active = true,
                         std::string quota = "") {
    auto a = NewAgreement(std::move(code), active, std::move(quota));
    // The insert sets a.EstablishmentID, so the returned record carries it.
    InsertAgreement(ctx_, db(), s, a);
    return a;
  }

  std::int64_t Int(std::string_view sql, Args args) { return db().QueryOne(ctx_, sql, args).Get<std::int64_t>(0); }

  Context ctx_ = Context::Background();
  std::unique_ptr<TestDB> t_;
  std::string org_;
  EstablishmentScope a_, b_;
  std::string map_, line_pack_, line_zone_;
};

}  // namespace velmora::store::pricingtest
