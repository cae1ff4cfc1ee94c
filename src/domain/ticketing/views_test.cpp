/*
 * Runs the day list, its summary and the ticket lookups against a real database, once per dialect.
 * The helpers insert packs and booking lines by SQL and issue tickets through the fixture, and the
 * tests then read them back through the service. Tickets are numbered in the order they are
 * issued, so the order of the Sold calls fixes the numbers the tests expect.
 */
#include <gtest/gtest.h>

#include "domain/ticketing/fixture_testing.h"
#include "store/tickets.h"

namespace velmora::ticketing {
namespace {

class Views : public TicketTest {
 protected:
  // The name is stored in Italian only, under "it"; the returned id links lines and entry types to
  // the pack.
  std::string Pack(const char* code, const char* name) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO packs (id, establishment_id, code, name, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, "
              "$5)",
              {id, scope_.ID(), std::string(code), nlohmann::json{{"it", name}}.dump(), kT0});
    return id;
  }
  // sort is given apart from the order of insertion, so a test can tell the two orders apart.
  void Line(const std::string& booking, const std::string& pack, int quantity, money::Cents total, int sort) {
    db().Exec(ctx_,
              "INSERT INTO booking_lines (id, establishment_id, booking_id, pack_id, zone_id, assignment_status, "
              "quantity, line_total, sort_order, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 'not_applicable', "
              "$6, $7, $8, $9, $9)",
              {store::NewID(), scope_.ID(), booking, pack, zone_, quantity, total, sort, kT0});
  }
  // Each sale gets a booking of its own. A voided one is written straight to the store, without
  // Service::Void and so without cancelling the booking.
  Ticket Sold(money::Cents total, const char* method, bool voided = false) {
    auto in = Entry(Booking(db()));
    in.TotalAmount = total;
    in.PaymentMethod = method;
    auto t = IssueNow(in);
    if (voided) {
      t.Status = "voided";
      t.VoidedAt = kT0;
      // 1 is the version of a freshly issued ticket; the update must find it unchanged.
      EXPECT_TRUE(store::UpdateTicketVersioned(ctx_, db(), scope_, t, 1));
    }
    return t;
  }
  std::vector<std::int64_t> Numbers(const List& l) {
    std::vector<std::int64_t> out;
    for (const auto& v : l.Items) out.push_back(v.Ticket.TicketNumber);
    return out;
  }
  // The date has to be the one the fixture's tickets carry, or the list comes back empty.
  ListInput Day(int limit = 0, std::string cursor = "") {
    return ListInput{.Date = calendar::Date::Parse("2026-07-15"), .Cursor = std::move(cursor), .Limit = limit};
  }
};

// Five tickets numbered 1 to 5, of which 3 and 5 are voided.
TEST_P(Views, DayListPagesByNumberAndSummarizesTheWholeDay) {
  Sold(1000, "cash");
  Sold(500, "card");
  Sold(700, "cash", true);
  Sold(250, "cash");
  Sold(900, "card", true);

  auto page = svc_->List(ctx_, &cashier_, scope_.ID(), Day(2));
  EXPECT_EQ(Numbers(page), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(page.NextCursor, "2");
  page = svc_->List(ctx_, &cashier_, scope_.ID(), Day(2, "2"));
  EXPECT_EQ(Numbers(page), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(page.NextCursor, "4");
  // Only ticket 5 is left, so the page is not filled and no cursor follows.
  page = svc_->List(ctx_, &cashier_, scope_.ID(), Day(2, "4"));
  EXPECT_EQ(Numbers(page), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(page.NextCursor, "");

  // Tickets 3 and 5 fill the page of two exactly; with no further match the cursor stays empty.
  auto voided = Day(2);
  voided.State = "voided";
  page = svc_->List(ctx_, &cashier_, scope_.ID(), voided);
  EXPECT_EQ(Numbers(page), (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(page.NextCursor, "");
  // Filters never change the summary.
  const auto& s = page.Summary;
  // Taken from the page filtered to voided tickets, yet still covering the day: 1000 + 500 + 250 =
  // 1750, with the voided 700 and 900 left out.
  EXPECT_EQ(s.Issued, 3);
  EXPECT_EQ(s.Voided, 2);
  EXPECT_EQ(s.Total, 1750);
  ASSERT_EQ(s.ByMethod.size(), 2u);
  EXPECT_EQ(s.ByMethod[0].Method, "card");
  EXPECT_EQ(s.ByMethod[0].Count, 1);
  EXPECT_EQ(s.ByMethod[0].Amount, 500);
  EXPECT_EQ(s.ByMethod[1].Method, "cash");
  EXPECT_EQ(s.ByMethod[1].Count, 2);
  EXPECT_EQ(s.ByMethod[1].Amount, 1250);

  // The cursor is the day's last number, so nothing lies beyond it.
  EXPECT_TRUE(svc_->List(ctx_, &cashier_, scope_.ID(), Day(0, "5")).Items.empty());
  // The first case fails on its default date; "abc" is no number, and "-1" is one but negative.
  struct Bad {
    ListInput in;
    const char* field;
    const char* message;
  } bad[] = {
      {ListInput{}, "date", "Campo obbligatorio."},
      {Day(0, "abc"), "cursor", "Cursore non valido."},
      {Day(0, "-1"), "cursor", "Cursore non valido."},
  };
  for (const auto& b : bad) {
    try {
      svc_->List(ctx_, &cashier_, scope_.ID(), b.in);
      ADD_FAILURE() << b.field;
    } catch (const configerr::ValidationError& e) {
      ASSERT_EQ(e.Fields().size(), 1u);
      EXPECT_EQ(e.Fields()[0].Field, b.field);
      EXPECT_EQ(e.Fields()[0].Message, b.message);
    }
  }
  ExpectIs([&] { svc_->List(ctx_, nullptr, scope_.ID(), Day()); }, auth::ErrUnauthenticated);
}

// The entry type is tied to the pool pack only, so the view must take one item's name from the
// type and the other's from the pack.
TEST_P(Views, EntryViewNamesItemsByTypeAndFindsTicketsByScanOrCode) {
  auto beach = Pack("B", "Spiaggia"), pool = Pack("P", "Piscina");
  auto type = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO entry_ticket_types (id, establishment_id, code, name, pack_id, zone_id, created_at, "
            "updated_at) VALUES ($1, $2, 'adulto', $3, $4, $5, $6, $6)",
            {type, scope_.ID(), nlohmann::json{{"it", "Adulto"}}.dump(), pool, zone_, kT0});
  auto booking = Booking(db());
  // The snapshot needs no more than its VAT list to be readable. 820 + 180 equals the 1000 of the
  // two lines below.
  db().Exec(ctx_, "UPDATE bookings SET price_snapshot = $1 WHERE id = $2",
            {R"({"vat":[{"rate":"22","taxable":820,"tax":180}]})", booking});
  // Inserted against their sort order: the pool line comes second but has sort 1, so it must lead
  // the items.
  Line(booking, beach, 1, 400, 2);
  Line(booking, pool, 2, 600, 1);
  auto t = IssueNow(Entry(booking));

  // A link with blanks around it, as a scanner may deliver it: only the part after the last "/" is
  // looked up.
  auto v = svc_->GetByCode(ctx_, &cashier_, scope_.ID(), "  https://gate.example/t/" + NormalizeCode(t.GateToken) + " ");
  EXPECT_EQ(v.Ticket.ID, t.ID);
  auto lower = t.GateToken;
  // The cast matters because tolower is undefined for negative char values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(svc_->GetByCode(ctx_, &cashier_, scope_.ID(), lower).Ticket.ID, t.ID);
  EXPECT_EQ(v.State, "issued");
  EXPECT_EQ(v.NumberLabel, "#001");
  ASSERT_EQ(v.EntryItems.size(), 2u);
  EXPECT_EQ(v.EntryItems[0].ID, type);
  EXPECT_EQ(v.EntryItems[0].Name.at("it"), "Adulto");
  EXPECT_EQ(v.EntryItems[0].Quantity, 2);
  EXPECT_EQ(v.EntryItems[1].ID, "");
  EXPECT_EQ(v.EntryItems[1].Name.at("it"), "Spiaggia");
  EXPECT_EQ(v.EntryItems[1].Total, 400);
  ASSERT_EQ(v.VAT.size(), 1u);
  EXPECT_EQ(v.VAT[0].Tax, 180);

  // No gate token matches the booking code, so this goes through the second lookup.
  EXPECT_EQ(svc_->GetByCode(ctx_, &cashier_, scope_.ID(), v.BookingCode).Ticket.ID, t.ID);
  EXPECT_EQ(svc_->Get(ctx_, &cashier_, scope_.ID(), t.ID).BookingCode, v.BookingCode);
  // The printed number is neither a token nor a booking code and finds nothing.
  ExpectIs([&] { svc_->GetByCode(ctx_, &cashier_, scope_.ID(), "#1"); }, ErrTicketNotFound);
  ExpectIs([&] { svc_->Get(ctx_, &cashier_, scope_.ID(), store::NewID()); }, ErrTicketNotFound);
  // Summing the day's VAT by rate.
  EXPECT_EQ(svc_->List(ctx_, &cashier_, scope_.ID(), Day()).Summary.VAT.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Views, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::ticketing
