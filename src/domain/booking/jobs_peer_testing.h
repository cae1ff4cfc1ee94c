#pragma once
// Reaches the private steps of the jobs and the online assignment from their tests.
#include "domain/booking/service.h"

namespace velmora::booking {

class ServiceTestPeer {
 public:
  explicit ServiceTestPeer(const Service& s) : s_(s) {}
  std::optional<Allocation> AssignOnline(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                         const store::Booking& b, Instant at) const {
    return s_.assignOnline(ctx, q, scope, b, at);
  }

 private:
  const Service& s_;
};

}  // namespace velmora::booking
