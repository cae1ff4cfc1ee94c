// A booking a partner shares, over HTTP on every test dialect, through the real booking, payment,
// credit, checkout and renewal services and the card driver against the stand-in provider: the
// guest is asked for, and confirmed on, their own part only, whichever way they pay it.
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

namespace velmora::http::public_site {
namespace {

using admin::paneltest::json;

// "sole" sells online by card; the hotel "Hotel Sole" pays half of the bookings it is given.
class PartnerShareOverHTTP : public admin::paneltest::CardPanel {
 protected:
  void SetUp() override {
    CardPanel::SetUp();
    if (IsSkipped()) return;
    db().Exec(ctx_, R"(UPDATE packs SET channels = '["desk","online"]')");
    hotel_ = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO partners (id, establishment_id, name, kind, created_at, updated_at) "
              "VALUES ($1, $2, 'Hotel Sole', 'azienda', $3, $3)",
              {hotel_, sole_.ID(), clock_->Now()});
    settings_->pe.Scope = sole_;
    settings_->pe.Establishment = store::GetEstablishment(ctx_, db(), sole_);
    settings_->pe.Provider = "stripe";
    settings_->pe.Online = true;
    notify_ = std::make_shared<notify::Service>(notify::Deps{.DB = &db(), .Clock = clock_, .Audit = audit_,
                                                             .Outbox = outbox_});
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
    r.Checkout = renewal::CheckoutPort(deps_.Checkout);
    r.Credits = renewal::CreditsPort(deps_.Credits);
    r.CreditApplier = renewal::CreditApplierPort(deps_.Credits);
    deps_.Renewals = renewal::NewService(std::move(r));
    deps_.PublicReadsPerMinute = 100000;
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  // Half of the booking to the hotel, as the desk sets it; the booking after the change.
  json ShareHalf(const std::string& booking) {
    const auto path = Bookings("/" + booking);
    const auto now = JSON(Do("GET", path, operator_));
    auto a = Do("PATCH", path, operator_,
                json{{"partner_id", hotel_}, {"partner_share", {{"type", "percent"}, {"percent", "50"}}}}.dump(),
                IfMatch("\"" + std::to_string(now["version"].get<int>()) + "\""));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(JSON(a)["applied"], true) << a.body;
    return JSON(a)["booking"];
  }

  // A held renewal of last season's pass on A2 behind its manage link; the link's token.
  std::string HeldRenewal() {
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
    const auto b = store::GetBooking(ctx_, db(), sole_, held_);
    const auto campaign =
        renewal::testing::InsertCampaign(ctx_, db(), sole_, last.ID, season_, *b.HoldExpiresAt, clock_->Now());
    proposal_ = renewal::testing::InsertProposal(ctx_, db(), sole_, campaign, pass["id"], 20000, b, spots_[0], pack_,
                                                 clock_->Now())
                    .ID;
    return notify_->IssueMagicLink(ctx_, db(), sole_, held_, std::nullopt).Token;
  }

  static std::string Public(const std::string& rest) { return "/api/public/v1/sole" + rest; }
  http::testing::Answer Accept(const std::string& token, const json& body) {
    return Do("POST", Public("/manage/" + token + "/renewal/accept"), "", body.dump());
  }
  json Booking(const std::string& id) { return JSON(Do("GET", Bookings("/" + id), viewer_)); }
  std::string ProposalStatus() { return store::GetRenewalProposal(ctx_, db(), sole_, proposal_).Status; }
  money::Cents CreditBalance() {
    return JSON(Do("GET", Est("/customers/" + customer_ + "/credits"), viewer_))["balance"];
  }
  void GiveCredit(money::Cents amount) {
    auto a = Do("POST", Est("/customers/" + customer_ + "/credits"), owner_,
                json{{"amount", amount}, {"source", "manual"}}.dump());
    ASSERT_EQ(a.status, 201) << a.body;
  }

