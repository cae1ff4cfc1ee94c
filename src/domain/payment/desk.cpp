#include "domain/payment/service.h"

namespace velmora::payment {

namespace {

[[noreturn]] void notBuilt() {
  throw errors::Wrap(std::make_exception_ptr(configerr::ErrNotImplemented), "payment: desk payments: not built yet");
}

}  // namespace

Result Service::RecordPayment(const Context&, const auth::Principal*, std::string_view, std::string_view,
                              std::string_view, Input) const {
  notBuilt();
}

Result Service::RecordCounterSale(const Context&, const auth::Principal*, std::string_view, std::string_view,
                                  CounterSaleInput) const {
  notBuilt();
}

store::Page<store::PaymentWithBooking> Service::List(const Context&, const auth::Principal*, std::string_view,
                                                     std::string_view, int, const store::PaymentFilter&) const {
  notBuilt();
}

std::vector<store::Payment> Service::BookingPayments(const Context&, const auth::Principal*, std::string_view,
                                                     std::string_view) const {
  notBuilt();
}

std::vector<store::Payment> Service::ListByBooking(const Context&, store::Querier&, const store::EstablishmentScope&,
                                                   std::string_view) const {
  notBuilt();
}

}  // namespace velmora::payment
