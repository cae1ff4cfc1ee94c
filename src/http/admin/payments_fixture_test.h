/*
 * Wires the payment, cash, fiscal and booking services together the way the panel needs them, then
 * starts a server over them. Small port classes inside the fixture forward the payment service's
 * calls to the real services, so a payment made over HTTP passes through real code at each step.
 * Setup also opens a cash session, and the helpers below build paths, create bookings, take
 * payments and read the database directly.
 */
#pragma once
// The panel over HTTP with the whole cash desk plugged in: the payment ledger over the real
// booking ledger and booking service (its payments port and confirmer), the cash service, the
// fiscal service with the built-in "none" driver and the credit service, and an open session on
// the "main" register.
#include <memory>
#include <string>
#include <vector>

#include "app/registry.h"
#include "domain/booking/ledger.h"
#include "domain/cash/service.h"
#include "domain/fiscal/service.h"
#include "domain/payment/adapters.h"
#include "domain/payment/service.h"
#include "http/admin/bookings_fixture_test.h"

namespace velmora::http::admin::paneltest {

class PaymentPanel : public BookingPanel {
 protected:
  // The services as the payment ledger's ports.
  class cashPort final : public payment::CashDesk {
   public:
    explicit cashPort(std::shared_ptr<cash::Service> s) : s_(std::move(s)) {}
    // Runs on the caller's Querier, so the session lookup uses the same database handle as the
    // payment it is for.
    std::optional<std::string> SessionForPayment(const Context& ctx, store::Querier& q,
                                                 const store::EstablishmentScope& scope,
                                                 const std::optional<std::string>& requested,
                                                 std::string_view method) const override {
      return s_->SessionForPayment(ctx, q, scope, requested, method);
    }

   private:
    std::shared_ptr<cash::Service> s_;
  };
  // Forwards the stored payment to the fiscal service, again on the caller's Querier.
  class fiscalPort final : public payment::Fiscal {
   public:
    explicit fiscalPort(std::shared_ptr<fiscal::Service> s) : s_(std::move(s)) {}
    void RecordPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       const store::Payment& p) const override {
      s_->RecordPayment(ctx, q, scope, p);
    }

   private:
    std::shared_ptr<fiscal::Service> s_;
  };
  // Exposes just the provider lookup of the registry, which is the part the payment service asks
  // for.
  class providersPort final : public payment::Providers {
   public:
    explicit providersPort(std::shared_ptr<app::Registry> r) : r_(std::move(r)) {}
    std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const override {
      return r_->PaymentProvider(code);
    }

   private:
    std::shared_ptr<app::Registry> r_;
  };

  // The base setup must come first: clock_, audit_, outbox_ and deps_.Credits are used here
  // without being set here.
  void SetUp() override {
    BookingPanel::SetUp();
    if (IsSkipped()) return;
    // One registry serves both the fiscal service and the provider port, so they look things up in
    // the same place.
    auto registry = std::make_shared<app::Registry>(clock_, "", ext::Extensions{});
    deps_.Cash = std::make_shared<cash::Service>(cash::Deps{&db(), clock_, audit_, outbox_, nullptr});
    deps_.Fiscal = std::make_shared<fiscal::Service>(fiscal::Deps{&db(), clock_, audit_, outbox_, nullptr, registry});
    payment::Deps pd;
    pd.DB = &db();
    pd.Clock = clock_;
    pd.Audit = audit_;
    pd.Outbox = outbox_;
    pd.Bookings = payment::LedgerPort(std::make_shared<booking::Ledger>(booking::LedgerDeps{clock_}));
    pd.Cash = std::make_shared<cashPort>(deps_.Cash);
    pd.Fiscal = std::make_shared<fiscalPort>(deps_.Fiscal);
    pd.Credits = deps_.Credits;
    pd.Providers = std::make_shared<providersPort>(registry);
    // Payments and bookings need each other. The payment service is built first without a
    // confirmer, the booking service then gets a port onto it, and SetConfirmer closes the circle.
    deps_.Payments = payment::NewService(std::move(pd));
    auto bd = BookingDeps();
    bd.Payments = payment::BookingPaymentsPort(deps_.Payments);
    deps_.Bookings = std::make_shared<booking::Service>(std::move(bd));
    deps_.Payments->SetConfirmer(payment::ConfirmerPort(deps_.Bookings));
    // Built once deps_ holds the final services, and before the session is opened, because that
    // goes through HTTP.
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
    auto open = Do("POST", Est("/cash-sessions"), operator_, R"({"opening_float":10000})");
    // A fatal failure here keeps the test body from running, so no test starts without its
    // session.
    ASSERT_EQ(open.status, 201) << open.body;
    session_ = JSON(open)["id"];
  }

  std::string Est(const std::string& rest) const { return "/api/admin/v1/establishments/" + sole_.ID() + rest; }
  std::string Payments(const std::string& booking) const { return Bookings("/" + booking + "/payments"); }
  std::string Refunds(const std::string& booking) const { return Bookings("/" + booking + "/refunds"); }

  // A complete raw header line; the closing CRLF is part of it.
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

  // The statement must yield a number in its first column, such as a COUNT.
  std::int64_t CountWhere(const std::string& sql, const store::Args& args) {
    return db().QueryOne(ctx_, sql, args).Get<std::int64_t>(0);
  }
  // Reads the stored amount past the API, so a test can compare what was answered with what was
  // written.
  money::Cents Paid(const std::string& booking) {
    return db().QueryOne(ctx_, "SELECT paid_amount FROM bookings WHERE id = $1", {booking}).Get<std::int64_t>(0);
  }

  // Id of the cash session opened in SetUp, for tests that name it.
  std::string session_;
};

}  // namespace velmora::http::admin::paneltest
