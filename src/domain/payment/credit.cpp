#include "domain/payment/service.h"

namespace velmora::payment {

namespace {

[[noreturn]] void notBuilt() {
  throw errors::Wrap(std::make_exception_ptr(configerr::ErrNotImplemented), "payment: credit payments: not built yet");
}

}  // namespace

store::Payment Service::PayWithCredit(const Context&, const store::EstablishmentScope&, std::string_view, Cents,
                                      std::string_view) const {
  notBuilt();
}

std::optional<store::Payment> Service::PayHeldWithCredit(const Context&, const store::EstablishmentScope&,
                                                         std::string_view, Cents, std::string_view) const {
  notBuilt();
}

std::optional<store::Payment> Service::payCredit(const Context&, const store::EstablishmentScope&, std::string_view,
                                                 creditPayment) const {
  notBuilt();
}

}  // namespace velmora::payment