  std::string hotel_, held_, proposal_;
  std::shared_ptr<notify::Service> notify_;
  std::shared_ptr<checkout::testing::FixedSettings> settings_ = std::make_shared<checkout::testing::FixedSettings>();
};

TEST_P(PartnerShareOverHTTP, ARenewalTheHotelSharesAsksTheGuestForTheirHalfByCard) {
  const auto token = HeldRenewal();
  ASSERT_EQ(ShareHalf(held_)["balance_due"], 1250);

  auto page = Do("GET", Public("/manage/" + token + "/renewal"), "");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(JSON(page)["total_amount"], 1250);
  EXPECT_EQ(JSON(page)["allowed"]["pay_full"], true);

  auto a = Accept(token, {{"payment", "full"}, {"accept_terms_version", ""}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(JSON(a)["pay"]["amount"], 1250);
  EXPECT_EQ(JSON(a)["proposal"]["status"], "accepted");
  provider_->Pay(Attempt(held_));
  ASSERT_EQ(Notify("checkout.session.completed", Attempt(held_)).status, 200);
  const auto b = Booking(held_);
  EXPECT_EQ(b["status"], "confirmed");
  EXPECT_EQ(b["paid_amount"], 1250);
  EXPECT_EQ(b["balance_due"], 0);
}

TEST_P(PartnerShareOverHTTP, CreditThatCoversTheGuestsHalfConfirmsTheRenewal) {
  const auto token = HeldRenewal();
  ShareHalf(held_);
  GiveCredit(5000);

  auto a = Accept(token, {{"payment", "full"}, {"use_credit", true}, {"accept_terms_version", ""}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(JSON(a)["credit_applied"], 1250);
  EXPECT_EQ(JSON(a)["pay"]["mode"], "none");
  EXPECT_EQ(JSON(a)["pay"]["status"], "confirmed");
  EXPECT_EQ(Booking(held_)["status"], "confirmed");
  EXPECT_EQ(ProposalStatus(), "converted");
  EXPECT_EQ(CreditBalance(), 3750);
}

// The card step refuses while another attempt may still be paid: the acceptance and the credit
// are kept only when it goes ahead.
TEST_P(PartnerShareOverHTTP, ARefusedPaymentKeepsNeitherTheAcceptanceNorTheCredit) {
  const auto token = HeldRenewal();
  ShareHalf(held_);
  GiveCredit(500);
  gateway::StartRequest open;
  open.BookingID = held_;
  open.Amount = 1250;
  gw_->Start(ctx_, db(), sole_, open);

  auto a = Accept(token, {{"payment", "full"}, {"use_credit", true}, {"accept_terms_version", ""}});
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(TypeOf(a), "payment_in_progress") << a.body;
  EXPECT_EQ(ProposalStatus(), "proposed");
  EXPECT_EQ(CreditBalance(), 500);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM audit_log WHERE action IN ('renewal_proposal.accepted', "
                       "'booking.terms_accepted')",
                       {}),
            0);

  // Once that attempt is given up, the same request goes through.
  provider_->Expire(Attempt(held_));
  ASSERT_EQ(Notify("checkout.session.expired", Attempt(held_)).status, 200);
  a = Accept(token, {{"payment", "full"}, {"use_credit", true}, {"accept_terms_version", ""}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(JSON(a)["credit_applied"], 500);
  EXPECT_EQ(JSON(a)["pay"]["amount"], 750);
}

// The public checkout and the desk: the guest pays their half online, or at the desk, and either
// confirms the held booking.
TEST_P(PartnerShareOverHTTP, TheGuestsHalfPaidOnlineOrAtTheDeskConfirmsAHeldBooking) {
  auto created = Do("POST", Public("/bookings"), "",
                    json{{"starts_on", "2026-07-10"},
                         {"ends_on", "2026-07-10"},
                         {"slots", "full"},
                         {"formula", "day"},
                         {"lines", {{{"pack_id", pack_}, {"spot_id", spots_[2]}}}}}
                        .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string online = JSON(created)["booking_id"];
  const std::string checkout = "X-Velmora-Checkout: " + JSON(created)["checkout_token"].get<std::string>() + "\r\n";
  auto details = Do("PATCH", Public("/bookings/" + online), "",
                    json{{"first_name", "Anna"}, {"last_name", "Bianchi"}, {"email", "anna@example.com"},
                         {"accept_terms_version", ""}, {"marketing_consent", false}}
                        .dump(),
                    checkout);
  ASSERT_EQ(details.status, 200) << details.body;
  ShareHalf(online);
  auto paid = Do("POST", Public("/bookings/" + online + "/pay"), "", "", checkout);
  ASSERT_EQ(paid.status, 200) << paid.body;
  EXPECT_EQ(JSON(paid)["amount"], 1250);
  provider_->Pay(Attempt(online));
  ASSERT_EQ(Notify("checkout.session.completed", Attempt(online)).status, 200);
  EXPECT_EQ(Booking(online)["status"], "confirmed");

  auto body = Body(spots_[3]);
  body["status"] = "held";
  const std::string desk = Create(body)["id"];
  ShareHalf(desk);
  Pay(desk, 1250);
  const auto b = Booking(desk);
  EXPECT_EQ(b["status"], "confirmed");
  EXPECT_EQ(b["balance_due"], 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, PartnerShareOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::public_site
