/*
 * Builds the data and services that HTTP tests of bookings start from. SetUp runs the base panel
 * first, seeds the database, then plugs the booking service and the spot finder into the shared
 * dependencies and starts a server on them. Seeding keeps the ids it makes in members, which the
 * request helpers then use, so a test can post a valid booking in one line. Tests derive from the
 * fixture and reach the same database and services as the server.
 */
#pragma once
// The panel over HTTP with the booking service plugged in, on a priced 2026 season of "sole":
// packs "std" and "vip" (needs approval) at 25 euro a day in the seat zone "front", spots A1..A4
// and a customer.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "domain/booking/adapters.h"
#include "domain/booking/service.h"
#include "domain/findspot/booking_ports.h"
#include "http/admin/panel_testing.h"
#include "store/catalog.h"
#include "store/ids.h"
#include "store/mapping.h"
#include "store/pricing_rules.h"

namespace velmora::http::admin::paneltest {

using auth::testing::kT0;

class BookingPanel : public Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check seeding
    // would run on a panel that was not set up.
    if (IsSkipped()) return;
    operator_ = SignIn("desk@example.com", org_.ID, sole_.ID(), "cashier");
    Seed();
    // Order matters from here on: the spot finder's quoter and booker take the booking service
    // just stored, and the server is built last, when the dependencies hold both.
    deps_.Bookings = std::make_shared<booking::Service>(BookingDeps());
    deps_.SpotFinder = std::make_shared<findspot::Service>(
        findspot::Deps{&db(), clock_, nullptr, findspot::BookingQuoter(deps_.Bookings, deps_.Pricing),
                       findspot::BookingBooker(deps_.Bookings), nullptr});
    deps_.Log = NewTextLogger(LogLevel::Error);  // an unexpected failure shows its cause
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  booking::Deps BookingDeps() {
    booking::Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Audit = audit_;
    d.Outbox = outbox_;
    // The ports wrap the panel's own inventory, pricing and customer services, so a price a test
    // sets through the pricing service is one that bookings are quoted with.
    d.Inventory = booking::InventoryPort(deps_.Inventory);
    d.Pricer = booking::PricerPort(deps_.Pricing);
    d.Customers = booking::CustomersPort(deps_.Customers);
    d.Payments = booking::StorePayments(clock_);
    return d;
  }

  // The order follows the references: spots need the map and the zone, and the base price needs
  // the season and both packs.
  void Seed() {
    season_ = store::NewID();
    // The season runs from 1 May to 30 September 2026, so the default day of Body, 10 July, falls
    // inside it.
    store::Season season{season_, "", 2026, calendar::Date::Parse("2026-05-01"), calendar::Date::Parse("2026-09-30"),
                         "draft", 1, kT0, kT0};
    store::PricingInsertSeason(ctx_, db(), sole_, season);
    map_ = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO maps (id, establishment_id, width, height, created_at, updated_at) "
              "VALUES ($1, $2, 10, 10, $3, $3)",
              {map_, sole_.ID(), kT0});
    store::Zone z;
    z.ID = store::NewID();
    z.Code = "front";
    z.AssignmentMode = "seat";
    z.PriceCategory = "A";
    z.CreatedAt = z.UpdatedAt = kT0;
    store::InsertZone(ctx_, db(), sole_, z);
    zone_ = z.ID;
    pack_ = AddPack("std", false);
    approval_pack_ = AddPack("vip", true);
    // Labels count from 1 but the vector from 0: spots_[0] is A1 and spots_[3] is A4.
    for (int i = 1; i <= 4; ++i) spots_.push_back(AddSpot(fmt::format("A{}", i)));
    customer_ = AddCustomer("Rossi");

    // Amounts are in cents: 2500 is 25 euro.
    AddBasePrice("Base", 2500, {pack_, approval_pack_});
  }

  // A base price of the season for the packs, set through the pricing service; adjust sets the
  // rule's other members.
  void AddBasePrice(const std::string& name, std::int64_t amount, std::vector<std::string> packs,
                    const std::function<void(pricingcfg::RuleInput&)>& adjust = {}) {
    const auth::Principal owner = Owner();
    pricingcfg::RuleInput base;
    base.SeasonID = season_;
    base.Name = name;
    base.TargetType = "pack";
    base.Stage = "base";
    base.TargetIDs = std::move(packs);
    base.Action.Type = "set";
    base.Action.Amount = amount;
    // The hook runs after the defaults, so it can replace any of them, even the amount. The
    // default argument is an empty function, which tests false and is skipped.
    if (adjust) adjust(base);
    deps_.Pricing->CreateRule(ctx_, &owner, "", sole_.ID(), base);
  }

  // An owner of the organisation, for configuring the services directly.
  auth::Principal Owner() const {
    // The principal exists in memory only: no user row is written, and each call makes a new user
    // id.
    auth::Principal owner;
    owner.Kind = std::string(auth::KindUser);
    owner.UserID = store::NewID();
    owner.Grants = {{org_.ID, "", "owner"}};
    return owner;
  }

  // Both seeded packs hold one umbrella and share the name "Pack"; the code and the approval flag
  // tell them apart.
  std::string AddPack(const std::string& code, bool approval) {
    store::Pack p;
    p.ID = store::NewID();
    p.EstablishmentID = sole_.ID();
    p.Code = code;
    p.Name = {{"it", "Pack"}};
    p.Composition = {{"umbrella", 1}};
    p.RequiresApproval = approval;
    p.Version = 1;
    p.CreatedAt = p.UpdatedAt = kT0;
    store::InsertPack(ctx_, db(), sole_, p);
    return p.ID;
  }

  std::string AddSpot(const std::string& label) {
    auto id = store::NewID();
    // The last placeholder serves both timestamps, so seven values fill eight columns. map_ and
    // zone_ must be set before the call.
    db().Exec(ctx_,
              "INSERT INTO spots (id, establishment_id, map_id, zone_id, label, active, created_at, updated_at) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $7)",
              {id, sole_.ID(), map_, zone_, label, true, kT0});
    return id;
  }

  std::string AddCustomer(const std::string& last) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO customers (id, establishment_id, first_name, last_name, search_text, created_at, "
              "updated_at) VALUES ($1, $2, 'Anna', $3, $4, $5, $5)",
              {id, sole_.ID(), last, "anna " + last, kT0});
    return id;
  }

  // A one-day full-day booking of the pack on the spot, July 2026.
  json Body(const std::string& spot, const std::string& day = "2026-07-10") const {
    // The extra braces around the line matter: they make "lines" a list holding one object, where
    // one pair fewer would make it the object itself.
    return {{"customer_id", customer_},
            {"starts_on", day},
            {"ends_on", day},
            {"slots", "FULL"},
            {"formula", "day"},
            {"lines", {{{"pack_id", pack_}, {"zone_id", zone_}, {"spot_id", spot}}}}};
  }

  std::string Bookings(const std::string& rest = "") const {
    return "/api/admin/v1/establishments/" + sole_.ID() + "/bookings" + rest;
  }

  // A booking created at the desk; its detail.
  json Create(json body) {
    // A check that ends the test cannot stand in a function that returns a value, so a failed
    // creation is reported with its body and the test goes on with the error answer.
    auto a = Do("POST", Bookings(), operator_, body.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return JSON(a);
  }

  std::string operator_, season_, map_, zone_, pack_, approval_pack_, customer_;
  std::vector<std::string> spots_;
};

}  // namespace velmora::http::admin::paneltest
