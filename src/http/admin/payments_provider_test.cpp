// Refunds through the card provider over HTTP on every test dialect: the payment gateway over
// the real payment ledger, with a card driver that answers refunds as told.
#include <mutex>

#include "domain/gateway/adapters.h"
#include "domain/gateway/webhook.h"
#include "http/admin/payments.h"
#include "http/admin/payments_fixture_testing.h"
#include "store/ids.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// A card driver that can only refund: taking a payment and reading a webhook both throw
// ErrNotSupported, so a test has to write the paid state into the database itself.
class RefundingCard final : public ext::PaymentProvider {
 public:
  ext::PaymentCapabilities Capabilities() const override {
    return {.Online = true, .Refunds = true, .PartialRefunds = true};
  }
  std::string Code() const override { return "card"; }
  ext::CreatePaymentResult CreatePayment(const Context&, const ext::CreatePaymentRequest&) override {
    throw ext::ErrNotSupported;
  }
  ext::PaymentEvent ParseWebhook(const Context&, const HTTPRequestView&, const ext::Credentials&) override {
    throw ext::ErrNotSupported;
  }
  // Replies are kept by idempotency key, so a repeated key gets its first answer back and a new
  // key gets the next number. The lock covers the lookup and the insert together, since requests
  // may arrive on server threads.
  ext::RefundResult Refund(const Context&, const ext::RefundRequest& req) override {
    std::lock_guard lock(mu);
    // Checked before the map is touched, so a call that fails here stores no answer and uses up no
    // number.
    if (down) throw gateway::ErrProviderUnavailable;
    auto& r = answered[req.IdempotencyKey];
    // The lookup above has already inserted the empty entry, so size() counts it: the first key
    // gives "re_1", the second "re_2".
    if (r.ProviderRef.empty()) r = {"re_" + std::to_string(answered.size()), "succeeded"};
    return r;
  }
  std::mutex mu;
  bool down = false;
  std::map<std::string, ext::RefundResult> answered;
};

// Gives the same live card configuration for every establishment, whatever provider or mode is
// asked for. Its code and mode match the intents that PaidOnline writes.
class CardSettings final : public gateway::ProviderSettings {
 public:
  gateway::ProviderConfig ActiveProvider(const Context&, store::Querier&, const store::EstablishmentScope&,
                                         bool) const override {
    return {"card", "live", {{"secret_key", "sk_live_x"}}, false, "", true};
  }
  gateway::ProviderConfig ProviderConfig(const Context& ctx, store::Querier& q, const store::EstablishmentScope& s,
                                         std::string_view, std::string_view) const override {
    return ActiveProvider(ctx, q, s, false);
  }
};

class CardProviders final : public gateway::Providers {
 public:
  // Any code other than "card" gets a null pointer.
  std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const override {
    return code == "card" ? card : nullptr;
  }
  // Public and shared, so a test can switch the very driver the gateway holds to down between two
  // requests.
  std::shared_ptr<RefundingCard> card = std::make_shared<RefundingCard>();
};

