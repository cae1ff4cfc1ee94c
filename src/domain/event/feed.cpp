/*
 * Publishes committed outbox events to this server's bus by polling, and warns when they stop
 * flowing. One thread begins at the head of the stream, then marks, reads and publishes in rounds,
 * checking for a stall after each; a second thread watches for a round that never ends. The
 * position is guarded by mu_, the times and the stalled flag by watch_mu_.
 */
#include "domain/event/feed.h"

#include <algorithm>
#include <utility>

#include "domain/event/outbox.h"
#include "store/errors.h"

namespace velmora::event {

Feed::Feed(store::DB& db, std::shared_ptr<EventBus> bus, std::shared_ptr<Logger> log, std::chrono::milliseconds poll,
           std::chrono::milliseconds stall)
    : db_(db), bus_(std::move(bus)), log_(log ? std::move(log) : DiscardLogger()), poll_(poll), stall_(stall) {}

void Feed::Begin(const Context& ctx) {
  std::lock_guard lock(mu_);
  // Marked first, so that what committed before this call is behind the head.
  store::MarkOutboxStream(ctx, db_);
  // If this throws, Start calls Begin again at the next poll.
  at_ = store::OutboxStreamHead(ctx, db_);
  std::lock_guard watch(watch_mu_);
  moved_at_ = std::chrono::steady_clock::now();
}

int Feed::Pump(const Context& ctx) {
  std::lock_guard lock(mu_);
  {
    std::lock_guard watch(watch_mu_);
    round_at_ = std::chrono::steady_clock::now();
  }
  // Clears the round's start even when the store throws; otherwise WatchRound would take a failed
  // round for one still running.
  struct RoundEnd {
    Feed& f;
    ~RoundEnd() {
      std::lock_guard watch(f.watch_mu_);
      f.round_at_.reset();
    }
  } round_end{*this};
  store::MarkOutboxStream(ctx, db_);
  int n = 0;
  for (;;) {
    const auto before = at_;
    // The read itself moves at_, so an event whose publication fails below is logged and not sent
    // again.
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
    // A read may have passed born-dispatched rows or empty marks only; one that moves nothing ends
    // the round.
    if (at_ == before) return n;
    // Taken only after the batch is published, so a bus that blocks counts as no movement.
    std::lock_guard watch(watch_mu_);
    moved_at_ = std::chrono::steady_clock::now();
  }
}

void Feed::WatchStall(const Context& ctx) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard watch(watch_mu_);
    if (now - moved_at_ < stall_) {
      if (stalled_) log_->Info("event stream moving again");
      stalled_ = false;
      return;
    }
    if (stalled_ || now - checked_at_ < stall_) return;
    // Noted before the query, so that one that throws is repeated after stall_, not at every poll.
    checked_at_ = now;
  }
  // Queried without watch_mu_, so that a slow store does not block WatchRound.
  const bool behind = store::OutboxStreamBehind(ctx, db_, at_);
  std::lock_guard watch(watch_mu_);
  if (!behind) {
    moved_at_ = now;  // idle: nothing waits
    return;
  }
  Held(now);
}

// Must not take mu_: Pump holds it for the whole round, and the watch would hang along with it.
void Feed::WatchRound(const Context& ctx) {
  while (ctx.SleepFor(poll_)) {
    std::lock_guard watch(watch_mu_);
    const auto now = std::chrono::steady_clock::now();
    // With a stall of 5 s, a round begun at 0 s that last moved at 3 s is reported from 8 s on.
    if (round_at_ && now - std::max(*round_at_, moved_at_) >= stall_) Held(now);
  }
}

void Feed::Held(std::chrono::steady_clock::time_point now) {
  if (stalled_) return;
  stalled_ = true;
  log_->Warn("event stream held back: committed events are not reaching the live stream",
             {{"seconds", std::chrono::duration_cast<std::chrono::seconds>(now - moved_at_).count()}});
}

void Feed::Start(const Context& parent) {
  auto [ctx, stop] = WithCancel(parent);
  stop_ = stop;
  thread_ = std::jthread([this, ctx = ctx] {
    // Told once until a round passes again, not at every poll; the database unavailable is told by
    // its pool.
    bool failing = false;
    auto failed = [&](const std::exception& x) {
      // The exchange stands last, so that an error passed over for the other reasons does not
      // count as told.
      if (ctx.Done() || store::IsUnavailable(x) || std::exchange(failing, true)) return;
      log_->Warn("event feed read failed", {{"error", x.what()}});
    };
    bool begun = false;
    while (!ctx.Done()) {
      bool passed = true;
      try {
        if (!begun) Begin(ctx);
        begun = true;
        Pump(ctx);
      } catch (const std::exception& x) {
        failed(x);
        passed = false;
      }
      try {
        // Runs even after Pump failed, since failing rounds are one way for events to be held
        // back.
        if (begun) WatchStall(ctx);
      } catch (const std::exception& x) {
        failed(x);
        passed = false;
      }
      if (passed && std::exchange(failing, false)) log_->Info("event feed reads again");
      ctx.SleepFor(poll_);
    }
  });
  watch_ = std::jthread([this, ctx = ctx] { WatchRound(ctx); });
}

void Feed::Stop() {
  // Cancels before joining, as both threads loop until their context ends.
  stop_();
  if (thread_.joinable()) thread_.join();
  if (watch_.joinable()) watch_.join();
}

}  // namespace velmora::event
