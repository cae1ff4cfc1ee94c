#include "domain/event/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "domain/event/fixture_testing.h"
#include "domain/event/outbox.h"
#include "store/errors.h"
#include "store/flush_wait.h"
#include "store/outbox.h"

namespace velmora::event {
namespace {

using namespace std::chrono_literals;
using testing::kT0;

// Records what it was handed, in order, into a log shared with the other sinks.
class RecordingSink : public ext::EventSink {
 public:
  RecordingSink(std::string name, std::shared_ptr<std::vector<std::string>> calls, bool fail = false)
      : name_(std::move(name)), calls_(std::move(calls)), fail_(fail) {}
  std::string Name() const override { return name_; }
  void Handle(const Context&, const Event& e) override {
    calls_->push_back(name_ + " " + e.Type);
    if (fail_) throw errors::Error("store: busy");
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> calls_;
  bool fail_;
};

class RecordingBus : public EventBus {
 public:
  void Publish(const Context&, const Event& e) override { published.push_back(e); }
  Subscription Subscribe(const Context&, const std::string&) override { return {}; }
  std::vector<Event> published;
};

class DispatcherTest : public testing::DBTest {
 protected:
  Dispatcher NewDispatcher(std::vector<std::shared_ptr<ext::EventSink>> sinks, int batch = 100) {
    return Dispatcher(db(), clock_, std::move(sinks), bus_, log_, batch);
  }
  std::vector<store::WebhookDelivery> Deliveries(const store::WebhookEndpoint& ep) {
    return store::ListEndpointWebhookDeliveries(ctx_, db(), ep.ID, "", 100, "").Items;
  }

