/*
 * Checks which sessions count towards a client's open checkouts and that the count can be served
 * by an index. Sessions are stored through the ordinary insert functions, each with its own
 * booking, and are marked with a key afterwards.
 */
#include "store/checkout_caps.h"

#include <gtest/gtest.h>

#include "store/bookings.h"
#include "store/checkout_sessions.h"
#include "store/ids.h"
#include "store/bookings_fixture_testing.h"
#include "store/query_plan_testing.h"

namespace velmora::store {
namespace {

class CheckoutCaps : public BookingFixture {
 protected:
  // A session of a fresh held booking, marked with the client key when one is given.
  CheckoutSession Add(const EstablishmentScope& es, std::string state, Instant expires, const char* key) {
    // The counter gives every booking its own code, C-1, C-2 and so on, so repeated calls do not
    // collide.
    auto b = NewBooking("C-" + std::to_string(++n_), calendar::Date::Parse("2026-07-01"),
                        calendar::Date::Parse("2026-07-01"), "held");
    if (es.ID() == b_.ID()) b.CustomerID = cust_b_;
    InsertBooking(ctx_, db(), es, b);
    CheckoutSession s;
    s.ID = NewID();
    s.BookingID = b.ID;
    s.TokenHash = NewID();
    s.State = std::move(state);
    s.ExpiresAt = expires;
    s.CreatedAt = s.UpdatedAt = kT0;
    InsertCheckoutSession(ctx_, db(), es, s);
    if (key) SetCheckoutSessionClientKey(ctx_, db(), es, s.ID, key);
    return s;
  }
  int n_ = 0;
};

TEST_P(CheckoutCaps, CountsOnlyTheClientsLiveOpenSessions) {
  const Instant now = kT0;
  const auto soon = now + std::chrono::minutes(3), later = now + std::chrono::minutes(9);
  Add(a_, "open", later, "k1");
  Add(a_, "paying", soon, "k1");
  Add(a_, "open", now, "k1");         // ended
  Add(a_, "abandoned", later, "k1");  // closed
  Add(a_, "completed", later, "k1");
  Add(a_, "open", later, "k2");
  Add(a_, "open", later, nullptr);
  Add(b_, "open", later, "k1");  // another establishment
  // Only the first two sessions qualify. The third expires exactly at now, and the comparison is
  // strict. FirstExpiry is therefore three minutes ahead, not nine.
  const auto got = CountOpenCheckouts(ctx_, db(), a_, "k1", now);
  EXPECT_EQ(got.Count, 2);
  EXPECT_EQ(got.FirstExpiry, soon);
  const auto none = CountOpenCheckouts(ctx_, db(), a_, "k3", now);
  EXPECT_EQ(none.Count, 0);
  EXPECT_FALSE(none.FirstExpiry);
  // The session belongs to a_, so an update in the scope of b_ matches no row and throws.
  EXPECT_THROW(SetCheckoutSessionClientKey(ctx_, db(), b_, Add(a_, "open", later, nullptr).ID, "k1"), std::exception);
}

TEST_P(CheckoutCaps, TheCountUsesTheClientIndex) {
  // The conditions repeat those of CountOpenCheckouts with literals in place of parameters. Keep
  // the two in step, or the plan checked here no longer speaks for the real query.
  const std::string sql =
      "SELECT COUNT(*) FROM checkout_sessions WHERE establishment_id = '" + a_.ID() + "' AND client_key = 'k' AND state IN "
      "('open', 'paying') AND expires_at > '2026-01-01'";
  const auto plan = QueryPlan(ctx_, db(), sql);
  EXPECT_NE(plan.find("checkout_sessions_client_open_idx"), std::string::npos) << plan;
}

INSTANTIATE_TEST_SUITE_P(Dialects, CheckoutCaps, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
