// The bridge server on both dialects: registration, leases, results, retries and the sweep, and a
// payment's fiscal document carried through the bridge driver to the device and back.
#include "domain/fiscalbridge/service.h"

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/configerr/configerr.h"
#include "domain/fiscalbridge/testing.h"
#include "store/errors.h"
#include "store/fiscal_bridges.h"
#include "store/fiscal_documents.h"

namespace velmora::fiscalbridge {
namespace {

using namespace std::chrono_literals;
using testing::kT0;
using nlohmann::json;

class BridgeService : public testing::BridgeWorld {
 protected:
  std::vector<Job> PollNow(const auth::Principal& p, int max = 10) { return svc_->Poll(ctx_, &p, 0s, max); }

  static Result Failed(std::string error, bool retryable) {
    Result r;
    r.Outcome = "failed";
    r.Error = std::move(error);
    r.Retryable = retryable;
    return r;
  }

  store::FiscalBridgeJob JobRow(const std::string& id) { return store::GetFiscalBridgeJob(ctx_, db(), est_, id); }

  store::FiscalDocument Document(const std::string& payment_id) {
    for (const auto& d : store::ListFiscalDocuments(ctx_, db(), est_, 200, {}, "").Items) {
      if (d.PaymentID == payment_id) return d;
    }
    ADD_FAILURE() << "no document for " << payment_id;
    return {};
  }

  long Audits(const std::string& action) {
    auto all = Actions();
    return std::count(all.begin(), all.end(), action);
  }

