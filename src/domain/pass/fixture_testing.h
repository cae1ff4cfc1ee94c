#pragma once
// For season-pass service tests: the booking fixture's priced 2026 season of "sole" (1 May to
// 30 September, clock at 1 June), spots A1..A3 and a customer, with the pass service over the
// real booking, inventory and customer services.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/booking/fixture_testing.h"
#include "domain/pass/adapters.h"
#include "domain/pass/service.h"

namespace velmora::pass::testing {

using booking::testing::D;

// What fn threw, or null.
inline std::exception_ptr Failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// A validation failure's fields as "field: message", in order; none for any other failure.
inline std::vector<std::string> FieldsOf(const std::exception_ptr& e) {
  std::vector<std::string> out;
  if (const auto* v = errors::As<configerr::ValidationError>(e))
    for (const auto& f : v->Fields()) out.push_back(f.Field + ": " + f.Message);
  return out;
}

class PassTest : public booking::testing::BookingTest {
 protected:
  void SetUp() override {
    BookingTest::SetUp();
    if (IsSkipped()) return;
    booking_svc_ = std::make_shared<booking::Service>(NewDeps());
    svc_ = NewService(PassDeps());
  }

  pass::Deps PassDeps() {
    pass::Deps deps;
    deps.DB = &db();
    deps.Clock = clock_;
    deps.Audit = audit_;
    deps.Outbox = outbox_;
    deps.Bookings = BookingsPort(booking_svc_);
    deps.Inventory = pass::InventoryPort(inventory_);
    deps.Credits = CreditsPort(customers_);
    return deps;
  }

  // A whole-season pass of the customer on the spot, by default from today to the closing day.
  pass::CreateInput Sale(const std::string& spot) const {
    pass::CreateInput in;
    in.CustomerID = customer_;
    in.SeasonID = season_;
    in.SpotID = spot;
    in.PackID = pack_.ID;
    return in;
  }
  pass::Detail Sell(pass::CreateInput in, const auth::Principal* p = nullptr) {
    return svc_->Create(ctx_, p ? p : &owner_, "10.0.0.1", est(), std::move(in));
  }

  // The audit rows of the entity with that action, oldest first: their changes.
  std::vector<nlohmann::json> Audits(const std::string& entity, const std::string& action) {
    std::vector<nlohmann::json> out;
    auto rs = db().Query(ctx_, "SELECT diff FROM audit_log WHERE entity_id = $1 AND action = $2 ORDER BY created_at, id",
                         {entity, action});
    while (auto r = rs.Next()) out.push_back(nlohmann::json::parse(r->Get<std::string>(0)));
    return out;
  }
  std::int64_t SeasonRows(const std::string& booking_id) {
    return db()
        .QueryOne(ctx_, "SELECT COUNT(*) FROM spot_allocations WHERE booking_id = $1 AND kind = 'season'", {booking_id})
        .Get<std::int64_t>(0);
  }

  std::shared_ptr<booking::Service> booking_svc_;
  std::shared_ptr<pass::Service> svc_;
};

}  // namespace velmora::pass::testing
