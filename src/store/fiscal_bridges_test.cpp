// Fiscal bridges and the bridge job queue, on every test dialect.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "errors/testing.h"
#include "store/credentials.h"
#include "store/errors.h"
#include "store/fiscal_bridges.h"
#include "store/fiscal_documents.h"
#include "store/payments.h"
#include "store/tables_fixture_testing.h"
#include "store/users.h"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;
using errors::ExpectIs;

// Helpers for a bridge and its jobs on a fresh test store. The tests play two establishments, a_
// and b_, against each other, but Activate, Lease and Job work in a_ alone. Every time is an
// offset from created_ passed in as an argument, so nothing waits for a clock and a lease can be
// made to run out at will.
class FiscalBridgeTables : public TablesTest {
 protected:
  // The user goes in first because the device row carries its id. The email is built from that new
  // id, so several devices can share the default name without sharing an address.
  std::string Device(const EstablishmentScope& s, const std::string& name = "Cassa PC") {
    User u;
    u.ID = NewID();
    u.Email = u.ID + "@example.com";
    u.Name = name;
    u.Locale = "it";
    u.CreatedAt = u.UpdatedAt = created_;
    InsertUser(ctx_, db(), u);
    store::Device d{NewID(), "", u.ID, name, "windows", "desktop", std::nullopt, "abcdefgh", NewID() + NewID(),
                    std::nullopt, created_, created_, std::nullopt, std::nullopt};
    InsertDevice(ctx_, db(), s, d);
    return d.ID;
  }

  // Only builds the row, due from its creation time. Tests can therefore change Attempts,
  // NextAttemptAt or Payload before they enqueue it, and choose the establishment by the scope
  // they pass then.
  FiscalBridgeJob NewJob(const std::string& key, Instant at, std::string kind = "issue") {
    FiscalBridgeJob j;
    j.ID = NewID();
    j.Kind = std::move(kind);
    j.IdempotencyKey = key;
    j.Status = "queued";
    // The key is pasted in unescaped, so a test key must hold no quote or backslash, or the
    // payload is no longer JSON.
    j.Payload = JSON(R"({"key":")" + key + "\"}");
    j.NextAttemptAt = j.CreatedAt = j.UpdatedAt = at;
    return j;
  }

  // Drops the inserted flag: with a key already used in the establishment, this hands back the
  // existing job without a sign of it.
  FiscalBridgeJob Enqueue(const EstablishmentScope& s, const std::string& key, Instant at) {
    return EnqueueFiscalBridgeJob(ctx_, db(), s, NewJob(key, at)).first;
  }

  // Activation is two steps, the others off and then this one on, and opens no transaction itself,
  // so the helper supplies one.
  FiscalBridge Activate(const std::string& device, const JSON& status, Instant at) {
    FiscalBridge out;
    RunInTx(ctx_, db(), [&](Tx& tx) { out = ActivateFiscalBridge(ctx_, tx, a_, device, "noop", status, at); });
    return out;
  }

  // The tests' arithmetic rests on these two numbers: a lease ends 60 seconds after now, and a job
  // with 5 attempts is no longer leasable, so one enqueued with 4 gets exactly one more.
  std::vector<FiscalBridgeJob> Lease(const std::string& device, Instant now, int n = 10) {
    return LeaseFiscalBridgeJobs(ctx_, db(), a_, n, device, now, now + 60s, 5);
  }

  FiscalBridgeJob Job(const std::string& id) { return GetFiscalBridgeJob(ctx_, db(), a_, id); }

  // Stands in a job's result when it fails for lack of attempts. Tests look for its error text to
  // tell such an end from an answer sent by a device.
  const JSON kNoAnswer{R"({"outcome":"failed","error":"nessun esito"})"};
};

