/*
 * Answers both provider-settings lookups by throwing store::ErrNotFound whatever the scope or
 * arguments, so a caller handed the object from the factory meets the store's own not-found error
 * instead of a null or half-filled config.
 */
#include "domain/gateway/no_settings.h"

#include "store/errors.h"

namespace velmora::gateway {
namespace {

class noProviderSettings final : public ProviderSettings {
 public:
  gateway::ProviderConfig ActiveProvider(const Context&, store::Querier&, const store::EstablishmentScope&,
                                         bool) const override {
    throw store::ErrNotFound;
  }
  gateway::ProviderConfig ProviderConfig(const Context&, store::Querier&, const store::EstablishmentScope&,
                                         std::string_view, std::string_view) const override {
    throw store::ErrNotFound;
  }
};

}  // namespace

std::shared_ptr<const ProviderSettings> NoProviderSettings() {
  return std::make_shared<noProviderSettings>();
}

}  // namespace velmora::gateway
