// Reconciliation runs and the report, on every test dialect, against the scriptable card driver.
#include <gtest/gtest.h>

#include "calendar/zone.h"
#include "domain/gateway/fixture_testing.h"
#include "store/payments.h"

namespace velmora::gateway::testing {
namespace {

using errors::ExpectIs;
using std::chrono::minutes;
using std::chrono::seconds;

class Reconciliation : public GatewayTest {
 protected:
  // Intents age only when a test moves the clock, which is why stamps can be compared with Now()
  // exactly.
  void Later(Duration d) { clock_->Set(clock_->Now() + d); }
  ext::PaymentEvent State(std::string type, std::map<std::string, std::string> meta = {}) {
    ext::PaymentEvent ev;
    ev.Type = std::move(type);
    ev.Metadata = std::move(meta);
    return ev;
  }
  // Books a ledger row for the intent and links the two directly in the database, bypassing the
  // gateway. The amount is the caller's choice, so a row that disagrees with its intent can be
  // built.
  std::string LinkPayment(const store::PaymentIntent& pi, Cents amount) {
    store::Payment pm;
    pm.ID = store::NewID();
    pm.BookingID = pi.BookingID;
    pm.Provider = "card";
    pm.Method = "card";
    pm.Direction = pi.Kind == "refund" ? "refund" : "in";
    pm.Amount = amount;
    pm.Status = "succeeded";
    pm.BusinessDate = calendar::In(clock_->Now(), calendar::Zone::UTC());
    pm.CreatedAt = pm.UpdatedAt = clock_->Now();
    store::InsertPayment(ctx_, db(), a_, pm);
    db().Exec(ctx_, "UPDATE payment_intents SET payment_id = $1 WHERE id = $2", {pm.ID, pi.ID});
    return pm.ID;
  }
};

// Walks one intent through the age limits of the scheduled run, then shows what an on-demand run
// does with fresh, unknown and placeholder intents, and that a repeated answer is applied once.
TEST_P(Reconciliation, JobAndOnDemandRuns) {
  auto jobs = gw_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Name, "payments.reconcile");
  EXPECT_EQ(jobs[0].Interval, minutes(15));
  EXPECT_EQ(jobs[0].Timeout, minutes(5));
  EXPECT_FALSE(jobs[0].RunOnStart);

  auto b = Priced("pending_payment", 10000);
  auto pi = Intent(b, "cs_1");
  card().states["cs_1"] = State("payment.failed", {{"outcome", "expired"}});
  // 30 seconds old, so under the 60-second cutoff of the listing.
  Later(seconds(30));
  auto st = gw_->Reconcile(ctx_);  // not listed yet
  EXPECT_EQ(st.Checked + st.Failed, 0);
  // Now 5:30 old: past the cutoff but younger than PendingAfter, so it is neither counted as
  // checked nor stamped, and the driver is not called.
  Later(minutes(5));
  st = gw_->Reconcile(ctx_);  // listed, left to the notifications
  EXPECT_EQ(st.Checked, 0);
  EXPECT_FALSE(Read(pi.ID).LastCheckedAt);
  EXPECT_EQ(card().lookups, 0);

  // Now 11:30 old, which passes PendingAfter. The scripted failure carries the outcome "expired",
  // and that becomes the intent's status.
  Later(minutes(6));
  st = gw_->Reconcile(ctx_);
  EXPECT_EQ(st.Checked, 1);
  EXPECT_EQ(st.Updated, 1);
  EXPECT_EQ(st.Failed, 0);
  auto got = Read(pi.ID);
  EXPECT_EQ(got.Status, "expired");
  EXPECT_EQ(got.LastCheckedAt, clock_->Now());
  EXPECT_EQ(got.RawEventIDs, std::vector<std::string>{"reconcile:cs_1:payment.failed:expired"});