TEST_P(FiscalBridgeTables, RegistrationsKeepOneActiveBridge) {
  ExpectIs([&] { GetActiveFiscalBridge(ctx_, db(), a_); }, ErrNotFound, "none yet");
  const auto one = Device(a_, "Cassa 1"), two = Device(a_, "Cassa 2");
  auto first = Activate(one, JSON(R"({"online":true,"message":"pronto"})"), created_);
  EXPECT_EQ(first.DeviceStatus.Text(), R"({"online":true,"message":"pronto"})");
  // Again without a status: the stored one is replaced by the empty object, on the same row.
  auto again = Activate(one, JSON(), created_ + 1min);
  EXPECT_EQ(again.ID, first.ID);
  // Compared as parsed JSON, so spacing in the stored text does not matter.
  EXPECT_EQ(nlohmann::json::parse(GetActiveFiscalBridge(ctx_, db(), a_).Bridge.DeviceStatus.Text()),
            nlohmann::json::object());

  Activate(two, JSON(), created_ + 2min);
  auto active = GetActiveFiscalBridge(ctx_, db(), a_);
  EXPECT_EQ(active.Bridge.DeviceID, two);
  EXPECT_EQ(active.DeviceName, "Cassa 2");
  EXPECT_EQ(active.Bridge.LastSeenAt, created_ + 2min);
  // Counted in the table itself, since reading the active bridge would not reveal a second active
  // row. The count covers all establishments, which works because only a_ has bridges here.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM fiscal_bridges WHERE active = $1", {true}).Get<int>(0), 1);

  // The first device still has its row, but the switch made it inactive, so its sighting is
  // refused.
  EXPECT_FALSE(TouchFiscalBridge(ctx_, db(), a_, one, created_ + 3min));
  EXPECT_TRUE(TouchFiscalBridge(ctx_, db(), a_, two, created_ + 3min));
  EXPECT_EQ(GetActiveFiscalBridge(ctx_, db(), a_).Bridge.LastSeenAt, created_ + 3min);
  EXPECT_FALSE(TouchFiscalBridge(ctx_, db(), b_, two, created_ + 3min)) << "another establishment";
  // A scope without an establishment must throw; answering false would look like an ordinary
  // inactive device.
  EXPECT_THROW(TouchFiscalBridge(ctx_, db(), EstablishmentScope(), two, created_), std::exception);
}

// Establishment, kind and key together identify a job. The test repeats all three once, then
// changes the kind alone and the establishment alone, and each change must insert.
TEST_P(FiscalBridgeTables, EnqueueIsIdempotentPerKindAndKey) {
  auto first = EnqueueFiscalBridgeJob(ctx_, db(), a_, NewJob("fiscal_p1", created_));
  EXPECT_TRUE(first.second);
  auto repeat = NewJob("fiscal_p1", created_ + 1min);
  // A different payload shows whose row comes back: the stored one must win over the repeat.
  repeat.Payload = JSON(R"({"other":true})");
  auto second = EnqueueFiscalBridgeJob(ctx_, db(), a_, repeat);
  EXPECT_FALSE(second.second);
  EXPECT_EQ(second.first.ID, first.first.ID);
  EXPECT_EQ(nlohmann::json::parse(second.first.Payload.Text()), nlohmann::json({{"key", "fiscal_p1"}}));
  EXPECT_TRUE(EnqueueFiscalBridgeJob(ctx_, db(), a_, NewJob("fiscal_p1", created_, "void")).second);
  EXPECT_TRUE(EnqueueFiscalBridgeJob(ctx_, db(), b_, NewJob("fiscal_p1", created_)).second) << "other establishment";
  ExpectIs([&] { GetFiscalBridgeJob(ctx_, db(), b_, first.first.ID); }, ErrNotFound, "job of another establishment");
}

