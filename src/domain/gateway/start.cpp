#include "domain/gateway/webhook.h"

namespace velmora::gateway {

[[noreturn]] void notBuilt(std::string_view what);

StartResult Service::Start(const Context&, store::Querier&, const store::EstablishmentScope&, StartRequest) const {
  notBuilt("payment start");
}

store::PaymentIntent Service::LatestForBooking(const Context&, store::Querier&, const store::EstablishmentScope&,
                                               std::string_view) const {
  notBuilt("payment start");
}

std::vector<store::PaymentIntent> Service::cancelOpen(const Context&, store::Querier&,
                                                      const store::EstablishmentScope&, const ext::Credentials&,
                                                      ext::PaymentProvider&, std::string_view) const {
  notBuilt("payment start");
}

void Service::CancelOpenAttempts(const Context&, store::Querier&, const store::EstablishmentScope&,
                                 std::string_view) const {
  notBuilt("payment start");
}

}  // namespace velmora::gateway
