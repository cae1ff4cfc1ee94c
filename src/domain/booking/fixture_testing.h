#pragma once
// For booking service tests: a priced 2026 season of the first establishment ("sole": pack "std"
// at 25 euro a day in the seat zone "front", spots A1..A3), a customer, the owner as a stored
// user, an API key and a viewer, and the booking service over the real inventory, pricing
// configuration and customer services with the store's payments.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/booking/adapters.h"
#include "domain/booking/service.h"
#include "domain/customer/service.h"
#include "domain/inventory/service.h"
#include "domain/pricingcfg/quote_fixture_testing.h"
#include "store/users.h"

namespace velmora::booking::testing {

using calendar::Date;
inline Date D(const char* s) { return Date::Parse(s); }

class BookingTest : public pricingcfg::PricedSeason {
 protected:
  void SetUp() override {
    PricedSeason::SetUp();
    if (IsSkipped()) return;
    store::InsertUser(ctx_, db(), store::User{.ID = owner_.UserID, .Email = "owner@example.com", .PasswordHash = "x",
                                              .Name = "Owner", .CreatedAt = created_, .UpdatedAt = created_});
    api_key_.Kind = std::string(auth::KindAPIKey);
    api_key_.APIKeyID = store::NewID();
    api_key_.APIKeyEstablishmentID = a_.ID();
    api_key_.APIKeyOrganizationID = org_.ID;
    api_key_.Scopes = {"bookings.write", "bookings.read"};
    spots_ = {spot_, AddSpot("A2", zone_.ID), AddSpot("A3", zone_.ID)};
    customer_ = AddCustomer("Rossi");
    audit_ = std::make_shared<audit::Writer>(clock_);
    outbox_ = std::make_shared<event::Outbox>(clock_);
    inventory_ = std::make_shared<inventory::Service>(inventory::Deps{&db(), clock_, audit_, outbox_, nullptr, {}});
    pricing_ = std::make_shared<pricingcfg::Service>(pricingcfg::Deps{&db(), clock_, audit_, outbox_, nullptr});
    customers_ = std::make_shared<customer::Service>(customer::Deps{&db(), clock_, audit_, outbox_, nullptr});
    bookings_ = std::make_unique<Service>(NewDeps());
  }

  Deps NewDeps() {
    Deps deps;
    deps.DB = &db();
    deps.Clock = clock_;
    deps.Audit = audit_;
    deps.Outbox = outbox_;
    deps.Inventory = InventoryPort(inventory_);
    deps.Pricer = PricerPort(pricing_);
    deps.Customers = CustomersPort(customers_);
    deps.Payments = StorePayments(clock_);
    return deps;
  }

  std::string AddCustomer(std::string last, std::optional<std::string> agreement = std::nullopt) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO customers (id, establishment_id, first_name, last_name, agreement_id, search_text, "
              "created_at, updated_at) VALUES ($1, $2, 'Anna', $3, $4, $5, $6, $6)",
              {id, a_.ID(), last, agreement, "anna " + last, created_});
    return id;
  }

  // One full-day line of the pack on the spot, confirmed at the desk, July 2026.
  CreateInput Request(const std::string& spot, const char* from = "2026-07-10", const char* to = "2026-07-10") {
    CreateInput in;
    in.CustomerID = customer_;
    in.StartsOn = D(from);
    in.EndsOn = D(to);
    in.Slots = calendar::Slots("FULL");
    in.Formula = from == std::string_view(to) ? "day" : "multi_day";
    in.Lines = {LineInput{pack_.ID, zone_.ID, spot, 1, {}, {}}};
    return in;
  }

  struct Stored {
    store::Booking Booking;
    std::vector<store::BookingLine> Lines;
  };
  // A booking of the customer written straight to the store, one line per entry of spots (an
  // empty entry: a line waiting for its spot).
  Stored StoreBooking(std::string status, const std::vector<std::string>& spots, const char* from = "2026-07-01",
                      const char* to = "2026-07-03", std::string code = "") {
    Stored s;
    auto& b = s.Booking;
    b.ID = store::NewID();
    b.Code = code.empty() ? "SO-2026-9" + std::to_string(++stored_) : std::move(code);
    b.CustomerID = customer_;
    b.Channel = "desk";
    b.Status = std::move(status);
    b.StartsOn = D(from);
    b.EndsOn = D(to);
    b.Slots = calendar::Slots("FULL");
    b.Formula = "multi_day";
    b.Version = 1;
    b.CreatedAt = b.UpdatedAt = created_;
    store::InsertBooking(ctx_, db(), a_, b);
    for (std::size_t i = 0; i < spots.size(); ++i) {
      store::BookingLine l;
      l.ID = store::NewID();
      l.BookingID = b.ID;
      l.PackID = pack_.ID;
      l.ZoneID = zone_.ID;
      if (!spots[i].empty()) l.SpotID = spots[i];
      l.AssignmentStatus = spots[i].empty() ? "pending" : "assigned";
      l.SortOrder = static_cast<int>(i);
      l.CreatedAt = l.UpdatedAt = created_;
      s.Lines.push_back(l);
    }
    store::InsertBookingLines(ctx_, db(), a_, s.Lines);
    return s;
  }

  std::int64_t Count(const std::string& table) {
    return db().QueryOne(ctx_, "SELECT COUNT(*) FROM " + table).Get<std::int64_t>(0);
  }
  // The establishment's booking events, oldest first: type and data.
  std::vector<std::pair<std::string, nlohmann::json>> BookingEvents() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    auto rs = db().Query(ctx_,
                         "SELECT type, payload FROM outbox_events WHERE establishment_id = $1 AND type LIKE "
                         "'booking.%' ORDER BY id",
                         {est()});
    while (auto r = rs.Next()) out.emplace_back(r->Get<std::string>(0), nlohmann::json::parse(r->Get<std::string>(1)));
    return out;
  }
  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    for (auto& [type, data] : BookingEvents()) out.push_back(type);
    return out;
  }

  int stored_ = 0;
  auth::Principal api_key_;
  std::vector<std::string> spots_;
  std::string customer_;
  std::shared_ptr<audit::Writer> audit_;
  std::shared_ptr<event::Outbox> outbox_;
  std::shared_ptr<inventory::Service> inventory_;
  std::shared_ptr<pricingcfg::Service> pricing_;
  std::shared_ptr<customer::Service> customers_;
  std::unique_ptr<Service> bookings_;
};

}  // namespace velmora::booking::testing
