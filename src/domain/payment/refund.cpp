#include "domain/payment/service.h"

namespace velmora::payment {

namespace {

[[noreturn]] void notBuilt() {
  throw errors::Wrap(std::make_exception_ptr(configerr::ErrNotImplemented), "payment: refunds: not built yet");
}

}  // namespace

Result Service::RefundBooking(const Context&, const auth::Principal*, std::string_view, std::string_view,
                              RefundRequest) const {
  notBuilt();
}

store::Payment Service::RecordRefund(const Context&, store::Querier&, const auth::Principal*,
                                     const store::EstablishmentScope&, RefundRequest) const {
  notBuilt();
}

Cents Service::CreditRefundSplit(const Context&, store::Querier&, const store::EstablishmentScope&, Cents,
                                 std::string_view) const {
  notBuilt();
}

Cents Service::CreditToReturn(const Context&, store::Querier&, const store::EstablishmentScope&,
                              std::string_view) const {
  notBuilt();
}

void Service::CheckNoOpenRefundRequest(const Context&, store::Querier&, const store::EstablishmentScope&,
                                       std::string_view) const {
  notBuilt();
}

Result Service::refundInTx(const Context&, store::Querier&, const auth::Principal*, std::string_view,
                           const store::EstablishmentScope&, const store::Booking&, const estInfo&,
                           RefundRequest) const {
  notBuilt();
}

}  // namespace velmora::payment