  // On demand even a fresh intent is looked up; what the provider can't answer is only stamped.
  auto fresh = Intent(b, "cs_2");
  // Created as "pending", not "created", so the run treats it as a refund awaiting an answer and
  // does not send it again.
  auto placeholder = Intent(b, "pending:x", "pending", "test", "refund");
  st = gw_->ReconcileEstablishment(ctx_, &owner_, est());
  // cs_2 and the placeholder. The first intent has expired, is no longer open, and does not count.
  EXPECT_EQ(st.Checked, 2);
  EXPECT_EQ(st.Updated, 0);
  EXPECT_EQ(st.Failed, 1);  // cs_2 unknown at the provider
  EXPECT_EQ(Read(fresh.ID).LastCheckedAt, clock_->Now());
  EXPECT_EQ(Read(placeholder.ID).LastCheckedAt, clock_->Now());
  EXPECT_EQ(Read(placeholder.ID).Status, "pending");
  // One call for cs_1 earlier and one for cs_2 now; the placeholder never reached the driver.
  EXPECT_EQ(card().lookups, 2);

  // The same answer twice is one event.
  card().states["cs_2"] = State("payment.pending");
  // Put back to "created" so that the provider's "pending" has something to change; the intent
  // would otherwise already be in that status.
  db().Exec(ctx_, "UPDATE payment_intents SET status = 'created' WHERE id = $1", {fresh.ID});
  EXPECT_EQ(gw_->ReconcileEstablishment(ctx_, &owner_, est()).Updated, 1);
  db().Exec(ctx_, "UPDATE payment_intents SET status = 'created' WHERE id = $1", {fresh.ID});
  // The answer builds the event ID that is already stored, so nothing is applied: the intent keeps
  // the "created" set by hand and webhook_events still holds a single row.
  EXPECT_EQ(gw_->ReconcileEstablishment(ctx_, &owner_, est()).Updated, 0);
  EXPECT_EQ(Read(fresh.ID).Status, "created");
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM webhook_events WHERE event_id = 'reconcile:cs_2:payment.pending'", {}),
            1);
}

// Builds one intent for each outcome the report can give, plus healthy ones, and compares the
// whole result at once.
TEST_P(Reconciliation, ReportIssues) {
  auto b = Priced("pending_payment", 10000);
  auto ok = Intent(b, "cs_ok", "succeeded");
  // 5000 is the amount of the intent itself, so this pair agrees; the 4000 booked for cs_mismatch
  // below does not.
  LinkPayment(ok, 5000);
  auto missing = Intent(b, "re_missing", "succeeded", "test", "refund");
  auto mismatch = Intent(b, "cs_mismatch", "succeeded");
  LinkPayment(mismatch, 4000);
  auto refund_other_amount = Intent(b, "re_ok", "succeeded", "test", "refund");
  // Differs from the refund intent's amount on purpose: the report compares amounts for payments
  // only, so "none" is expected.
  LinkPayment(refund_other_amount, 1000);
  auto late_answered = Intent(b, "cs_late1");
  auto late_unreachable = Intent(b, "cs_late2");
  // Late as well, but with a placeholder reference: it must stay "pending_too_long" without a
  // provider call.
  auto late_placeholder = Intent(b, "pending:late3", "created");
  card().states["cs_late1"] = State("payment.succeeded");
  // Makes the open intents above older than PendingAfter; cs_recent is created afterwards and has
  // no age yet.
  Later(minutes(11));
  auto recent = Intent(b, "cs_recent");

  auto rep = gw_->BuildReport(ctx_, &owner_, est(), {});
  EXPECT_EQ(rep.Checked, 8);
  // The missing ledger row, the wrong amount and the three late intents. cs_ok, re_ok and
  // cs_recent make up the rest of the eight.
  EXPECT_EQ(rep.Issues, 5);
  std::map<std::string, std::string> issues;
  // Issue and provider status joined by a slash; nothing follows the slash when the provider was
  // not asked.
  for (const auto& it : rep.Items) issues[it.Intent.ExternalID] = it.Issue + "/" + it.ProviderStatus;
  EXPECT_EQ(issues, (std::map<std::string, std::string>{{"cs_ok", "none/"},
                                                          {"re_missing", "missing_ledger_row/"},
                                                          {"cs_mismatch", "amount_mismatch/"},
                                                          {"re_ok", "none/"},
                                                          {"cs_late1", "status_mismatch/succeeded"},
                                                          {"cs_late2", "provider_unreachable/unknown"},
                                                          {"pending:late3", "pending_too_long/pending"},
                                                          {"cs_recent", "none/"}}));
  EXPECT_EQ(rep.Items.front().Intent.ID, recent.ID);  // newest first
  EXPECT_EQ(rep.Items.front().BookingCode, b.Code);
  EXPECT_EQ(Read(late_answered.ID).Status, "pending");  // the report changes nothing

  auto only = gw_->BuildReport(ctx_, &owner_, est(), {.IssuesOnly = true});
  // The filter thins out Items only: eight intents were still checked, and the five with an issue
  // are returned.
  EXPECT_EQ(only.Checked, 8);
  EXPECT_EQ(only.Issues, 5);
  EXPECT_EQ(only.Items.size(), 5u);
}