TEST_P(FiscalBridgeTables, LeaseTakesTheOldestDueJobs) {
  const auto dev = Device(a_);
  const Instant now = created_ + 10min;
  // Five due jobs, two of them created at the same instant: the id breaks the tie.
  std::vector<FiscalBridgeJob> due;
  // Integer division gives creation minutes 0, 0, 1, 1, 2. A lease of three takes both jobs of
  // minute 0 and one of minute 1, so the id decides which job is the third.
  for (int i = 0; i < 5; ++i) due.push_back(Enqueue(a_, "k" + std::to_string(i), created_ + std::chrono::minutes(i / 2)));
  std::sort(due.begin(), due.end(), [](const auto& x, const auto& y) {
    return std::tie(x.CreatedAt, x.ID) < std::tie(y.CreatedAt, y.ID);
  });
  auto later = NewJob("future", created_);
  // One second past now is enough to keep this job out, although it is as old as the oldest due
  // one.
  later.NextAttemptAt = now + 1s;
  EnqueueFiscalBridgeJob(ctx_, db(), a_, later);
  auto spent = NewJob("spent", created_);
  // Attempts equal to the maximum already exclude a job; it has to be below 5.
  spent.Attempts = 5;
  EnqueueFiscalBridgeJob(ctx_, db(), a_, spent);
  Enqueue(b_, "elsewhere", created_);

  auto leased = Lease(dev, now, 3);
  ASSERT_EQ(leased.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(leased[i].ID, due[i].ID) << i;
    EXPECT_EQ(leased[i].Status, "leased");
    EXPECT_EQ(leased[i].Attempts, 1);
    EXPECT_EQ(leased[i].LeasedDeviceID, dev);
    EXPECT_EQ(leased[i].LeaseExpiresAt, now + 60s);
  }
  // The rest, but neither the job not yet due nor the one out of attempts.
  auto rest = Lease(dev, now);
  // Five due jobs less the three leased above. After this call all five are held until now + 60s,
  // so the next one finds nothing.
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_TRUE(Lease(dev, now).empty());
  EXPECT_TRUE(Lease(dev, now, 0).empty());
  // A lease ending exactly now is leasable again, by any device, and counts another attempt.
  const auto other = Device(a_);
  auto retaken = Lease(other, now + 60s, 1);
  ASSERT_EQ(retaken.size(), 1u);
  EXPECT_EQ(retaken[0].ID, due[0].ID);
  EXPECT_EQ(retaken[0].Attempts, 2);
  EXPECT_EQ(retaken[0].LeasedDeviceID, other);
}

