/*
 * Checks the event stream end to end through a real HTTP server, and the replay ring by itself. A
 * StreamTest picks a bus, calls Open, then Connect, which strips the opening frame so that the
 * test compares just what follows. Two stub buses force states that are hard to time: an event
 * arriving during the replay lookup, and a subscriber already behind. The last test uses ReplayBus
 * directly, without a network.
 */
#include "http/sse/sse.h"

#include <gtest/gtest.h>

#include "http/server/server.h"
#include "http/server/testing.h"

namespace velmora::http::sse {
namespace {

using namespace std::chrono_literals;
using server::testing::Client;

// The defaults feed the exact frame compared in the first stream test: the time below is the
// 2026-05-28T20:26:40Z expected there, and Data supplies booking_id and spot_ids.
event::Event Ev(std::string id, std::string est = "est-1", std::string type = "booking.created") {
  event::Event e;
  e.ID = std::move(id);
  e.Type = std::move(type);
  e.EstablishmentID = std::move(est);
  e.OccurredAt = Instant(std::chrono::seconds(1'780'000'000));
  e.Data = R"({"booking_id":"b-1","spot_ids":["s-1"]})";
  return e;
}

// Waits (a bounded while) for what another thread does.
bool Eventually(const std::function<bool()>& done) {
  // 5000 rounds of at least 1 ms each: a condition that stays false costs five seconds or more.
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The real HTTP server on loopback with one worker, serving the stream at every path; the
// establishment comes from the query ("?est-2"), "est-1" without one.
class StreamTest : public ::testing::Test {
 protected:
  // A heartbeat of 0 becomes the server's 25 s default, which keeps pings out of tests that
  // compare the body exactly. Without a replay argument the server uses the bus itself if it is a
  // Replayer.
  void Open(std::shared_ptr<event::EventBus> bus, std::chrono::milliseconds heartbeat = 0ms,
            std::shared_ptr<Replayer> replay = nullptr) {
    Options o;
    o.Bus = std::move(bus);
    o.Heartbeat = heartbeat;
    o.Replay = std::move(replay);
    o.Log = std::make_shared<Logger>(log_, LogLevel::Debug);
    sse_ = std::make_unique<Server>(std::move(o));
    http_ = std::make_unique<server::Server>(server::testing::Loopback(1), [this](api::ResponseWriter& w, api::Request& r) {
      if (r.path == "/other") {
        w.Write("other");
        return;
      }
      sse_->Serve(w, r, r.raw_query.empty() ? "est-1" : r.raw_query);
    }, nullptr);
    http_->Listen();
    http_->Start();
  }
  void TearDown() override {
    // Tests that shut the server down themselves reset http_ afterwards, so this does not do it
    // twice.
    if (http_) http_->Shutdown(WithTimeout(Context::Background(), 5s).first);
  }

  // Connects, reads the head and the opening frame; body holds what came after it.
  std::unique_ptr<Client> Connect(std::string& body, const std::string& target = "/stream",
                                  const std::string& headers = "") {
    // Pass an empty body: the opening frame is expected at position 0. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    auto c = std::make_unique<Client>(http_->Addr());
    c->Request("GET", target, headers);
    head_ = c->ReadHead();
    EXPECT_NE(head_.find("HTTP/1.1 200"), std::string::npos) << head_;
    EXPECT_TRUE(c->ReadUntil(body, "retry: 5000\n: connected\n\n")) << body;
    EXPECT_EQ(body.rfind("retry: 5000\n: connected\n\n", 0), 0u) << body;
    // Removes the opening frame alone; a replay sent in the same write stays in body.
    body.erase(0, std::string_view("retry: 5000\n: connected\n\n").size());
    return c;
  }

  std::shared_ptr<MemorySink> log_ = std::make_shared<MemorySink>();
  std::unique_ptr<Server> sse_;
  // Declared after sse_ and so destroyed before it, since the handler calls into sse_.
  std::unique_ptr<server::Server> http_;
  std::string head_;
};

TEST_F(StreamTest, OpensWithItsHeadersAndDeliversLiveEventsWithoutHoldingAWorker) {
  auto broker = std::make_shared<event::Broker>();
  Open(std::make_shared<ReplayBus>(broker));
  std::string body;
  auto c = Connect(body);
  EXPECT_EQ(Client::HeaderOf(head_, "Content-Type"), "text/event-stream");
  EXPECT_EQ(Client::HeaderOf(head_, "Cache-Control"), "no-store");
  EXPECT_EQ(Client::HeaderOf(head_, "X-Accel-Buffering"), "no");
  EXPECT_EQ(Client::HeaderOf(head_, "Connection"), "keep-alive") << head_;
  // Already subscribed by now, because Serve subscribes before it sends anything.
  EXPECT_EQ(broker->Subscribers("est-1"), 1u);

  // The server's only worker is free while the stream is open.
  Client other(http_->Addr());
  other.Request("GET", "/other");
  EXPECT_NE(other.ReadAnswer().find("other"), std::string::npos);

  // Published on the broker, past the ring: ReplayBus subscribes on its inner bus, so live
  // delivery does not depend on recording.
  broker->Publish(Context::Background(), Ev("evt_7"));
  broker->Publish(Context::Background(), Ev("evt_8", "est-2"));
  broker->Publish(Context::Background(), Ev("evt_9", "est-1", "customer.updated"));
  ASSERT_TRUE(c->ReadUntil(body, "id: evt_9")) << body;
  // The id line can arrive before the rest of its frame, hence a second read for the topic.
  EXPECT_TRUE(c->ReadUntil(body, "event: customer.changed\n")) << body;
  EXPECT_EQ(body.substr(0, body.find("id: evt_9")),
            "id: evt_7\nevent: booking.changed\ndata: "
            R"({"id":"evt_7","topic":"booking.changed","type":"booking.created","booking_id":"b-1",)"
            R"("establishment_id":"est-1","occurred_at":"2026-05-28T20:26:40Z","spot_ids":["s-1"]})"
            "\n\n");
  // evt_8 was published before evt_9, so a wrongly delivered one would already be in body.
  EXPECT_EQ(body.find("evt_8"), std::string::npos);
}

// Publishes one more event right after each subscription: the event that arrives while the
// replay is looked up, which is both in the ring and on the subscription.
class RacingBus : public event::EventBus {
 public:
  explicit RacingBus(std::shared_ptr<ReplayBus> bus) : bus_(std::move(bus)) {}
  void Publish(const Context& ctx, const event::Event& e) override { bus_->Publish(ctx, e); }
  event::Subscription Subscribe(const Context& ctx, const std::string& est) override {
    auto sub = bus_->Subscribe(ctx, est);
    // Goes out after the subscription exists and before Serve looks up the replay, so the event
    // lands in both places.
    bus_->Publish(ctx, Ev("evt_racing", est));
    return sub;
  }

 private:
  std::shared_ptr<ReplayBus> bus_;
};

TEST_F(StreamTest, ReplaysWhatWasMissedOnceThenGoesLive) {
  auto broker = std::make_shared<event::Broker>();
  auto replay = std::make_shared<ReplayBus>(broker);
  for (auto id : {"evt_1", "evt_2", "evt_3"}) replay->Publish(Context::Background(), Ev(id));
  // The racing bus offers no replay itself: the ring is given explicitly.
  Open(std::make_shared<RacingBus>(replay), 0ms, replay);

  std::string body;
  // Since("evt_1") returns evt_2, evt_3 and evt_racing, which go out with the opening frame. The
  // queued copy of evt_racing is then skipped because its id is in the stream's replayed set.
  auto c = Connect(body, "/stream", "Last-Event-ID: evt_1\r\n");
  replay->Publish(Context::Background(), Ev("evt_live"));
  ASSERT_TRUE(c->ReadUntil(body, "id: evt_live\n")) << body;
  EXPECT_LT(body.find("id: evt_2\n"), body.find("id: evt_3\n"));
  EXPECT_LT(body.find("id: evt_3\n"), body.find("id: evt_racing\n"));
  // A second copy would have been queued ahead of evt_live, so reading up to evt_live is enough to
  // catch it.
  EXPECT_EQ(Count(body, "id: evt_racing\n"), 1) << body;
  EXPECT_EQ(Count(body, "id: evt_1\n"), 0) << body;
  EXPECT_EQ(body.find("resume unavailable"), std::string::npos);
}

TEST_F(StreamTest, ResumeUnavailableWhenTheIdIsNotInTheRing) {
  auto broker = std::make_shared<event::Broker>();
  // Two slots: evt_3 overwrites evt_1, leaving evt_2 and evt_3 for est-1. The event for est-2 has
  // a ring of its own and displaces nothing.
  auto replay = std::make_shared<ReplayBus>(broker, 2);
  for (auto id : {"evt_1", "evt_2", "evt_3"}) replay->Publish(Context::Background(), Ev(id));
  replay->Publish(Context::Background(), Ev("evt_other", "est-2"));
  Open(replay);
  struct Case {
    std::string last_id;
    std::string expect;  // what follows the opening frame before the live event
  } cases[] = {
      {"evt_1", ": resume unavailable\n\n"},      // overwritten by newer events
      {"evt_other", ": resume unavailable\n\n"},  // another establishment's
      {"evt_unknown", ": resume unavailable\n\n"},
      {"evt_3", ""},                              // the newest: nothing missed
      {"evt_2", EventFrame(Ev("evt_3"))},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.last_id);
    std::string body;
    auto c = Connect(body, "/stream", "Last-Event-ID: " + tc.last_id + "\r\n");
    std::string live = "evt_live" + std::to_string(++n);
    // Sent through the broker rather than replay, so the ring keeps evt_2 and evt_3 for the later
    // cases; recording evt_live1 would push out evt_2.
    broker->Publish(Context::Background(), Ev(live));
    ASSERT_TRUE(c->ReadUntil(body, "id: " + live + "\n")) << body;
    EXPECT_EQ(body.substr(0, body.find("id: " + live + "\n")), tc.expect);
    c.reset();
    // Waits for the closed stream to unsubscribe, so that each case starts without a leftover
    // subscriber.
    ASSERT_TRUE(Eventually([&] { return broker->Subscribers("est-1") == 0; }));
  }
}

// Hands out subscriptions that have fallen behind: their queue already full, or dropped by the
// bus with a few events still queued.
class BehindBus : public event::EventBus {
 public:
  explicit BehindBus(bool dropped) : dropped_(dropped) {}
  void Publish(const Context&, const event::Event&) override {}
  event::Subscription Subscribe(const Context&, const std::string& est) override {
    auto ch = std::make_shared<event::EventChannel>(4);
    // Full queue: 4 of 4 are queued, the stream takes one and 3 remain, which meets its limit of
    // capacity - 1. Dropped: 2 events stay queued, but the lagged flag is checked before any is
    // taken.
    for (int i = 0; i < (dropped_ ? 2 : 4); ++i) ch->TrySend(Ev("evt_" + std::to_string(i), est));
    auto lagged = std::make_shared<std::atomic<bool>>(dropped_);
    if (dropped_) ch->Close();
    return event::Subscription(ch, [ch] { ch->Close(); }, nullptr, lagged);
  }

 private:
  bool dropped_;
};

TEST_F(StreamTest, LaggingSubscriberIsDroppedWithoutAMessage) {
  for (bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped by the bus" : "queue full");
    // A fresh sink, or the entry logged in the first pass would satisfy the second. Open likewise
    // makes a new sse server, so the count below starts from zero.
    log_ = std::make_shared<MemorySink>();
    Open(std::make_shared<BehindBus>(dropped));
    std::string body;
    auto c = Connect(body);
    EXPECT_TRUE(c->ReadToEnd(body));
    EXPECT_EQ(body, "");
    // Safe to read without waiting: the stream counts and logs the drop before it closes the
    // answer.
    EXPECT_EQ(sse_->Disconnected(), 1u);
    EXPECT_TRUE(log_->Has("sse client disconnected"));
    c.reset();
    TearDown();
    http_.reset();
  }
}

TEST_F(StreamTest, SendsHeartbeatsWhileQuiet) {
  Open(std::make_shared<ReplayBus>(std::make_shared<event::Broker>()), 10ms);
  std::string body;
  auto c = Connect(body);
  // Two pings in a row show that the timer is armed again after it fires.
  EXPECT_TRUE(c->ReadUntil(body, ": ping\n\n: ping\n\n")) << body;
}

TEST_F(StreamTest, EndsAtShutdownAndOnTheClientsLeaveWithoutCountingADrop) {
  auto broker = std::make_shared<event::Broker>();
  Open(std::make_shared<ReplayBus>(broker));
  std::string body;
  {
    // The client is destroyed at the end of this block; its leaving must end the subscription.
    auto gone = Connect(body);
  }
  ASSERT_TRUE(Eventually([&] { return broker->Subscribers("est-1") == 0; }));

  auto c = Connect(body);
  // Shutdown runs on its own thread so that this one can read the stream to its end meanwhile.
  std::thread stopper([&] { http_->Shutdown(WithTimeout(Context::Background(), 60s).first); });
  EXPECT_TRUE(c->ReadToEnd(body));
  EXPECT_TRUE(c->ClosedByPeer());
  stopper.join();
  http_.reset();
  EXPECT_EQ(broker->Subscribers("est-1"), 0u);
  // Neither the client's leave nor the shutdown counts as a drop.
  EXPECT_EQ(sse_->Disconnected(), 0u);
}

TEST(ReplayBus, KeepsTheNewestEventsOfEachEstablishmentInOrder) {
  auto broker = std::make_shared<event::Broker>();
  ReplayBus bus(broker, 3);
  auto sub = bus.Subscribe(Context::Background(), "est-1");
  // Three slots for five events: evt_4 and evt_5 overwrite slots 0 and 1, and next is 2, so
  // arrival order reads evt_3, evt_4, evt_5.
  for (int i = 1; i <= 5; ++i) bus.Publish(Context::Background(), Ev("evt_" + std::to_string(i)));
  bus.Publish(Context::Background(), Ev("", "est-1"));      // forwarded, not recorded
  bus.Publish(Context::Background(), Ev("evt_x", ""));      // nobody gets it, not recorded
  // Five numbered events plus the one without an id; evt_x names no establishment and does not
  // reach est-1.
  EXPECT_EQ(sub.Events()->Len(), 6u);

  auto ids = [&](const std::string& last) {
    std::vector<std::string> out;
    auto got = bus.Since("est-1", last);
    // Keeps "not recorded" apart from an empty list, which means that nothing was missed.
    if (!got) return std::vector<std::string>{"<none>"};
    for (const auto& e : *got) out.push_back(e.ID);
    return out;
  };
  EXPECT_EQ(ids("evt_3"), (std::vector<std::string>{"evt_4", "evt_5"}));  // across the wrap
  EXPECT_EQ(ids("evt_5"), std::vector<std::string>{});
  EXPECT_EQ(ids("evt_2"), std::vector<std::string>{"<none>"});  // overwritten
  EXPECT_EQ(ids(""), std::vector<std::string>{"<none>"});
  EXPECT_FALSE(bus.Since("", "evt_x"));
  EXPECT_FALSE(bus.Since("est-2", "evt_3"));
  // A line break in an id would end the field early.
  EXPECT_EQ(EventFrame(Ev("evt_\r\n9")).rfind("id: evt_9\nevent: booking.changed\ndata: {\"id\":", 0), 0u);
}

}  // namespace
}  // namespace velmora::http::sse