TEST_P(Reconciliation, ReportPeriodInTheEstablishmentsZone) {
  auto zone = calendar::RequireZone(store::GetEstablishment(ctx_, db(), a_).Timezone);
  const auto today = calendar::In(clock_->Now(), zone);
  auto rep = gw_->BuildReport(ctx_, &owner_, est(), {});
  EXPECT_EQ(rep.From, today.AddDays(-30));
  EXPECT_EQ(rep.To, today);
  EXPECT_EQ(rep.GeneratedAt, clock_->Now());

  auto b = Priced("pending_payment", 10000);
  auto pi = Intent(b, "cs_1", "succeeded");
  LinkPayment(pi, 5000);
  // From and To on the same day still cover that whole day, so an intent created now is found. The
  // next line moves the period to tomorrow, which holds none.
  EXPECT_EQ(gw_->BuildReport(ctx_, &owner_, est(), {.From = today, .To = today}).Checked, 1);
  EXPECT_EQ(gw_->BuildReport(ctx_, &owner_, est(), {.From = today.AddDays(1), .To = today.AddDays(1)}).Checked, 0);
  // True only for a validation error with exactly one field, "to", and the expected message. A
  // report that is built after all gives false.
  auto refused = [&](ReportQuery q) {
    try {
      gw_->BuildReport(ctx_, &owner_, est(), q);
    } catch (...) {
      auto* e = errors::As<configerr::ValidationError>(std::current_exception());
      return e && e->Fields().size() == 1 && e->Fields()[0].Field == "to" &&
             e->Fields()[0].Message == "La data finale non può precedere quella iniziale.";
    }
    return false;
  };
  EXPECT_TRUE(refused({.From = today, .To = today.AddDays(-1)}));
  EXPECT_TRUE(refused({.To = today.AddDays(-31)}));  // from defaults to 30 days back
}

// The provider says paid, but not the attempt's money: the look-up books nothing either, and
// the report shows the attempt against the provider's word.
TEST_P(Reconciliation, APaymentOfOtherMoneyIsReportedNotBooked) {
  auto b = Priced("pending_payment", 5000);
  auto pi = Intent(b, "cs_usd", "pending", "live");
  auto paid = State("payment.succeeded");
  paid.Amount = 5000;
  paid.Currency = "USD";
  card().states["cs_usd"] = paid;
  Later(minutes(11));
  auto st = gw_->Reconcile(ctx_);
  EXPECT_EQ(st.Checked, 1);
  // The failure reason is written, yet the status stays "pending", so the run does not count the
  // intent as updated.
  EXPECT_EQ(st.Updated, 0);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM payments WHERE booking_id = $1", {b.ID}), 0);
  EXPECT_EQ(Get(b.ID).Status, "pending_payment");
  auto got = Read(pi.ID);
  EXPECT_EQ(got.Status, "pending");
  EXPECT_EQ(got.FailureReason, "currency_mismatch");
  // An answer did come back, so this stamp is set while applying it and not by the branch for
  // look-ups without a state.
  EXPECT_EQ(got.LastCheckedAt, clock_->Now());

  // The report asks the provider again and hears "succeeded" for an intent that is still open and
  // late. The reason stored by the run travels with the item, so the cause is visible there.
  auto rep = gw_->BuildReport(ctx_, &owner_, est(), {.IssuesOnly = true});
  ASSERT_EQ(rep.Items.size(), 1u);
  EXPECT_EQ(rep.Items[0].Intent.ID, pi.ID);
  EXPECT_EQ(rep.Items[0].Issue, "status_mismatch");
  EXPECT_EQ(rep.Items[0].ProviderStatus, "succeeded");
  EXPECT_EQ(rep.Items[0].Intent.FailureReason, "currency_mismatch");
}

// GoogleTest runs TEST_P cases only once a suite is instantiated: each test above runs once per
// dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, Reconciliation, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::gateway::testing
