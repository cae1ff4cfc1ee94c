// The public waitlist over HTTP on every test dialect: joining, the personal link's page, and an
// accepted offer that becomes a checkout through the real booking service.
#include <mutex>

#include "domain/checkout/settings_double_testing.h"
#include "domain/waitlist/adapters.h"
#include "domain/waitlist/service.h"
#include "http/admin/bookings_fixture_testing.h"
#include "http/public/checkout_wiring_testing.h"
#include "http/public/handlers.h"
#include "store/waitlist.h"

namespace velmora::http::public_site {
namespace {

using admin::paneltest::json;

// Keeps the token from the latest link, which the tests could not learn from the join itself
// because its body is empty. The mutex is there because messages can come from the server's
// threads while the test reads.
class Links : public waitlist::Notifier {
 public:
  void EnqueueWaitlist(const Context&, store::Querier&, const store::EstablishmentScope&,
                       const notify::WaitlistMessage& m) const override {
    std::lock_guard lock(mu_);
    // The token is the last path segment: ".../waitlist/abc" gives "abc".
    last_ = m.URL.substr(m.URL.rfind('/') + 1);
  }
  void Wake() const override {}
  std::string Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::string last_;
};

class PublicWaitlistOverHTTP : public admin::paneltest::BookingPanel {
 protected:
  void SetUp() override {
    BookingPanel::SetUp();
    // The base SetUp can skip a dialect, but that does not stop this function, which would go on
    // to use the database.
    if (IsSkipped()) return;
    db().Exec(ctx_, R"(UPDATE packs SET channels = '["desk","online"]')");
    // Must be set before Plug, which hands deps_ to the server it starts.
    deps_.PublicReadsPerMinute = 100000;
    Plug(true);
    // Needs svc_ and owner_p_, which Plug fills in.
    svc_->UpdateSettings(ctx_, &owner_p_, sole_.ID(), std::nullopt, "", {true, true, true, 120, 0});
  }
  // Builds the services and the server anew around the same database and the same links_. A test
  // may call it again to change the wiring: entries already queued stay, and links_ goes on
  // collecting tokens.
  void Plug(bool with_checkout) {
    owner_p_.Kind = std::string(auth::KindUser);
    owner_p_.UserID = store::NewID();
    owner_p_.Grants = {{org_.ID, "", "owner"}};
    settings_->pe.Scope = sole_;
    settings_->pe.Establishment = store::GetEstablishment(ctx_, db(), sole_);
    auto c = testing::PanelCheckout(db(), deps_, settings_);
    deps_.Checkout = std::make_shared<checkout::Service>(std::move(c));
    waitlist::Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Audit = audit_;
    d.Outbox = outbox_;
    d.Holds = waitlist::HoldsFrom(deps_.Inventory);
    d.Customers = waitlist::CustomersFrom(deps_.Customers);
    // Without this d.Checkout stays empty, and accepting an offer answers not_implemented while
    // offering and declining still work.
    if (with_checkout) d.Checkout = waitlist::CheckoutFrom(deps_.Checkout);
    d.Notify = links_;
    svc_ = waitlist::NewService(d);
    deps_.Waitlist = svc_;
    // Comes last, since the server is given deps_ and needs Checkout and Waitlist in it.
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }
  static std::string Public(const std::string& rest = "") { return "/api/public/v1/sole/waitlist" + rest; }
  json Join(const std::string& email = "giulia@example.com") const {
    return {{"starts_on", "2026-07-10"},
            {"ends_on", "2026-07-12"},
            {"slots", "FULL"},
            {"pack_id", pack_},
            {"customer",
             {{"first_name", "Giulia"}, {"last_name", "Neri"}, {"email", email}, {"accept_terms_version", ""}}}};
  }
  // Joins and makes the entry an offer at the desk; the offer e-mail's token.
  std::string Offered() {
    auto joined = Do("POST", Public(), "", Join().dump());
    EXPECT_EQ(joined.status, 202) << joined.body;
    // The tests have one entry waiting at this point, so back() is the one just joined.
    const auto id = store::WaitingQueue(ctx_, db(), sole_, 10).back();
    svc_->MakeOffer(ctx_, &owner_p_, sole_.ID(), id, {}, "", "");
    return links_->Last();
  }
  static void ExpectPrivate(const http::testing::Answer& a) {
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
    EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");
  }

