#include "domain/event/feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "domain/event/dispatcher.h"
#include "domain/event/fixture_testing.h"
#include "domain/event/outbox.h"
#include "store/outbox.h"

namespace velmora::event {
namespace {

using testing::kT0;
using namespace std::chrono_literals;

class RecordingBus : public EventBus {
 public:
  void Publish(const Context&, const Event& e) override { ids.push_back(e.ID); }
  Subscription Subscribe(const Context&, const std::string&) override { return {}; }
  std::vector<std::string> ids;
};

class FeedTest : public testing::DBTest {
 protected:
  void SetUp() override {
    testing::DBTest::SetUp();
    if (IsSkipped()) return;
    if (!db().IsPostgres()) GTEST_SKIP() << "SQLite has one process: its dispatcher feeds the stream";
  }
  Outbox outbox_{clock_};
};

// Two servers' feeds: an event committed before they began is not theirs, even when a transaction
// older than it is still running then; that one's event is held back until it commits rather than
// skipped, and then both servers publish the same events in the same order, the one claimed and
// dispatched meanwhile included and the one born dispatched left out.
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
  EXPECT_EQ(a.Pump(ctx_), 0);

  slow->Commit(ctx_);
  Dispatcher(db(), clock_, {}, nullptr, log_).DispatchPending(ctx_);
  auto last = outbox_.Write(ctx_, db(), "booking.changed", est_, 1);
  // Transactions of other tests on the same server hold the head back for a moment.
  auto pump = [&](Feed& f) {
    int got = 0;
    for (auto until = std::chrono::steady_clock::now() + 20s; got < 3 && std::chrono::steady_clock::now() < until;) {
      got += f.Pump(ctx_);
      if (got < 3) std::this_thread::sleep_for(20ms);
    }
    return got;
  };
  EXPECT_EQ(pump(a), 3);
  EXPECT_EQ(pump(b), 3);
  EXPECT_EQ(bus_a->ids, (std::vector<std::string>{early.ID, quick.ID, last.ID}));
  EXPECT_EQ(bus_b->ids, bus_a->ids);
  EXPECT_EQ(a.Pump(ctx_), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, FeedTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::event
