#include "domain/renewal/service.h"

namespace velmora::renewal {

Campaign Service::UpdateCampaign(const Context&, const auth::Principal*, std::string_view, std::string_view,
                                 std::optional<std::int64_t>, UpdateInput) const {
  throw ErrNotBuilt;
}

}  // namespace velmora::renewal
