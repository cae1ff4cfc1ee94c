#pragma once
// The outbox dispatcher behind the job "outbox.dispatch": hands every pending event to the
// sinks and the bus, then marks it dispatched and queues its webhook deliveries.
#include <memory>
#include <vector>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/event/bus.h"
#include "ext/ext.h"
#include "jobs/jobs.h"
#include "store/db.h"

namespace velmora::event {

class Dispatcher : public jobs::DispatchPort {
 public:
  static constexpr int kDefaultBatch = 100;

  // sinks are called in the order given; bus and log may be null.
  Dispatcher(store::DB& db, std::shared_ptr<clock::Clock> clock, std::vector<std::shared_ptr<ext::EventSink>> sinks,
             std::shared_ptr<EventBus> bus, std::shared_ptr<Logger> log, int batch = kDefaultBatch);

  // One batch of pending events, oldest first. For each: every sink once (a failing sink is
  // logged and the others still run), the bus, then one transaction that marks it dispatched
  // and adds a delivery, due now, for each active endpoint of its establishment whose filters
  // match. A crash between the steps hands the event to sinks and bus again on the next run.
  // Answers how many events were handled; store errors pass through.
  int DispatchPending(const Context& ctx) override;
  // The sinks' names, in the order they are called.
  std::vector<std::string> SinkNames() const;

 private:
  void Deliver(const Context& ctx, const Event& e, const std::string& row_id);

  store::DB& db_;
  std::shared_ptr<clock::Clock> clock_;
  std::vector<std::shared_ptr<ext::EventSink>> sinks_;
  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<Logger> log_;
  int batch_;
};

}  // namespace velmora::event
