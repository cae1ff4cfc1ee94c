#include "domain/renewal/service.h"

namespace velmora::renewal {

PublicProposal Service::GetByToken(const Context&, std::string_view, std::string_view) const { throw ErrNotBuilt; }

PublicAcceptResult Service::AcceptByToken(const Context&, std::string_view, std::string_view,
                                          const PublicAcceptInput&) const {
  throw ErrNotBuilt;
}

PublicProposal Service::DeclineByToken(const Context&, std::string_view, std::string_view, std::string_view) const {
  throw ErrNotBuilt;
}

}  // namespace velmora::renewal
