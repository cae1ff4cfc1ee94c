// The manage area's changes, credit and balance payment over HTTP, on the real booking, payment
// and credit services.
#include <nlohmann/json.hpp>

#include "domain/checkout/adapters.h"
#include "domain/checkout/manage_fixture_testing.h"
#include "domain/checkout/settings_double_testing.h"
#include "domain/establishment/service.h"
#include "domain/payment/fixture_testing.h"
#include "http/httpserver/httpserver.h"
#include "http/middleware/testing.h"

namespace velmora::http::public_site {
namespace {

using checkout::testing::kToken;
using nlohmann::json;

// A confirmed day on spot A1 (25 euro, nothing paid) that may be changed up to 3 days before, for
// a 5 euro fee, behind the manage link kToken.
class ManageHTTP : public payment::testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // A skip in the base SetUp does not stop this one, so it has to leave by itself before using
    // the database.
    if (IsSkipped()) return;
    // Nine days before the stay, so the limit of 3 days set below still allows a change.
    Today("2026-07-01");
    // Credit is spent through the payment service, which is why a test can count the spending as a
    // row in payments.
    credits_->SetPayments(payment::CreditPaymentsPort(svc_));
    db().Exec(ctx_, R"(UPDATE packs SET channels = '["desk","online"]' WHERE id = $1)", {pack_.ID});
    auto in = Request(spot_, "2026-07-10", "2026-07-10");
    in.Status = "confirmed";
    id_ = confirmer_->Create(ctx_, &owner_, est(), in).Booking.ID;
    // The fee is in cents: 500 is the 5 euro. The policy is written onto the booking that was just
    // created, so it needs the id.
    SetPolicy(id_, {{"modification", {{"allowed_until_days_before", 3}, {"fee", 500}}}});
    // The link outlives the tests' clock changes: the latest date used is 10 July, well inside the
    // 30 days from 1 July.
    notifier_->Links[std::string(kToken)] = {"link-1", est(), id_, "", clock_->Now() + std::chrono::days(30), {}};

    settings_->pe.Scope = a_;
    // Read back from the database so that the slug Do puts in the path is the one the server
    // finds.
    settings_->pe.Establishment = store::GetEstablishment(ctx_, db(), a_);
    settings_->pe.Online = true;
    // Pricing, inventory and bookings are the real services; settings, notifier and payments are
    // doubles the tests can set or inspect. No pass service is given, which the releases test
    // relies on.
    checkout::Deps cd;
    cd.DB = &db();
    cd.Clock = clock_;
    cd.BaseURL = "https://spiaggia.example";
    cd.Settings = settings_;
    cd.Notifier = notifier_;
    cd.Payments = payments_;
    cd.Pricer = checkout::PricerFrom(pricing_);
    cd.Inventory = checkout::InventoryFrom(inventory_);
    cd.Bookings = checkout::BookingsFrom(confirmer_);
    httpserver::Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Establishments = std::make_shared<establishment::Service>(db());
    d.Checkout = std::make_shared<checkout::Service>(std::move(cd));
    // The same object the tests grant credit through, so a grant shows in the next request.
    d.Credits = credits_;
    d.PublicBaseURL = "https://spiaggia.example/";
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(d));
  }

  // Sends a request below the manage link. The path is what follows the token, and may be empty
  // for the view itself. Each extra header must end in \r\n, since the text is joined to the
  // content type as it is.
  http::testing::Answer Do(const std::string& method, const std::string& path, const std::string& body = "",
                           const std::string& headers = "", std::string_view token = kToken) {
    return srv_->Do(method, "/api/public/v1/" + settings_->pe.Establishment.Slug + "/manage/" + std::string(token) + path,
                    method == "POST" ? "Content-Type: application/json\r\n" + headers : headers, body);
  }
  static json Body(const http::testing::Answer& a) { return json::parse(a.body); }
  // The stored version in quotes, as an ETag is written: version 2 gives "2" with the quotes. It
  // reads the database on each call, so its place among the requests matters.
  std::string ETagNow() { return "\"" + std::to_string(Get(id_).Version) + "\""; }
  // A one-day stay on the same pack and spot. It has no dry_run, so it is a preview until a test
  // adds false.
  json MoveTo(const char* day) const {
    return {{"starts_on", day}, {"ends_on", day}, {"slots", "full"}, {"formula", "day"},
            {"lines", {{{"pack_id", pack_.ID}, {"spot_id", spot_}}}}};
  }

  std::string id_;
  // The fixture and the checkout service share these doubles, so a test can change an answer or
  // read the recorded calls after the server is built.
  std::shared_ptr<checkout::testing::FixedSettings> settings_ = std::make_shared<checkout::testing::FixedSettings>();
  std::shared_ptr<checkout::testing::FakeNotifier> notifier_ = std::make_shared<checkout::testing::FakeNotifier>();
  std::shared_ptr<checkout::testing::FakePayments> payments_ = std::make_shared<checkout::testing::FakePayments>();
  std::unique_ptr<http::testing::TestServer> srv_;
};