// Devices polling together, each on several threads: every job is leased exactly once.
TEST_P(FiscalBridgeTables, ConcurrentLeasesNeverShareAJob) {
  const std::string devices[] = {Device(a_), Device(a_)};
  constexpr int kJobs = 40, kThreadsPerDevice = 4;
  for (int i = 0; i < kJobs; ++i) Enqueue(a_, "k" + std::to_string(i), created_);
  const Instant now = created_ + 1min;
  std::mutex mu;
  std::map<std::string, int> times;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (const auto& dev : devices) {
    for (int t = 0; t < kThreadsPerDevice; ++t) {
      threads.emplace_back([&, dev] {
        for (int round = 0; round < 20; ++round) {
          try {
            // Called before the lock is taken, so that leases really overlap; the mutex guards
            // only the map and the list of failures.
            auto got = LeaseFiscalBridgeJobs(ctx_, db(), a_, 3, dev, now, now + 60s, 5);
            std::lock_guard lock(mu);
            for (const auto& j : got) ++times[j.ID];
          } catch (const std::exception& e) {
            // An exception leaving a thread would end the whole process, so it is noted here and
            // checked after the join.
            std::lock_guard lock(mu);
            failures.push_back(e.what());
          }
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Forty distinct ids prove that no job was missed; the loop below proves that none was leased
  // twice.
  EXPECT_EQ(times.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << id;
}

// The right to answer follows the device named on the job, and that name outlasts the lease. One
// job goes through a retry, a late success and an answer after its end.
TEST_P(FiscalBridgeTables, CompletionBelongsToTheLastLeaser) {
  const auto dev = Device(a_), other = Device(a_);
  const Instant now = created_ + 1min;
  const auto id = Enqueue(a_, "k", created_).ID;
  ASSERT_EQ(Lease(dev, now).size(), 1u);
  const JSON retry(R"({"outcome":"failed","error":"carta","retryable":true})");
  EXPECT_FALSE(CompleteFiscalBridgeJob(ctx_, db(), a_, id, other, "succeeded", retry, now, now)) << "not its lease";
  EXPECT_TRUE(CompleteFiscalBridgeJob(ctx_, db(), a_, id, dev, "queued", retry, now + 15s, now));
  auto queued = Job(id);
  EXPECT_EQ(queued.Status, "queued");
  EXPECT_EQ(queued.NextAttemptAt, now + 15s);
  EXPECT_FALSE(queued.LeaseExpiresAt);
  EXPECT_EQ(queued.LeasedDeviceID, dev) << "the last leaser stays named";
  // A retry of a job that is no longer leased changes nothing; a late final answer still ends it.
  EXPECT_FALSE(CompleteFiscalBridgeJob(ctx_, db(), a_, id, dev, "queued", retry, now + 30s, now));
  const JSON ok(R"({"outcome":"succeeded","number":"0001"})");
  // Arrives while the job is queued again for now + 15s. It is accepted because the device is
  // still the last leaser, and CompletedAt comes from the final argument, now + 5s, not from the
  // next attempt.
  EXPECT_TRUE(CompleteFiscalBridgeJob(ctx_, db(), a_, id, dev, "succeeded", ok, now, now + 5s));
  auto done = Job(id);
  EXPECT_EQ(done.Status, "succeeded");
  EXPECT_EQ(done.CompletedAt, now + 5s);
  EXPECT_EQ(nlohmann::json::parse(done.Result.Text())["number"], "0001");
  EXPECT_FALSE(CompleteFiscalBridgeJob(ctx_, db(), a_, id, dev, "failed", retry, now, now + 6s)) << "already ended";
  EXPECT_EQ(Job(id).Status, "succeeded");
}

// Two ways a lease ends without an answer: the sweep over expired leases and the deactivation of a
// device. Both share one rule, checked on jobs at 1 and at 5 attempts: below the maximum a job is
// queued again, at the maximum it fails.
TEST_P(FiscalBridgeTables, SweepAndDeactivationGiveLeasesBack) {
  const auto dev = Device(a_), other = Device(a_);
  const Instant now = created_ + 1min;
  auto spent = NewJob("spent", created_);
  spent.Attempts = 4;
  const auto spent_id = EnqueueFiscalBridgeJob(ctx_, db(), a_, spent).first.ID;
  const auto fresh_id = Enqueue(a_, "fresh", created_).ID;
  ASSERT_EQ(Lease(dev, now).size(), 2u);  // spent is now at its fifth attempt
  const auto running_id = Enqueue(a_, "running", created_).ID;
  // The first two jobs are still leased at this time, so only the new one is taken. Its lease runs
  // to now + 90s, past the sweep below.
  ASSERT_EQ(Lease(other, now + 30s).size(), 1u);

  // Exactly the end of the first two leases, which already counts as expired. The spent job has 4
  // + 1 = 5 attempts and fails; the fresh one has 1 and is queued.
  auto swept = RequeueExpiredFiscalBridgeLeases(ctx_, db(), now + 60s, 5, kNoAnswer);
  EXPECT_EQ(swept.Failed, 1);
  EXPECT_EQ(swept.Requeued, 1);
  auto failed = Job(spent_id);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.CompletedAt, now + 60s);
  EXPECT_EQ(nlohmann::json::parse(failed.Result.Text())["error"], "nessun esito");
  auto requeued = Job(fresh_id);
  EXPECT_EQ(requeued.Status, "queued");
  EXPECT_EQ(requeued.NextAttemptAt, now + 60s);
  EXPECT_EQ(requeued.Attempts, 1);
  EXPECT_EQ(Job(running_id).Status, "leased") << "its lease has not ended";

  // Deactivating a device that is not the bridge still gives its leases back at once, attempts
  // kept; one on its last attempt fails, or it would stay queued for ever.
  auto last = NewJob("last", created_);
  last.Attempts = 4;
  const auto last_id = EnqueueFiscalBridgeJob(ctx_, db(), a_, last).first.ID;
  // Earlier than the sweep's now + 60s on purpose of the count: the swept job is due only from
  // then, and the running one is still leased, so just the last job can be taken.
  ASSERT_EQ(Lease(other, now + 40s).size(), 1u);
  // Starts as true so that the false expected below must come from the call.
  bool deactivated = true;
  RunInTx(ctx_, db(), [&](Tx& tx) {
    deactivated = DeactivateFiscalBridgeOfDevice(ctx_, tx, a_, other, now + 45s, 5, kNoAnswer);
  });
  EXPECT_FALSE(deactivated);
  auto back = Job(running_id);
  EXPECT_EQ(back.Status, "queued");
  // Due at the moment of deactivation, without waiting for the lease to end at now + 90s.
  EXPECT_EQ(back.NextAttemptAt, now + 45s);
  EXPECT_EQ(back.Attempts, 1);
  auto ended = Job(last_id);
  EXPECT_EQ(ended.Status, "failed");
  EXPECT_EQ(nlohmann::json::parse(ended.Result.Text())["error"], "nessun esito");
  EXPECT_EQ(ended.CompletedAt, now + 45s);

  auto counts = CountFiscalBridgeJobs(ctx_, db(), a_);
  EXPECT_EQ(counts.Pending, 2);  // fresh and running, both queued
  EXPECT_EQ(counts.Failed, 2);
  auto none = CountFiscalBridgeJobs(ctx_, db(), b_);
  EXPECT_EQ(none.Pending, 0);
  EXPECT_EQ(none.Failed, 0);
}

// A payment may gather several documents over time, but only one live one. The lookup must answer
// the newest, and an empty string both when there is none and when the payment belongs to another
// establishment.
TEST_P(FiscalBridgeTables, LatestDocumentOfAPayment) {
  Payment p;
  p.ID = NewID();
  p.Provider = "manual";
  p.Method = "cash";
  p.Direction = "in";
  p.Amount = 1000;
  p.Status = "succeeded";
  p.BusinessDate = calendar::Date::Parse("2026-07-01");
  p.CreatedAt = p.UpdatedAt = created_;
  InsertPayment(ctx_, db(), a_, p);
  EXPECT_EQ(FiscalDocumentIDForPayment(ctx_, db(), a_, p.ID), "");
  std::string last;
  for (int i = 0; i < 2; ++i) {
    FiscalDocument d;
    d.ID = last = NewID();
    d.PaymentID = p.ID;
    d.Driver = "bridge";
    d.Status = i == 0 ? "failed" : "pending";  // one live document per payment
    d.BusinessDate = p.BusinessDate;
    d.CreatedAt = d.UpdatedAt = created_ + std::chrono::minutes(i);
    InsertFiscalDocument(ctx_, db(), a_, d);
  }
  EXPECT_EQ(FiscalDocumentIDForPayment(ctx_, db(), a_, p.ID), last);
  EXPECT_EQ(FiscalDocumentIDForPayment(ctx_, db(), b_, p.ID), "");
  // A second live document of the payment is refused.
  FiscalDocument twin;
  twin.ID = NewID();
  twin.PaymentID = p.ID;
  twin.Driver = "bridge";
  // Clashes with the pending document from the loop: pending and issued both count as live, while
  // the failed one did not stand in the way of its successor.
  twin.Status = "issued";
  twin.BusinessDate = p.BusinessDate;
  twin.CreatedAt = twin.UpdatedAt = created_;
  ExpectIs([&] { InsertFiscalDocument(ctx_, db(), a_, twin); }, ErrConflict, "live twin");
}

INSTANTIATE_TEST_SUITE_P(Dialects, FiscalBridgeTables, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
