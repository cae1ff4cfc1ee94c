#include "domain/online/internal.h"
#include "domain/online/service.h"

namespace velmora::online {

StripeView MakeStripeView(const store::PaymentProviderSettings&) { throw ErrNotBuilt; }

std::vector<std::string> Service::providerCodes() const { throw ErrNotBuilt; }
bool Service::providerOnline(std::string_view) const { throw ErrNotBuilt; }
PaymentSettings Service::paymentsView(const Context&, store::Querier&, const store::EstablishmentScope&) const {
  throw ErrNotBuilt;
}
std::vector<std::string> Service::saveProvider(const Context&, store::Tx&, const store::EstablishmentScope&,
                                               std::string_view, std::string_view, const std::optional<StripeInput>&,
                                               Instant) const {
  throw ErrNotBuilt;
}
Credentials Service::decrypt(const store::PaymentProviderSettings&) const { throw ErrNotBuilt; }
store::PaymentProviderSettings Service::providerForBooking(const Context&, store::Querier&,
                                                           const store::EstablishmentScope&, bool) const {
  throw ErrNotBuilt;
}
online::ProviderConfig Service::providerConfig(const store::PaymentProviderSettings&) const { throw ErrNotBuilt; }

PaymentSettings Service::GetPayments(const Context&, const auth::Principal*, std::string_view) const {
  throw ErrNotBuilt;
}
PaymentSettings Service::UpdatePayments(const Context&, const auth::Principal*, std::string_view,
                                        std::optional<std::int64_t>, const PaymentSettingsInput&) const {
  throw ErrNotBuilt;
}
TestResult Service::TestPayments(const Context&, const auth::Principal*, std::string_view) const {
  throw ErrNotBuilt;
}
online::ProviderConfig Service::ActiveProvider(const Context&, store::Querier&, const store::EstablishmentScope&,
                                       bool) const {
  throw ErrNotBuilt;
}
online::ProviderConfig Service::ProviderConfig(const Context&, store::Querier&, const store::EstablishmentScope&,
                                       std::string_view, std::string_view) const {
  throw ErrNotBuilt;
}

}  // namespace velmora::online
