/*
 * Lets tests drive the public site and the staff panel through one HTTP server, with services that
 * share one database, clock, audit and outbox. SetUp opens the packs to online sale, connects
 * credits to payments, builds the checkout on the card gateway, then the renewals on top of the
 * checkout, and starts the server last. HeldRenewal then prepares a renewal waiting for its
 * customer and returns the token that Accept needs, while the small readers look at the booking,
 * proposal and credit balance afterwards.
 */
#pragma once
// The public site over HTTP on every test dialect, through the real booking, payment, credit,
// checkout and renewal services and the card driver against the stand-in provider.
#include <memory>
#include <string>

#include "domain/checkout/adapters.h"
#include "domain/checkout/settings_double_testing.h"
#include "domain/notify/service.h"
#include "domain/payment/adapters.h"
#include "domain/renewal/adapters.h"
#include "domain/renewal/checkout_port.h"
#include "domain/renewal/seeds_testing.h"
#include "domain/renewal/service.h"
#include "http/admin/card_standin_testing.h"
#include "http/public/checkout_wiring_testing.h"
#include "store/pricing_rules.h"
#include "store/renewals.h"

namespace velmora::http::public_site::testing {

using admin::paneltest::json;

// "sole" sells online by card through the checkout and the renewal page, and takes credit.
class CardSite : public admin::paneltest::CardPanel {
 protected:
  void SetUp() override {
    CardPanel::SetUp();
    if (IsSkipped()) return;
    // Packs are opened to the online channel as well as the desk, since the checkout tests buy
    // them through the public site.
    db().Exec(ctx_, R"(UPDATE packs SET channels = '["desk","online"]')");
    // The settings double must describe the same establishment as the database, so its scope and
    // record are set before the checkout receives it.
    settings_->pe.Scope = sole_;
    settings_->pe.Establishment = store::GetEstablishment(ctx_, db(), sole_);
    settings_->pe.Provider = "stripe";
    settings_->pe.Online = true;
    notify_ = std::make_shared<notify::Service>(notify::Deps{.DB = &db(), .Clock = clock_, .Audit = audit_,
                                                             .Outbox = outbox_});
    // Credits get their way to payments here, before the checkout and renewal services are built
    // around them.
    deps_.Credits->SetPayments(payment::CreditPaymentsPort(deps_.Payments));

    auto c = testing::PanelCheckout(db(), deps_, settings_);
    c.Payments = checkout::PaymentsFrom(gw_);
    c.Notifier = checkout::NotifierFrom(notify_);
    c.BaseURL = "https://spiaggia.example";
    deps_.Checkout = std::make_shared<checkout::Service>(std::move(c));

    renewal::Deps r;
    r.DB = &db();
    r.Clock = clock_;
    r.Audit = audit_;
    r.Outbox = outbox_;
    r.Bookings = renewal::BookingsPort(deps_.Bookings);
    // The port wraps the checkout built just above, so deps_.Checkout has to be assigned first.
    r.Checkout = renewal::CheckoutPort(deps_.Checkout);
    r.Credits = renewal::CreditsPort(deps_.Credits);
    r.CreditApplier = renewal::CreditApplierPort(deps_.Credits);
    deps_.Renewals = renewal::NewService(std::move(r));
    deps_.PublicReadsPerMinute = 100000;
    // Comes last because the server is made from deps_ and must find the finished checkout and
    // renewals in it.
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  // A held renewal of last season's pass on A2 behind its manage link; the link's token.
  std::string HeldRenewal() {
    // The earlier pass sits on the second spot and the renewal on the first, so the two bookings
    // do not compete for a place.
    auto pass = Create(Body(spots_[1], "2026-06-20"));
    db().Exec(ctx_, "UPDATE bookings SET is_season_pass = $1 WHERE id = $2", {true, pass["id"].get<std::string>()});
    auto body = Body(spots_[0]);
    body["status"] = "held";
    held_ = Create(body)["id"];
    db().Exec(ctx_, "UPDATE bookings SET renewal_of_booking_id = $1, is_season_pass = $2 WHERE id = $3",
              {pass["id"].get<std::string>(), true, held_});
    store::Season last{store::NewID(), "", 2025, calendar::Date::Parse("2025-05-01"),
                             calendar::Date::Parse("2025-09-30"), "draft", 1, clock_->Now(), clock_->Now()};
    store::PricingInsertSeason(ctx_, db(), sole_, last);
    // Read again after the update, so the proposal is built from a row that already points at the
    // pass. The hold's expiry is dereferenced below, so the booking must really be held.
    const auto b = store::GetBooking(ctx_, db(), sole_, held_);
    const auto campaign =
        renewal::testing::InsertCampaign(ctx_, db(), sole_, last.ID, season_, *b.HoldExpiresAt, clock_->Now());
    proposal_ = renewal::testing::InsertProposal(ctx_, db(), sole_, campaign, pass["id"], 20000, b, spots_[0], pack_,
                                                 clock_->Now())
                    .ID;
    return notify_->IssueMagicLink(ctx_, db(), sole_, held_, std::nullopt).Token;
  }

  static std::string Public(const std::string& rest) { return "/api/public/v1/sole" + rest; }
  // Goes out without a staff session: the token in the path is all the customer has.
  http::testing::Answer Accept(const std::string& token, const json& body) {
    return Do("POST", Public("/manage/" + token + "/renewal/accept"), "", body.dump());
  }
  json Booking(const std::string& id) { return JSON(Do("GET", Bookings("/" + id), viewer_)); }
  // Reads the row directly. HeldRenewal must have run first, because it fills proposal_.
  std::string ProposalStatus() { return store::GetRenewalProposal(ctx_, db(), sole_, proposal_).Status; }
  money::Cents CreditBalance() {
    return JSON(Do("GET", Est("/customers/" + customer_ + "/credits"), viewer_))["balance"];
  }
  void GiveCredit(money::Cents amount) {
    auto a = Do("POST", Est("/customers/" + customer_ + "/credits"), owner_,
                json{{"amount", amount}, {"source", "manual"}}.dump());
    // A failed ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_EQ(a.status, 201) << a.body;
  }

  std::string held_, proposal_;
  std::shared_ptr<notify::Service> notify_;
  // Created with the fixture itself, so it already exists when SetUp fills it in.
  std::shared_ptr<checkout::testing::FixedSettings> settings_ = std::make_shared<checkout::testing::FixedSettings>();
};

}  // namespace velmora::http::public_site::testing
