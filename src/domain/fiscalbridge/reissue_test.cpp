// A receipt lost to a printer fault is issued again under a new key, once; a driver's passing
// failures keep its document pending for a bounded time.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "domain/fiscalbridge/testing.h"
#include "store/errors.h"
#include "store/fiscal_documents.h"

namespace velmora::fiscalbridge {
namespace {

using namespace std::chrono_literals;

// The errors::Temporary base marks the failure as passing by type, so nobody has to read the
// message to tell it from a final one.
class TemporaryError : public errors::Error, public errors::Temporary {
 public:
  TemporaryError() : errors::Error("stampante: carta esaurita") {}
  bool IsTemporary() const noexcept override { return true; }
};

// A local printer out of paper: every call fails, passingly.
class OutOfPaper : public ext::FiscalDriver {
 public:
  std::string Code() const override { return "flaky"; }
  ext::FiscalDocumentResult Issue(const Context&, const ext::FiscalDocumentRequest&) override {
    ++calls;
    throw TemporaryError();
  }
  ext::DeviceStatus Status(const Context&) override { return {}; }
  void Void(const Context&, const std::string&) override {}
  // Counts the attempts, so a test can tell that a pending document was really tried again.
  int calls = 0;
};

class Reissue : public testing::BridgeWorld {
 protected:
  // The count check does not stop the test, hence the default document on an empty list instead of
  // reading items[0].
  store::FiscalDocument Only(const std::string& status) {
    store::FiscalDocumentFilter f;
    f.Status = status;
    auto items = fiscal_->ListDocuments(ctx_, &owner_, est_.ID(), f, "", 50).Items;
    EXPECT_EQ(items.size(), 1u) << status;
    return items.empty() ? store::FiscalDocument{} : items[0];
  }

  // The device answers the next job with the given result.
  std::string Answer(const auth::Principal& dev, Result r) {
    // The first pass lets the driver enqueue the job, Poll leases it without waiting, and the pass
    // after Submit picks up the stored outcome. The returned key tells the test which request the
    // device was given.
    fiscal_->IssuePending(ctx_);
    auto jobs = svc_->Poll(ctx_, &dev, 0s, 10);
    EXPECT_EQ(jobs.size(), 1u);
    if (jobs.empty()) return "";
    svc_->Submit(ctx_, &dev, jobs[0].ID, r);
    fiscal_->IssuePending(ctx_);
    return jobs[0].Document ? jobs[0].Document->IdempotencyKey : "";
  }

  void SetUp() override {
    BridgeWorld::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before the fixture is used.
    if (IsSkipped()) return;
    owner_ = Person("owner");
  }

