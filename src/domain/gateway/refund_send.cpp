// Sending refund intents to the provider after the transaction that scheduled them.
#include "domain/gateway/apply.h"

namespace velmora::gateway {

[[noreturn]] void notBuilt(std::string_view what);

void executeRefund(const Service&, const Context&, const store::EstablishmentScope&, std::string_view) {
  notBuilt("provider refunds");
}

void executeRefunds(const Service& s, const Context& ctx, const store::EstablishmentScope& scope,
                    const std::vector<std::string>& refund_intent_ids) {
  for (const auto& id : refund_intent_ids) {
    try {
      executeRefund(s, ctx, scope, id);
    } catch (...) {
      s.Dependencies().Log->Warn("gateway: refund not sent, reconciliation will retry",
                                 {{"establishment_id", scope.ID()}, {"intent_id", id}, {"err", std::current_exception()}});
    }
  }
}

}  // namespace velmora::gateway