class ProviderRefundsOverHTTP : public paneltest::PaymentPanel {
 protected:
  // The base has already built a server from deps_ without a gateway, so the gateway is set first
  // and the server then built again. The cash session opened through the earlier server stays in
  // the database.
  void SetUp() override {
    PaymentPanel::SetUp();
    if (IsSkipped()) return;
    gateway::Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Audit = audit_;
    d.Outbox = outbox_;
    d.Providers = providers_;
    d.Settings = std::make_shared<CardSettings>();
    // The gateway writes to the same ledger service the panel uses, so its refunds show up in the
    // booking's paid amount.
    d.Ledger = gateway::LedgerPort(deps_.Payments);
    deps_.Gateway = gateway::NewService(std::move(d));
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  // The booking paid online in full: the succeeded intent and its ledger row's id.
  std::string PaidOnline(const std::string& booking, money::Cents amount) {
    store::PaymentIntent pi;
    pi.ID = store::NewID();
    pi.BookingID = booking;
    pi.Provider = "card";
    pi.Mode = "live";
    pi.Kind = "payment";
    pi.ExternalID = "cs_" + pi.ID;
    pi.Status = "pending";
    pi.Amount = amount;
    pi.IdempotencyKey = booking + ":1";
    pi.CreatedAt = pi.UpdatedAt = clock_->Now();
    // The intent goes in first, still pending, because the ledger payment below carries its id;
    // only then can the intent be linked back to the ledger row.
    store::InsertPaymentIntent(ctx_, db(), sole_, pi);
    payment::ProviderPayment pp{.BookingID = booking, .Provider = "card", .ProviderRef = pi.ExternalID,
                                .Amount = amount, .IntentID = pi.ID, .EventID = "evt_" + pi.ID};
    auto row = deps_.Payments->RecordProviderPayment(ctx_, db(), sole_, pp).Payment;
    db().Exec(ctx_, "UPDATE payment_intents SET status = 'succeeded', payment_id = $1 WHERE id = $2", {row.ID, pi.ID});
    return row.ID;
  }
  // An empty key sends no Idempotency-Key header at all.
  http::testing::Answer Refund(const std::string& booking, const json& body, const std::string& key = "") {
    return Do("POST", Refunds(booking), manager_, body.dump(), key.empty() ? "" : Key(key));
  }

  std::shared_ptr<CardProviders> providers_ = std::make_shared<CardProviders>();
};

TEST_P(ProviderRefundsOverHTTP, TheRefundGoesBackToTheCard) {
  const std::string b = Booked();
  const std::string paid = PaidOnline(b, 2500);

  // Money returned through the provider cannot also become credit, so the combination is refused
  // even with a valid payment named.
  auto credit = Refund(b, {{"amount", 500}, {"method", "card"}, {"via_provider", true}, {"as", "credit"},
                           {"payment_id", paid}});
  EXPECT_EQ(TypeOf(credit), "validation_failed");
  EXPECT_EQ(Fields(credit),
            std::vector<std::string>{"as: Il rimborso tramite provider restituisce denaro: non può essere un credito."});
  // Without payment_id the request is refused too.
  EXPECT_EQ(TypeOf(Refund(b, {{"amount", 500}, {"method", "card"}, {"via_provider", true}})), "validation_failed");

  // The desk's method and session play no part on this path.
  const json body = {{"amount", 500},        {"method", "cash"},        {"cash_session_id", store::NewID()},
                     {"as", "refund"},      {"via_provider", true},    {"payment_id", paid},
                     {"reason", "Pioggia"}};
  auto done = Refund(b, body, "card-key-1");
  ASSERT_EQ(done.status, 201) << done.body;
  auto got = JSON(done);
  const std::string refund_row =
      db().QueryOne(ctx_, "SELECT id FROM payments WHERE direction = 'refund' AND booking_id = $1", {b})
          .Get<std::string>(0);
  // The reference "re_1" also shows that the two refused requests never reached the driver, which
  // numbers each new key it answers. The creation time is copied from the reply, so its value is
  // not tested.
  EXPECT_EQ(got, (json{{"id", refund_row},
                       {"amount", 500},
                       {"method", "card"},
                       {"direction", "refund"},
                       {"status", "succeeded"},
                       {"provider", "card"},
                       {"provider_ref", "re_1"},
                       {"booking_id", b},
                       {"refund_of_payment_id", paid},
                       {"description", "Rimborso tramite card"},
                       {"created_at", got["created_at"]}}));
  // The same key and body return the same ledger row, leaving one refund intent and a paid amount
  // of 2500 - 500 = 2000.
  EXPECT_EQ(JSON(Refund(b, body, "card-key-1"))["id"], refund_row);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM payment_intents WHERE kind = 'refund'", {}), 1);
  EXPECT_EQ(Paid(b), 2000);

  // Out of reach: queued, not an error.
  providers_->card->down = true;
  auto queued = Refund(b, {{"amount", 700}, {"method", "card"}, {"via_provider", true}, {"payment_id", paid}});
  ASSERT_EQ(queued.status, 201) << queued.body;
  EXPECT_EQ(JSON(queued)["status"], "pending");
  EXPECT_FALSE(JSON(queued).contains("provider_ref"));
  // While the refund waits, the id in the reply is that of the intent, not of a ledger row.
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM payment_intents WHERE id = $1 AND status = 'created'",
                       {JSON(queued)["id"].get<std::string>()}),
            1);
  // The queued 700 already counts as given back: 2500 - 500 - 700 leaves 1300, so 1301 is one cent
  // too many.
  EXPECT_EQ(TypeOf(Refund(b, {{"amount", 1301}, {"method", "card"}, {"via_provider", true}, {"payment_id", paid}})),
            "validation_failed");
}

INSTANTIATE_TEST_SUITE_P(Dialects, ProviderRefundsOverHTTP, ::testing::ValuesIn(store::TestDialects()));

TEST(RefundIntentToAPI, StatusesAndThePlaceholder) {
  store::PaymentIntent pi;
  pi.ID = "ri";
  pi.Provider = "card";
  pi.Amount = 900;
  // Set in every case and different from the intent's id, so want_id shows which of the two was
  // chosen.
  pi.PaymentID = "row";
  struct Case {
    std::string status, external, want_status, want_id;
    std::optional<std::string> want_ref;
  };
  // Only a succeeded refund is known by its ledger row; the others keep the intent's id. The
  // "pending:ri" placeholder and an empty external id give no provider reference, and "expired" is
  // reported as "cancelled".
  for (const auto& c : std::vector<Case>{{"created", "pending:ri", "pending", "ri", std::nullopt},
                                         {"pending", "re_1", "pending", "ri", "re_1"},
                                         {"succeeded", "re_1", "succeeded", "row", "re_1"},
                                         {"failed", "re_1", "failed", "ri", "re_1"},
                                         {"cancelled", "", "cancelled", "ri", std::nullopt},
                                         {"expired", "re_1", "cancelled", "ri", "re_1"}}) {
    SCOPED_TRACE(c.status);
    pi.Status = c.status;
    pi.ExternalID = c.external;
    auto out = RefundIntentToAPI(pi, std::string());
    EXPECT_EQ(out.status.Value(), c.want_status);
    EXPECT_EQ(out.id, c.want_id);
    EXPECT_EQ(out.provider_ref, c.want_ref);
    EXPECT_FALSE(out.refund_of_payment_id);
  }
}

}  // namespace
}  // namespace velmora::http::admin
