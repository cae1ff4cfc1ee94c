/*
 * Exercises sales_->CreateDaily and QuoteDaily against a database, with the suite repeated for the
 * values of store::TestDialects(). A test builds a request with OnSpot (a named spot) or InZone
 * (the zone picks the place), runs it, then checks the returned result and the rows behind it. For
 * refusals, Written() is taken before and after and must be equal. The fixture's clock, fiscal
 * stub and database are shared by the steps of one test, so the order of sales decides ticket
 * numbers and free spots. The last part wraps the booking service to force retries.
 */
#include <set>

#include <gtest/gtest.h>

#include "domain/dailysale/sale_fixture_testing.h"
#include "errors/testing.h"

namespace velmora::dailysale {
namespace {

using configerr::FieldError;
using errors::ExpectIs;
using testing::D;
using testing::FailsWith;
using testing::Findings;

// Adds nothing to SaleTest; it gives these tests their own suite name, which TEST_P and the
// instantiation at the end must both use.
class DailySale : public testing::SaleTest {};

TEST_P(DailySale, SpotSaleBooksPaysAndIssuesInOneGo) {
  auto in = OnSpot(spots_[0]);
  // More cash than the price: 3000 tendered against 2500 gives the 500 of change checked below,
  // while the booking and the payment record 2500.
  in.Payment.Tendered = 3000;
  in.FirstName = "Anna";
  // The padding is deliberate: the ticket must show "Rossi", so the last name is trimmed and wins
  // over the first name. The internal note is trimmed too.
  in.LastName = "  Rossi ";
  in.NotesInternal = "  vicino al bar ";
  // Equal to the computed total, so the sale goes through; one cent less is refused in the next
  // test.
  in.ExpectedTotal = 2500;
  auto r = sales_->CreateDaily(ctx_, &cashier_, est(), in);
  EXPECT_EQ(r.Change, 500);

  auto b = Get(r.BookingID);
  EXPECT_EQ(b.Status, "confirmed");
  EXPECT_EQ(b.Channel, "desk");
  EXPECT_EQ(b.TotalAmount, 2500);
  EXPECT_EQ(b.PaidAmount, 2500);
  EXPECT_EQ(b.NotesInternal, "vicino al bar");
  // The request's names end up on the ticket, not on a customer record: the booking belongs to the
  // walk-in customer kept in the settings.
  EXPECT_EQ(b.CustomerID, store::GetDailySaleSettings(ctx_, db(), a_).WalkInCustomerID);
  EXPECT_EQ(SpotRows(r.BookingID, "booking"), 2);  // both half days

  auto pay = db().QueryOne(ctx_, "SELECT amount, method, cash_session_id, note FROM payments WHERE id = $1",
                           {r.PaymentID});
  // The amount is the price, not the 3000 handed over, so what this payment adds to the cash
  // session matches what stays in the till after change.
  EXPECT_EQ(pay.Get<std::int64_t>(0), 2500);
  EXPECT_EQ(pay.Get<std::string>(1), "cash");
  EXPECT_EQ(pay.Get<std::string>(2), cash_->open);
  EXPECT_EQ(pay.Get<std::string>(3), "Vendita giornaliera");

  const auto& t = r.Ticket;
  EXPECT_EQ(t.TicketNumber, 1);
  EXPECT_EQ(t.Kind, "sale");
  EXPECT_EQ(t.BookingID, r.BookingID);
  EXPECT_EQ(t.ZoneID, zone_.ID);
  // The customer chose the spot, so nothing is left to assign and no provisional spot is recorded.
  EXPECT_FALSE(t.NeedsAssignment);
  EXPECT_FALSE(t.ProvisionalSpotID);
  EXPECT_EQ(t.HolderName, "Rossi");
  EXPECT_EQ(t.TotalAmount, 2500);
  EXPECT_EQ(t.PaymentID, r.PaymentID);
  EXPECT_EQ(t.CashSessionID, cash_->open);
  // Reads the ticket back, since the token handed to the caller is of use only if the stored one
  // is the same.
  EXPECT_EQ(store::GetTicket(ctx_, db(), a_, t.ID).GateToken, t.GateToken);

  // A card sale tenders nothing and takes the next number.
  auto card = OnSpot(spots_[1]);
  card.Payment.Method = "card";
  auto second = sales_->CreateDaily(ctx_, &cashier_, est(), card);
  EXPECT_FALSE(second.Change);
  EXPECT_EQ(second.Ticket.TicketNumber, 2);
  EXPECT_EQ(second.Ticket.PaymentMethod, "card");
}

// Each case breaks one thing in a request for spots_[1], which stays free throughout, so the
// refusal comes from that edit alone. The failures arise at different stages, from the price check
// to the fiscal document, and must all roll back completely.
TEST_P(DailySale, AFailedSaleLeavesNothingAndGivesItsNumberBack) {
  sales_->CreateDaily(ctx_, &owner_, est(), OnSpot(spots_[0]));
  // Taken after the first sale, so its rows and ticket number 1 are part of the baseline.
  const auto before = Written();
  struct Case {
    const char* name;
    std::function<void(SaleInput&)> edit;
    // Receives the sale as a callable, because the cases fail in different ways: a known error, a
    // list of field findings, or just some exception.
    std::function<void(const std::function<void()>&)> check;
  } cases[] = {
      {"expected total a cent off", [](SaleInput& in) { in.ExpectedTotal = 2499; },
       [](auto f) { ExpectIs(f, ticketing::ErrPriceChanged); }},
      {"cash that does not cover the total", [](SaleInput& in) { in.Payment.Tendered = 1000; },
       [this](auto f) {
         EXPECT_EQ(Findings(f),
                   (std::vector<FieldError>{{"payment.tendered_amount", "Il contante ricevuto non copre il totale."}}));
       }},
      {"spot already sold", [this](SaleInput& in) { in.Target.SpotID = spots_[0]; },
       [](auto f) { ExpectIs(f, availability::ErrSpotUnavailable); }},
      {"fiscal document refused", [this](SaleInput&) { fiscal_->fail = true; },
       [](auto f) { EXPECT_ANY_THROW(f()); }},
  };
  for (auto& c : cases) {
    auto in = OnSpot(spots_[1]);
    c.edit(in);
    c.check([&] { sales_->CreateDaily(ctx_, &owner_, est(), in); });
    // The failure flag lives in the fixture and not in the request, so it would carry over into
    // later sales, including the successful one after the loop.
    fiscal_->fail = false;
    EXPECT_EQ(Written(), before) << c.name;
  }
  // Number 1 went to the first sale and the four refusals used none, so this sale gets 2. A number
  // taken outside the rolled-back work would show up here as a gap.
  EXPECT_EQ(sales_->CreateDaily(ctx_, &owner_, est(), OnSpot(spots_[1])).Ticket.TicketNumber, 2);
}

// Each edit starts from a valid spot request and must yield exactly the listed finding. One
// snapshot covers the whole table: a case that wrote a row would break the comparison after the
// loop.
TEST_P(DailySale, RefusesBeforeWriting) {
  // A zone in quantity mode exists but is sold through entry tickets, so it must be refused with
  // its own message and not as unknown.
  auto other = AddZone("deck", "quantity", 10);
  const FieldError past{"date", "Non si vendono biglietti per un giorno passato."};
  struct Case {
    const char* name;
    std::function<void(SaleInput&)> edit;
    std::vector<FieldError> want;
  } cases[] = {
      {"no target", [](SaleInput& in) { in.Target = {}; },
       {{"spot_id", "Indica la postazione oppure la zona (una sola delle due)."}}},
      {"no date", [](SaleInput& in) { in.Date = {}; }, {{"date", "Campo obbligatorio."}}},
      {"yesterday", [](SaleInput& in) { in.Date = D("2026-05-31"); }, {past}},
      {"bad method", [](SaleInput& in) { in.Payment.Method = "bonifico"; }, {{"payment.method", "Usa cash o card."}}},
      {"tendered by card",
       [](SaleInput& in) {
         // Both fields are needed: the amount is not negative, so it is the card method that makes
         // it invalid.
         in.Payment.Method = "card";
         in.Payment.Tendered = 100;
       },
       {{"payment.tendered_amount", "Solo per il pagamento in contante, importo non negativo."}}},
      {"unknown spot", [](SaleInput& in) { in.Target.SpotID = store::NewID(); },
       {{"spot_id", "Postazione inesistente."}}},
      {"spot id that is no id", [](SaleInput& in) { in.Target.SpotID = "A1'--"; },
       {{"spot_id", "Postazione inesistente."}}},
      {"spot of another establishment",
       [this](SaleInput& in) {
         // Builds a real spot under b_, so the refusal proves the lookup is limited to the
         // seller's establishment. One id serves as both map and spot id, which is why $1 appears
         // twice in the last insert. These rows arrive after the snapshot, so Written() must not
         // cover maps, zones or spots.
         in.Target.SpotID = store::NewID();
         db().Exec(ctx_,
                   "INSERT INTO maps (id, establishment_id, width, height, created_at, updated_at) "
                   "VALUES ($1, $2, 10, 10, $3, $3)",
                   {in.Target.SpotID, b_.ID(), created_});
         auto z = store::NewID();
         db().Exec(ctx_,
                   "INSERT INTO zones (id, establishment_id, code, assignment_mode, created_at, updated_at) "
                   "VALUES ($1, $2, 'B', 'seat', $3, $3)",
                   {z, b_.ID(), created_});
         db().Exec(ctx_,
                   "INSERT INTO spots (id, establishment_id, map_id, zone_id, label, active, created_at, "
                   "updated_at) VALUES ($1, $2, $1, $3, 'B1', $4, $5, $5)",
                   {in.Target.SpotID, b_.ID(), z, true, created_});
       },
       {{"spot_id", "Postazione inesistente."}}},
      {"unknown zone", [](SaleInput& in) { in.Target = {"", store::NewID()}; }, {{"zone_id", "Zona inesistente."}}},
      {"quantity zone", [&](SaleInput& in) { in.Target = {"", other}; },
       {{"zone_id", "Le zone a quantità si vendono con i biglietti d'ingresso."}}},
  };
  const auto before = Written();
  for (auto& c : cases) {
    auto in = OnSpot(spots_[0]);
    c.edit(in);
    // Compares the whole list, so an extra finding fails the case just as a missing one does.
    EXPECT_EQ(Findings([&] { sales_->CreateDaily(ctx_, &owner_, est(), in); }), c.want) << c.name;
  }
  EXPECT_EQ(Written(), before);

  // The requests here are valid, so the principal alone decides: one without the right is
  // forbidden, a null one is unauthenticated. Quoting needs a permission as well.
  ExpectIs([&] { sales_->CreateDaily(ctx_, &viewer_, est(), OnSpot(spots_[0])); }, auth::ErrForbidden);
  ExpectIs([&] { sales_->CreateDaily(ctx_, nullptr, est(), OnSpot(spots_[0])); }, auth::ErrUnauthenticated);
  ExpectIs([&] { sales_->QuoteDaily(ctx_, &viewer_, est(), OnSpot(spots_[0])); }, auth::ErrForbidden);

  // Today is sold; the switch stops zone-first sales only.
  clock_->Set(*ParseRFC3339("2026-07-10T06:00:00Z"));
  EXPECT_NO_THROW(sales_->CreateDaily(ctx_, &owner_, est(), OnSpot(spots_[0])));
  // An UPDATE on a missing row changes nothing and raises no error, so the settings row has to
  // exist before the switch is turned off.
  store::EnsureDailySaleSettings(ctx_, db(), a_, created_);
  db().Exec(ctx_, "UPDATE daily_sale_settings SET zone_first_enabled = $1", {false});
  const FieldError off{"zone_id", "La vendita per zona è disattivata nelle impostazioni."};
  // Sale and quote must give the same finding, so that a desk is not quoted a price for something
  // it cannot sell.
  EXPECT_EQ(Findings([&] { sales_->CreateDaily(ctx_, &owner_, est(), InZone(zone_.ID)); }), std::vector{off});
  EXPECT_EQ(Findings([&] { sales_->QuoteDaily(ctx_, &owner_, est(), InZone(zone_.ID)); }), std::vector{off});
  EXPECT_NO_THROW(sales_->CreateDaily(ctx_, &owner_, est(), OnSpot(spots_[1])));
}

// Sells the three seats of zone_ one by one without naming a spot, then checks what a full zone
// answers to a sale and to a quote.
TEST_P(DailySale, ZoneFirstSeatsFillFromTheLastFreeSpot) {
  // Counted before the quote, because a sale needs a walk-in customer while a quote must leave the
  // table as it was.
  const auto customers = Count("customers");
  auto quote = sales_->QuoteDaily(ctx_, &owner_, est(), InZone(zone_.ID));
  EXPECT_EQ(quote.ZoneFree, 3);
  EXPECT_TRUE(quote.Available);
  EXPECT_TRUE(quote.Conflicts.empty());
  EXPECT_EQ(quote.Result.Breakdown.Total, 2500);
  EXPECT_EQ(Count("customers"), customers) << "a quote makes no walk-in customer";

  std::set<std::string> sold;
  for (int i = 0; i < 3; ++i) {
    auto r = sales_->CreateDaily(ctx_, &owner_, est(), InZone(zone_.ID));
    // ASSERT rather than EXPECT: the value is dereferenced below, which must not happen when it is
    // empty.
    ASSERT_TRUE(r.Ticket.ProvisionalSpotID);
    EXPECT_TRUE(r.Ticket.NeedsAssignment);
    EXPECT_EQ(SpotRows(r.BookingID, "booking"), 2);  // both half days
    sold.insert(*r.Ticket.ProvisionalSpotID);
  }
  // Three sales can fill this set only if each got a different spot; the order in which they were
  // taken does not matter here.
  EXPECT_EQ(sold, std::set<std::string>(spots_.begin(), spots_.end()));

  const auto before = Written();
  ExpectIs([&] { sales_->CreateDaily(ctx_, &owner_, est(), InZone(zone_.ID)); }, ticketing::ErrZoneFull);
  EXPECT_EQ(Written(), before);
  quote = sales_->QuoteDaily(ctx_, &owner_, est(), InZone(zone_.ID));
  EXPECT_EQ(quote.ZoneFree, 0);
  // A full zone still quotes its price and lists no conflicts, so a caller must read Available or
  // ZoneFree to learn that it is full.
  EXPECT_FALSE(quote.Available);
  EXPECT_TRUE(quote.Conflicts.empty());
  EXPECT_EQ(quote.Result.Breakdown.Total, 2500);

  // A spot quote shows the taken spot's conflicts.
  quote = sales_->QuoteDaily(ctx_, &owner_, est(), OnSpot(spots_[0]));
  EXPECT_FALSE(quote.Available);
  EXPECT_FALSE(quote.Conflicts.empty());
  EXPECT_FALSE(quote.ZoneFree);

  // A seat zone without spots is reported as a finding, not as a zone with zero places free.
  auto empty = AddZone("back", "seat");
  EXPECT_EQ(Findings([&] { sales_->QuoteDaily(ctx_, &owner_, est(), InZone(empty)); }),
            (std::vector<FieldError>{{"zone_id", "La zona non ha postazioni."}}));
}

// In a zone of this mode the units are counted and not tied to spots. The ticket therefore still
// needs assignment but has no provisional spot, unlike a zone-first sale in a seat zone.
TEST_P(DailySale, ZoneFirstPoolSellsItsUnitsThenIsFull) {
  // A single unit makes the first sale succeed and the second hit the limit.
  auto sand = AddZone("sand", "zone", 1);
  auto quote = sales_->QuoteDaily(ctx_, &owner_, est(), InZone(sand));
  EXPECT_EQ(quote.ZoneFree, 1);
  EXPECT_TRUE(quote.Available);
  auto r = sales_->CreateDaily(ctx_, &owner_, est(), InZone(sand));
  EXPECT_TRUE(r.Ticket.NeedsAssignment);
  EXPECT_FALSE(r.Ticket.ProvisionalSpotID);
  EXPECT_EQ(r.Ticket.ZoneID, sand);
  const auto before = Written();
  ExpectIs([&] { sales_->CreateDaily(ctx_, &owner_, est(), InZone(sand)); }, ticketing::ErrZoneFull);
  EXPECT_EQ(Written(), before);
  EXPECT_EQ(sales_->QuoteDaily(ctx_, &owner_, est(), InZone(sand)).ZoneFree, 0);
}

TEST_P(DailySale, FreeSaleRecordsNoPaymentButGivesChange) {
  auto free = Pack("omaggio");
  // A base price of zero makes the total 0, so the whole 500 tendered comes back as change and
  // there is nothing to record as a payment.
  BaseRule(free.ID, 0);
  auto in = OnSpot(spots_[0]);
  in.PackID = free.ID;
  in.Payment.Tendered = 500;
  auto r = sales_->CreateDaily(ctx_, &owner_, est(), in);
  // The result shows the absence of a payment as an empty string, while the ticket's own field is
  // left unset.
  EXPECT_EQ(r.PaymentID, "");
  EXPECT_EQ(r.Change, 500);
  EXPECT_FALSE(r.Ticket.PaymentID);
  EXPECT_EQ(r.Ticket.TotalAmount, 0);
  EXPECT_EQ(Count("payments"), 0);
}

TEST_P(DailySale, ParallelSalesSellEachPlaceOnceWithConsecutiveNumbers) {
  // Two desks, one spot.
  auto errs = AtOnce({[&] { sales_->CreateDaily(ctx_, &owner_, est(), OnSpot(spots_[0])); },
                      [&] { sales_->CreateDaily(ctx_, &owner_, est(), OnSpot(spots_[0])); }});
  // AtOnce returns one error per callable, null on success, so each ! counts as 1 for a sale that
  // went through. The sum is 1 only if exactly one desk won.
  EXPECT_EQ(!errs[0] + !errs[1], 1);
  for (auto& e : errs) {
    if (e) {
      // Losing is not enough: the loser must be told that the spot is taken, not get some raw
      // database error.
      EXPECT_TRUE(errors::Is(e, availability::ErrSpotUnavailable));
    }
  }

  // Three zone-first sales for the two seats left: the loser of a seat moves on to the next one.
  std::vector<std::function<void()>> three(3, [&] { sales_->CreateDaily(ctx_, &owner_, est(), InZone(zone_.ID)); });
  errs = AtOnce(three);
  int sold = 0;
  for (auto& e : errs) {
    if (!e) {
      ++sold;
    } else {
      EXPECT_TRUE(errors::Is(e, ticketing::ErrZoneFull));
    }
  }
  // Of three spots one went in the first race, so two of the three sales succeed and one finds the
  // zone full. That makes 1 + 2 = 3 bookings and payments.
  EXPECT_EQ(sold, 2);
  EXPECT_EQ(Count("bookings"), 3);
  EXPECT_EQ(Count("payments"), 3);
  std::vector<std::int64_t> numbers;
  auto rs = db().Query(ctx_, "SELECT ticket_number FROM tickets ORDER BY ticket_number");
  while (auto row = rs.Next()) numbers.push_back(row->Get<std::int64_t>(0));
  // Five attempts, three tickets: the two losers must leave no gap, and no two winners may share a
  // number.
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3}));
}