  auth::Principal owner_;
};

TEST_P(Reissue, AFailedReceiptIsIssuedAgainOnce) {
  auto dev = Device();
  svc_->Register(ctx_, &dev, "noop", std::nullopt);
  auto pay = Pay();
  Result off;
  off.Outcome = "failed";
  off.Error = "stampante spenta";
  EXPECT_EQ(Answer(dev, off), "fiscal_" + pay.ID);
  const auto failed = Only("failed");
  // The prefix is added by FailedJob in the driver; the rest is the device's own text.
  EXPECT_EQ(failed.Error, "fiscalbridge: stampante spenta");

  auto cashier = Person("cashier");
  ExpectIs([&] { fiscal_->Reissue(ctx_, &cashier, est_.ID(), failed.ID); }, auth::ErrForbidden, "a cashier");
  auto manager = Person("manager");
  auto again = fiscal_->Reissue(ctx_, &manager, est_.ID(), failed.ID);
  EXPECT_EQ(again.Status, "pending");
  EXPECT_EQ(again.PaymentID, pay.ID);
  EXPECT_NE(again.ID, failed.ID);
  EXPECT_EQ(Actions().back(), "fiscal_document.reissued");
  // The first re-issue is still pending at this point, so it is its existence, not its success,
  // that blocks a second.
  ExpectIs([&] { fiscal_->Reissue(ctx_, &manager, est_.ID(), failed.ID); }, fiscal::ErrAlreadyReissued, "twice");
  ExpectIs([&] { fiscal_->Reissue(ctx_, &manager, est_.ID(), again.ID); }, fiscal::ErrNotReissuable, "pending");
  ExpectIs([&] { fiscal_->Reissue(ctx_, &manager, est_.ID(), store::NewID()); }, fiscal::ErrDocumentNotFound);

  // The device gets a new job under the new key and prints it; the old failure stays on record.
  Result ok;
  ok.Outcome = "succeeded";
  ok.Number = "0001-0050";
  // The new key ends in the failed document's ID. Under the old key Enqueue would find the
  // finished job and hand back its stored failure, and nothing would be printed.
  EXPECT_EQ(Answer(dev, ok), "fiscal_" + pay.ID + "_" + failed.ID);
  auto issued = Only("issued");
  EXPECT_EQ(issued.ID, again.ID);
  EXPECT_EQ(issued.DocumentNumber, "0001-0050");
  EXPECT_EQ(Only("failed").ID, failed.ID);
  // One job for the failed attempt and one for the re-issue.
  EXPECT_EQ(Count("fiscal_bridge_jobs"), 2);
}

// Two managers at once: one re-issue, the other refused (the one-live-document index decides
// where the check alone could not).
TEST_P(Reissue, RacingReissuesMakeOneDocument) {
  auto dev = Device();
  svc_->Register(ctx_, &dev, "noop", std::nullopt);
  Pay();
  Result off;
  off.Outcome = "failed";
  Answer(dev, off);
  const auto failed = Only("failed");
  auto manager = Person("manager");
  std::vector<std::future<bool>> racers;
  for (int i = 0; i < 4; ++i) {
    // The async policy forces real threads; the default policy may defer the calls until get and
    // run them one after another.
    racers.push_back(std::async(std::launch::async, [&] {
      try {
        fiscal_->Reissue(ctx_, &manager, est_.ID(), failed.ID);
        return true;
      } catch (const std::exception& e) {
        // A loser may be refused by the rule or by a busy store; any other error fails the test.
        EXPECT_TRUE(errors::Is(e, fiscal::ErrAlreadyReissued) || errors::Is(e, store::ErrBusy)) << e.what();
        return false;
      }
    }));
  }
  int won = 0;
  // Waits for each thread in turn, so the counts below are read after all of them have ended.
  for (auto& r : racers) won += r.get() ? 1 : 0;
  EXPECT_EQ(won, 1);
  // The failed original and the single re-issue.
  EXPECT_EQ(Count("fiscal_documents"), 2);
}

// Passes run at minutes 0, 59 and 60, which accounts for the 3 driver calls. At 59 the document is
// still pending; at 60 the same passing error becomes final and is stored with the driver's own
// text.
TEST_P(Reissue, PassingFailuresKeepTheDocumentPendingForAnHour) {
  auto flaky = std::make_shared<OutOfPaper>();
  drivers_->Others["flaky"] = flaky;
  // The establishment is switched to the failing driver before the payment is made, so its receipt
  // goes there.
  db().Exec(ctx_, "UPDATE establishments SET settings = $1 WHERE id = $2",
            {R"({"fiscal":{"driver":"flaky"}})", est_.ID()});
  Pay();
  fiscal_->IssuePending(ctx_);
  clock_->Advance(59min);
  fiscal_->IssuePending(ctx_);
  EXPECT_EQ(Only("pending").Driver, "flaky");
  clock_->Advance(1min);
  fiscal_->IssuePending(ctx_);
  EXPECT_EQ(Only("failed").Error, "stampante: carta esaurita");
  EXPECT_EQ(flaky->calls, 3);
}

// Runs every test once for each store dialect, since the outcome of the races depends on the
// database.
INSTANTIATE_TEST_SUITE_P(Dialects, Reissue, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::fiscalbridge