  std::string EnqueueVoid(const std::string& ref) {
    return svc_->Enqueue(ctx_, est_.ID(), KindVoid, "void:" + ref, json{{"ref", ref}}.dump()).JobID;
  }
};

TEST_P(BridgeService, RegistrationMakesOneActiveBridge) {
  auto a = Device("Cassa 1"), b = Device("Cassa 2");
  struct Case {
    std::string driver;
    bool ok;
  };
  const Case cases[] = {{"epson.fp81", true}, {"Epson", false}, {std::string(65, 'a'), false},
                        {std::string(64, 'a'), true}, {"-noop", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    if (c.ok) {
      EXPECT_NO_THROW(svc_->Register(ctx_, &a, c.driver, std::nullopt));
      continue;
    }
    try {
      svc_->Register(ctx_, &a, c.driver, std::nullopt);
      ADD_FAILURE() << "accepted";
    } catch (const configerr::ValidationError& e) {
      ASSERT_EQ(e.Fields().size(), 1u);
      EXPECT_EQ(e.Fields()[0].Field, "driver");
      EXPECT_EQ(e.Fields()[0].Message, "codice driver non valido");
    }
  }
  // Registering again, with another driver, is no news for the audit log.
  EXPECT_EQ(Audits("fiscal_bridge.registered"), 1);

  auto s = svc_->Register(ctx_, &a, "noop", DeviceStatus{true, std::string(600, 'x'), kT0});
  EXPECT_TRUE(s.Registered);
  EXPECT_TRUE(s.Online);
  EXPECT_EQ(s.DeviceName, "Cassa 1");
  EXPECT_EQ(s.Driver, "noop");
  ASSERT_TRUE(s.DeviceStatus);
  EXPECT_EQ(s.DeviceStatus->Message.size(), 500u);
  EXPECT_EQ(svc_->BridgeStatus(ctx_, est_.ID()).CheckedAt, kT0);

  // B takes over while A waits: A's poll wakes and learns it lost the bridge.
  auto waiting = std::async(std::launch::async, [&] { return svc_->Poll(ctx_, &a, 25s, 10); });
  std::this_thread::sleep_for(20ms);
  svc_->Register(ctx_, &b, "noop", std::nullopt);
  ExpectIs([&] { waiting.get(); }, ErrNotActiveBridge, "replaced bridge");
  ExpectIs([&] { PollNow(a); }, ErrNotActiveBridge, "not the bridge");
  EXPECT_EQ(Audits("fiscal_bridge.registered"), 2);

  // Seen 10 s ago: online; 61 s ago: unreachable.
  clock_->Advance(10s);
  EXPECT_TRUE(svc_->BridgeStatus(ctx_, est_.ID()).Online);
  clock_->Advance(51s);
  auto off = svc_->BridgeStatus(ctx_, est_.ID());
  EXPECT_FALSE(off.Online);
  EXPECT_EQ(off.Message, "ponte fiscale non raggiungibile");

  svc_->Unregister(ctx_, &b);
  EXPECT_EQ(Actions().back(), "fiscal_bridge.unregistered");
  svc_->Unregister(ctx_, &b);
  EXPECT_EQ(Audits("fiscal_bridge.unregistered"), 1);
  ExpectIs([&] { svc_->BridgeStatus(ctx_, est_.ID()); }, ErrNoActiveBridge);

  // Callers: none, a person without a device.
  ExpectIs([&] { svc_->Register(ctx_, nullptr, "noop", std::nullopt); }, auth::ErrUnauthenticated);
  auto person = a;
  person.DeviceID.clear();
  ExpectIs([&] { PollNow(person); }, ErrDeviceTokenRequired);
  ExpectIs([&] { PollNow(person); }, auth::ErrForbidden);
}

// The whole way of a document: pending while its job waits, then issued with the printer's number.
TEST_P(BridgeService, DocumentIssuedWithThePrintersNumber) {
  auto dev = Device();
  svc_->Register(ctx_, &dev, "noop", std::nullopt);
  auto pay = Pay(2500);
  fiscal_->IssuePending(ctx_);
  fiscal_->IssuePending(ctx_);
  EXPECT_EQ(Document(pay.ID).Status, "pending");
  EXPECT_EQ(Count("fiscal_bridge_jobs"), 1) << "asked twice, queued once";

  auto jobs = PollNow(dev);
  ASSERT_EQ(jobs.size(), 1u);
  const auto& job = jobs[0];
  EXPECT_EQ(job.Kind, "issue");
  EXPECT_EQ(job.Attempt, 1);
  EXPECT_EQ(job.LeaseExpiresAt, clock_->Now() + 60s);
  ASSERT_TRUE(job.Document);
  EXPECT_EQ(job.Document->PaymentID, pay.ID);
  EXPECT_EQ(job.Document->IdempotencyKey, "fiscal_" + pay.ID);
  EXPECT_EQ(job.Document->Total, 2500);
  ASSERT_EQ(job.Document->Lines.size(), 1u);
  EXPECT_EQ(job.Document->Lines[0].VATRateBP, 2200);
  EXPECT_EQ(JobRow(job.ID).FiscalDocumentID, Document(pay.ID).ID);

  fiscal_->IssuePending(ctx_);
  EXPECT_EQ(Document(pay.ID).Status, "pending") << "leased, not answered";

  Result ok;
  ok.Outcome = "succeeded";
  ok.Ref = "Z-12";
  ok.Number = "0001-0044";
  ok.IssuedAt = kT0 + 1min;
  ok.Raw = R"({"z":1})";
  svc_->Submit(ctx_, &dev, job.ID, ok);
  svc_->Submit(ctx_, &dev, job.ID, ok);  // a repeat of the same answer is fine
  EXPECT_EQ(Audits("fiscal_bridge_job.succeeded"), 1);

  fiscal_->IssuePending(ctx_);
  auto doc = Document(pay.ID);
  EXPECT_EQ(doc.Status, "issued");
  EXPECT_EQ(doc.DocumentNumber, "0001-0044");
  EXPECT_EQ(json::parse(doc.Response.Text())["ref"], "Z-12");
  // Asked again, the driver answers the stored outcome and queues nothing.
  auto again = drivers_->Bridge->Issue(ctx_, Request(*job.Document));
  EXPECT_EQ(again.Number, "0001-0044");
  EXPECT_EQ(again.IssuedAt, kT0 + 1min);
  EXPECT_EQ(Count("fiscal_bridge_jobs"), 1);

  auto status = svc_->Status(ctx_, &dev, est_.ID());  // a cashier: cash.operate without reports.read
  EXPECT_EQ(status.PendingJobs, 0);
  EXPECT_EQ(status.FailedJobs, 0);
}

// A retryable failure comes back after 15 s, doubling; the fifth lease's failure is final, and
// the document fails with the device's reason.
TEST_P(BridgeService, RetryableFailuresBackOffThenFail) {
  auto dev = Device();
  svc_->Register(ctx_, &dev, "noop", std::nullopt);
  auto pay = Pay();
  fiscal_->IssuePending(ctx_);
  const std::chrono::seconds delays[] = {15s, 30s, 60s, 120s};
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    auto jobs = PollNow(dev);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].Attempt, attempt);
    svc_->Submit(ctx_, &dev, jobs[0].ID, Failed("carta esaurita", true));
    auto row = JobRow(jobs[0].ID);
    if (attempt == 5) {
      EXPECT_EQ(row.Status, "failed");
      break;
    }
    EXPECT_EQ(row.Status, "queued");
    EXPECT_EQ(row.NextAttemptAt, clock_->Now() + delays[attempt - 1]);
    clock_->Advance(delays[attempt - 1] - 1s);
    EXPECT_TRUE(PollNow(dev).empty()) << "not due yet";
    clock_->Advance(1s);
  }
  EXPECT_EQ(Document(pay.ID).Status, "pending");
  fiscal_->IssuePending(ctx_);
  auto doc = Document(pay.ID);
  EXPECT_EQ(doc.Status, "failed");
  EXPECT_EQ(doc.Error, "fiscalbridge: carta esaurita");
  EXPECT_EQ(svc_->Status(ctx_, &dev, est_.ID()).FailedJobs, 1);

