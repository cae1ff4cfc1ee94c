#include "domain/event/dispatcher.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "domain/event/outbox.h"
#include "store/errors.h"
#include "store/flush_wait.h"
#include "store/ids.h"
#include "store/outbox.h"
#include "store/webhooks.h"

namespace velmora::event {

using namespace std::chrono_literals;

Dispatcher::Dispatcher(store::DB& db, std::shared_ptr<clock::Clock> clock,
                       std::vector<std::shared_ptr<ext::EventSink>> sinks, std::shared_ptr<EventBus> bus,
                       std::shared_ptr<Logger> log, int batch, int workers, std::chrono::seconds lease)
    : db_(db),
      clock_(std::move(clock)),
      sinks_(std::move(sinks)),
      bus_(std::move(bus)),
      log_(log ? std::move(log) : DiscardLogger()),
      batch_(batch > 0 ? batch : kDefaultBatch),
      workers_(workers > 0 ? workers : 1),
      lease_(lease > 0s ? lease : kDefaultLease) {}

std::vector<std::string> Dispatcher::SinkNames() const {
  std::vector<std::string> names;
  for (const auto& sink : sinks_) names.push_back(sink->Name());
  return names;
}

int Dispatcher::DispatchPending(const Context& ctx) {
  if (workers_ == 1) return DispatchBatch(ctx);
  std::atomic<int> handled = 0;
  std::exception_ptr failed;
  std::mutex mu;
  std::condition_variable changed;
  int busy = workers_;  // workers not waiting after an empty claim; none of them comes back at 0
  auto work = [&] {
    try {
      for (;;) {
        if (int n = DispatchBatch(ctx)) {
          handled += n;
          continue;
        }
        // Nothing to claim now, but while another worker holds a batch, events keep arriving and
        // its establishments free up: a worker that left here would leave the rest of the run,
        // however long, to the others.
        std::unique_lock lock(mu);
        --busy;
        auto over = [&] { return busy == 0 || failed || ctx.Done(); };
        if (!changed.wait_for(lock, kIdleRetry, over)) {
          ++busy;
          continue;
        }
        changed.notify_all();
        return;
      }
    } catch (...) {
      std::lock_guard lock(mu);
      if (!failed) failed = std::current_exception();
      --busy;
      changed.notify_all();
    }
  };
  {
    std::vector<std::jthread> others;
    for (int i = 1; i < workers_; ++i) others.emplace_back(work);
    work();
  }
  if (failed) std::rethrow_exception(failed);
  return handled;
}

int Dispatcher::DispatchBatch(const Context& ctx) {
  // The claim and the sinks' writes commit without waiting for their WAL flush: the mark of the
  // batch in Finish waits for it and makes them durable, and a crash of the database before it
  // leaves the events pending, to be claimed and seen again. What leaves the database (an e-mail,
  // a webhook) goes out from a job whose own claim of it waits for the flush.
  const Context quick = store::WithoutFlushWait(ctx);
  const auto now = clock_->Now();
  auto rows = store::ClaimOutboxEvents(quick, db_, batch_, now, now + lease_);
  if (rows.empty()) return 0;
  // Past half the lease the rest goes back rather than risk a second dispatcher's run beside ours.
  const auto stop_at = now + lease_ / 2;
  std::vector<Event> handled;
  std::vector<std::string> left;
  for (const auto& row : rows) {
    if (!left.empty() || ctx.Done() || clock_->Now() > stop_at) {
      left.push_back(row.ID);
      continue;
    }
    auto e = EventFromRow(row);
    // A sink that failed because the run was cancelled or the database is away must see the event
    // again: leave it pending.
    if (!Handle(quick, e) || ctx.Done()) {
      left.push_back(row.ID);
      continue;
    }
    handled.push_back(std::move(e));
  }
  Finish(ctx, handled, left);
  ctx.Check();
  return static_cast<int>(handled.size());
}

bool Dispatcher::Handle(const Context& ctx, const Event& e) {
  for (const auto& sink : sinks_) {
    try {
      sink->Handle(ctx, e);
    } catch (const std::exception& x) {
      // Not logged: its pool says so once an episode.
      if (store::IsUnavailable(x)) return false;
      log_->Error("event sink failed",
                  {{"sink", sink->Name()}, {"event_id", e.ID}, {"type", e.Type}, {"error", x.what()}});
    }
  }
  if (ctx.Done() || !bus_) return true;
  try {
    // Takes it without waiting for subscribers: a panel that stops reading holds neither the next
    // events nor their sinks.
    bus_->Publish(ctx, e);
  } catch (const std::exception& x) {
    log_->Error("event publish failed", {{"event_id", e.ID}, {"type", e.Type}, {"error", x.what()}});
  }
  return true;
}

void Dispatcher::Finish(const Context& ctx, const std::vector<Event>& handled, const std::vector<std::string>& left) {
  // What the sinks saw is marked even when the run was cancelled meanwhile.
  auto [done_ctx, release] = WithTimeout(WithoutCancel(ctx), 15s);
  std::map<std::string, const Event*> by_row;
  std::vector<std::string> ids;
  for (const auto& e : handled) {
    ids.push_back(e.ID.substr(4));
    by_row[ids.back()] = &e;
  }
  if (!ids.empty()) {
    store::RunInTx(done_ctx, db_, [&](store::Tx& tx) {
      auto now = clock_->Now();
      std::map<std::string, std::vector<store::WebhookEndpoint>> endpoints;
      // Another dispatcher got to the others first: its transaction queued their deliveries.
      for (const auto& row_id : store::MarkOutboxEventsDispatched(done_ctx, tx, ids, now)) {
        const Event& e = *by_row.at(row_id);
        if (e.EstablishmentID.empty()) continue;
        auto [at, fresh] = endpoints.try_emplace(e.EstablishmentID);
        if (fresh) at->second = store::ListActiveWebhookEndpoints(done_ctx, tx, e.EstablishmentID);
        for (const auto& endpoint : at->second) {
          if (!AnyFilterMatches(endpoint.Events, e.Type)) continue;
          store::WebhookDelivery d;
          d.ID = store::NewID();
          d.EndpointID = endpoint.ID;
          d.EventID = row_id;
          d.NextAttemptAt = now;
          d.CreatedAt = d.UpdatedAt = now;
          store::InsertWebhookDelivery(done_ctx, tx, d);
        }
      }
    });
  }
  if (!left.empty()) store::ReleaseOutboxClaims(done_ctx, db_, left);
}

}  // namespace velmora::event
