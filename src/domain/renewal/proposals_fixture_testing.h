#pragma once
// For the desk's proposal tests: the booking fixture's 2026 season as a campaign's source, an
// unpriced 2027 season as its target, and proposals stored straight away, each on a confirmed
// pass (June) and a held booking (August) of its own spot; the renewal service over the real
// booking service and a notifier that keeps what it is asked to queue.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/booking/online_fixture_testing.h"
#include "domain/renewal/adapters.h"
#include "domain/renewal/service.h"
#include "store/ids.h"
#include "store/renewals.h"
#include "store/seasons.h"

namespace velmora::renewal::testing {

using booking::testing::D;
using std::chrono::hours;
using std::chrono::minutes;

class KeptNotifier : public renewal::Notifier {
 public:
  store::Message Enqueue(const Context&, store::Querier&, const store::EstablishmentScope& scope,
                         const notify::Enqueue& req) const override {
    std::lock_guard lock(mu_);
    queued.push_back(req);
    store::Message m;
    m.ID = store::NewID();
    m.EstablishmentID = scope.ID();
    m.Template = req.Template;
    m.DedupeKey = req.DedupeKey;
    m.Status = "queued";
    return m;
  }
  mutable std::vector<notify::Enqueue> queued;

 private:
  mutable std::mutex mu_;
};

class ProposalTest : public booking::testing::OnlineTest {
 protected:
  void SetUp() override {
    OnlineTest::SetUp();
    if (IsSkipped()) return;
    booking_svc_ = std::make_shared<booking::Service>(NewDeps());
    notifier_ = std::make_shared<KeptNotifier>();
    target_ = store::NewID();
    store::InsertSeason(ctx_, db(), a_,
                        store::Season{target_, "", 2027, D("2027-05-01"), D("2027-09-30"), "draft", 1, created_,
                                      created_});
    campaign_ = store::RenewalCampaign{store::NewID(), "", "Rinnovi 2027", "open", season_, target_,
                                       clock_->Now() + minutes(30), "", std::nullopt, std::nullopt, 1, created_,
                                       created_};
    store::InsertRenewalCampaign(ctx_, db(), a_, campaign_);
    renewals_ = NewService(Deps(notifier_));
    db().Exec(ctx_, "UPDATE customers SET email = 'anna@example.com', locale = 'de' WHERE id = $1", {customer_});
  }

  renewal::Deps Deps(std::shared_ptr<const renewal::Notifier> notify) {
    renewal::Deps deps;
    deps.DB = &db();
    deps.Clock = clock_;
    deps.Audit = audit_;
    deps.Outbox = outbox_;
    deps.Bookings = BookingsPort(booking_svc_);
    deps.Notify = std::move(notify);
    return deps;
  }

  // A proposal on the spot: its pass confirmed in June, its held booking in August (hold an
  // hour from now), its deadline half an hour from now.
  store::RenewalProposal Propose(const std::string& spot, std::string status = "proposed", int send_count = 0) {
    auto pass = Seed("confirmed", {spot}, "2026-06-01", "2026-06-03");
    auto held = Seed("held", {spot}, "2026-08-01", "2026-08-03");
    store::RenewalProposal p;
    p.ID = store::NewID();
    p.CampaignID = campaign_.ID;
    p.SourceBookingID = pass.ID;
    p.BookingID = held.ID;
    p.CustomerID = customer_;
    p.SpotID = spot;
    p.PackID = pack_.ID;
    p.Status = std::move(status);
    p.PreviousAmount = 90000;
    p.TotalAmount = 95000;
    p.DepositDue = 30000;
    p.DeadlineAt = campaign_.DeadlineAt;
    p.SendCount = send_count;
    if (p.Status != "proposed") {
      p.RespondedAt = created_;
      p.ResponseChannel = "online";
    }
    p.CreatedAt = p.UpdatedAt = created_;
    store::InsertRenewalProposal(ctx_, db(), a_, p);
    return store::GetRenewalProposal(ctx_, db(), a_, p.ID);
  }

  store::RenewalProposal Stored(const std::string& id) { return store::GetRenewalProposal(ctx_, db(), a_, id); }

  // The proposal's audit rows, oldest first: action and changes.
  std::vector<std::pair<std::string, nlohmann::json>> Audits(const std::string& id) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    auto rs = db().Query(ctx_,
                         "SELECT action, diff FROM audit_log WHERE entity_type = 'renewal_proposal' AND entity_id = $1 "
                         "ORDER BY created_at, id",
                         {id});
    while (auto r = rs.Next()) out.emplace_back(r->Get<std::string>(0), nlohmann::json::parse(r->Get<std::string>(1)));
    return out;
  }
  // The establishment's renewal events, oldest first: type and data.
  std::vector<std::pair<std::string, nlohmann::json>> RenewalEvents() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    auto rs = db().Query(ctx_,
                         "SELECT type, payload FROM outbox_events WHERE establishment_id = $1 AND type LIKE "
                         "'season.renewal%' ORDER BY id",
                         {est()});
    while (auto r = rs.Next()) out.emplace_back(r->Get<std::string>(0), nlohmann::json::parse(r->Get<std::string>(1)));
    return out;
  }

  std::shared_ptr<booking::Service> booking_svc_;
  std::shared_ptr<KeptNotifier> notifier_;
  std::shared_ptr<Service> renewals_;
  std::string target_;
  store::RenewalCampaign campaign_;
};

}  // namespace velmora::renewal::testing
