#include "domain/event/dispatcher.h"

#include "domain/event/outbox.h"
#include "store/ids.h"
#include "store/outbox.h"
#include "store/webhooks.h"

namespace velmora::event {

Dispatcher::Dispatcher(store::DB& db, std::shared_ptr<clock::Clock> clock,
                       std::vector<std::shared_ptr<ext::EventSink>> sinks, std::shared_ptr<EventBus> bus,
                       std::shared_ptr<Logger> log, int batch)
    : db_(db),
      clock_(std::move(clock)),
      sinks_(std::move(sinks)),
      bus_(std::move(bus)),
      log_(log ? std::move(log) : DiscardLogger()),
      batch_(batch > 0 ? batch : kDefaultBatch) {}

std::vector<std::string> Dispatcher::SinkNames() const {
  std::vector<std::string> names;
  for (const auto& sink : sinks_) names.push_back(sink->Name());
  return names;
}

int Dispatcher::DispatchPending(const Context& ctx) {
  auto rows = store::ListPendingOutboxEvents(ctx, db_, batch_);
  int handled = 0;
  for (const auto& row : rows) {
    ctx.Check();
    auto e = EventFromRow(row);
    for (const auto& sink : sinks_) {
      try {
        sink->Handle(ctx, e);
      } catch (const std::exception& x) {
        log_->Error("event sink failed",
                    {{"sink", sink->Name()}, {"event_id", e.ID}, {"type", e.Type}, {"error", x.what()}});
      }
    }
    // A sink that failed because the run was cancelled must see the event again: leave it pending.
    ctx.Check();
    if (bus_) {
      try {
        bus_->Publish(ctx, e);
      } catch (const std::exception& x) {
        log_->Error("event publish failed", {{"event_id", e.ID}, {"type", e.Type}, {"error", x.what()}});
      }
    }
    Deliver(ctx, e, row.ID);
    ++handled;
  }
  return handled;
}

void Dispatcher::Deliver(const Context& ctx, const Event& e, const std::string& row_id) {
  store::RunInTx(ctx, db_, [&](store::Tx& tx) {
    auto now = TruncateMicros(clock_->Now());
    // Another dispatcher got there first: its transaction queued the deliveries.
    if (!store::MarkOutboxEventDispatched(ctx, tx, row_id, now)) return;
    if (e.EstablishmentID.empty()) return;
    for (const auto& endpoint : store::ListActiveWebhookEndpoints(ctx, tx, e.EstablishmentID)) {
      if (!AnyFilterMatches(endpoint.Events, e.Type)) continue;
      store::WebhookDelivery d;
      d.ID = store::NewID();
      d.EndpointID = endpoint.ID;
      d.EventID = row_id;
      d.NextAttemptAt = now;
      d.CreatedAt = d.UpdatedAt = now;
      store::InsertWebhookDelivery(ctx, tx, d);
    }
  });
}

}  // namespace velmora::event
