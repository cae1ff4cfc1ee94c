// Manage links: issuing, resolving, the public request.
#include "domain/notify/internal.h"
#include "domain/notify/service.h"

namespace velmora::notify {

using internal::notBuilt;

std::string HashLinkToken(std::string_view) { notBuilt("HashLinkToken"); }
Instant LinkExpiry(const store::Booking&, const store::Establishment&, Instant) { notBuilt("LinkExpiry"); }

MagicLink Service::IssueMagicLink(const Context&, store::Querier&, const store::EstablishmentScope&, std::string_view,
                                  const std::optional<std::string>&) const {
  notBuilt("IssueMagicLink");
}
store::MagicLinkToken Service::ResolveMagicLink(const Context&, store::Querier&, const store::EstablishmentScope&,
                                                std::string_view) const {
  notBuilt("ResolveMagicLink");
}
void Service::RequestLink(const Context&, const store::EstablishmentScope&, std::string_view, std::string_view) const {
  notBuilt("RequestLink");
}

}  // namespace velmora::notify
