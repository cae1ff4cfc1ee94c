#pragma once
// For tests and benchmarks of the cash desk over HTTP: the server's cash, fiscal and payment
// services wired as the application assembly wires them.
#include <memory>
#include <string_view>

#include "app/registry.h"
#include "domain/booking/ledger.h"
#include "domain/cash/service.h"
#include "domain/fiscal/service.h"
#include "domain/payment/adapters.h"
#include "domain/payment/service.h"
#include "http/httpserver/httpserver.h"

namespace velmora::http::admin::paneltest {

// The registry's payment providers as the payment ledger's port.
class RegistryProviders final : public payment::Providers {
 public:
  explicit RegistryProviders(std::shared_ptr<app::Registry> r) : r_(std::move(r)) {}
  std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const override {
    return r_->PaymentProvider(code);
  }

 private:
  std::shared_ptr<app::Registry> r_;
};

// The cash and fiscal services (the fiscal one with the registry's drivers) and the payment ledger
// over them, the real booking ledger and the credit service, as the assembly wires them.
inline void PlugCashDesk(httpserver::Deps& deps, store::DB& db, const std::shared_ptr<clock::Clock>& clock,
                         const std::shared_ptr<audit::Writer>& audit, const std::shared_ptr<event::Outbox>& outbox) {
  auto registry = std::make_shared<app::Registry>(clock, "", ext::Extensions{});
  deps.Cash = std::make_shared<cash::Service>(cash::Deps{&db, clock, audit, outbox, nullptr});
  deps.Fiscal = std::make_shared<fiscal::Service>(fiscal::Deps{&db, clock, audit, outbox, nullptr, registry});
  payment::Deps pd;
  pd.DB = &db;
  pd.Clock = clock;
  pd.Audit = audit;
  pd.Outbox = outbox;
  pd.Bookings = payment::LedgerPort(std::make_shared<booking::Ledger>(booking::LedgerDeps{clock}));
  pd.Cash = payment::CashDeskPort(deps.Cash);
  pd.Fiscal = payment::FiscalPort(deps.Fiscal);
  pd.Credits = deps.Credits;
  pd.Providers = std::make_shared<RegistryProviders>(registry);
  deps.Payments = payment::NewService(std::move(pd));
}

}  // namespace velmora::http::admin::paneltest
