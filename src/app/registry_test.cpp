#include "app/registry.h"

#include <gtest/gtest.h>

#include "app/builtin/builtin.h"
#include "domain/stripe/standin_testing.h"
#include "ext/errors.h"
#include "ext/payment_extras.h"

namespace velmora::app {
namespace {

const Instant kT0 = *ParseRFC3339("2026-06-01T08:00:00Z");

// Differs from the built-in it replaces in the tests by reporting Online as true; its calls return
// empty results.
class FakeProvider : public ext::PaymentProvider {
 public:
  explicit FakeProvider(std::string code) : code_(std::move(code)) {}
  ext::PaymentCapabilities Capabilities() const override { return {true, true, true, false, false}; }
  std::string Code() const override { return code_; }
  ext::CreatePaymentResult CreatePayment(const Context&, const ext::CreatePaymentRequest&) override { return {}; }
  ext::PaymentEvent ParseWebhook(const Context&, const HTTPRequestView&, const ext::Credentials&) override { return {}; }
  ext::RefundResult Refund(const Context&, const ext::RefundRequest&) override { return {}; }

 private:
  std::string code_;
};

TEST(Registry, BuiltInsAndExtensionsByExactCode) {
  auto clk = std::make_shared<clock::FakeClock>(kT0);
  Registry plain(clk, "", ext::Extensions{});
  EXPECT_EQ(plain.FiscalDriverCodes(), std::vector<std::string>{"none"});
  ASSERT_TRUE(plain.PaymentProvider("manual"));
  EXPECT_FALSE(plain.PaymentProvider("Manual"));

  ext::Extensions x;
  auto replacing = std::make_shared<FakeProvider>("manual");
  // One entry for each rule: "zeta" is added, the empty code and the null pointer are skipped, and
  // "manual" takes the built-in's place. With "stripe" that leaves three codes, listed in byte
  // order.
  x.PaymentProviders = {std::make_shared<FakeProvider>("zeta"), std::make_shared<FakeProvider>(""), replacing, nullptr};
  Registry reg(clk, "", x);
  EXPECT_EQ(reg.PaymentProviderCodes(), (std::vector<std::string>{"manual", "stripe", "zeta"}));
  // Compares pointers, so it proves that the extension's own object is returned, not just one with
  // the same code.
  EXPECT_EQ(reg.PaymentProvider("manual"), replacing);
  EXPECT_TRUE(reg.PaymentProvider("manual")->Capabilities().Online);
}

TEST(Registry, CardPaymentsGoToTheConfiguredAPI) {
  auto clk = std::make_shared<clock::FakeClock>(kT0);
  stripe::testing::StandIn provider(clk);
  Registry reg(clk, provider.URL(), ext::Extensions{});
  auto card = reg.PaymentProvider("stripe");
  ASSERT_TRUE(card);
  ext::CreatePaymentRequest req{.EstablishmentID = "est-1", .BookingID = "bk-1", .Amount = 1200,
                                .ReturnURL = "https://beach.example/ok",
                                .Credentials = stripe::testing::StandIn::Credentials()};
  auto made = card->CreatePayment(Context::Background(), req);
  EXPECT_EQ(made.Mode, "redirect");
  EXPECT_EQ(provider.Object(made.ProviderRef)["amount_total"], 1200);
  // These two interfaces are not part of PaymentProvider, so a caller finds them by a cast on the
  // registered object.
  EXPECT_TRUE(std::dynamic_pointer_cast<ext::PaymentStatusReader>(card));
  EXPECT_TRUE(std::dynamic_pointer_cast<ext::RefundedTotalReader>(card));
}

TEST(Builtin, ManualPayments) {
  builtin::Manual m;
  auto ctx = Context::Background();
  ext::CreatePaymentRequest req;
  req.Amount = 1;
  auto r = m.CreatePayment(ctx, req);
  // "manual_" takes 7 characters and leaves 36, the length of a UUID written as text.
  EXPECT_EQ(r.ProviderRef.size(), 43u);
  EXPECT_TRUE(r.ProviderRef.starts_with("manual_"));
  EXPECT_EQ(r.Mode, "none");
  auto caps = m.Capabilities();
  EXPECT_FALSE(caps.Online || caps.Refunds || caps.PartialRefunds || caps.Wallets || caps.EmbeddedMode);
  // Just below the smallest amount accepted above: 1 passes, 0 is refused.
  req.Amount = 0;
  try {
    m.CreatePayment(ctx, req);
    // Reached only when nothing was thrown; without it a missing error would let the test pass.
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_STREQ(e.what(), "builtin: amount must be positive");
  }
  EXPECT_THROW(m.Refund(ctx, {}), errors::Error);
  try {
    m.ParseWebhook(ctx, {}, {});
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, ext::ErrNotSupported));
  }
}

TEST(Builtin, NoneFiscalNeverFails) {
  auto clk = std::make_shared<clock::FakeClock>(kT0);
  builtin::NoneFiscal f(clk);
  auto ctx = Context::Background();
  auto a = f.Issue(ctx, {});
  auto b = f.Issue(ctx, {});
  // Here the prefix "none_" takes 5 characters, and 5 + 36 = 41.
  EXPECT_EQ(a.Ref.size(), 41u);
  EXPECT_TRUE(a.Ref.starts_with("none_"));
  // Two equal requests on the same clock must still get different references.
  EXPECT_NE(a.Ref, b.Ref);
  EXPECT_EQ(a.IssuedAt, kT0);
  EXPECT_TRUE(a.Number.empty());
  auto s = f.Status(ctx);
  EXPECT_TRUE(s.Online);
  EXPECT_EQ(s.Message, "Nessun dispositivo fiscale collegato: l'emissione è a cura del gestore.");
  EXPECT_EQ(s.CheckedAt, kT0);
  EXPECT_NO_THROW(f.Void(ctx, "anything"));
}

}  // namespace
}  // namespace velmora::app