TEST_P(ManageHTTP, ModifyPreviewsUnlessAskedAndAnsweresTheNewVersion) {
  const auto preview = Do("POST", "/modify", MoveTo("2026-07-12").dump());
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.Header("Cache-Control"), "no-store");
  // A preview returns no booking, so there is no version to hand out.
  EXPECT_EQ(preview.Header("ETag"), "");
  auto b = Body(preview);
  EXPECT_EQ(b["applied"], false);
  EXPECT_EQ(b["fee"], 500);
  EXPECT_EQ(b["difference"], b["new_total"].get<int>() + 500 - b["previous_total"].get<int>());
  EXPECT_EQ(b["conflicts"], json::array());
  EXPECT_EQ(b["violations"], json::array());
  EXPECT_TRUE(b.contains("quote"));
  EXPECT_FALSE(b.contains("booking"));
  // The preview left the stored day alone.
  EXPECT_EQ(Get(id_).StartsOn, calendar::Date::Parse("2026-07-10"));

  auto real = MoveTo("2026-07-12");
  real["dry_run"] = false;
  // The booking is not at version 99, so the change is refused with 412; a header that is no
  // version at all gives 400 below.
  const auto stale = Do("POST", "/modify", real.dump(), "If-Match: \"99\"\r\n");
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(Do("POST", "/modify", real.dump(), "If-Match: abc\r\n").status, 400);
  EXPECT_EQ(Do("POST", "/modify", "").status, 400);

  // The refusals above changed nothing, so the version read here is still the one to match.
  const auto done = Do("POST", "/modify", real.dump(), "If-Match: " + ETagNow() + "\r\n");
  ASSERT_EQ(done.status, 200) << done.body;
  b = Body(done);
  EXPECT_EQ(b["applied"], true);
  EXPECT_EQ(b["booking"]["summary"]["starts_on"], "2026-07-12");
  // ETagNow reads the database again after the change, so the header is compared with the new
  // version, then with the one in the body.
  EXPECT_EQ(done.Header("ETag"), ETagNow());
  EXPECT_EQ(done.Header("ETag"), "\"" + std::to_string(b["booking"]["version"].get<int>()) + "\"");
  EXPECT_EQ(Do("GET", "").Header("ETag"), ETagNow());

  // Within three days of the new first day the policy refuses; a preview says why.
  Today("2026-07-10");
  // The booking now starts on 12 July, two days away and under the limit of 3. The day asked for,
  // 14 July, is four days away, so it is the present first day that counts, not the wanted one.
  const auto late = Body(Do("POST", "/modify", MoveTo("2026-07-14").dump()));
  EXPECT_EQ(late["violations"], (json::array({{{"code", "modification_not_allowed"}}})));
  // The fee is left out when it is zero, as it is for a refused change.
  EXPECT_FALSE(late.contains("fee"));
}

