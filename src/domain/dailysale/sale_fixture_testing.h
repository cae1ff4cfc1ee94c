#pragma once
// The sales' world: the payment fixtures (booking service over the real inventory, pricing and
// customers, the payment ledger with an open cash session and a fiscal fake) with the ticket
// service and the day-sale service over all of them. Sales are for 2026-07-10 ("std" costs 25
// euro a day on the seat zone "front", spots A1..A3); today is 2026-06-01.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "domain/configerr/testing.h"
#include "domain/dailysale/service.h"
#include "domain/payment/fixture_testing.h"
#include "store/daily_sales.h"

namespace velmora::dailysale::testing {

using booking::testing::D;
using booking::testing::FailsWith;

using configerr::testing::Findings;

class SaleTest : public payment::testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    if (IsSkipped()) return;
    tickets_ = std::make_shared<ticketing::Service>(ticketing::Deps{&db(), clock_, audit_});
    sales_ = std::make_unique<Service>(SaleDeps());
  }

  Deps SaleDeps() {
    Deps d{&db(), clock_, audit_, nullptr, CustomerPort(customers_)};
    d.Bookings = BookingPort(confirmer_);
    d.Payments = std::make_shared<PaymentRecorder>(svc_);
    d.Tickets = TicketPort(tickets_);
    d.AvailabilityIn = AvailabilityOf(inventory_);
    return d;
  }

  SaleInput OnSpot(const std::string& spot) {
    SaleInput in;
    in.Target.SpotID = spot;
    in.Date = D("2026-07-10");
    in.Slots = "FULL";
    in.PackID = pack_.ID;
    in.Payment.Method = "cash";
    return in;
  }
  SaleInput InZone(const std::string& zone) {
    auto in = OnSpot("");
    in.Target.ZoneID = zone;
    return in;
  }

  // A zone priced as "front" is; "zone" and "quantity" zones get a system pool of the capacity.
  std::string AddZone(std::string code, std::string mode, std::int64_t capacity = 0) {
    auto z = CategoryZone(std::move(code), "A");
    db().Exec(ctx_, "UPDATE zones SET assignment_mode = $1 WHERE id = $2", {mode, z.ID});
    if (mode != "seat")
      db().Exec(ctx_,
                "INSERT INTO pools (id, establishment_id, zone_id, component_code, capacity, system_managed, "
                "created_at, updated_at) VALUES ($1, $2, $3, 'lettino', $4, $5, $6, $6)",
                {store::NewID(), a_.ID(), z.ID, capacity, true, created_});
    return z.ID;
  }

  // What a sale leaves behind.
  struct Rows {
    std::int64_t bookings, payments, tickets, fiscal, spots, pools;
    bool operator==(const Rows&) const = default;
  };
  Rows Written() {
    return {Count("bookings"),         Count("payments"),         Count("tickets"),
            Count("fiscal_documents"), Count("spot_allocations"), Count("pool_allocations")};
  }

  // Runs the sales at once, one thread each; the error of each, or none.
  std::vector<std::exception_ptr> AtOnce(const std::vector<std::function<void()>>& sales) {
    std::vector<std::exception_ptr> errs(sales.size());
    std::atomic<std::size_t> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sales.size(); ++i)
      threads.emplace_back([&, i] {
        ready++;
        while (ready < sales.size()) std::this_thread::yield();
        try {
          sales[i]();
        } catch (...) {
          errs[i] = std::current_exception();
        }
      });
    for (auto& t : threads) t.join();
    return errs;
  }

  std::shared_ptr<ticketing::Service> tickets_;
  std::unique_ptr<Service> sales_;
};

}  // namespace velmora::dailysale::testing