// The sale date lies more than ten days ahead of the fixture's clock, so this one rule is enough
// to refuse. The quote throws the violation with its code, and the sale matches the general policy
// error.
TEST_P(DailySale, PolicyViolationsRefuseQuoteAndSale) {
  policy::Rules soon;
  soon.MaxLeadTimeDays = 10;
  AddPolicy("Solo a breve", 1, true, soon);
  auto v = FailsWith<policy::ViolationError>([&] { sales_->QuoteDaily(ctx_, &owner_, est(), OnSpot(spots_[0])); });
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Has("lead_time_too_long")) << v->what();
  ExpectIs([&] { sales_->CreateDaily(ctx_, &owner_, est(), OnSpot(spots_[0])); }, policy::ErrViolation);
  EXPECT_EQ(Count("bookings"), 0);
}

// Code contention from the booking service, a given number of times.
class Contended final : public Bookings {
 public:
  // The first times calls to CreateInTx fail; later ones reach the real service.
  Contended(std::shared_ptr<const Bookings> real, int times) : real_(std::move(real)), left_(times) {}
  booking::Detail CreateInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                             const store::EstablishmentScope& scope, booking::CreateInput in) const override {
    // Counted before the throw, so refused attempts are included.
    ++calls;
    // With 4, calls one to four throw and the fifth passes. The counter keeps falling below zero
    // afterwards, which still means pass.
    if (left_-- > 0) throw booking::ErrCodeContention;
    return real_->CreateInTx(ctx, tx, p, scope, std::move(in));
  }
  booking::Quote Quote(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       booking::CreateInput in) const override {
    return real_->Quote(ctx, p, establishment, std::move(in));
  }
  // Mutable because CreateInTx is const in the interface. It is a plain int, so this wrapper suits
  // tests that sell from one thread.
  mutable int calls = 0;

 private:
  std::shared_ptr<const Bookings> real_;
  mutable int left_;
};

// Tries both sides of the limit: four contentions are absorbed by the fifth attempt, five use up
// the attempts and the error reaches the caller. Both passes end at five calls.
TEST_P(DailySale, CodeContentionIsRetriedFiveTimesInAll) {
  for (int times : {4, 5}) {
    auto deps = SaleDeps();
    // Wraps the real service, so it must be built before deps.Bookings is replaced with the
    // wrapper.
    auto port = std::make_shared<Contended>(deps.Bookings, times);
    deps.Bookings = port;
    Service svc(deps);
    auto sell = [&] { svc.CreateDaily(ctx_, &owner_, est(), OnSpot(spots_[0])); };
    if (times == 4) {
      EXPECT_NO_THROW(sell());
    } else {
      ExpectIs(sell, booking::ErrCodeContention);
    }
    EXPECT_EQ(port->calls, 5) << times;
  }
  // Comes from the first pass alone. The second asks for the same spot, but the wrapper throws
  // each time before the real service is reached.
  EXPECT_EQ(Count("bookings"), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, DailySale, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::dailysale
