/*
 * Runs the admin server for tests with a notification service that shares the test's database and
 * clock. SetUp puts the service into deps_, builds the server from it and then seeds the booking.
 * Tests send requests below base_ and count the logged messages with Queued.
 */
#pragma once
// The assembled server with a notification service over a key ring, one customer and one
// confirmed booking of the establishment "sole".
#include <memory>
#include <string>

#include "domain/notify/service.h"
#include "http/admin/panel_testing.h"
#include "store/seed_testing.h"

namespace velmora::http::admin::paneltest {

class NotifyPanel : public Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip in the base ends only the base's SetUp, so without this check the set-up would go on.
    if (IsSkipped()) return;
    notify::Deps nd;
    nd.DB = &db();
    nd.Clock = clock_;
    nd.Audit = audit_;
    nd.Keys = std::make_shared<crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')}));
    nd.BaseURL = "https://spiaggia.example";
    notify_ = std::make_shared<notify::Service>(std::move(nd));
    deps_.Notify = notify_;
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
    base_ = "/api/admin/v1/establishments/" + sole_.ID();
    seed_.q = &db();
    customer_ = seed_.Customer(sole_, "Rossi", "anna@example.it");
    booking_ = seed_.AddBooking(sole_, {.customer = customer_,
                                        .starts = calendar::Date::FromYMD(2026, 8, 1),
                                        .ends = calendar::Date::FromYMD(2026, 8, 3),
                                        .total = 5000,
                                        .code = "SOLE-1"});
  }
  // The same server without a notification service.
  void WithoutNotify() {
    // Must precede the new server, which is built from deps_; notify_ still holds the service.
    deps_.Notify.reset();
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }
  std::int64_t Queued() { return db().QueryOne(ctx_, "SELECT COUNT(*) FROM message_log").Get<std::int64_t>(0); }

  std::shared_ptr<notify::Service> notify_;
  store::seed::World seed_;
  std::string base_, customer_, booking_;
};

}  // namespace velmora::http::admin::paneltest
