#pragma once
// For the public renewal page, the sync job and the sink: the payment fixture's real booking,
// payment and credit services; the customer's confirmed 2026 season pass on A1 and its open
// proposal, a held renewal booking on A2 of 300 euro with a 90 euro deposit whose hold and
// deadline end in an hour; a stand-in checkout that resolves one manage link and records the
// payments it is asked to start.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/payment/fixture_testing.h"
#include "domain/renewal/adapters.h"
#include "domain/renewal/checkout_double_testing.h"
#include "domain/renewal/seeds_testing.h"
#include "domain/renewal/service.h"
#include "store/establishments.h"

namespace velmora::renewal::testing {

class RenewalPage : public payment::testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    if (IsSkipped()) return;
    credits_->SetPayments(payment::CreditPaymentsPort(svc_));
    target_ = Season(a_, 2027);
    campaign_ = InsertCampaign(ctx_, db(), a_, season_, target_, clock_->Now() + std::chrono::hours(1), created_);
    prop_ = Propose(customer_, spots_[0], "tok-renewal");
    renewals_ = NewService(RenewalDeps());
  }

  Deps RenewalDeps() {
    Deps deps;
    deps.DB = &db();
    deps.Clock = clock_;
    deps.Audit = audit_;
    deps.Outbox = outbox_;
    deps.Bookings = BookingsPort(confirmer_);
    deps.Checkout = checkout_;
    deps.Credits = CreditsPort(credits_);
    deps.CreditApplier = CreditApplierPort(credits_);
    return deps;
  }

  // A confirmed season pass of the customer on the spot and its proposal, reachable by token.
  store::RenewalProposal Propose(const std::string& customer, const std::string& pass_spot, const std::string& token) {
    const std::string saved = customer_;
    customer_ = customer;
    // Each pass a week of its own in August.
    const auto week = static_cast<int>(proposals_.size()) * 7;
    const auto from = booking::testing::D("2026-08-01").AddDays(week).String();
    const auto to = booking::testing::D("2026-08-05").AddDays(week).String();
    auto pass = Seed("confirmed", {pass_spot}, from.c_str(), to.c_str());
    db().Exec(ctx_, "UPDATE bookings SET is_season_pass = $1, total_amount = 25000 WHERE id = $2", {true, pass.ID});
    holds_ = 1 + static_cast<int>(proposals_.size()) * 3;  // a week of its own on A2
    auto held = Priced("held", 30000, 0, 9000);
    customer_ = saved;
    db().Exec(ctx_, "UPDATE bookings SET renewal_of_booking_id = $1, is_season_pass = $2, season_id = $3 WHERE id = $4",
              {pass.ID, true, target_, held.ID});
    const auto p = InsertProposal(ctx_, db(), a_, campaign_, pass.ID, 25000, held, spots_[1], pack_.ID, created_);
    checkout_->links[token] = ManageRef{a_, store::GetEstablishment(ctx_, db(), a_), held.ID, store::NewID(), true, "v1"};
    proposals_.push_back(p.ID);
    return p;
  }

  store::RenewalProposal Prop(const std::string& id = "") {
    return store::GetRenewalProposal(ctx_, db(), a_, id.empty() ? prop_.ID : id);
  }
  store::Booking Held(const store::RenewalProposal& p) { return Get(p.BookingID); }
  void SetDeadline(const store::RenewalProposal& p, Instant at) {
    db().Exec(ctx_, "UPDATE renewal_proposals SET deadline_at = $1 WHERE id = $2", {at, p.ID});
  }
  void SetStatus(const std::string& booking_id, const std::string& status) {
    db().Exec(ctx_,
              "UPDATE bookings SET status = $1, hold_expires_at = CASE WHEN $1 IN ('held', 'pending_payment') THEN "
              "hold_expires_at END WHERE id = $2",
              {status, booking_id});
  }
  std::int64_t Audits(const std::string& action) {
    return CountWhere("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'renewal_proposal' AND action = $1",
                      {action});
  }
  // Any status change of the proposal fails from now on, as a broken disk would.
  void BreakSaves(const store::RenewalProposal& p) {
    if (db().IsPostgres()) {
      db().ExecScript(ctx_,
                      "CREATE FUNCTION broken_save() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'disk full'; END $$ "
                      "LANGUAGE plpgsql; CREATE TRIGGER broken_save BEFORE UPDATE ON renewal_proposals FOR EACH ROW "
                      "WHEN (OLD.id = '" + p.ID + "' AND NEW.status <> OLD.status) EXECUTE FUNCTION broken_save();");
    } else {
      db().ExecScript(ctx_, "CREATE TRIGGER broken_save BEFORE UPDATE ON renewal_proposals WHEN OLD.id = '" + p.ID +
                                "' AND NEW.status <> OLD.status BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    }
  }
  void MendSaves() {
    db().ExecScript(ctx_, db().IsPostgres() ? "DROP TRIGGER broken_save ON renewal_proposals;"
                                            : "DROP TRIGGER broken_save;");
  }
  // The renewal events, oldest first: type and data.
  std::vector<std::pair<std::string, nlohmann::json>> RenewalEvents() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    auto rs = db().Query(ctx_, "SELECT type, payload FROM outbox_events WHERE type LIKE 'season.renewal%' ORDER BY id");
    while (auto r = rs.Next()) out.emplace_back(r->Get<std::string>(0), nlohmann::json::parse(r->Get<std::string>(1)));
    return out;
  }

  std::string target_, campaign_;
  std::vector<std::string> proposals_;
  store::RenewalProposal prop_;
  std::shared_ptr<FakeCheckout> checkout_ = std::make_shared<FakeCheckout>();
  std::shared_ptr<Service> renewals_;
};

}  // namespace velmora::renewal::testing
