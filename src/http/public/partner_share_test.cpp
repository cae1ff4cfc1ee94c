// A booking a partner shares, over HTTP on every test dialect, through the real booking, payment,
// credit, checkout and renewal services and the card driver against the stand-in provider: the
// guest is asked for, and confirmed on, their own part only, whichever way they pay it.
#include "http/public/card_site_fixture_testing.h"

namespace velmora::http::public_site {
namespace {

using admin::paneltest::json;

// "sole" sells online by card; the hotel "Hotel Sole" pays half of the bookings it is given.
class PartnerShareOverHTTP : public testing::CardSite {
 protected:
  void SetUp() override {
    CardSite::SetUp();
    if (IsSkipped()) return;
    hotel_ = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO partners (id, establishment_id, name, kind, created_at, updated_at) "
              "VALUES ($1, $2, 'Hotel Sole', 'azienda', $3, $3)",
              {hotel_, sole_.ID(), clock_->Now()});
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

  // The policy asks a deposit of 30 %: of the guest's half, 375 of a 2,500 booking.
  void DepositOf30() {
    db().Exec(ctx_, "UPDATE bookings SET policy_snapshot = $1 WHERE id = $2",
              {R"({"version":1,"rules":{"payment":{"mode":"deposit","deposit":{"type":"percent","value":30}}}})",
               held_});
  }
  json Manage(const std::string& token) {
    auto a = Do("GET", Public("/manage/" + token), "");
    EXPECT_EQ(a.status, 200) << a.body;
    return JSON(a);
  }
  // The money a page shows.
  static json Figures(const json& page, std::initializer_list<const char*> keys) {
    json out = json::object();
    for (const char* k : keys) out[k] = page.value(k, json());
    return out;
  }
  static json SummaryFigures(const json& manage) {
    return Figures(manage["summary"], {"total", "partner_amount", "deposit_due", "paid"});
  }
  static json OfferFigures(const json& offer) {
    return Figures(offer, {"total_amount", "partner_amount", "deposit_due", "paid_amount"});
  }

  std::string hotel_;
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

// Both pages name the hotel's half beside the guest's, so that the total less the share less what
// was paid is the balance; the lapse of the offer changes none of it.
TEST_P(PartnerShareOverHTTP, BothPagesShowThePartnersShareTheSameOnceTheOfferHasLapsed) {
  const auto token = HeldRenewal();
  ShareHalf(held_);
  DepositOf30();

  const auto open = Manage(token);
  EXPECT_EQ(SummaryFigures(open), (json{{"total", 2500}, {"partner_amount", 1250}, {"deposit_due", 375}, {"paid", 0}}));
  EXPECT_EQ(open["summary"]["balance_due"], 1250);
  ASSERT_TRUE(open.contains("renewal")) << open.dump();
  EXPECT_EQ(OfferFigures(open["renewal"]),
            (json{{"total_amount", 1250}, {"partner_amount", 1250}, {"deposit_due", 375}, {"paid_amount", 0}}));
  EXPECT_EQ(open["renewal"]["allowed"]["pay_deposit"], true);

  clock_->Set(*store::GetBooking(ctx_, db(), sole_, held_).HoldExpiresAt + std::chrono::minutes(1));
  ASSERT_EQ(deps_.Renewals->Sync(ctx_), 1);
  ASSERT_EQ(ProposalStatus(), "expired");

  const auto lapsed = Manage(token);
  EXPECT_EQ(lapsed["status"], "expired");
  EXPECT_EQ(SummaryFigures(lapsed), SummaryFigures(open));
  EXPECT_EQ(lapsed["summary"]["balance_due"], 0) << "an ended booking owes nothing";
  auto page = Do("GET", Public("/manage/" + token + "/renewal"), "");
  ASSERT_EQ(page.status, 200) << page.body;
  const json offer = JSON(page);
  EXPECT_EQ(offer["status"], "expired");
  EXPECT_EQ(OfferFigures(offer), OfferFigures(open["renewal"]));
  for (const auto& [action, offered] : offer["allowed"].items()) EXPECT_EQ(offered, false) << action;

  // Without a partner no share is named.
  const std::string plain = Booked(3);
  const auto alone = Manage(notify_->IssueMagicLink(ctx_, db(), sole_, plain, std::nullopt).Token);
  EXPECT_FALSE(alone["summary"].contains("partner_amount")) << alone.dump();
  EXPECT_EQ(alone["summary"]["balance_due"], 2500);
}

// While a card attempt may still be paid, each page offers only what its action then takes: the
// renewal what its credit covers, the manage page no balance payment until the attempt is gone.
TEST_P(PartnerShareOverHTTP, WhileACardAttemptIsOpenThePagesOfferOnlyWhatIsTaken) {
  const auto token = HeldRenewal();
  ShareHalf(held_);
  DepositOf30();
  gateway::StartRequest attempt;
  attempt.BookingID = held_;
  attempt.Amount = 1250;
  gw_->Start(ctx_, db(), sole_, attempt);
  const auto allowed = [&] { return Manage(token)["renewal"]["allowed"]; };

  EXPECT_EQ(allowed(), (json{{"accept", false}, {"decline", true}, {"pay_deposit", false}, {"pay_full", false},
                             {"use_credit", false}}));
  for (const char* payment : {"deposit", "full"}) {
    auto a = Accept(token, {{"payment", payment}, {"accept_terms_version", ""}});
    EXPECT_EQ(TypeOf(a), "payment_in_progress") << payment << ": " << a.body;
  }

  // 500 of credit covers the 375 deposit but not the 1,250 part: the deposit is taken, in full no.
  GiveCredit(500);
  EXPECT_EQ(allowed(), (json{{"accept", true}, {"decline", true}, {"pay_deposit", true}, {"pay_full", false},
                             {"use_credit", true}}));
  auto refused = Accept(token, {{"payment", "full"}, {"use_credit", true}, {"accept_terms_version", ""}});
  EXPECT_EQ(TypeOf(refused), "payment_in_progress") << refused.body;
  auto a = Accept(token, {{"payment", "deposit"}, {"use_credit", true}, {"accept_terms_version", ""}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(JSON(a)["credit_applied"], 500);
  EXPECT_EQ(JSON(a)["pay"]["mode"], "none");
  ASSERT_EQ(Booking(held_)["status"], "confirmed");

  // The confirmed booking owes 750, yet the earlier attempt may still be paid.
  auto page = Manage(token);
  EXPECT_EQ(page["summary"]["balance_due"], 750);
  EXPECT_EQ(page["allowed"]["pay_balance"], false);
  auto pay = Do("POST", Public("/manage/" + token + "/pay"), "");
  EXPECT_EQ(TypeOf(pay), "payment_in_progress") << pay.body;

  provider_->Expire(Attempt(held_));
  ASSERT_EQ(Notify("checkout.session.expired", Attempt(held_)).status, 200);
  EXPECT_EQ(Manage(token)["allowed"]["pay_balance"], true);
  pay = Do("POST", Public("/manage/" + token + "/pay"), "");
  ASSERT_EQ(pay.status, 200) << pay.body;
  EXPECT_EQ(JSON(pay)["amount"], 750);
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
