#include "domain/gateway/webhook.h"

namespace velmora::gateway {

[[noreturn]] void notBuilt(std::string_view what);

void Service::succeed(const Context&, txn&, store::PaymentIntent&, Cents) const { notBuilt("provider payments"); }

void Service::schedule(const Context&, txn&, const store::PaymentIntent&, std::string_view, Cents, std::string_view,
                       std::string_view) const {
  notBuilt("automatic refunds");
}

void Service::inSavepoint(const Context&, txn&, bool, const std::function<void()>&) const {
  notBuilt("provider payments");
}

bool Service::lateConfirm(const Context&, txn&, std::string_view, const store::Payment&) const { return false; }

void Service::refundExcess(const Context&, txn&, const store::PaymentIntent&, const store::Payment&, Cents) const {
  notBuilt("automatic refunds");
}

void Service::RefundExpiredBooking(const Context&, store::Querier&, const store::EstablishmentScope&,
                                   std::string_view) const {
  notBuilt("automatic refunds");
}

}  // namespace velmora::gateway
