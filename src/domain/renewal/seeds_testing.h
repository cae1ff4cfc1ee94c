/*
 * Puts a campaign and its proposals in place without going through Service, so there is no
 * permission check, deadline validation, audit row or event. Call InsertCampaign first and hand
 * the id it returns to InsertProposal. Both write through the caller's querier, and the seasons,
 * bookings, spot and pack are the caller's to supply.
 */
#pragma once
// Renewal rows written straight to the store, for tests that bring their own bookings.
#include <string>

#include "store/bookings.h"
#include "store/ids.h"
#include "store/renewals.h"

namespace velmora::renewal::testing {

inline std::string InsertCampaign(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                  const std::string& source_season, const std::string& target_season,
                                  Instant deadline, Instant created) {
  // Fields not set here keep their defaults.
  store::RenewalCampaign c;
  c.ID = store::NewID();
  c.Name = "Rinnovi";
  c.SourceSeasonID = source_season;
  c.TargetSeasonID = target_season;
  c.DeadlineAt = deadline;
  c.CreatedAt = c.UpdatedAt = created;
  store::InsertRenewalCampaign(ctx, q, scope, c);
  return c.ID;
}

// The proposal of the pass standing on the held booking, due by the end of its hold.
inline store::RenewalProposal InsertProposal(const Context& ctx, store::Querier& q,
                                             const store::EstablishmentScope& scope, const std::string& campaign,
                                             const std::string& pass_id, money::Cents previous,
                                             const store::Booking& held, const std::string& spot,
                                             const std::string& pack, Instant created) {
  store::RenewalProposal p;
  p.ID = store::NewID();
  p.CampaignID = campaign;
  p.SourceBookingID = pass_id;
  p.BookingID = held.ID;
  p.CustomerID = held.CustomerID;
  p.SpotID = spot;
  p.PackID = pack;
  p.PreviousAmount = previous;
  p.TotalAmount = held.TotalAmount;
  p.DepositDue = held.DepositDue;
  // The held booking must have a hold expiry. The campaign's own deadline is not consulted, so a
  // test that needs the two equal must pass matching values.
  p.DeadlineAt = *held.HoldExpiresAt;
  p.CreatedAt = p.UpdatedAt = created;
  store::InsertRenewalProposal(ctx, q, scope, p);
  // Read back so that the caller gets the row as stored.
  return store::GetRenewalProposal(ctx, q, scope, p.ID);
}

}  // namespace velmora::renewal::testing