  // A final failure without a text still names the bridge.
  auto other = Pay();
  fiscal_->IssuePending(ctx_);
  auto jobs = PollNow(dev);
  ASSERT_EQ(jobs.size(), 1u);
  svc_->Submit(ctx_, &dev, jobs[0].ID, Failed("", false));
  fiscal_->IssuePending(ctx_);
  EXPECT_EQ(Document(other.ID).Error, "fiscalbridge: failed on the bridge device");
}

// Leases that run out come back through the sweep; the fifth one unanswered fails the job. A
// revoked device gives its jobs back at once, failing one on its last attempt.
TEST_P(BridgeService, UnansweredLeasesAreSweptAndFinallyFail) {
  auto dev = Device(), other = Device("Cassa 2");
  svc_->Register(ctx_, &dev, "noop", std::nullopt);
  const auto id = EnqueueVoid("R-1");
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    auto jobs = PollNow(dev);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].Attempt, attempt);
    EXPECT_EQ(jobs[0].Ref, "R-1");
    clock_->Advance(60s);
    svc_->RequeueExpiredLeases(ctx_);
  }
  auto row = JobRow(id);
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(ResultFromJSON(row.Result.Text()).Error, "nessun esito dal ponte fiscale dopo 5 tentativi");
  auto done = svc_->Enqueue(ctx_, est_.ID(), KindVoid, "void:R-1", "{}");
  EXPECT_TRUE(done.Done);
  EXPECT_EQ(done.JobID, id);
  ASSERT_TRUE(done.Stored);
  EXPECT_EQ(done.Stored->Outcome, "failed");

  // Four leases used, the fifth taken by a device that is then revoked.
  const auto last = EnqueueVoid("R-2");
  for (int attempt = 1; attempt <= 4; ++attempt) {
    ASSERT_EQ(PollNow(dev).size(), 1u);
    clock_->Advance(60s);
    svc_->RequeueExpiredLeases(ctx_);
  }
  const auto kept = EnqueueVoid("R-3");
  ASSERT_EQ(PollNow(dev).size(), 2u);
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) { svc_->DeactivateDevice(ctx_, tx, est_, dev.DeviceID); });
  EXPECT_EQ(JobRow(last).Status, "failed") << "it could never be leased again";
  auto back = JobRow(kept);
  EXPECT_EQ(back.Status, "queued");
  EXPECT_EQ(back.Attempts, 1);
  EXPECT_EQ(back.NextAttemptAt, clock_->Now());
  svc_->Register(ctx_, &other, "noop", std::nullopt);
  auto retaken = PollNow(other);
  ASSERT_EQ(retaken.size(), 1u);
  EXPECT_EQ(retaken[0].ID, kept);
  EXPECT_EQ(retaken[0].Attempt, 2);
}

