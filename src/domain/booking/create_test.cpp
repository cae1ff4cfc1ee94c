#include <gtest/gtest.h>

#include "domain/booking/fixture_test.h"
#include "errors/testing.h"

namespace velmora::booking {
namespace {

using pricingcfg::Fields;
using pricingcfg::FieldsOf;
using testing::BookingTest;
using testing::D;

class CreateTest : public BookingTest {
 protected:
  Detail Create(CreateInput in, const auth::Principal* p = nullptr) {
    return bookings_->Create(ctx_, p ? p : &owner_, est(), std::move(in));
  }
  Fields FieldsOfCreate(CreateInput in) {
    return FieldsOf([&] { Create(std::move(in)); });
  }
};

TEST_P(CreateTest, RequestRules) {
  auto base = Request(spots_[0]);
  struct Case {
    std::string name;
    std::function<void(CreateInput&)> edit;
    Fields want;
  } cases[] = {
      {"unknown channel", [](CreateInput& in) { in.Channel = "fax"; }, {{"channel", "Canale sconosciuto."}}},
      {"no days",
       [](CreateInput& in) { in.StartsOn = in.EndsOn = {}; },
       {{"starts_on", "Campo obbligatorio."}, {"ends_on", "Campo obbligatorio."}}},
      {"ends before", [](CreateInput& in) { in.EndsOn = D("2026-07-09"); },
       {{"ends_on", "Deve essere successiva o uguale a starts_on."}}},
      {"367 days", [](CreateInput& in) { in.EndsOn = in.StartsOn.AddDays(367); },
       {{"ends_on", "Durata massima un anno."}}},
      {"several at once, in rule order",
       [](CreateInput& in) {
         in.Slots = calendar::Slots("full");
         in.Formula.clear();
         in.Lines.clear();
         in.HoldTTL = std::chrono::hours(24) + std::chrono::nanoseconds(1);
       },
       {{"slots", "Usa AM, PM o FULL."},
        {"formula", "Campo obbligatorio."},
        {"lines", "Almeno una riga."},
        {"hold_ttl_seconds", "Durata dell'hold non valida (massimo 24 ore)."}}},
      {"negative hold", [](CreateInput& in) { in.HoldTTL = -std::chrono::seconds(1); },
       {{"hold_ttl_seconds", "Durata dell'hold non valida (massimo 24 ore)."}}},
      {"no customer", [](CreateInput& in) { in.CustomerID.clear(); },
       {{"customer_id", "Indica il cliente o i suoi dati."}}},
      {"both customers", [](CreateInput& in) { in.Customer = customer::Input{.FirstName = "Ugo", .LastName = "Neri"}; },
       {{"customer", "Indica il cliente esistente oppure i dati di un nuovo cliente, non entrambi."}}},
  };
  for (const auto& c : cases) {
    auto in = base;
    c.edit(in);
    EXPECT_EQ(FieldsOfCreate(in), c.want) << c.name;
  }
  EXPECT_EQ(Count("bookings"), 0);
  EXPECT_EQ(Count("customers"), 1);
}

TEST_P(CreateTest, AccessChecks) {
  errors::ExpectIs([&] { bookings_->Create(ctx_, nullptr, est(), Request(spots_[0])); }, auth::ErrUnauthenticated);
  errors::ExpectIs([&] { bookings_->Create(ctx_, &viewer_, est(), Request(spots_[0])); }, auth::ErrForbidden);
  // Inside a caller's transaction the same checks hold.
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    errors::ExpectIs([&] { bookings_->CreateInTx(ctx_, tx, nullptr, a_, Request(spots_[0])); },
                     auth::ErrUnauthenticated);
    errors::ExpectIs([&] { bookings_->CreateInTx(ctx_, tx, &viewer_, a_, Request(spots_[0])); }, auth::ErrForbidden);
  });
}

INSTANTIATE_TEST_SUITE_P(Dialects, CreateTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
