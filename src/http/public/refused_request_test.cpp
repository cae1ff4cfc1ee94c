// A request paid online and then refused at the desk, over HTTP on every test dialect, through the
// public checkout and the renewal page with the card driver against the stand-in provider: what the
// card took goes back through the provider, the credit that paid comes back as credit, and a refund
// the provider refuses or cannot take yet stays due where the desk sees it.
#include "http/public/card_site_fixture_testing.h"

namespace velmora::http::public_site {
namespace {

using admin::paneltest::json;

class RefusedRequest : public testing::CardSite {
 protected:
  // A booking of the public checkout paid by card in full; it awaits approval.
  std::string PaidOnlineRequest(const std::string& spot) {
    auto created = Do("POST", Public("/bookings"), "",
                      json{{"starts_on", "2026-07-10"},
                           {"ends_on", "2026-07-10"},
                           {"slots", "full"},
                           {"formula", "day"},
                           {"lines", {{{"pack_id", pack_}, {"spot_id", spot}}}}}
                          .dump());
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string id = JSON(created)["booking_id"];
    const std::string token = "X-Velmora-Checkout: " + JSON(created)["checkout_token"].get<std::string>() + "\r\n";
    auto details = Do("PATCH", Public("/bookings/" + id), "",
                      json{{"first_name", "Anna"}, {"last_name", "Bianchi"}, {"email", "anna@example.com"},
                           {"accept_terms_version", ""}, {"marketing_consent", false}}
                          .dump(),
                      token);
    EXPECT_EQ(details.status, 200) << details.body;
    auto paid = Do("POST", Public("/bookings/" + id + "/pay"), "", "", token);
    EXPECT_EQ(paid.status, 200) << paid.body;
    Card(id);
    return id;
  }

