#pragma once
// The outbox dispatcher behind the job "outbox.dispatch": hands every pending event to the
// sinks and the bus, then marks it dispatched and queues its webhook deliveries.
#include <chrono>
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
  // How long a claim holds; a dispatcher that dies gives its events back after it.
  static constexpr std::chrono::seconds kDefaultLease{30};
  // How long a worker whose claim came back empty waits before claiming again while another
  // worker still holds a batch.
  static constexpr std::chrono::milliseconds kIdleRetry{100};

  // sinks are called in the order given; bus and log may be null. workers batches run at once.
  Dispatcher(store::DB& db, std::shared_ptr<clock::Clock> clock, std::vector<std::shared_ptr<ext::EventSink>> sinks,
             std::shared_ptr<EventBus> bus, std::shared_ptr<Logger> log, int batch = kDefaultBatch, int workers = 1,
             std::chrono::seconds lease = kDefaultLease);

  // With one worker, one batch; with more, every worker claims batch after batch until a claim
  // comes back empty while no other worker holds a batch (until then it claims again every
  // kIdleRetry). A batch is claimed (see store::ClaimOutboxEvents: one dispatcher at a time holds an
  // establishment's events, so they are handled in write order) and each event goes, oldest
  // first, to every sink once (a failing sink is logged and the others still run), then to the
  // bus; one transaction then marks the batch dispatched and adds a delivery, due now, for each
  // active endpoint of an event's establishment whose filters match. What the lease's second half,
  // a cancellation or a sink that found the database away (not logged) leaves unhandled is given
  // back. A crash between the steps hands the events to sinks and bus again once the claim has
  // expired. Answers how many events were handled; store errors pass through, and a cancelled run
  // throws once its handled events are marked.
  int DispatchPending(const Context& ctx) override;
  // The sinks' names, in the order they are called.
  std::vector<std::string> SinkNames() const;

 private:
  int DispatchBatch(const Context& ctx);
  // False when a sink found the database away: the event is not handled.
  bool Handle(const Context& ctx, const Event& e);
  void Finish(const Context& ctx, const std::vector<Event>& handled, const std::vector<std::string>& left);

  store::DB& db_;
  std::shared_ptr<clock::Clock> clock_;
  std::vector<std::shared_ptr<ext::EventSink>> sinks_;
  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<Logger> log_;
  int batch_;
  int workers_;
  std::chrono::seconds lease_;
};

}  // namespace velmora::event
