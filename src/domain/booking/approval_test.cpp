/*
 * Tests approval at two levels. The first test runs a table through decideApproval, without a
 * database. The second stores bookings, changes their policy snapshot and pack directly in the
 * database, and checks who may then modify them and whether the diff records an approval.
 */
#include <gtest/gtest.h>

#include "domain/booking/status_fixture_testing.h"

namespace velmora::booking::testing {
namespace {

TEST(Approval, Decision) {
  using V = approvalVerdict;
  struct Case {
    std::string_view action, status;
    // Whether approval is needed now, whether it was needed before, and whether the user may give
    // it.
    bool now, before, can;
    V want;
  } cases[] = {
      // A confirmation of a booking already waiting is the approval itself.
      {"confirm", "awaiting_approval", false, false, true, V::proceedApproved},
      {"confirm", "awaiting_approval", true, false, false, V::refuse},
      {"confirm", "held", false, false, false, V::proceed},
      {"confirm", "held", true, false, true, V::await},
      {"confirm", "draft", true, false, false, V::await},
      // Changes of bookings not yet firm are asked for at confirmation.
      {"modify", "held", true, false, false, V::proceed},
      {"modify", "awaiting_approval", true, false, false, V::proceed},
      {"modify", "confirmed", false, false, false, V::proceed},
      {"modify", "confirmed", true, true, false, V::proceed},
      {"modify", "checked_in", true, false, true, V::proceedApproved},
      {"modify", "confirmed", true, false, false, V::refuse},
      {"other", "confirmed", true, false, true, V::refuse},
  };
  for (const auto& c : cases) {
    // The streamed values identify the failing row, since all cases share this one line.
    EXPECT_EQ(decideApproval(c.action, c.status, c.now, c.before, c.can), c.want)
        << c.action << " " << c.status << " now=" << c.now << " before=" << c.before << " can=" << c.can;
  }
}

class Approval : public StatusTest {
 protected:
  // The booking as stored now.
  void Check(const auth::Principal* p, const store::Booking& b, nlohmann::json* diff) {
    // Reads the booking again inside the transaction, so changes made through SQL since it was
    // seeded are seen. An exception leaves Check, which ExpectIs relies on.
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      ServiceTestPeer(*bookings_).CheckModifyApproval(ctx_, tx, p, Get(b.ID), a_, diff);
    });
  }
};

TEST_P(Approval, ChangesThatNewlyNeedApprovalNeedSomeoneWhoMayGiveIt) {
  auto confirmed = Seed("confirmed", {spots_[0]});
  nlohmann::json diff = nlohmann::json::object();
  errors::ExpectIs([&] { Check(&cashier_, confirmed, &diff); }, ErrApprovalRequired);
  errors::ExpectIs([&] { Check(nullptr, confirmed, &diff); }, ErrApprovalRequired);
  // The refusals must leave the diff untouched; only an approved change writes to it.
  EXPECT_TRUE(diff.empty());
  Check(&manager_, confirmed, &diff);
  EXPECT_EQ(diff, (nlohmann::json{{"approved", true}}));

  // It needed approval already: anyone may change it.
  SetPolicy(confirmed.ID, {{"approval_required", true}});
  diff = nlohmann::json::object();
  Check(&cashier_, confirmed, &diff);
  EXPECT_TRUE(diff.empty());

  // An unreadable snapshot falls back to the packs.
  db().Exec(ctx_, "UPDATE bookings SET policy_snapshot = $1 WHERE id = $2", {"{\"version\": 7}", confirmed.ID});
  // With default rules and a pack that asks for nothing, the booking did not need approval before,
  // so the cashier is refused again.
  errors::ExpectIs([&] { Check(&cashier_, confirmed, &diff); }, ErrApprovalRequired);
  // Now the pack alone makes the booking one that already needed approval, and the same change
  // passes.
  db().Exec(ctx_, "UPDATE packs SET requires_approval = $1 WHERE id = $2", {true, pack_.ID});
  Check(&cashier_, confirmed, &diff);

  auto held = Seed("held", {spots_[1]});
  // Switched off again so that the need is new for this booking too. Only its held status, which
  // is not yet firm, lets the cashier through.
  db().Exec(ctx_, "UPDATE packs SET requires_approval = $1 WHERE id = $2", {false, pack_.ID});
  Check(&cashier_, held, &diff);
  EXPECT_TRUE(diff.empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, Approval, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking::testing
