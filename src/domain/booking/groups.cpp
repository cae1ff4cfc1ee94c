#include "domain/booking/groups.h"

#include <stdexcept>

namespace velmora::booking {

// Bodies follow once the shared input records exist.
void applyGroup(const Context&, store::Querier&, const store::EstablishmentScope&, store::Booking&, const GroupInput&,
                nlohmann::json*) {
  throw std::logic_error("booking: group step not built yet");
}

void defaultPartnerFromAgreement(const Context&, store::Querier&, const store::EstablishmentScope&, store::Booking&) {
  throw std::logic_error("booking: group step not built yet");
}

void applyAgreementPatch(const Context&, store::Querier&, const store::EstablishmentScope&, store::Booking&,
                         const std::optional<std::string>&, nlohmann::json&) {
  throw std::logic_error("booking: group step not built yet");
}

void applyPatchM8(const Context&, store::Querier&, const store::EstablishmentScope&, store::Booking&,
                  const PatchInput&, nlohmann::json&) {
  throw std::logic_error("booking: group step not built yet");
}

void applyCreateM8(const Context&, store::Querier&, const store::EstablishmentScope&, store::Booking&,
                   const GroupInput&) {
  throw std::logic_error("booking: group step not built yet");
}

}  // namespace velmora::booking
