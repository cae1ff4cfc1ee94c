// The lookups whose narrow index was dropped, made partial or widened, or that got one of their
// own, reach their rows through an index: on SQLite the planner's own choice, on PostgreSQL any
// index that can serve them.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "store/bookings_fixture_testing.h"
#include "store/query_plan_testing.h"

namespace velmora::store {
namespace {

// One lookup and the indexes that may serve it. The entries of want are searched for as plain
// substrings of the plan, so a prefix such as customers_establishment_ accepts whichever index has
// a name that starts so.
struct PlanCase {
  std::string name;
  std::string table;
  // Read as a format pattern at run time, so a brace meant as SQL text would have to be doubled.
  std::string sql;  // {e} the establishment, {x} another row's id
  // Finding one of them is enough, and their order does not matter.
  std::vector<std::string> want;
  bool only_these;  // no other index of the table could serve it, so PostgreSQL must pick one too
};

std::vector<PlanCase> AllCases() {
  // Rows of a hold are looked up twice per table. By the hold alone only_these is set; with the
  // establishment in the condition too it is not, since an index on the establishment could also
  // serve that. The ORDER BY on establishment_id in the two lapsing cases changes nothing in the
  // result, as the condition fixes it to one value.
  std::vector<PlanCase> cases = {
      {"bookings of a customer", "bookings",
       "SELECT COUNT(*) FROM bookings WHERE establishment_id = '{e}' AND customer_id = '{x}'",
       {"bookings_establishment_customer_status_ends_idx"}, false},
      {"bookings by status", "bookings",
       "SELECT id FROM bookings WHERE establishment_id = '{e}' AND status IN ('held', 'confirmed')",
       {"bookings_establishment_status_ends_idx", "bookings_establishment_status_starts_idx"}, false},
      {"allocations over days", "spot_allocations",
       "SELECT spot_id, kind FROM spot_allocations WHERE establishment_id = '{e}' AND date >= '2026-07-01' AND "
       "date <= '2026-07-03'",
       {"spot_allocations_report_idx"}, false},
      {"allocations of a line", "spot_allocations",
       "SELECT COUNT(*) FROM spot_allocations WHERE booking_line_id = '{x}'",
       {"spot_allocations_line_date_slot_uidx"}, true},
      {"allocations of lines", "spot_allocations",
       "SELECT COUNT(*) FROM spot_allocations WHERE booking_line_id IN ('{x}', '{e}')",
       {"spot_allocations_line_date_slot_uidx"}, true},
      {"spot rows of a hold", "spot_allocations", "DELETE FROM spot_allocations WHERE hold_id = '{x}'",
       {"spot_allocations_hold_id_idx", "spot_allocations_hold_kind_idx"}, true},
      {"spot rows of a hold, scoped", "spot_allocations",
       "SELECT id FROM spot_allocations WHERE establishment_id = '{e}' AND hold_id = '{x}' AND kind = 'hold'",
       {"spot_allocations_hold_kind_idx", "spot_allocations_hold_id_idx"}, false},
      {"spot rows of a block", "spot_allocations", "SELECT COUNT(*) FROM spot_allocations WHERE block_id = '{x}'",
       {"spot_allocations_block_id_idx"}, true},
      {"first lapsing spot row", "spot_allocations",
       "SELECT expires_at FROM spot_allocations WHERE establishment_id = '{e}' AND "
       "expires_at > '2026-07-01T08:00:00Z' ORDER BY establishment_id, expires_at LIMIT 1",
       {"spot_allocations_establishment_expires_idx"}, false},
      {"first lapsing pool row", "pool_allocations",
       "SELECT expires_at FROM pool_allocations WHERE establishment_id = '{e}' AND "
       "expires_at > '2026-07-01T08:00:00Z' ORDER BY establishment_id, expires_at LIMIT 1",
       {"pool_allocations_establishment_expires_idx"}, false},
      {"pool rows of a hold", "pool_allocations", "DELETE FROM pool_allocations WHERE hold_id = '{x}'",
       {"pool_allocations_hold_id_idx", "pool_allocations_hold_kind_idx"}, true},
      {"pool rows of holds, scoped", "pool_allocations",
       "SELECT id FROM pool_allocations WHERE establishment_id = '{e}' AND hold_id IN ('{x}', '{e}') AND kind = 'hold'",
       {"pool_allocations_hold_kind_idx", "pool_allocations_hold_id_idx"}, false},
      {"customers of an establishment", "customers", "SELECT COUNT(*) FROM customers WHERE establishment_id = '{e}'",
       {"customers_establishment_"}, true},
      {"lines of an establishment", "booking_lines",
       "SELECT COUNT(*) FROM booking_lines WHERE establishment_id = '{e}'",
       {"booking_lines_establishment_booking_idx", "booking_lines_establishment_pack_idx"}, false},
      {"extras of an establishment", "booking_line_extras",
       "SELECT COUNT(*) FROM booking_line_extras WHERE establishment_id = '{e}'",
       {"booking_line_extras_establishment_booking_idx"}, true},
      {"payments of a day, newest first", "payments",
       "SELECT id FROM payments WHERE establishment_id = '{e}' AND business_date = '2026-07-10' ORDER BY id DESC "
       "LIMIT 51",
       {"payments_establishment_date_id_idx"}, false},
      {"payments of a period in day order", "payments",
       "SELECT id FROM payments WHERE establishment_id = '{e}' AND status = 'succeeded' AND business_date >= "
       "'2026-07-01' AND business_date <= '2026-07-31' ORDER BY business_date, id",
       {"payments_establishment_date_id_idx"}, false},
      {"print jobs of a document", "print_jobs",
       "SELECT 1 FROM print_jobs WHERE establishment_id = '{e}' AND document_kind = 'payment_receipt' AND "
       "document_id = '{x}' AND status IN ('queued', 'printing', 'printed') LIMIT 1",
       {"print_jobs_document_idx"}, false},
      {"spots priced apart from their zone", "spots",
       "SELECT id, price_category_override FROM spots WHERE establishment_id = '{e}' AND "
       "price_category_override IS NOT NULL AND price_category_override <> ''",
       {"spots_price_category_override_idx"}, false},
  };
  // Each test of whether an establishment holds amounts, as the one statement makes it.
  const std::pair<const char*, const char*> amounts[] = {
      {"bookings", "bookings_establishment_"},
      {"payments", "payments_establishment_"},
      {"payment_intents", "payment_intents_establishment_"},
      {"cash_sessions", "cash_sessions_establishment_"},
      {"customer_credits", "customer_credits_establishment_"},
      {"partner_payments", "partner_payments_establishment_"},
      {"price_rules", "price_rules_establishment_"},
      {"fixed_duration_prices", "fixed_duration_prices_establishment_"},
      {"promo_codes", "promo_codes_establishment_"},
      {"agreements", "agreements_establishment_"},
  };
  // Adds one case per table. The second value is an index name's beginning, so any index of that
  // table on the establishment with such a name will do.
  for (const auto& [table, index] : amounts) {
    // Only the table is filled in here. The doubled braces come out as single ones, so {e}
    // survives this call for the test to replace: for payments the text ends in FROM payments
    // WHERE establishment_id = '{e}').
    cases.push_back({std::string("amounts held in ") + table, table,
                     fmt::format("SELECT 1 WHERE EXISTS (SELECT 1 FROM {} WHERE establishment_id = '{{e}}')", table),
                     {index}, false});
  }
  return cases;
}

// Builds the list on the first call and keeps it, so the run for each dialect walks the same
// cases.
const std::vector<PlanCase>& Cases() {
  static const std::vector<PlanCase> cases = AllCases();
  return cases;
}

// Gives the fixture a suite name of its own, so that the instantiation at the end covers these
// tests alone.
class IndexPlans : public BookingFixture {};

TEST_P(IndexPlans, EveryLookupKeepsAnIndex) {
  // A new id that this test inserts nowhere: the lookups need a well-formed value, not a row that
  // matches.
  const auto other = NewID();
  for (const auto& c : Cases()) {
    // Puts the case's name into each failure, as all cases share the same few checks. Those are
    // EXPECTs, so one bad plan does not hide the cases after it.
    SCOPED_TRACE(c.name);
    // The pattern is data and not a constant, which is why fmt::runtime is needed. Named arguments
    // let a statement use just one of the two, as the lookups by hold alone do with x.
    const auto sql = fmt::format(fmt::runtime(c.sql), fmt::arg("e", a_.ID()), fmt::arg("x", other));
    const auto plan = QueryPlan(ctx_, db(), sql);
    bool named = false;
    for (const auto& w : c.want) named = named || plan.find(w) != std::string::npos;
    if (db().IsPostgres()) {
      // PostgreSQL chooses by cost, so another index than the wanted one may be right; a plan
      // without a sequential scan passes unless only_these also asks for a name.
      EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
      if (c.only_these) {
        EXPECT_TRUE(named) << plan;
      }
    } else {
      // SQLite writes SCAN for a walk through all rows and SEARCH for a lookup by key. A walk
      // through a whole index reads SCAN, the table, then USING INDEX, so it contains this text
      // and fails too.
      EXPECT_EQ(plan.find(fmt::format("SCAN {}", c.table)), std::string::npos) << plan;
      // SQLite reports this step when it has to sort the rows itself. The payments of a period
      // pass only if the index already gives them by business_date and then id.
      EXPECT_EQ(plan.find("USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << plan;  // read in order
      EXPECT_TRUE(named) << plan;
    }
  }
}

// The whole test runs once for each dialect returned here, and db() then decides which branch of
// the checks applies.
INSTANTIATE_TEST_SUITE_P(Dialects, IndexPlans, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
