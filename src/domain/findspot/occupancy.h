#pragma once
// Find-a-spot candidates from the database: the spots of the zones the request may use, free on
// every half-day that no live allocation row takes, and the customer's previous spot. Reads only.
#include <memory>

#include "clock/clock.h"
#include "domain/findspot/service.h"
#include "store/db.h"

namespace velmora::findspot {

class StoreOccupancy : public Occupancy {
 public:
  StoreOccupancy(store::DB& db, std::shared_ptr<clock::Clock> clock) : db_(db), clock_(std::move(clock)) {}

  // Five statements at most, whatever the number of spots and days.
  Candidates FindSpotCandidates(const Context& ctx, const store::EstablishmentScope& scope,
                                const Query& q) const override;

 private:
  store::DB& db_;
  std::shared_ptr<clock::Clock> clock_;
};

}  // namespace velmora::findspot
