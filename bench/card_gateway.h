#pragma once
// The card-payment benchmarks' common ground: the gateway as the assembly builds it, over the
// real payment ledger and the card driver, and bookings awaiting a card payment.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "domain/audit/audit.h"
#include "domain/event/outbox.h"
#include "domain/gateway/adapters.h"
#include "domain/gateway/standin_testing.h"
#include "http/admin/cash_desk_testing.h"
#include "store_fill.h"

namespace velmora::bench {

// A run's own migrated database with the establishment "sole" and its customer "Rossi", and the
// stand-in provider on the system clock.
struct CardRun {
  explicit CardRun(const std::string& dialect) : t(store::seed::MigratedTestDB(dialect)), q(*t->db) {
    w.q = &q;
    es = w.Establishment("sole");
    customer = w.Customer(es, "Rossi");
  }
  std::unique_ptr<store::TestDB> t;
  store::DB& q;
  store::seed::World w;
  store::EstablishmentScope es{"", ""};
  std::string customer;
  std::shared_ptr<clock::Clock> clock = clock::System();
  stripe::testing::StandIn provider{clock};
};

// The gateway over the payment ledger of hd (PlugCashDesk first) and the card driver, with the
// stand-in's settings in the given mode (gateway::testing::StandInSettings).
inline std::shared_ptr<gateway::Service> NewCardGateway(store::DB& q, const std::shared_ptr<clock::Clock>& clock,
                                                        const http::httpserver::Deps& hd,
                                                        std::shared_ptr<audit::Writer> audit,
                                                        std::shared_ptr<event::Outbox> outbox,
                                                        std::shared_ptr<stripe::Driver> driver,
                                                        std::string mode = "test", std::string base_url = "") {
  gateway::Deps gd;
  gd.DB = &q;
  gd.Clock = clock;
  gd.Audit = std::move(audit);
  gd.Outbox = std::move(outbox);
  gd.Providers = std::make_shared<gateway::testing::CardOnly>(std::move(driver));
  gd.Settings = std::make_shared<gateway::testing::StandInSettings>(std::move(mode));
  gd.Ledger = gateway::LedgerPort(hd.Payments);
  gd.BaseURL = std::move(base_url);
  return gateway::NewService(std::move(gd));
}

// The same over a cash desk of its own.
inline std::shared_ptr<gateway::Service> NewCardGateway(store::DB& q, const std::shared_ptr<clock::Clock>& clock,
                                                        std::shared_ptr<stripe::Driver> driver,
                                                        std::string mode = "test", std::string base_url = "") {
  auto audit = std::make_shared<audit::Writer>(clock);
  auto outbox = std::make_shared<event::Outbox>(clock);
  http::httpserver::Deps hd;
  http::admin::paneltest::PlugCashDesk(hd, q, clock, audit, outbox);
  return NewCardGateway(q, clock, hd, audit, outbox, std::move(driver), std::move(mode), std::move(base_url));
}

// n desk bookings "SO-2026-<i>" of 50 euro for 2026-07-20 awaiting payment, ids from the series
// prefix "0001", created at `at`.
inline void FillAwaitingBookings(const Context& ctx, store::DB& q, const store::EstablishmentScope& es,
                                 const std::string& customer, long n, Instant at) {
  const std::string jsonb = q.IsPostgres() ? "::jsonb" : "";
  Fill(ctx, q, n, "bookings",
       "id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
       "total_amount, paid_amount, created_at, updated_at, price_snapshot",
       fmt::format("{}, $1, 'SO-2026-' || n.i, $2, 'desk', 'pending_payment', $3, $3, 'FULL', 'day', 5000, 0, "
                   "$4, $4, '{{\"total\":5000}}'{}",
                   SeriesID(q, "0001", "n.i"), jsonb),
       {es.ID(), customer, calendar::Date::Parse("2026-07-20"), at});
}

}  // namespace velmora::bench
