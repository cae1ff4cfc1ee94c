// Sending refund intents to the provider after the transaction that scheduled them.
#include "domain/gateway/apply.h"

namespace velmora::gateway {

void executeRefunds(const Service& s, const Context&, const store::EstablishmentScope& scope,
                    const std::vector<std::string>& refund_intent_ids) {
  // Not sent from here yet: the reconciliation finds them still "created".
  for (const auto& id : refund_intent_ids) {
    s.Dependencies().Log->Info("gateway: refund left to the reconciliation",
                               {{"establishment_id", scope.ID()}, {"intent_id", id}});
  }
}

}  // namespace velmora::gateway
