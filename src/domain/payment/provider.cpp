#include "domain/payment/service.h"

namespace velmora::payment {

Result Service::RecordProviderPayment(const Context&, store::Querier&, const store::EstablishmentScope&,
                                      const ProviderPayment&) const {
  throw errors::Wrap(std::make_exception_ptr(configerr::ErrNotImplemented), "payment: provider payments: not built yet");
}

store::Payment Service::RecordProviderRefund(const Context&, store::Querier&, const store::EstablishmentScope&,
                                             const ProviderRefund&) const {
  throw errors::Wrap(std::make_exception_ptr(configerr::ErrNotImplemented), "payment: provider refunds: not built yet");
}

}  // namespace velmora::payment