  // The held renewal of the link accepted on its page, credit first and the card for the rest; it
  // awaits approval.
  std::string PaidRenewalRequest(const std::string& token, money::Cents credit) {
    GiveCredit(credit);
    auto a = Accept(token, {{"payment", "full"}, {"use_credit", true}, {"accept_terms_version", ""}, {"marketing_consent", false}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(JSON(a)["credit_applied"], credit) << a.body;
    Card(held_);
    return held_;
  }

  // The provider takes the booking's open attempt and says so, while the packs need approval (they
  // came to, as the guest paid): the money arrives for a request.
  void Card(const std::string& booking) {
    db().Exec(ctx_, "UPDATE packs SET requires_approval = $1", {true});
    provider_->Pay(Attempt(booking));
    EXPECT_EQ(Notify("checkout.session.completed", Attempt(booking)).status, 200);
    db().Exec(ctx_, "UPDATE packs SET requires_approval = $1", {false});
    ASSERT_EQ(Booking(booking)["status"], "awaiting_approval");
  }

  json Reject(const std::string& booking) {
    auto a = Do("POST", Bookings("/" + booking + "/reject"), manager_, "{}");
    EXPECT_EQ(a.status, 200) << a.body;
    return JSON(a);
  }

  // The details of the booking's history entry of the action; null when none.
  json Entry(const std::string& booking, const std::string& action) {
    json found;
    const json b = Booking(booking);
    for (const auto& h : b["history"]) {
      if (h["action"] == action) found = h["details"];
    }
    return found;
  }

  // The refunds the reconciliation report shows for the booking, as "local_status amount".
  std::vector<std::string> ReportedRefunds(const std::string& booking) {
    auto a = Do("GET", Est("/payments/reconciliation"), viewer_);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    const json report = JSON(a);
    for (const auto& i : report["items"]) {
      if (i["kind"] != "refund" || i.value("booking_id", "") != booking) continue;
      out.push_back(i["local_status"].get<std::string>() + " " + std::to_string(i["amount"].get<std::int64_t>()) +
                    (i["issue"] == "none" ? "" : " " + i["issue"].get<std::string>()));
    }
    return out;
  }

  // The periodic reconciliation, once the refunds it sends are old enough for it.
  void Reconcile() {
    clock_->Advance(std::chrono::minutes(2));
    gw_->Reconcile(ctx_);
  }

  money::Cents CardRefunded(const std::string& booking) {
    return CountWhere("SELECT COALESCE(SUM(amount), 0) FROM payments WHERE booking_id = $1 AND direction = 'refund' "
                      "AND method = 'card' AND status = 'succeeded'",
                      {booking});
  }
};

// The card part of a refused request, an online booking or a renewal, goes back through the
// provider; the renewal's credit comes back as credit; the history names the settlement of each.
TEST_P(RefusedRequest, TheCardPartGoesBackThroughTheProviderAndTheCreditAsCredit) {
  const auto token = HeldRenewal();
  const auto online = PaidOnlineRequest(spots_[2]);
  const auto renewal = PaidRenewalRequest(token, 500);
  struct Case {
    std::string name, booking, settlement;
    money::Cents card, credit;
  };
  const Case cases[] = {{"online booking", online, "refund", 2500, 0}, {"renewal", renewal, "both", 2000, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = Reject(c.booking);
    EXPECT_EQ(b["status"], "rejected");
    EXPECT_EQ(b["balance_due"], 0);
    const auto e = Entry(c.booking, "booking.rejected");
    EXPECT_EQ(e["paid_amount"], c.card + c.credit) << e.dump();
    EXPECT_EQ(e["settlement"], c.settlement);
    EXPECT_EQ(e["refund_amount"], c.card + c.credit);
    EXPECT_EQ(e["refund_provider_part"], c.card);
    EXPECT_EQ(e["refund_scheduled"], true);
    EXPECT_EQ(e.value("credited_amount", money::Cents{0}), c.credit);
    EXPECT_EQ(Paid(c.booking), c.card) << "the card's money stays on the booking until the provider gives it back";
    EXPECT_EQ(ReportedRefunds(c.booking), std::vector<std::string>{"created " + std::to_string(c.card)});
  }
  EXPECT_EQ(CreditBalance(), 500) << "the renewal's credit is the guest's again";

  Reconcile();
  EXPECT_EQ(provider_->RequestsTo("POST", "/v1/refunds").size(), 2U);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Paid(c.booking), 0);
    EXPECT_EQ(CardRefunded(c.booking), c.card);
    EXPECT_EQ(ReportedRefunds(c.booking), std::vector<std::string>{"succeeded " + std::to_string(c.card)});
  }
  Reconcile();
  EXPECT_EQ(provider_->RequestsTo("POST", "/v1/refunds").size(), 2U) << "a refund is sent once";
}

// A provider that refuses the refund leaves it failed, the money still on the booking and the refund
// in the reconciliation; one that cannot be reached gets it again until it takes it.
TEST_P(RefusedRequest, ARefundTheProviderRefusesOrCannotTakeStaysDue) {
  const auto refused = PaidOnlineRequest(spots_[2]);
  Reject(refused);
  provider_->Refuse(400, "invalid_request_error", "charge_disputed", "/v1/refunds");
  Reconcile();
  EXPECT_EQ(Paid(refused), 2500);
  EXPECT_EQ(CardRefunded(refused), 0);
  EXPECT_EQ(ReportedRefunds(refused), std::vector<std::string>{"failed 2500"});
  EXPECT_EQ(Entry(refused, "booking.rejected")["refund_scheduled"], true);

  const auto away = PaidOnlineRequest(spots_[3]);
  Reject(away);
  provider_->ServerError(503, "/v1/refunds", 2);
  Reconcile();
  EXPECT_EQ(Paid(away), 2500);
  clock_->Advance(std::chrono::minutes(10));
  EXPECT_EQ(ReportedRefunds(away), std::vector<std::string>{"created 2500 pending_too_long"});
  Reconcile();
  EXPECT_EQ(Paid(away), 2500) << "still away";
  Reconcile();
  EXPECT_EQ(Paid(away), 0);
  EXPECT_EQ(CardRefunded(away), 2500);
  EXPECT_EQ(ReportedRefunds(away), std::vector<std::string>{"succeeded 2500"});
}

INSTANTIATE_TEST_SUITE_P(Dialects, RefusedRequest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::public_site
