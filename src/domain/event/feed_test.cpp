#include "domain/event/feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "domain/event/dispatcher.h"
#include "domain/event/fixture_testing.h"
#include "domain/event/outbox.h"
#include "store/outbox.h"

namespace velmora::event {
namespace {

using testing::kT0;
using namespace std::chrono_literals;

// Whether done came to hold within 20 s.
bool Eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 20s; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class RecordingBus : public EventBus {
 public:
  void Publish(const Context&, const Event& e) override {
    std::lock_guard lock(mu_);
    ids_.push_back(e.ID);
  }
  Subscription Subscribe(const Context&, const std::string&) override { return {}; }
  std::vector<std::string> Ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
};

class FeedTest : public testing::DBTest {
 protected:
  void SetUp() override {
    testing::DBTest::SetUp();
    if (IsSkipped()) return;
    if (!db().IsPostgres()) GTEST_SKIP() << "SQLite has one process: its dispatcher feeds the stream";
  }
  // Starts the feed; true once an event written after its start came through.
  bool StartUnderWay(Feed& feed, const RecordingBus& bus) {
    feed.Start(ctx_);
    return Eventually([&] {
      outbox_.Write(ctx_, db(), "booking.created", est_, 1);
      std::this_thread::sleep_for(100ms);
      return !bus.Ids().empty();
    });
  }

  Outbox outbox_{clock_};
};

// Two servers' feeds: an event committed before they began is not theirs. One whose transaction
// is still open does not hold back those committed after it, and comes once it commits; both
// servers publish the same events in the same order, the one claimed and dispatched meanwhile
// included and the one born dispatched left out, even the server that read only at the end.
TEST_P(FeedTest, EveryServerGetsEveryCommittedEventOnceInOneOrder) {
  auto slow = db().BeginTx(ctx_);
  auto early = outbox_.Write(ctx_, *slow, "booking.created", est_, 1);
  outbox_.Write(ctx_, db(), "booking.created", est_, 1);
  auto second_db = store::Open(ctx_, t_->url, "", false);
  auto bus_a = std::make_shared<RecordingBus>(), bus_b = std::make_shared<RecordingBus>();
  Feed a(db(), bus_a, log_), b(*second_db, bus_b, log_);
  a.Begin(ctx_);
  b.Begin(ctx_);

  auto quick = outbox_.Write(ctx_, db(), "booking.cancelled", other_, 1);
  store::InsertOutboxEvent(ctx_, db(), {store::NewID(), est_, "webhook.test", store::JSON("{}"), 1, kT0, kT0, kT0});
  EXPECT_EQ(a.Pump(ctx_), 1);
  EXPECT_EQ(bus_a->Ids(), (std::vector<std::string>{quick.ID}));

  slow->Commit(ctx_);
  Dispatcher(db(), clock_, {}, nullptr, log_).DispatchPending(ctx_);
  auto last = outbox_.Write(ctx_, db(), "booking.changed", est_, 1);
  EXPECT_EQ(a.Pump(ctx_), 2);
  EXPECT_EQ(b.Pump(ctx_), 3);
  EXPECT_EQ(bus_a->Ids(), (std::vector<std::string>{quick.ID, early.ID, last.ID}));
  EXPECT_EQ(bus_b->Ids(), bus_a->Ids());
  EXPECT_EQ(a.Pump(ctx_), 0);
  EXPECT_EQ(b.Pump(ctx_), 0);
}

// A burst of one transaction, far more than a subscriber may leave unread: one that reads gets all
// of it in order, and one that never reads holds nothing up.
TEST_P(FeedTest, ABurstReachesASubscriberThatReadsWhole) {
  auto broker = std::make_shared<Broker>(log_);
  Feed feed(db(), broker, log_);
  feed.Begin(ctx_);
  auto reading = broker->Subscribe(ctx_, est_);
  auto idle = broker->Subscribe(ctx_, est_);
  std::vector<std::string> wrote, got;
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    for (int i = 0; i < 300; ++i) wrote.push_back(outbox_.Write(ctx_, tx, "booking.changed", est_, 1).ID);
  });
  std::jthread reader([&] { got = testing::Take(reading, wrote.size()); });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(feed.Pump(ctx_), 300);
  EXPECT_LT(std::chrono::steady_clock::now() - began, Broker::kStallGrace * 5);
  reader.join();
  EXPECT_EQ(got, wrote);
  EXPECT_FALSE(reading.Lagged());
  EXPECT_EQ(idle.Events()->Len(), wrote.size());
}