  auth::Principal owner_p_;
  std::shared_ptr<Links> links_ = std::make_shared<Links>();
  std::shared_ptr<checkout::testing::FixedSettings> settings_ = std::make_shared<checkout::testing::FixedSettings>();
  std::shared_ptr<waitlist::Service> svc_;
};

TEST_P(PublicWaitlistOverHTTP, JoinAnswersAlikeAndShowsNoIds) {
  auto first = Do("POST", Public(), "", Join().dump());
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(first.body, "");
  EXPECT_FALSE(first.Has("Content-Type"));
  ExpectPrivate(first);
  const std::string token = links_->Last();
  // The same address in other case: the answer must match the first and the queue must still hold
  // one entry.
  auto again = Do("POST", Public(), "", Join("GIULIA@example.com").dump());
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(store::WaitingQueue(ctx_, db(), sole_, 10).size(), 1u);
  EXPECT_EQ(TypeOf(Do("POST", Public(), "", Join("not an address").dump())), "bad_request");

  auto view = Do("GET", Public("/" + token), "");
  ASSERT_EQ(view.status, 200) << view.body;
  ExpectPrivate(view);
  // Comparing the whole object makes an extra key fail, an id as much as an empty zone_name or
  // offer.
  EXPECT_EQ(JSON(view), json::parse(R"({"status":"waiting","starts_on":"2026-07-10","ends_on":"2026-07-12",
                                        "slots":"FULL","quantity":1,"pack_name":"Pack"})"));
  // One token lacks its first two characters, the other is 43 dots; both must get the same
  // not_found with the private headers.
  for (const std::string& bad : {token.substr(2), std::string(43, '.')}) {
    auto nf = Do("GET", Public("/" + bad), "");
    EXPECT_EQ(TypeOf(nf), "not_found") << bad;
    ExpectPrivate(nf);
  }
  EXPECT_EQ(TypeOf(Do("GET", "/api/public/v1/lontano/waitlist/" + token, "")), "not_found");
  // Nothing has been offered yet, so accepting is a conflict, not a missing page.
  EXPECT_EQ(TypeOf(Do("POST", Public("/" + token + "/accept"), "")), "conflict");
  auto left = Do("DELETE", Public("/" + token), "");
  EXPECT_EQ(left.status, 204) << left.body;
  EXPECT_EQ(TypeOf(Do("GET", Public("/" + token), "")), "not_found");
}

TEST_P(PublicWaitlistOverHTTP, AcceptGivesTheCheckoutTokenOnceAndNeverReplays) {
  const auto token = Offered();
  auto view = JSON(Do("GET", Public("/" + token), ""));
  EXPECT_EQ(view["offer"]["status"], "pending");
  EXPECT_EQ(view["offer"]["spot_label"], "A1");
  EXPECT_FALSE(view["offer"].contains("id"));
  auto accepted = Do("POST", Public("/" + token + "/accept"), "", "", "Idempotency-Key: accept-1\r\n");
  ASSERT_EQ(accepted.status, 201) << accepted.body;
  ExpectPrivate(accepted);
  const auto s = JSON(accepted);
  EXPECT_EQ(s["status"], "held");
  const std::string checkout_token = s["checkout_token"];
  ASSERT_EQ(checkout_token.size(), 43u);
  EXPECT_TRUE(s["hold_expires_at"].get<std::string>().ends_with("Z"));
  // The same key again runs again and finds the offer taken; the token is never shown twice.
  auto again = Do("POST", Public("/" + token + "/accept"), "", "", "Idempotency-Key: accept-1\r\n");
  EXPECT_EQ(TypeOf(again), "conflict") << again.body;
  // Searches the raw body, so the token would be found in whatever field it came back.
  EXPECT_EQ(again.body.find(checkout_token), std::string::npos);
  // The checkout pages go on from the session.
  auto state = Do("GET", "/api/public/v1/sole/bookings/" + s["booking_id"].get<std::string>(), "",
                  "", "X-Velmora-Checkout: " + checkout_token + "\r\n");
  EXPECT_EQ(state.status, 200) << state.body;
}

TEST_P(PublicWaitlistOverHTTP, DeclineKeepsOrLeavesAndAcceptWithoutCheckoutIsNotImplemented) {
  auto token = Offered();
  auto kept = Do("POST", Public("/" + token + "/decline"), "");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(JSON(kept)["status"], "waiting");
  EXPECT_FALSE(JSON(kept).contains("offer"));
  // The first decline used up the offer, so the entry waits with nothing to decline.
  EXPECT_EQ(TypeOf(Do("POST", Public("/" + token + "/decline"), "")), "conflict");

  // The new service has no checkout; the entry from Offered is still in the database, waiting
  // again.
  Plug(false);
  const auto id = store::WaitingQueue(ctx_, db(), sole_, 10).back();
  svc_->MakeOffer(ctx_, &owner_p_, sole_.ID(), id, {}, "", "");
  token = links_->Last();
  auto na = Do("POST", Public("/" + token + "/accept"), "");
  EXPECT_EQ(TypeOf(na), "not_implemented") << na.body;
  ExpectPrivate(na);
  // The accept that failed left the offer in place, so it can still be declined.
  auto left = Do("POST", Public("/" + token + "/decline"), "", R"({"leave":true})");
  ASSERT_EQ(left.status, 200) << left.body;
  EXPECT_EQ(JSON(left)["status"], "removed");
  // The decline's own answer still showed the entry; afterwards the link is dead.
  EXPECT_EQ(TypeOf(Do("GET", Public("/" + token), "")), "not_found");
}

INSTANTIATE_TEST_SUITE_P(Dialects, PublicWaitlistOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::public_site