  Outbox outbox_{clock_};
  std::shared_ptr<RecordingBus> bus_ = std::make_shared<RecordingBus>();
  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
};

TEST_P(DispatcherTest, FansOutToActiveMatchingEndpointsOfTheEstablishment) {
  auto all = Endpoint(est_, {"*"});
  auto exact = Endpoint(est_, {"payment.succeeded", "booking.created"});
  auto family = Endpoint(est_, {"booking.*"});
  auto other_family = Endpoint(est_, {"payment.*", "book.*"});
  auto inactive = Endpoint(est_, {"*"}, false);
  auto elsewhere = Endpoint(other_, {"*"});

  auto booking = outbox_.Write(ctx_, db(), "booking.created", est_, 1, nlohmann::json{{"booking_id", "b1"}});
  auto bookings_elsewhere = outbox_.Write(ctx_, db(), "booking.cancelled", other_, 1);
  auto global = outbox_.Write(ctx_, db(), "booking.created", "", 1);
  clock_->Advance(2s);
  EXPECT_EQ(NewDispatcher({}).DispatchPending(ctx_), 3);

  for (const auto& ep : {all, exact, family, elsewhere}) {
    auto ds = Deliveries(ep);
    ASSERT_EQ(ds.size(), 1u) << ep.Events[0];
    EXPECT_EQ("evt_" + ds[0].EventID, ep.ID == elsewhere.ID ? bookings_elsewhere.ID : booking.ID);
    EXPECT_EQ(ds[0].Attempt, 0);
    EXPECT_EQ(ds[0].NextAttemptAt, kT0 + 2s);
    EXPECT_EQ(ds[0].CreatedAt, kT0 + 2s);
    EXPECT_FALSE(ds[0].DeliveredAt || ds[0].FailedAt);
  }
  EXPECT_TRUE(Deliveries(other_family).empty());
  EXPECT_TRUE(Deliveries(inactive).empty());
  EXPECT_TRUE(store::ListPendingOutboxEvents(ctx_, db(), 100).empty());
  EXPECT_EQ(store::GetOutboxEvent(ctx_, db(), global.ID.substr(4)).DispatchedAt, kT0 + 2s);

  ASSERT_EQ(bus_->published.size(), 3u);
  EXPECT_EQ(bus_->published[0].ID, booking.ID);
  EXPECT_EQ(nlohmann::json::parse(bus_->published[0].Data), (nlohmann::json{{"booking_id", "b1"}}));
  EXPECT_EQ(bus_->published[0].OccurredAt, kT0);
}

TEST_P(DispatcherTest, EverySinkInOrderOnceAndAFailingSinkStopsNoOther) {
  auto d = NewDispatcher({std::make_shared<RecordingSink>("ext", calls_),
                          std::make_shared<RecordingSink>("notify", calls_, true),
                          std::make_shared<RecordingSink>("waitlist", calls_)});
  outbox_.Write(ctx_, db(), "booking.created", est_, 1);
  outbox_.Write(ctx_, db(), "booking.cancelled", est_, 1);
  EXPECT_EQ(d.DispatchPending(ctx_), 2);
  EXPECT_EQ(*calls_, (std::vector<std::string>{"ext booking.created", "notify booking.created",
                                               "waitlist booking.created", "ext booking.cancelled",
                                               "notify booking.cancelled", "waitlist booking.cancelled"}));
  EXPECT_TRUE(log_sink_->Has("event sink failed"));
  EXPECT_EQ(bus_->published.size(), 2u);
  EXPECT_EQ(d.DispatchPending(ctx_), 0);  // dispatched: never handed out again
  EXPECT_EQ(calls_->size(), 6u);
}

// The sinks' writes need not wait for their flush: the mark of the batch, which waits, covers them.
TEST_P(DispatcherTest, SinksRunWithoutWaitingForTheFlushAndTheirWritesStay) {
  class WritingSink : public ext::EventSink {
   public:
    explicit WritingSink(store::DB& db) : db_(db) {}
    std::string Name() const override { return "writer"; }
    void Handle(const Context& ctx, const Event& e) override {
      skipped.push_back(store::SkipsFlushWait(ctx));
      store::RunInTx(ctx, db_, [&](store::Tx& tx) {
        tx.Exec(ctx, "INSERT INTO sink_writes (event_id) VALUES ($1)", {e.ID});
      });
    }
    std::vector<bool> skipped;

   private:
    store::DB& db_;
  };
  db().ExecScript(ctx_, "CREATE TABLE sink_writes (event_id TEXT PRIMARY KEY)");
  auto sink = std::make_shared<WritingSink>(db());
  outbox_.Write(ctx_, db(), "booking.created", est_, 1);
  outbox_.Write(ctx_, db(), "booking.cancelled", est_, 1);
  EXPECT_EQ(NewDispatcher({sink}).DispatchPending(ctx_), 2);
  EXPECT_EQ(sink->skipped, (std::vector<bool>{true, true}));
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT count(*) FROM sink_writes").Get<std::int64_t>(0), 2);
  EXPECT_EQ(store::ClaimOutboxEvents(ctx_, db(), 100, kT0, kT0 + 30s).size(), 0u);
}

TEST_P(DispatcherTest, EventsBornDispatchedReachNobody) {
  auto ep = Endpoint(est_, {"*"});
  store::OutboxEvent row{store::NewID(), est_, "webhook.test", store::JSON("{}"), 1, kT0, kT0, kT0, false};
  store::InsertOutboxEvent(ctx_, db(), row);
  EXPECT_EQ(NewDispatcher({std::make_shared<RecordingSink>("notify", calls_)}).DispatchPending(ctx_), 0);
  EXPECT_TRUE(calls_->empty());
  EXPECT_TRUE(bus_->published.empty());
  EXPECT_TRUE(Deliveries(ep).empty());
}

TEST_P(DispatcherTest, BatchesInWriteOrder) {
  auto d = NewDispatcher({std::make_shared<RecordingSink>("notify", calls_)}, 2);
  std::vector<std::string> written;
  for (int i = 0; i < 5; ++i) {
    written.push_back("notify " + outbox_.Write(ctx_, db(), "booking.n" + std::to_string(i), est_, 1).Type);
  }
  std::vector<int> batches;
  while (int n = d.DispatchPending(ctx_)) batches.push_back(n);
  EXPECT_EQ(batches, (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(*calls_, written);
}

TEST_P(DispatcherTest, CancelledRunLeavesTheEventPending) {
  auto [ctx, cancel] = WithCancel(ctx_);
  class CancellingSink : public ext::EventSink {
   public:
    explicit CancellingSink(CancelFunc c) : cancel_(std::move(c)) {}
    std::string Name() const override { return "notify"; }
    void Handle(const Context&, const Event&) override { cancel_(); }
    CancelFunc cancel_;
  };
  outbox_.Write(ctx_, db(), "booking.created", est_, 1);
  auto d = NewDispatcher({std::make_shared<CancellingSink>(cancel)});
  EXPECT_THROW(d.DispatchPending(ctx), std::exception);
  EXPECT_EQ(store::ListPendingOutboxEvents(ctx_, db(), 100).size(), 1u);
  EXPECT_TRUE(bus_->published.empty());
}

// The database away fails every event alike: nothing of it is logged (its pool says so once an
// episode), and the batch is given back untried for the next run rather than lost to the sinks.
TEST_P(DispatcherTest, ASinkThatFindsTheDatabaseAwayLeavesTheBatchPendingAndLogsNothing) {
  class AwaySink : public ext::EventSink {
   public:
    std::string Name() const override { return "notify"; }
    void Handle(const Context&, const Event& e) override {
      seen.push_back(e.Type);
      if (away) throw errors::Error("notify: sink: connection refused", {std::make_exception_ptr(store::ErrUnavailable)});
    }
    bool away = true;
    std::vector<std::string> seen;
  };
  auto sink = std::make_shared<AwaySink>();
  outbox_.Write(ctx_, db(), "booking.created", est_, 1);
  outbox_.Write(ctx_, db(), "booking.cancelled", est_, 1);
  auto d = NewDispatcher({sink, std::make_shared<RecordingSink>("waitlist", calls_)});
  EXPECT_EQ(d.DispatchPending(ctx_), 0);
  EXPECT_EQ(sink->seen, (std::vector<std::string>{"booking.created"}));
  EXPECT_TRUE(calls_->empty());
  EXPECT_TRUE(bus_->published.empty());
  EXPECT_FALSE(log_sink_->Has("event sink failed"));
  EXPECT_EQ(store::ListPendingOutboxEvents(ctx_, db(), 100).size(), 2u);

  sink->away = false;
  EXPECT_EQ(d.DispatchPending(ctx_), 2);
  EXPECT_EQ(*calls_, (std::vector<std::string>{"waitlist booking.created", "waitlist booking.cancelled"}));
  EXPECT_EQ(bus_->published.size(), 2u);
}

// Records (establishment, event id) of everything handed to it, from any thread.
class CountingSink : public ext::EventSink {
 public:
  std::string Name() const override { return "notify"; }
  void Handle(const Context&, const Event& e) override {
    std::lock_guard lock(mu);
    seen.emplace_back(e.EstablishmentID, e.ID);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
};

// Dispatchers of two processes (on PostgreSQL each over a pool of its own, several workers
// each; on SQLite two on the one database) drain a mixed outbox together: every event reaches the
// sinks once, and each establishment's events in the order they were written.
TEST_P(DispatcherTest, DispatchersSharingTheOutboxHandleEachEventOnceAndEachEstablishmentInOrder) {
  std::vector<std::string> ests{est_, other_, Establishment("mare"), Establishment("vento")};
  std::map<std::string, std::vector<std::string>> written;
  for (int i = 0; i < 300; ++i) {
    const auto& est = ests[static_cast<std::size_t>(i * 7 % 5) % ests.size()];
    written[est].push_back(outbox_.Write(ctx_, db(), "booking.changed", est, 1).ID);
  }
  const bool pg = db().IsPostgres();
  std::unique_ptr<store::DB> second = pg ? store::Open(ctx_, t_->url, "", false) : nullptr;
  auto sink = std::make_shared<CountingSink>();
  Dispatcher a(db(), clock_, {sink}, nullptr, log_, 7, pg ? 3 : 1);
  Dispatcher b(second ? *second : db(), clock_, {sink}, nullptr, log_, 7, pg ? 3 : 1);
  std::atomic<int> handled = 0;
  {
    auto drain = [&](Dispatcher& d) {
      while (int n = d.DispatchPending(ctx_)) handled += n;
    };
    std::jthread one([&] { drain(a); });
    std::jthread two([&] { drain(b); });
  }
  EXPECT_EQ(handled, 300);
  ASSERT_EQ(sink->seen.size(), 300u);
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& [est, id] : sink->seen) got[est].push_back(id);
  EXPECT_EQ(got, written);
  EXPECT_TRUE(store::ListPendingOutboxEvents(ctx_, db(), 10).empty());
}

// Workers of one dispatcher: one whose claim came back empty while another holds a batch claims
// again, so that what arrives meanwhile waits neither for that batch nor for the end of the run.
TEST_P(DispatcherTest, AWorkerWithNothingToClaimTakesWhatArrivesWhileAnotherHoldsABatch) {
  class CallbackSink : public ext::EventSink {
   public:
    explicit CallbackSink(std::function<void(const Event&)> fn) : fn_(std::move(fn)) {}
    std::string Name() const override { return "notify"; }
    void Handle(const Context&, const Event& e) override { fn_(e); }
    std::function<void(const Event&)> fn_;
  };
  const auto mare = Establishment("mare");
  outbox_.Write(ctx_, db(), "booking.created", est_, 1);
  outbox_.Write(ctx_, db(), "booking.created", other_, 1);
  std::mutex mu;
  std::condition_variable cv;
  int elsewhere = 0;
  bool handed_over = false;
  auto sink = std::make_shared<CallbackSink>([&](const Event& e) {
    std::unique_lock lock(mu);
    if (e.EstablishmentID != est_) {
      ++elsewhere;
      cv.notify_all();
      return;
    }
    // The first establishment's batch is held while the other workers find nothing more to claim
    // (the other batch marked, a moment for their next claims), then events arrive elsewhere.
    cv.wait_for(lock, 10s, [&] { return elsewhere == 1; });
    lock.unlock();
    for (int i = 0; i < 1000 && store::ListPendingOutboxEvents(ctx_, db(), 10).size() > 1; ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    for (const auto& est : {other_, mare}) outbox_.Write(ctx_, db(), "booking.created", est, 1);
    lock.lock();
    handed_over = cv.wait_for(lock, 10s, [&] { return elsewhere == 3; });
  });
  Dispatcher d(db(), clock_, {sink}, nullptr, log_, 1, 3);  // a batch of one event
  EXPECT_EQ(d.DispatchPending(ctx_), 4);
  EXPECT_TRUE(handed_over);
  EXPECT_TRUE(store::ListPendingOutboxEvents(ctx_, db(), 10).empty());
}

// A dispatcher that died holding a claim: the establishment's events wait (none of them may
// overtake the claimed ones) until the claim expires, then come back, the claimed ones first;
// other establishments go on meanwhile.
TEST_P(DispatcherTest, ADeadDispatchersClaimsComeBackWhenTheyExpire) {
  auto first = outbox_.Write(ctx_, db(), "booking.created", est_, 1);
  auto claimed = store::ClaimOutboxEvents(ctx_, db(), 10, kT0, kT0 + Dispatcher::kDefaultLease);
  ASSERT_EQ(claimed.size(), 1u);
  auto later = outbox_.Write(ctx_, db(), "booking.cancelled", est_, 1);
  auto elsewhere = outbox_.Write(ctx_, db(), "booking.created", other_, 1);
  auto sink = std::make_shared<CountingSink>();
  auto d = NewDispatcher({sink});
  EXPECT_EQ(d.DispatchPending(ctx_), 1);
  clock_->Advance(Dispatcher::kDefaultLease - 1s);
  EXPECT_EQ(d.DispatchPending(ctx_), 0);
  clock_->Advance(2s);
  EXPECT_EQ(d.DispatchPending(ctx_), 2);
  EXPECT_EQ(sink->seen, (std::vector<std::pair<std::string, std::string>>{
                            {other_, elsewhere.ID}, {est_, first.ID}, {est_, later.ID}}));
}

// Claims hand an establishment's events out from its oldest on and pass over an establishment
// another claim holds. PostgreSQL fills a batch with the oldest establishments' events, so that
// claims running at once spread over the establishments; SQLite takes the oldest events of all.
TEST_P(DispatcherTest, ClaimsTakeEachEstablishmentsEventsFromItsOldestOn) {
  std::map<std::string, std::vector<std::string>> of;
  for (int i = 0; i < 3; ++i) {
    for (const std::string& est : {est_, other_, std::string()}) {
      of[est].push_back(outbox_.Write(ctx_, db(), "booking.created", est, 1).ID.substr(4));
    }
  }
  auto claim = [&](int limit) {
    std::vector<std::string> ids;
    for (const auto& e : store::ClaimOutboxEvents(ctx_, db(), limit, kT0, kT0 + Dispatcher::kDefaultLease))
      ids.push_back(e.ID);
    return ids;
  };
  auto first = claim(4);
  if (db().IsPostgres()) {
    // The whole of the oldest establishment, then the oldest event of the next one.
    EXPECT_EQ(first, (std::vector<std::string>{of[est_][0], of[other_][0], of[est_][1], of[est_][2]}));
    EXPECT_EQ(claim(4), of[""]);  // the events of no establishment are one more group
  } else {
    EXPECT_EQ(first, (std::vector<std::string>{of[est_][0], of[other_][0], of[""][0], of[est_][1]}));
  }
  EXPECT_TRUE(claim(4).empty());  // every group is held
  clock_->Advance(Dispatcher::kDefaultLease + 1s);
  const auto now = clock_->Now();
  auto again = store::ClaimOutboxEvents(ctx_, db(), 100, now, now + Dispatcher::kDefaultLease);
  EXPECT_EQ(again.size(), 9u);  // expired claims come back
}

// A batch that runs into the second half of its lease hands back what it has not begun, and the
// next run takes it up at once.
TEST_P(DispatcherTest, ABatchPastHalfItsLeaseGivesBackTheRest) {
  class SlowSink : public ext::EventSink {
   public:
    explicit SlowSink(std::shared_ptr<clock::FakeClock> c) : clock_(std::move(c)) {}
    std::string Name() const override { return "notify"; }
    void Handle(const Context&, const Event&) override { clock_->Advance(Dispatcher::kDefaultLease / 3); }
    std::shared_ptr<clock::FakeClock> clock_;
  };
  for (int i = 0; i < 4; ++i) outbox_.Write(ctx_, db(), "booking.created", est_, 1);
  auto d = NewDispatcher({std::make_shared<SlowSink>(clock_)});
  EXPECT_EQ(d.DispatchPending(ctx_), 2);
  EXPECT_EQ(d.DispatchPending(ctx_), 2);
  EXPECT_TRUE(store::ListPendingOutboxEvents(ctx_, db(), 10).empty());
}

// One server's dispatcher feeds its live stream: a burst far past what a subscriber may leave
// unread reaches one slower than the dispatcher whole and in order, while one that never reads
// holds nothing up.
TEST_P(DispatcherTest, ABurstReachesASubscriberThatReadsWhole) {
  auto broker = std::make_shared<Broker>(log_);
  auto reading = broker->Subscribe(ctx_, est_);
  auto idle = broker->Subscribe(ctx_, est_);
  std::vector<std::string> wrote, got;
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    for (int i = 0; i < 300; ++i) wrote.push_back(outbox_.Write(ctx_, tx, "booking.changed", est_, 1).ID);
  });
  std::jthread reader([&] { got = testing::Take(reading, wrote.size(), 1ms); });
  EXPECT_EQ(Dispatcher(db(), clock_, {}, broker, log_, 300).DispatchPending(ctx_), 300);
  reader.join();
  EXPECT_EQ(got, wrote);
  EXPECT_FALSE(reading.Lagged());
  EXPECT_EQ(idle.Events()->Len(), wrote.size());
}

INSTANTIATE_TEST_SUITE_P(Dialects, DispatcherTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::event
