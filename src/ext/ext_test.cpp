#include "ext/ext.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::ext {
namespace {

struct DriverError : errors::Error, Temporary, IdempotencyConflict, ProviderCode, Deferred {
  DriverError(bool temporary, bool conflict, std::string code, bool deferred)
      : errors::Error("driver: refused"), temporary(temporary), conflict(conflict), code(std::move(code)),
        deferred(deferred) {}
  bool IsTemporary() const noexcept override { return temporary; }
  bool IsIdempotencyConflict() const noexcept override { return conflict; }
  std::string ProviderErrorCode() const override { return code; }
  bool IsDeferred() const noexcept override { return deferred; }
  bool temporary, conflict;
  std::string code;
  bool deferred;
};

std::exception_ptr Wrapped(std::exception_ptr inner) {
  return std::make_exception_ptr(errors::Prefix("gateway: create payment", inner));
}

TEST(Capabilities, FoundThroughTheChain) {
  auto yes = Wrapped(std::make_exception_ptr(DriverError(true, true, "card_declined", true)));
  EXPECT_TRUE(IsTemporary(yes));
  EXPECT_TRUE(IsIdempotencyConflict(yes));
  EXPECT_TRUE(IsDeferred(yes));
  EXPECT_EQ(ProviderCodeOf(yes), "card_declined");

  auto no = Wrapped(std::make_exception_ptr(DriverError(false, false, "", false)));
  EXPECT_FALSE(IsTemporary(no));
  EXPECT_FALSE(IsIdempotencyConflict(no));
  EXPECT_FALSE(IsDeferred(no));
  EXPECT_EQ(ProviderCodeOf(no), "");

  // One error answering false does not hide another deeper in a join that answers true.
  auto joined = std::make_exception_ptr(
      errors::Join({std::make_exception_ptr(DriverError(false, false, "", false)),
                    std::make_exception_ptr(DriverError(false, false, "rate_limit", true))}));
  EXPECT_TRUE(IsDeferred(joined));
  EXPECT_EQ(ProviderCodeOf(joined), "rate_limit");

  auto plain = std::make_exception_ptr(std::runtime_error("x"));
  EXPECT_FALSE(IsTemporary(plain));
  EXPECT_EQ(ProviderCodeOf(plain), "");
}

TEST(Errors, SharedTexts) {
  EXPECT_STREQ(ErrNotSupported.what(), "ext: operation not supported by this driver");
  EXPECT_STREQ(ErrInvalidWebhookSignature.what(), "ext: invalid webhook signature");
  EXPECT_STREQ(ErrIgnoredWebhookEvent.what(), "ext: ignored webhook event");
  auto wrapped = std::make_exception_ptr(errors::Prefix("gateway", std::make_exception_ptr(ErrInvalidWebhookSignature)));
  EXPECT_TRUE(errors::Is(wrapped, ErrInvalidWebhookSignature));
  EXPECT_EQ(errors::Text(wrapped), "gateway: ext: invalid webhook signature");
}

TEST(FiscalDocumentRequest, JSONUsesTheFieldNames) {
  FiscalDocumentRequest req{.EstablishmentID = "est",
                            .BookingID = "b",
                            .PaymentID = "p",
                            .Currency = "EUR",
                            .Lines = {{.Description = "Ombrellone", .Quantity = 2, .UnitGross = 1500, .Gross = 3000,
                                       .VATRateBP = 2200}},
                            .Payments = {{.Method = "cash", .Amount = 3000}},
                            .Total = 3000,
                            .IssuedAt = *ParseRFC3339("2026-07-01T10:00:00.25Z"),
                            .IdempotencyKey = "k1"};
  nlohmann::ordered_json j = req;
  EXPECT_EQ(j.dump(),
            R"({"EstablishmentID":"est","BookingID":"b","PaymentID":"p","Currency":"EUR",)"
            R"("Lines":[{"Description":"Ombrellone","Quantity":2,"UnitGross":1500,"Gross":3000,"VATRateBP":2200}],)"
            R"("Payments":[{"Method":"cash","Amount":3000}],"Total":3000,"IssuedAt":"2026-07-01T10:00:00.25Z",)"
            R"("IdempotencyKey":"k1"})");
  auto back = nlohmann::json::parse(j.dump()).get<FiscalDocumentRequest>();
  EXPECT_EQ(back.IssuedAt, req.IssuedAt);
  ASSERT_EQ(back.Lines.size(), 1u);
  EXPECT_EQ(back.Lines[0].VATRateBP, 2200);
  EXPECT_EQ(back.Payments[0].Amount, 3000);
  EXPECT_EQ(back.IdempotencyKey, "k1");

  auto empty = nlohmann::json::parse(R"({"Lines":null,"Total":-5})").get<FiscalDocumentRequest>();
  EXPECT_TRUE(empty.Lines.empty());
  EXPECT_EQ(empty.Total, -5);
  EXPECT_THROW(nlohmann::json::parse(R"({"IssuedAt":"yesterday"})").get<FiscalDocumentRequest>(),
               nlohmann::json::exception);
}

// The ports can be implemented and held by Extensions.
class Sink : public EventSink {
 public:
  std::string Name() const override { return "test"; }
  void Handle(const Context&, const Event& e) override { seen.push_back(e.ID); }
  std::vector<std::string> seen;
};

TEST(Extensions, HoldsPorts) {
  Extensions x;
  auto sink = std::make_shared<Sink>();
  x.EventSinks.push_back(sink);
  x.EventBus = std::make_shared<event::Broker>();
  x.AdminUIPlugins.push_back({.PageURL = "https://plugins.example/page"});
  x.EventSinks[0]->Handle(Context::Background(), Event{.ID = "evt_1"});
  EXPECT_EQ(sink->seen, std::vector<std::string>{"evt_1"});
  EXPECT_FALSE(x.TenantResolver);
  EXPECT_FALSE(x.HTTPRoutes);
}

}  // namespace
}  // namespace velmora::ext
