#include "domain/event/bus.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velmora::event {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedNonBlockingSendAndCloseOnce) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  int signals = 0;
  ch.SetListener([&] { ++signals; });
  EXPECT_EQ(ch.TrySend(1), SendResult::Sent);
  EXPECT_EQ(ch.TrySend(2), SendResult::Sent);
  EXPECT_EQ(ch.TrySend(3), SendResult::Full);
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(signals, 2);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_TRUE(ch.Closed());
  EXPECT_EQ(signals, 3);
  EXPECT_EQ(ch.TrySend(4), SendResult::Closed);
  // What was queued before the close can still be taken.
  EXPECT_EQ(ch.Receive(Context::Background()), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.Receive(Context::Background()), std::nullopt);
}

TEST(Channel, ReceiveEndsWithTheContext) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, cancel = cancel] { cancel(); });
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
  t.join();
  auto [short_ctx, c2] = WithTimeout(Context::Background(), 1ms);
  EXPECT_EQ(ch.Receive(short_ctx), std::nullopt);
}

TEST(Channel, ReceiveWaitsForASender) {
  Channel<int> ch(1);
  std::thread t([&] { ch.TrySend(7); });
  EXPECT_EQ(ch.Receive(Context::Background()), 7);
  t.join();
}

Event At(std::string est, std::string id) {
  return Event{.ID = std::move(id), .Type = "booking.created", .EstablishmentID = std::move(est)};
}

TEST(Broker, DeliversOnlyToTheEventsEstablishment) {
  Broker b;
  auto ctx = Context::Background();
  auto a = b.Subscribe(ctx, "est_a");
  auto other = b.Subscribe(ctx, "est_b");
  b.Publish(ctx, At("est_a", "evt_1"));
  b.Publish(ctx, At("", "evt_2"));  // no establishment: nobody
  EXPECT_EQ(a.Events()->Capacity(), Broker::kDefaultBuffer);
  ASSERT_EQ(a.Events()->Len(), 1u);
  EXPECT_EQ(a.Events()->TryReceive()->ID, "evt_1");
  EXPECT_EQ(other.Events()->Len(), 0u);
  EXPECT_EQ(b.Dropped(), 0u);
}

// A subscriber whose queue is full is dropped by the event that finds it so: it keeps what it
// holds, oldest first, and learns why its channel closed; the one beside it that reads misses
// nothing.
TEST(Broker, AFullSubscriberIsDroppedAndTheOthersMissNothing) {
  Broker b(nullptr, 64);
  auto ctx = Context::Background();
  auto slow = b.Subscribe(ctx, "est");
  auto fast = b.Subscribe(ctx, "est");
  std::vector<std::string> got;
  for (int i = 0; i < 70; ++i) {
    b.Publish(ctx, At("est", "evt_" + std::to_string(i)));
    got.push_back(fast.Events()->TryReceive()->ID);
  }
  EXPECT_EQ(got.size(), 70u);
  EXPECT_EQ(got.back(), "evt_69");
  EXPECT_FALSE(fast.Lagged());
  EXPECT_TRUE(slow.Lagged());
  EXPECT_TRUE(slow.Events()->Closed());
  EXPECT_EQ(slow.Events()->Len(), 64u);
  EXPECT_EQ(slow.Events()->TryReceive()->ID, "evt_0");
  EXPECT_EQ(b.Subscribers("est"), 1u);
  EXPECT_EQ(b.Dropped(), 1u);
}

// Past its leeway, a subscriber is kept only while it takes events: one that took none for the
// grace is dropped by the next event, one that took a single one is kept, and one that holds
// fewer than the leeway may leave them unread.
TEST(Broker, PastItsLeewayASubscriberThatTakesNothingForTheGraceIsDropped) {
  Broker b;
  auto ctx = Context::Background();
  auto stopped = b.Subscribe(ctx, "est");
  auto slow = b.Subscribe(ctx, "est");
  auto quiet = b.Subscribe(ctx, "est_quiet");
  for (std::size_t i = 0; i < Broker::kLeeway + 10; ++i) b.Publish(ctx, At("est", "evt_" + std::to_string(i)));
  for (int i = 0; i < 10; ++i) b.Publish(ctx, At("est_quiet", "evt_q" + std::to_string(i)));
  std::this_thread::sleep_for(Broker::kStallGrace / 2);
  slow.Events()->TryReceive();
  std::this_thread::sleep_for(Broker::kStallGrace / 2 + 100ms);
  b.Publish(ctx, At("est", "evt_next"));
  b.Publish(ctx, At("est_quiet", "evt_q_next"));

  EXPECT_TRUE(stopped.Lagged());
  EXPECT_EQ(stopped.Events()->Len(), Broker::kLeeway + 10);
  EXPECT_FALSE(slow.Lagged());
  EXPECT_EQ(slow.Events()->Len(), Broker::kLeeway + 10);  // one taken, the next one come
  EXPECT_FALSE(quiet.Lagged());
  EXPECT_EQ(quiet.Events()->Len(), 11u);
  EXPECT_EQ(b.Subscribers("est"), 1u);
  EXPECT_EQ(b.Dropped(), 1u);
}

TEST(Broker, CancelUnregistersAndClosesOnce) {
  Broker b;
  auto ctx = Context::Background();
  auto s = b.Subscribe(ctx, "est");
  auto ch = s.Events();
  EXPECT_EQ(b.Subscribers("est"), 1u);
  s.Cancel();
  s.Cancel();
  EXPECT_TRUE(ch->Closed());
  EXPECT_EQ(b.Subscribers("est"), 0u);
  b.Publish(ctx, At("est", "evt_1"));
  EXPECT_EQ(ch->Len(), 0u);
  EXPECT_EQ(b.Dropped(), 0u);
}

TEST(Broker, SubscriptionEndsWithItsContextOrItsOwner) {
  Broker b;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto s = b.Subscribe(ctx, "est");
  cancel();
  EXPECT_TRUE(s.Events()->Closed());
  EXPECT_EQ(b.Subscribers("est"), 0u);

  std::shared_ptr<EventChannel> ch;
  {
    auto scoped = b.Subscribe(Context::Background(), "est");
    ch = scoped.Events();
    EXPECT_EQ(b.Subscribers("est"), 1u);
  }
  EXPECT_TRUE(ch->Closed());
  EXPECT_EQ(b.Subscribers("est"), 0u);
}

TEST(Broker, ConcurrentPublishAndCancel) {
  Broker b;
  auto ctx = Context::Background();
  std::thread publisher([&] {
    for (int i = 0; i < 2000; ++i) b.Publish(ctx, At("est", "evt"));
  });
  for (int i = 0; i < 200; ++i) {
    auto s = b.Subscribe(ctx, "est");
    s.Events()->TryReceive();
  }
  publisher.join();
  EXPECT_EQ(b.Subscribers("est"), 0u);
}

}  // namespace
}  // namespace velmora::event
