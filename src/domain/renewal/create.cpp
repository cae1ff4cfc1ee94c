#include "domain/renewal/service.h"

namespace velmora::renewal {

CreateResult Service::CreateCampaign(const Context&, const auth::Principal*, std::string_view, CreateInput) const {
  throw ErrNotBuilt;
}

}  // namespace velmora::renewal
