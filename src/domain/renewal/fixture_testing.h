#pragma once
// For renewal service tests: the pass fixture's 2026 season (clock at 1 June 2026) with a priced
// 2027 season (1 May to 30 September 2027) to renew into, and the renewal service over the real
// booking service. Checkout, notifier and credit ports are left to each test.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/pass/fixture_testing.h"
#include "domain/renewal/adapters.h"
#include "domain/renewal/service.h"

namespace velmora::renewal::testing {

using booking::testing::D;
using pass::testing::Failure;
using pass::testing::FieldsOf;

inline Instant At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

class RenewalTest : public pass::testing::PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    if (IsSkipped()) return;
    target_ = SeasonPriced(2027);
    renewals_ = NewService(RenewalDeps());
  }

  renewal::Deps RenewalDeps() {
    renewal::Deps deps;
    deps.DB = &db();
    deps.Clock = clock_;
    deps.Audit = audit_;
    deps.Outbox = outbox_;
    deps.Bookings = BookingsPort(booking_svc_);
    return deps;
  }

  // A season of that year with the pack at 30 euro a day.
  std::string SeasonPriced(int year) {
    auto id = Season(a_, year);
    pricingcfg::RuleInput base;
    base.SeasonID = id;
    base.Name = "Base";
    base.TargetType = "pack";
    base.Stage = "base";
    base.TargetIDs = {pack_.ID};
    base.Action.Type = "set";
    base.Action.Amount = 3000;
    pricing_->CreateRule(ctx_, &owner_, "", est(), base);
    return id;
  }

  // A whole-season pass on the spot for a new customer of that name.
  std::string PassOf(const std::string& spot, const std::string& last) {
    auto in = Sale(spot);
    in.CustomerID = AddCustomer(last);
    return Sell(in).Pass.Booking.ID;
  }

  CreateInput Campaign(const char* deadline = "2026-12-01T00:00:00Z") const {
    CreateInput in;
    in.SourceSeasonID = season_;
    in.TargetSeasonID = target_;
    in.DeadlineAt = At(deadline);
    in.IP = "10.0.0.2";
    return in;
  }
  CreateResult Create(CreateInput in) { return renewals_->CreateCampaign(ctx_, &owner_, est(), std::move(in)); }

  store::Booking BookingOf(const std::string& id) { return store::GetBooking(ctx_, db(), a_, id); }
  store::RenewalProposal ProposalOf(const std::string& id) { return store::GetRenewalProposal(ctx_, db(), a_, id); }
  // Marks a proposal accepted at the desk, as the proposal operations would.
  void MarkAccepted(const std::string& id) {
    db().Exec(ctx_,
              "UPDATE renewal_proposals SET status = 'accepted', responded_at = $1, response_channel = 'desk' "
              "WHERE id = $2",
              {clock_->Now(), id});
  }
  std::vector<std::string> OutboxTypes() {
    std::vector<std::string> out;
    auto rs = db().Query(ctx_, "SELECT type FROM outbox_events WHERE type LIKE 'season.renewal%' ORDER BY id");
    while (auto r = rs.Next()) out.push_back(r->Get<std::string>(0));
    return out;
  }

  std::string target_;
  std::shared_ptr<renewal::Service> renewals_;
};

}  // namespace velmora::renewal::testing