// Events that cannot be marked (another holds the marks' lock) are warned of once the feed stood
// still for its stall time, and the stream moving again is logged.
TEST_P(FeedTest, AHeldBackStreamIsWarnedOf) {
  auto bus = std::make_shared<RecordingBus>();
  Feed feed(db(), bus, log_, 20ms, 300ms);
  ASSERT_TRUE(StartUnderWay(feed, *bus));
  auto second_db = store::Open(ctx_, t_->url, "", false);
  auto holder = second_db->BeginTx(ctx_);
  holder->Exec(ctx_, "LOCK TABLE outbox_stream IN EXCLUSIVE MODE");
  auto before = bus->Ids();
  auto held = outbox_.Write(ctx_, db(), "booking.changed", est_, 1);
  EXPECT_TRUE(Eventually([&] {
    return log_sink_->Has("event stream held back: committed events are not reaching the live stream");
  }));
  EXPECT_FALSE(log_sink_->Has("event stream moving again"));
  holder->Rollback(ctx_);
  EXPECT_TRUE(Eventually([&] { return log_sink_->Has("event stream moving again"); }));
  feed.Stop();
  before.push_back(held.ID);
  EXPECT_EQ(bus->Ids(), before);
}

// Hands out the events as they come, except that it holds the first publication of one type
// until let go.
class HoldingBus : public RecordingBus {
 public:
  explicit HoldingBus(std::string type) : type_(std::move(type)) {}
  void Publish(const Context& ctx, const Event& e) override {
    std::unique_lock lock(mu_);
    if (e.Type == type_ && !held_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    lock.unlock();
    RecordingBus::Publish(ctx, e);
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::string type_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false;
};

// A round held inside by the bus it publishes to is warned of while it is held, and the stream
// moving again is logged once it comes back; nothing is lost meanwhile.
TEST_P(FeedTest, ARoundHeldByItsBusIsWarnedOf) {
  auto bus = std::make_shared<HoldingBus>("booking.changed");
  Feed feed(db(), bus, log_, 20ms, 300ms);
  ASSERT_TRUE(StartUnderWay(feed, *bus));
  auto held = outbox_.Write(ctx_, db(), "booking.changed", est_, 1);
  ASSERT_TRUE(bus->WaitHeld());
  auto after = outbox_.Write(ctx_, db(), "booking.changed", est_, 1);
  EXPECT_TRUE(Eventually([&] {
    return log_sink_->Has("event stream held back: committed events are not reaching the live stream");
  }));
  EXPECT_FALSE(log_sink_->Has("event stream moving again"));
  bus->Release();
  EXPECT_TRUE(Eventually([&] { return log_sink_->Has("event stream moving again"); }));
  EXPECT_TRUE(Eventually([&] {
    auto ids = bus->Ids();
    return !ids.empty() && ids.back() == after.ID;
  }));
  feed.Stop();
  auto ids = bus->Ids();
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[ids.size() - 2], held.ID);
}

// Reads that fail at every poll (the marks' table gone, not the database away) are warned of once,
// and their passing again is told once.
TEST_P(FeedTest, ReadsThatKeepFailingAreToldOnceUntilTheyPass) {
  auto bus = std::make_shared<RecordingBus>();
  Feed feed(db(), bus, log_, 20ms);
  auto told = [&](std::string_view message) {
    std::size_t n = 0;
    for (const auto& r : log_sink_->Records()) n += r.message == message;
    return n;
  };
  feed.Start(ctx_);
  db().ExecScript(ctx_, "ALTER TABLE outbox_stream RENAME TO outbox_stream_gone");
  ASSERT_TRUE(Eventually([&] { return told("event feed read failed") > 0; }));
  std::this_thread::sleep_for(400ms);  // twenty polls more
  EXPECT_EQ(told("event feed read failed"), 1u);
  EXPECT_EQ(told("event feed reads again"), 0u);
  db().ExecScript(ctx_, "ALTER TABLE outbox_stream_gone RENAME TO outbox_stream");
  EXPECT_TRUE(Eventually([&] { return told("event feed reads again") > 0; }));
  auto after = outbox_.Write(ctx_, db(), "booking.created", est_, 1);
  EXPECT_TRUE(Eventually([&] { return !bus->Ids().empty() && bus->Ids().back() == after.ID; }));
  feed.Stop();
  EXPECT_EQ(told("event feed read failed"), 1u);
  EXPECT_EQ(told("event feed reads again"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, FeedTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::event
