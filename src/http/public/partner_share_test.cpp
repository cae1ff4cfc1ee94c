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
                         {"accept_terms_version", ""}}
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
