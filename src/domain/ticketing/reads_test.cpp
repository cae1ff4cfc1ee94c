/*
 * Guards the cost of listing a day's tickets by counting SQL statements instead of measuring time.
 * It fills one day with sales and compares the count for one ticket with that for many, in each
 * dialect.
 */
#include <gtest/gtest.h>

#include "domain/ticketing/fixture_testing.h"
#include "store/bookings_fixture_testing.h"

namespace velmora::ticketing {
namespace {

class DayReads : public TicketTest {
 protected:
  // Each sale gets a pack line, so the list has related rows to load. The test must set pack_
  // first.
  void SaleWithLine() {
    auto booking = Booking(db());
    db().Exec(ctx_,
              "INSERT INTO booking_lines (id, establishment_id, booking_id, pack_id, zone_id, assignment_status, "
              "quantity, line_total, sort_order, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, "
              "'not_applicable', 1, 1200, 0, $6, $6)",
              {store::NewID(), scope_.ID(), booking, pack_, zone_, kT0});
    auto in = Entry(booking);
    in.Kind = "sale";
    IssueNow(in);
  }
  // Runs the list on a copy of the service whose querier counts, leaving svc_ on the plain
  // database.
  int Statements(const ListInput& in) {
    store::CountingQuerier counting(db());
    svc_->WithDB(&counting).List(ctx_, &cashier_, scope_.ID(), in);
    return counting.count;
  }
  std::string pack_;
};

// The day list's statements do not grow with the day: no read per ticket.
TEST_P(DayReads, ListReadsAFixedNumberOfStatements) {
  pack_ = store::NewID();
  db().Exec(ctx_, "INSERT INTO packs (id, establishment_id, code, created_at, updated_at) VALUES ($1, $2, 'P', $3, $3)",
            {pack_, scope_.ID(), kT0});
  const ListInput page{.Date = calendar::Date::Parse("2026-07-15")};
  ListInput all = page;
  all.Limit = -1;
  SaleWithLine();
  // One ticket sets the measure. With thirteen, one read per ticket would add twelve statements.
  const int one = Statements(page);
  for (int i = 0; i < 12; ++i) SaleWithLine();
  EXPECT_EQ(Statements(page), one);
  EXPECT_EQ(Statements(all), one);
}

INSTANTIATE_TEST_SUITE_P(Dialects, DayReads, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::ticketing