TEST_P(BridgeService, SubmissionsBelongToTheLeaseHolder) {
  auto a = Device("Cassa 1"), b = Device("Cassa 2");
  svc_->Register(ctx_, &a, "noop", std::nullopt);
  const auto id = EnqueueVoid("R-1");
  ASSERT_EQ(PollNow(a).size(), 1u);
  // A's lease runs out and B, now the bridge, takes the job and answers it.
  clock_->Advance(60s);
  svc_->Register(ctx_, &b, "noop", std::nullopt);
  ASSERT_EQ(PollNow(b).size(), 1u);
  Result ok;
  ok.Outcome = "succeeded";
  ok.Ref = "R-1";
  svc_->Submit(ctx_, &b, id, ok);
  ExpectIs([&] { svc_->Submit(ctx_, &a, id, Failed("timeout", false)); }, ErrJobNotAssigned, "late other answer");
  svc_->Submit(ctx_, &a, id, ok);  // the same answer is accepted from anyone
  EXPECT_EQ(JobRow(id).Status, "succeeded");
  ExpectIs([&] { svc_->Submit(ctx_, &b, store::NewID(), ok); }, store::ErrNotFound, "unknown job");
  Result bad;
  bad.Outcome = "Succeeded";
  ExpectIs([&] { svc_->Submit(ctx_, &b, id, bad); }, configerr::ErrValidationFailed, "outcome");
}

// Overlapping polls of the bridge share out the queue: no job is leased twice.
TEST_P(BridgeService, OverlappingPollsNeverShareAJob) {
  auto dev = Device();
  svc_->Register(ctx_, &dev, "noop", std::nullopt);
  constexpr int kJobs = 30;
  for (int i = 0; i < kJobs; ++i) EnqueueVoid("R-" + std::to_string(i));
  std::mutex mu;
  std::map<std::string, int> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 10; ++round) {
        auto jobs = svc_->Poll(ctx_, &dev, 0s, 2);
        std::lock_guard lock(mu);
        for (const auto& j : jobs) ++seen[j.ID];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

// A waiting poll ends with the job enqueued meanwhile, and with nothing once cancelled.
TEST_P(BridgeService, WaitingPollWakesOnEnqueueAndCancellation) {
  auto dev = Device();
  svc_->Register(ctx_, &dev, "noop", std::nullopt);
  auto waiting = std::async(std::launch::async, [&] { return svc_->Poll(ctx_, &dev, 25s, 10); });
  std::this_thread::sleep_for(20ms);
  const auto id = EnqueueVoid("R-1");
  auto got = waiting.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, id);

  auto [ctx, cancel] = WithCancel(ctx_);
  auto cancelled = std::async(std::launch::async, [&, c = ctx] { return svc_->Poll(c, &dev, 25s, 10); });
  std::this_thread::sleep_for(20ms);
  cancel();
  EXPECT_TRUE(cancelled.get().empty());
  // A negative wait looks once and answers at once.
  EXPECT_TRUE(svc_->Poll(ctx_, &dev, -5s, 0).empty());
}

TEST_P(BridgeService, DriverAnswers) {
  Driver drv(svc_);
  EXPECT_EQ(drv.Code(), "bridge");
  ext::FiscalDocumentRequest req;
  req.EstablishmentID = est_.ID();
  EXPECT_THROW(drv.Issue(ctx_, req), errors::Error);
  EXPECT_EQ(Count("fiscal_bridge_jobs"), 0);
  req.IdempotencyKey = "fiscal_x";
  std::string first;
  for (int i = 0; i < 2; ++i) {
    try {
      drv.Issue(ctx_, req);
      ADD_FAILURE() << "not deferred";
    } catch (const DeferredError& e) {
      EXPECT_TRUE(ext::IsDeferred(std::current_exception()));
      if (i == 0) first = e.JobID;
      EXPECT_EQ(e.JobID, first);
      EXPECT_EQ(std::string(e.what()), "fiscalbridge: awaiting bridge outcome for job " + first);
    }
  }
  ExpectIs([&] { drv.Void(ctx_, "R-9"); }, ErrNoEstablishmentInContext);
  ExpectIs([&] { drv.Status(ctx_); }, ErrNoEstablishmentInContext);
  auto with = WithEstablishment(ctx_, est_.ID());
  EXPECT_THROW(drv.Void(with, "R-9"), DeferredError);
  auto rows = db().QueryOne(ctx_, "SELECT idempotency_key, payload FROM fiscal_bridge_jobs WHERE kind = $1", {"void"});
  EXPECT_EQ(rows.Get<std::string>(0), "void:R-9");
  EXPECT_EQ(json::parse(rows.Get<std::string>(1))["ref"], "R-9");
  ExpectIs([&] { drv.Status(with); }, ErrNoActiveBridge);
}

INSTANTIATE_TEST_SUITE_P(Dialects, BridgeService, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::fiscalbridge
