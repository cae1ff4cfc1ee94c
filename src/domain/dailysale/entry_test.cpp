/*
 * Tests entry tickets, first the request checks alone and then quotes and sales against a
 * database. The EntrySale fixture sets up a quantity zone of seven places with two ticket types
 * sharing it, and the tests follow that count as sales use it up. They also check that a group
 * becomes one booking with one payment and one ticket, and that sales refused for a bad type or
 * lack of places leave nothing booked.
 */
#include <gtest/gtest.h>

#include "domain/dailysale/sale_fixture_testing.h"
#include "errors/testing.h"

namespace velmora::dailysale {
namespace {

using configerr::FieldError;
using errors::ExpectIs;
using testing::D;
using testing::Findings;

// Needs no database, as ValidateEntry looks at the request alone. Each case edits a copy of a
// valid request, and the order of the findings is part of what is compared.
TEST(EntryChecks, RequestFindingsInOrder) {
  EntryInput ok;
  ok.Date = calendar::Date::Parse("2026-07-10");
  ok.Slots = "AM";
  // The quantity 100 sits exactly on the upper limit, so the valid case also proves that the limit
  // is inclusive.
  ok.Items = {{"t1", 1}, {"t2", 100}};
  const FieldError count{"items", "Da 1 a 20 tipi di biglietto."};
  struct Case {
    const char* name;
    std::function<void(EntryInput&)> edit;
    std::vector<FieldError> want;
  } cases[] = {
      {"valid", [](auto&) {}, {}},
      {"no items", [](auto& in) { in.Items.clear(); }, {count}},
      {"21 items",
       [](auto& in) {
         in.Items.clear();
         // The ids differ, so the number of items is the one thing wrong and no repeated type is
         // reported.
         for (int i = 0; i < 21; ++i) in.Items.push_back({"t" + std::to_string(i), 1});
       },
       {count}},
      {"quantities 0 and 101", [](auto& in) { in.Items = {{"t1", 0}, {"t2", 101}}; },
       {{"items[0].quantity", "Quantità da 1 a 100."}, {"items[1].quantity", "Quantità da 1 a 100."}}},
      {"repeated and missing types", [](auto& in) { in.Items = {{"t1", 1}, {"t2", 1}, {"t1", 1}, {"", 1}}; },
       {{"items[2].entry_ticket_type_id", "Tipo mancante o ripetuto."},
        {"items[3].entry_ticket_type_id", "Tipo mancante o ripetuto."}}},
      {"no date, bad slots",
       [](auto& in) {
         in.Date = {};
         in.Slots = "";
       },
       {{"date", "Campo obbligatorio."}, {"slots", "Usa AM, PM o FULL."}}},
  };
  for (auto& c : cases) {
    auto in = ok;
    c.edit(in);
    EXPECT_EQ(Findings([&] { ValidateEntry(in); }), c.want) << c.name;
  }
}

class EntrySale : public testing::SaleTest {
 protected:
  void SetUp() override {
    SaleTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the lines
    // below would run on a fixture that was not prepared.
    if (IsSkipped()) return;
    // Both types draw on the same seven places, so adults and children reduce one shared count.
    gate_ = AddZone("ingresso", "quantity", 7);
    adult_ = Type("adulto", 1000, gate_);
    child_ = Type("bambino", 500, gate_);
  }

  // Gives the type its own pack and base price, so its cost can be worked out from the arguments.
  // Returns the new type's id.
  std::string Type(std::string code, money::Cents price, const std::string& zone, bool active = true) {
    auto pack = Pack("p-" + code);
    BaseRule(pack.ID, price);
    store::EntryTicketType t;
    t.ID = store::NewID();
    t.Code = std::move(code);
    // Reads t.Code because code has just been moved from.
    t.Name = {{"it", t.Code}};
    t.PackID = pack.ID;
    t.ZoneID = zone;
    t.Active = active;
    t.CreatedAt = t.UpdatedAt = created_;
    store::InsertEntryTicketType(ctx_, db(), a_, t);
    return t.ID;
  }

  // Cash with no tendered amount and no expected total: tests that care about change or the price
  // check fill these in.
  EntryInput Sale(std::vector<EntryItem> items) {
    EntryInput in;
    in.Date = D("2026-07-10");
    in.Slots = "FULL";
    in.Items = std::move(items);
    in.Payment.Method = "cash";
    return in;
  }

