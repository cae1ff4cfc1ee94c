#pragma once
// For payment service tests: the booking fixtures with the real booking ledger, confirmer and
// credit service, the built-in manual provider, an open cash session and small fakes of the
// cash desk and the fiscal service (the fake writes a fiscal document row in the payment's
// transaction, so a rollback shows).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/builtin/builtin.h"
#include "domain/booking/status_fixture_testing.h"
#include "domain/credit/service.h"
#include "domain/payment/adapters.h"
#include "domain/payment/service.h"
#include "errors/testing.h"

namespace velmora::payment::testing {

using booking::testing::D;
using booking::testing::FailsWith;

// The requested session, else the establishment's open one. Payments may run in parallel.
class FakeCash final : public CashDesk {
 public:
  std::optional<std::string> SessionForPayment(const Context&, store::Querier&, const store::EstablishmentScope&,
                                               const std::optional<std::string>& requested,
                                               std::string_view method) const override {
    {
      std::lock_guard lock(mu_);
      methods.push_back(std::string(method));
    }
    return requested ? requested : std::optional(open);
  }
  std::string open;
  mutable std::vector<std::string> methods;  // read once the payments are done

 private:
  mutable std::mutex mu_;
};

class FakeFiscal final : public Fiscal {
 public:
  void RecordPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     const store::Establishment&, const store::Payment& p) const override {
    if (fail) throw errors::Error("printer on fire");
    if (p.Test) return;
    q.Exec(ctx,
           "INSERT INTO fiscal_documents (id, establishment_id, payment_id, driver, status, business_date, "
           "created_at, updated_at) VALUES ($1, $2, $3, 'none', 'issued', $4, $5, $5)",
           {store::NewID(), scope.ID(), p.ID, p.BusinessDate.String(), p.CreatedAt});
  }
  std::atomic<bool> fail = false;
};

class FakeProviders final : public Providers {
 public:
  std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const override {
    return code == "manual" && present ? manual : nullptr;
  }
  std::shared_ptr<ext::PaymentProvider> manual = std::make_shared<app::builtin::Manual>();
  bool present = true;
};

class LedgerTest : public booking::testing::StatusTest {
 protected:
  void SetUp() override {
    StatusTest::SetUp();
    if (IsSkipped()) return;
    store::InsertUser(ctx_, db(), store::User{.ID = cashier_.UserID, .Email = "cassa@example.com", .PasswordHash = "x",
                                              .Name = "Cassa", .CreatedAt = created_, .UpdatedAt = created_});
    credits_ = std::make_shared<credit::Service>(credit::Deps{&db(), clock_, audit_, outbox_, nullptr});
    cash_->open = OpenSession(a_);
    svc_ = NewService(PaymentDeps());
    auto bd = NewDeps();
    bd.Payments = BookingPaymentsPort(svc_);
    confirmer_ = std::make_shared<booking::Service>(std::move(bd));
    svc_->SetConfirmer(ConfirmerPort(confirmer_));
  }

  Deps PaymentDeps() {
    Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Audit = audit_;
    d.Outbox = outbox_;
    d.Bookings = LedgerPort(std::make_shared<booking::Ledger>(booking::LedgerDeps{clock_}));
    d.Cash = cash_;
    d.Fiscal = fiscal_;
    d.Credits = credits_;
    d.Providers = providers_;
    return d;
  }

  // An open session on a register of its own.
  std::string OpenSession(const store::EstablishmentScope& s) {
    auto reg = store::NewID(), id = store::NewID();
    auto code = "r" + std::to_string(++registers_);
    db().Exec(ctx_,
              "INSERT INTO cash_registers (id, establishment_id, code, name, created_at, updated_at) "
              "VALUES ($1, $2, $3, $3, $4, $4)",
              {reg, s.ID(), code, created_});
    db().Exec(ctx_,
              "INSERT INTO cash_sessions (id, establishment_id, register, register_id, opened_at, created_at, "
              "updated_at) VALUES ($1, $2, $3, $4, $5, $5, $5)",
              {id, s.ID(), code, reg, created_});
    return id;
  }

  // A booking in the status with the amounts and a price of 61 % at 22 % and 39 % at 10 %.
  store::Booking Priced(std::string status, Cents total, Cents paid = 0, Cents deposit = 0) {
    // A hold holds its spot days: one spot of three, a later week every three holds.
    store::Booking b;
    if (status == "held" || status == "pending_payment") {
      const int n = holds_++;
      const auto from = D("2026-07-01").AddDays(7 * (n / 3)).String(), to = D("2026-07-03").AddDays(7 * (n / 3)).String();
      b = Seed(status, {spots_[n % 3]}, from.c_str(), to.c_str());
    } else {
      b = StoreBooking(status, {}).Booking;
    }
    nlohmann::json price = {{"total", total},
                            {"vat", {{{"rate", 22}, {"taxable", 5000}, {"tax", 1100}},
                                     {{"rate", 10}, {"taxable", 3545}, {"tax", 355}}}}};
    db().Exec(ctx_,
              "UPDATE bookings SET total_amount = $1, paid_amount = $2, deposit_due = $3, price_snapshot = $4 "
              "WHERE id = $5",
              {total, paid, deposit, price.dump(), b.ID});
    return Get(b.ID);
  }

  void GiveCredit(const std::string& customer, Cents amount) {
    credit::GrantInput in;
    in.Amount = amount;
    in.Source = "manual";
    credits_->Grant(ctx_, &owner_, est(), customer, in);
  }
  Cents Balance(const std::string& customer) {
    return credits_->CreditBalance(ctx_, db(), a_, customer, D("2026-06-01"));
  }

  Input Desk(Cents amount, std::string method = "cash", std::string key = "") {
    Input in;
    in.Amount = amount;
    in.Method = std::move(method);
    in.IdempotencyKey = std::move(key);
    return in;
  }

  std::int64_t CountWhere(const std::string& sql, const store::Args& args) {
    return db().QueryOne(ctx_, sql, args).Get<std::int64_t>(0);
  }
  // Every trace a ledger row leaves: rows, fiscal documents, payment audit rows and events.
  struct Traces {
    std::int64_t payments, fiscal, audit, events;
    bool operator==(const Traces&) const = default;
  };
  Traces Written() {
    return {Count("payments"), Count("fiscal_documents"),
            CountWhere("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'payment'", {}),
            CountWhere("SELECT COUNT(*) FROM outbox_events WHERE type LIKE 'payment.%'", {})};
  }

  int registers_ = 0, holds_ = 0;
  std::shared_ptr<FakeCash> cash_ = std::make_shared<FakeCash>();
  std::shared_ptr<FakeFiscal> fiscal_ = std::make_shared<FakeFiscal>();
  std::shared_ptr<FakeProviders> providers_ = std::make_shared<FakeProviders>();
  std::shared_ptr<credit::Service> credits_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<booking::Service> confirmer_;
};

}  // namespace velmora::payment::testing
