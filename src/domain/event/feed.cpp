#include "domain/event/feed.h"

#include "domain/event/outbox.h"

namespace velmora::event {

Feed::Feed(store::DB& db, std::shared_ptr<EventBus> bus, std::shared_ptr<Logger> log, std::chrono::milliseconds poll)
    : db_(db), bus_(std::move(bus)), log_(log ? std::move(log) : DiscardLogger()), poll_(poll) {}

void Feed::Begin(const Context& ctx) {
  std::lock_guard lock(mu_);
  at_ = store::OutboxStreamHead(ctx, db_);
}

int Feed::Pump(const Context& ctx) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (;;) {
    auto rows = store::ReadCommittedOutboxEvents(ctx, db_, at_, kBatch);
    for (const auto& row : rows) {
      auto e = EventFromRow(row);
      try {
        bus_->Publish(ctx, e);
      } catch (const std::exception& x) {
        log_->Error("event publish failed", {{"event_id", e.ID}, {"type", e.Type}, {"error", x.what()}});
      }
    }
    n += static_cast<int>(rows.size());
    // A short read may still have skipped born-dispatched rows; only an empty one ends the round.
    if (rows.empty()) return n;
  }
}

void Feed::Start(const Context& parent) {
  auto [ctx, stop] = WithCancel(parent);
  stop_ = stop;
  thread_ = std::jthread([this, ctx = ctx] {
    bool begun = false;
    while (!ctx.Done()) {
      try {
        if (!begun) Begin(ctx);
        begun = true;
        Pump(ctx);
      } catch (const std::exception& x) {
        if (!ctx.Done()) log_->Warn("event feed read failed", {{"error", x.what()}});
      }
      ctx.SleepFor(poll_);
    }
  });
}

void Feed::Stop() {
  stop_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmora::event