  std::string gate_, adult_, child_;
};

// Five entries under the default limit of four spots: counted places take no spot.
TEST_P(EntrySale, OneBookingPaymentAndTicketForTheGroup) {
  auto quote = sales_->QuoteEntry(ctx_, &owner_, est(), Sale({{adult_, 3}, {child_, 2}}));
  // 3 x 1000 + 2 x 500 = 4000; with 5000 tendered below, the change is 1000.
  EXPECT_EQ(quote.Result.Breakdown.Total, 4000);
  // The places free before the sale: the five being quoted are not subtracted.
  EXPECT_EQ(quote.Remaining, 7);
  EXPECT_TRUE(quote.Available);

  auto in = Sale({{adult_, 3}, {child_, 2}});
  in.Payment.Tendered = 5000;
  in.ExpectedTotal = 4000;
  in.FirstName = "Luca";
  auto r = sales_->CreateEntry(ctx_, &owner_, est(), in);
  EXPECT_EQ(r.Change, 1000);
  EXPECT_EQ(r.Ticket.Kind, "entry");
  EXPECT_EQ(r.Ticket.ZoneID, gate_);
  EXPECT_FALSE(r.Ticket.NeedsAssignment);
  EXPECT_EQ(r.Ticket.HolderName, "Luca");
  EXPECT_EQ(r.Ticket.TotalAmount, 4000);
  std::vector<std::int64_t> quantities;
  auto rs = db().Query(ctx_, "SELECT quantity FROM booking_lines WHERE booking_id = $1 ORDER BY sort_order",
                       {r.BookingID});
  while (auto row = rs.Next()) quantities.push_back(row->Get<std::int64_t>(0));
  // One line per type, in the order of the request.
  EXPECT_EQ(quantities, (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(Count("payments"), 1);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT amount FROM payments WHERE id = $1", {r.PaymentID}).Get<std::int64_t>(0),
            4000);
  // Seven places less the five sold.
  EXPECT_EQ(sales_->QuoteEntry(ctx_, &owner_, est(), Sale({{adult_, 1}})).Remaining, 2);

  // Three places for two left: the booking creation's own refusal, nothing written.
  const auto before = Written();
  ExpectIs([&] { sales_->CreateEntry(ctx_, &owner_, est(), Sale({{adult_, 3}})); }, availability::ErrPoolExhausted);
  EXPECT_EQ(Written(), before);
}

// The wanted value is a single finding, since type checks stop at the first problem. Quote and
// sale must agree on it.
TEST_P(EntrySale, TypesAreCheckedOneAtATime) {
  // Listed second in its case, after a good type, to show that the index points at the offending
  // item.
  auto off = Type("ridotto", 700, gate_, false);
  auto elsewhere = Type("piscina", 900, AddZone("piscina", "quantity", 5));
  struct Case {
    const char* name;
    std::vector<EntryItem> items;
    FieldError want;
  } cases[] = {
      {"inactive type", {{adult_, 1}, {off, 1}},
       {"items[1].entry_ticket_type_id", "Tipo di biglietto inesistente o disattivato."}},
      {"unknown type", {{store::NewID(), 1}},
       {"items[0].entry_ticket_type_id", "Tipo di biglietto inesistente o disattivato."}},
      {"two zones", {{adult_, 1}, {elsewhere, 1}},
       {"items", "I tipi scelti appartengono a zone diverse: vendili in biglietti separati."}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Findings([&] { sales_->QuoteEntry(ctx_, &owner_, est(), Sale(c.items)); }), std::vector{c.want})
        << c.name;
    EXPECT_EQ(Findings([&] { sales_->CreateEntry(ctx_, &owner_, est(), Sale(c.items)); }), std::vector{c.want})
        << c.name;
  }
  // Checked once for the whole table: none of the refused sales left a booking.
  EXPECT_EQ(Count("bookings"), 0);

  // A past day is quoted, never sold.
  auto past = Sale({{adult_, 1}});
  past.Date = D("2026-05-31");
  EXPECT_NO_THROW(sales_->QuoteEntry(ctx_, &owner_, est(), past));
  EXPECT_EQ(Findings([&] { sales_->CreateEntry(ctx_, &owner_, est(), past); }),
            (std::vector<FieldError>{{"date", "Non si vendono biglietti per un giorno passato."}}));
  errors::ExpectIs([&] { sales_->CreateEntry(ctx_, &viewer_, est(), Sale({{adult_, 1}})); }, auth::ErrForbidden);
}

// Each sale of four fits into seven places alone, but together they need eight. Whichever comes
// second must be refused for lack of places, not oversell the zone.
TEST_P(EntrySale, TwoSalesForTheLastPlacesCannotBothSucceed) {
  auto four = [&] { sales_->CreateEntry(ctx_, &owner_, est(), Sale({{adult_, 4}})); };
  auto errs = AtOnce({four, four});
  EXPECT_EQ(!errs[0] + !errs[1], 1);
  for (auto& e : errs) {
    if (e) {
      EXPECT_TRUE(errors::Is(e, availability::ErrPoolExhausted));
    }
  }
  EXPECT_EQ(Count("bookings"), 1);
  EXPECT_EQ(Count("tickets"), 1);
  // 7 - 4 = 3: the refused sale holds no places.
  EXPECT_EQ(sales_->QuoteEntry(ctx_, &owner_, est(), Sale({{adult_, 1}})).Remaining, 3);
}

INSTANTIATE_TEST_SUITE_P(Dialects, EntrySale, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::dailysale
