#include "domain/renewal/service.h"

namespace velmora::renewal {

int Service::Sync(const Context&) const { throw ErrNotBuilt; }

// Nothing to run until the sync is there.
std::vector<jobs::Job> Service::Jobs() const { return {}; }

std::string Service::Name() const { return "renewal"; }

void Service::Handle(const Context&, const ext::Event&) { throw ErrNotBuilt; }

}  // namespace velmora::renewal
