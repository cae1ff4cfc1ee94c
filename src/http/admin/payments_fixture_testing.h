#pragma once
// The panel over HTTP with the whole cash desk plugged in: the payment ledger over the real
// booking ledger and booking service (its payments port and confirmer), the cash service, the
// fiscal service with the built-in "none" driver and the credit service, and an open session on
// the "main" register.
#include <memory>
#include <string>
#include <vector>

#include "domain/payment/adapters.h"
#include "http/admin/bookings_fixture_testing.h"
#include "http/admin/cash_desk_testing.h"

namespace velmora::http::admin::paneltest {

class PaymentPanel : public BookingPanel {
 protected:
  void SetUp() override {
    BookingPanel::SetUp();
    if (IsSkipped()) return;
    PlugCashDesk(deps_, db(), clock_, audit_, outbox_);
    auto bd = BookingDeps();
    bd.Payments = payment::BookingPaymentsPort(deps_.Payments);
    deps_.Bookings = std::make_shared<booking::Service>(std::move(bd));
    deps_.Payments->SetConfirmer(payment::ConfirmerPort(deps_.Bookings));
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
    auto open = Do("POST", Est("/cash-sessions"), operator_, R"({"opening_float":10000})");
    ASSERT_EQ(open.status, 201) << open.body;
    session_ = JSON(open)["id"];
  }

  std::string Est(const std::string& rest) const { return "/api/admin/v1/establishments/" + sole_.ID() + rest; }
  std::string Payments(const std::string& booking) const { return Bookings("/" + booking + "/payments"); }
  std::string Refunds(const std::string& booking) const { return Bookings("/" + booking + "/refunds"); }

  static std::string Key(const std::string& key) { return "Idempotency-Key: " + key + "\r\n"; }

  // A confirmed one-day booking at the desk (2,500 cents) on the spot and day; its id.
  std::string Booked(int spot = 0, const std::string& day = "2026-07-10") {
    return Create(Body(spots_[spot], day))["id"];
  }

  // A desk payment that must be taken; its reply.
  json Pay(const std::string& booking, money::Cents amount, const std::string& method = "cash") {
    auto a = Do("POST", Payments(booking), operator_,
                json{{"amount", amount}, {"method", method}}.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return JSON(a);
  }

  std::int64_t CountWhere(const std::string& sql, const store::Args& args) {
    return db().QueryOne(ctx_, sql, args).Get<std::int64_t>(0);
  }
  money::Cents Paid(const std::string& booking) {
    return db().QueryOne(ctx_, "SELECT paid_amount FROM bookings WHERE id = $1", {booking}).Get<std::int64_t>(0);
  }

  std::string session_;
};

}  // namespace velmora::http::admin::paneltest