TEST_P(ManageHTTP, CreditIsShownAndPaysAtMostWhatIsDueOncePerKey) {
  const auto none = Do("GET", "/credits");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(Body(none), (json{{"available", 0}, {"expiring", json::array()}}));
  EXPECT_EQ(none.Header("Referrer-Policy"), "no-referrer");

  credit::GrantInput g;
  // 40 euro, more than the 25 euro booking, so that the cap at the amount due can be seen.
  g.Amount = 4000;
  g.Source = "manual";
  g.ExpiresOn = calendar::Date::Parse("2026-09-30");
  credits_->Grant(ctx_, &owner_, est(), customer_, g);
  EXPECT_EQ(Body(Do("GET", "/credits")),
            (json{{"available", 4000}, {"expiring", {{{"amount", 4000}, {"expires_on", "2026-09-30"}}}}}));

  const auto neg = Do("POST", "/apply-credit", R"({"amount":-1})");
  EXPECT_EQ(neg.status, 400) << neg.body;
  EXPECT_EQ(Body(neg)["errors"][0]["field"], "amount");
  // The token belongs to no link, yet the broken body is reported first. With an empty body, which
  // is valid here, the next request gets as far as the token and gives 404.
  EXPECT_EQ(Do("POST", "/apply-credit", "{", "", std::string(43, 'x')).status, 400);
  EXPECT_EQ(Do("POST", "/apply-credit", "", "", std::string(43, 'x')).status, 404);

  // Nothing is paid yet, so the total is the amount due. At 2500 the credit left afterwards is
  // 4000 - 2500 = 1500.
  const money::Cents due = Get(id_).TotalAmount;
  ASSERT_LT(due, 4000);
  const auto paid = Do("POST", "/apply-credit", "", "Idempotency-Key: credit-key-1\r\n");
  ASSERT_EQ(paid.status, 200) << paid.body;
  const auto b = Body(paid);
  EXPECT_EQ(b["credit_available"], 4000 - due);
  EXPECT_EQ(b["summary"]["balance_due"], 0);
  EXPECT_EQ(paid.Header("ETag"), "\"" + std::to_string(b["version"].get<int>()) + "\"");
  // The repeated key is answered with success, but the counts below show one payment and one
  // deduction.
  const auto again = Do("POST", "/apply-credit", "", "Idempotency-Key: credit-key-1\r\n");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Count("payments"), 1);
  EXPECT_EQ(Balance(customer_), 4000 - due);
}

TEST_P(ManageHTTP, BalancePaymentOncePerKeyAndNotBesideAnOpenAttempt) {
  const auto a = Do("POST", "/pay", "", "Idempotency-Key: pay-key-0001\r\n");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a), (json{{"mode", "redirect"},
                           {"status", "confirmed"},
                           {"redirect_url", "https://pay.example/1"},
                           {"amount", Get(id_).TotalAmount}}));
  // Stops the test here if nothing was started, as the next line reads the first element.
  ASSERT_EQ(payments_->Started.size(), 1u);
  EXPECT_EQ(payments_->Started[0].Purpose, "balance");
  // The same key again: the same payment page, no second start.
  const auto replay = Do("POST", "/pay", "", "Idempotency-Key: pay-key-0001\r\n");
  EXPECT_EQ(replay.status, 200) << replay.body;
  EXPECT_EQ(replay.body, a.body);
  EXPECT_EQ(replay.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(payments_->Started.size(), 1u);

  // An attempt that can still be paid for 20 minutes. The next request uses a new key, so the 409
  // comes from this attempt and not from a replay.
  store::PaymentIntent open;
  open.Kind = "payment";
  open.Status = "pending";
  open.ExpiresAt = clock_->Now() + std::chrono::minutes(20);
  payments_->Latest = open;
  const auto second = Do("POST", "/pay", "", "Idempotency-Key: pay-key-0002\r\n");
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(payments_->Started.size(), 1u);
}

TEST_P(ManageHTTP, ReleasesAreRefusedWithoutThePassService) {
  // The refusal comes even though the request, without dry_run, is only a preview. The no-store
  // header is still there because the handler sets it before doing anything else.
  const auto a = Do("POST", "/releases", R"({"days":[{"date":"2026-07-12","slots":"full"}]})");
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
}

// Runs each test once per database dialect the store offers for testing.
INSTANTIATE_TEST_SUITE_P(Dialects, ManageHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::public_site
