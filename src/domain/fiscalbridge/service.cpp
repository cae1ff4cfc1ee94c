/*
 * Keeps each establishment's queue of fiscal jobs and the registration of the device that works
 * it. Enqueue stores a job and wakes waiting polls, Poll leases due jobs to the active device, and
 * Submit finishes a job or puts it back with a delay; a later Enqueue with the same key then
 * returns the stored outcome. Jobs, leases and registrations live in the store, while the Notifier
 * holds in memory only who is waiting. Wake-ups are therefore hints: Poll looks at the store again
 * by itself. RequeueExpiredLeases runs periodically for leases that ended without an answer.
 */
#include "domain/fiscalbridge/service.h"

#include <algorithm>
#include <condition_variable>
#include <stop_token>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "errors/prefixed.h"
#include "reqctx/reqctx.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/fiscal_bridges.h"
#include "store/found.h"
#include "store/ids.h"

namespace velmora::fiscalbridge {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxStatusMessage = 500;
constexpr std::string_view kOffline = "ponte fiscale non raggiungibile";

// A one-shot wake-up: fired once, it stays fired.
class Signal {
 public:
  void Fire() {
    {
      // The flag changes under the mutex; otherwise a waiter that had just found it false could
      // miss the notification and sleep its full time.
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // Until fired, d passed or stop requested.
  void Wait(std::chrono::nanoseconds d, std::stop_token stop) {
    std::unique_lock lock(mu_);
    // The predicate returns at once if the signal fired before the wait began, and ignores
    // spurious wake-ups. Waiting with a stop token is what requires condition_variable_any.
    cv_.wait_for(lock, stop, d, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

// One leading letter or digit plus up to 63 more characters gives the limit of 64. The explicit
// ranges keep the check to ASCII whatever the locale.
bool ValidDriverCode(std::string_view c) {
  auto lower_digit = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); };
  if (c.empty() || c.size() > 64 || !lower_digit(c.front())) return false;
  return std::all_of(c.begin() + 1, c.end(),
                     [&](char ch) { return lower_digit(ch) || ch == '_' || ch == '.' || ch == '-'; });
}

// What the sweep, and a device's withdrawal, store on a job that used its last attempt unanswered.
store::JSON NoAnswerResult() {
  Result r;
  r.Outcome = std::string(OutcomeFailed);
  r.Error = fmt::format("nessun esito dal ponte fiscale dopo {} tentativi", MaxAttempts);
  return store::JSON(ResultJSON(r));
}

audit::Actor ActorOf(const Context& ctx, const auth::Principal* p) {
  return auth::AuditActor(p, reqctx::From(ctx)->ClientIP);
}

std::vector<Job> JobsFromRows(const std::vector<store::FiscalBridgeJob>& rows) {
  std::vector<Job> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    Job j;
    j.ID = r.ID;
    j.Kind = r.Kind;
    j.Attempt = r.Attempts;
    j.LeaseExpiresAt = r.LeaseExpiresAt.value_or(Instant{});
    // Wrapped so that the error names the job, since one batch can hold many rows.
    try {
      if (r.Kind == KindVoid) {
        j.Ref = json::parse(r.Payload.Text()).at("ref").get<std::string>();
      } else if (r.Kind == KindIssue) {
        j.Document = DocumentFromJSON(r.Payload.Text());
      }
    } catch (const std::exception& e) {
      throw errors::Wrap(std::current_exception(), fmt::format("fiscalbridge: job {} payload: {}", r.ID, e.what()));
    }
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

// Doubles from 15 s for each attempt after the first: attempt 1 gives 15 s, 2 gives 30 s, 6 gives
// 480 s, and 7 reaches 960 s, which is cut to 600 s. The loop stops at the cap, so a large attempt
// number cannot overflow; zero or less counts as 1.
std::chrono::nanoseconds RetryDelay(int attempt) {
  std::chrono::nanoseconds d = 15s;
  for (int i = 1; i < std::max(attempt, 1) && d < 10min; ++i) d *= 2;
  return std::min<std::chrono::nanoseconds>(d, 10min);
}

// Per-establishment wake-ups of waiting polls: a one-shot signal that a broadcast fires and
// drops, so later subscribers get a fresh one, and the watches of threadless waiters. The mutex
// is held only for the map operations, never while anyone waits or a watch runs.
class Service::Notifier {
 public:
  // Polls of one establishment share a signal. Each holds its own reference, so the signal
  // outlives its removal from the map by a broadcast.
  std::shared_ptr<Signal> Subscribe(const std::string& est) {
    std::lock_guard lock(mu_);
    auto& s = signals_[est];
    if (!s) s = std::make_shared<Signal>();
    return s;
  }

  void Broadcast(const std::string& est) { Fire([&](const std::string& e) { return e == est; }); }
  void BroadcastAll() { Fire([](const std::string&) { return true; }); }

  Watch Add(std::string est, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    const auto id = next_++;
    watches_.emplace(id, std::make_pair(std::move(est), std::make_shared<std::function<void()>>(std::move(fn))));
    // A shared_ptr runs its deleter even for a null pointer, so dropping the last copy removes the
    // watch. The deleter uses this Notifier, so the handle must be dropped before the Service is
    // destroyed.
    return std::shared_ptr<void>(nullptr, [this, id](void*) {
      std::lock_guard lock(mu_);
      watches_.erase(id);
    });
  }

 private:
  // Collects the matches under the mutex and runs them after releasing it, so a watch may add or
  // drop watches without a deadlock. The copied pointer keeps a function alive during its call,
  // which also means a watch dropped at that moment may still run once more.
  template <class Pred>
  void Fire(Pred match) {
    std::vector<std::shared_ptr<Signal>> fire;
    std::vector<std::shared_ptr<std::function<void()>>> call;
    {
      std::lock_guard lock(mu_);
      for (auto it = signals_.begin(); it != signals_.end();) {
        if (match(it->first)) {
          fire.push_back(std::move(it->second));
          // Removing the fired signal makes the next Subscribe create a new one; a fired signal
          // left here would end every later wait at once.
          it = signals_.erase(it);
        } else {
          ++it;
        }
      }
      for (const auto& [id, w] : watches_) {
        if (match(w.first)) call.push_back(w.second);
      }
    }
    for (auto& s : fire) s->Fire();
    for (auto& fn : call) (*fn)();
  }

  // Guards both maps and the ID counter.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Signal>> signals_;
  std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<std::function<void()>>>> watches_;
  std::uint64_t next_ = 0;
};

Service::Service(Deps deps) : deps_(std::move(deps)), notifier_(std::make_unique<Notifier>()) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
  // Without a positive interval the wait in Poll would return at once and the loop would query the
  // store without pause.
  if (deps_.Recheck <= std::chrono::nanoseconds::zero()) deps_.Recheck = 5s;
}

// Defined here because the unique_ptr needs the complete Notifier type to destroy it.
Service::~Service() = default;

// The establishment comes from the device's own principal, not from an argument, so a device can
// act only where it belongs. The null check must come first, as the next lines dereference p.
store::EstablishmentScope Service::deviceScope(const Context& ctx, const auth::Principal* p) const {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  if (p->DeviceID.empty() || p->DeviceEstablishmentID.empty()) throw ErrDeviceTokenRequired;
  return auth::Authorize(ctx, *deps_.DB, p, p->DeviceEstablishmentID, "cash.operate");
}

void Service::touch(const Context& ctx, const store::EstablishmentScope& scope, std::string_view device_id) const {
  bool active = false;
  try {
    active = store::TouchFiscalBridge(ctx, *deps_.DB, scope, device_id, deps_.Clock->Now());
  } catch (...) {
    // A failure after cancellation is not reported; Poll then meets its own check and ends with no
    // jobs.
    if (ctx.Done()) return;
    errors::Rethrow("fiscalbridge");
  }
  if (!active) throw ErrNotActiveBridge;
}

fiscalbridge::Status Service::Register(const Context& ctx, const auth::Principal* p, std::string_view driver,
                                       const std::optional<DeviceStatus>& device_status) {
  auto scope = deviceScope(ctx, p);
  if (!ValidDriverCode(driver)) throw configerr::Invalid("driver", "codice driver non valido");
  store::JSON status_json;
  if (device_status) {
    auto copy = *device_status;
    // Cuts the copy by code points; the caller's status stays as it was.
    copy.Message = FirstCodePoints(copy.Message, kMaxStatusMessage);
    status_json = store::JSON(DeviceStatusJSON(copy));
  }
  auto once = [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // Read in the same transaction as the activation, so the audit entry names the device that
      // was really replaced.
      const std::string previous =
          store::IfFound([&] { return store::GetActiveFiscalBridge(ctx, tx, scope).Bridge.DeviceID; }).value_or("");
      store::ActivateFiscalBridge(ctx, tx, scope, p->DeviceID, driver, status_json, deps_.Clock->Now());
      // Registering the same device again refreshes its driver and status but adds no audit entry,
      // as the bridge did not change hands.
      if (previous == p->DeviceID) return;
      json changes{{"device_id", p->DeviceID}, {"driver", driver}};
      if (!previous.empty()) changes["previous_device_id"] = previous;
      deps_.Audit->Record(ctx, tx,
                          audit::Entry{scope.ID(), ActorOf(ctx, p), "fiscal_bridge.registered", "device", p->DeviceID,
                                       std::move(changes)});
    });
  };
  errors::Prefixed("fiscalbridge: register", [&] {
    try {
      once();
    } catch (...) {
      // Two devices registering at once meet the one-active index: the loser runs once more.
      if (!errors::Is(std::current_exception(), store::ErrConflict)) throw;
      // Repeats the whole transaction, so the previous device is read again and is now the one
      // that won. A second conflict goes to the caller.
      once();
    }
  });
  // Sent after the transaction, so a woken poll sees the new registration; a replaced device then
  // fails in touch with ErrNotActiveBridge instead of waiting on.
  notifier_->Broadcast(scope.ID());
  return status(ctx, scope);
}

void Service::Unregister(const Context& ctx, const auth::Principal* p) {
  auto scope = deviceScope(ctx, p);
  errors::Prefixed("fiscalbridge: unregister", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // When nothing was deactivated the audit entry is skipped, so a repeated withdrawal leaves
      // no second one.
      if (!store::DeactivateFiscalBridgeOfDevice(ctx, tx, scope, p->DeviceID, deps_.Clock->Now(), MaxAttempts,
                                                 NoAnswerResult())) {
        return;
      }
      deps_.Audit->Record(
          ctx, tx,
          audit::Entry{scope.ID(), ActorOf(ctx, p), "fiscal_bridge.unregistered", "device", p->DeviceID, std::nullopt});
    });
  });
  // Wakes the withdrawn device's own waiting poll too, which then ends in touch.
  notifier_->Broadcast(scope.ID());
}

std::vector<Job> Service::Poll(const Context& ctx, const auth::Principal* p, std::chrono::nanoseconds wait, int max) {
  auto scope = deviceScope(ctx, p);
  touch(ctx, scope, p->DeviceID);
  using Steady = std::chrono::steady_clock;
  // The deadline uses the steady clock, so a change of the system time cannot stretch or cut the
  // wait; lease times below come from the injected clock.
  const auto deadline = Steady::now() + std::clamp<std::chrono::nanoseconds>(wait, 0s, MaxWait);
  const int batch = max <= 0 ? DefaultBatch : std::min(max, MaxBatch);
  for (;;) {
    // Subscribed before the look, so a job enqueued right after it still wakes this poll.
    auto signal = notifier_->Subscribe(scope.ID());
    std::vector<store::FiscalBridgeJob> rows;
    try {
      const Instant now = deps_.Clock->Now();
      rows = store::LeaseFiscalBridgeJobs(ctx, *deps_.DB, scope, batch, p->DeviceID, now, now + LeaseDuration,
                                          MaxAttempts);
    } catch (...) {
      // Cancellation can make the store call throw; that counts as an empty poll, not as an error.
      if (ctx.Done()) return {};
      errors::Rethrow("fiscalbridge: poll");
    }
    if (!rows.empty()) return JobsFromRows(rows);
    const auto left = deadline - Steady::now();
    // Tested after the look, so a wait of zero still leases whatever is due.
    if (left <= Steady::duration::zero()) return {};
    // The recheck bounds each sleep because a job delayed for a retry becomes due by time alone,
    // without a broadcast. With 12 s left and a recheck of 5 s, the sleeps are 5, 5 and 2 s.
    signal->Wait(std::min<std::chrono::nanoseconds>(deps_.Recheck, left), ctx.StopToken());
    if (ctx.Done()) return {};
    // Keeps the device marked as seen during a long poll, and stops the poll if another device has
    // become the bridge meanwhile.
    touch(ctx, scope, p->DeviceID);
  }
}

void Service::Submit(const Context& ctx, const auth::Principal* p, std::string_view job_id, const Result& result) {
  auto scope = deviceScope(ctx, p);
  // Validated before the job is read, so a malformed result changes nothing.
  const Result res = Validate(result);
  store::FiscalBridgeJob job = errors::Prefixed(
      "fiscalbridge: submit", [&] { return store::GetFiscalBridgeJob(ctx, *deps_.DB, scope, job_id); });
  // Failure is the starting value; it stands for a final failure and for a retryable one with no
  // attempts left. A retryable failure on attempt 2 goes back to "queued" with a delay of 30 s.
  Transition t{std::string(OutcomeFailed), {}};
  if (res.Outcome == OutcomeSucceeded) {
    t.Status = std::string(OutcomeSucceeded);
  } else if (res.Retryable && job.Attempts < MaxAttempts) {
    t = {"queued", RetryDelay(job.Attempts)};
  }
  const store::JSON result_json(ResultJSON(res));
  bool applied = false;
  errors::Prefixed("fiscalbridge: submit", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      const Instant now = deps_.Clock->Now();
      // The device ID is passed along so that the update can be tied to the lease holder; a false
      // return means this result was not stored. Unless the job is queued again, RetryIn is zero
      // and the next attempt time is simply now.
      applied = store::CompleteFiscalBridgeJob(
          ctx, tx, scope, job.ID, p->DeviceID, t.Status, result_json,
          now + std::chrono::duration_cast<Instant::duration>(t.RetryIn), now);
      if (!applied) return;
      // The audit keeps the device's outcome beside the transition: a retry is recorded as
      // "fiscal_bridge_job.queued" with outcome "failed".
      json changes{{"kind", job.Kind}, {"attempt", job.Attempts}, {"outcome", res.Outcome}};
      if (!res.Number.empty()) changes["number"] = res.Number;
      if (!res.Error.empty()) changes["error"] = res.Error;
      deps_.Audit->Record(ctx, tx,
                          audit::Entry{scope.ID(), ActorOf(ctx, p), "fiscal_bridge_job." + t.Status,
                                       "fiscal_bridge_job", job.ID, std::move(changes)});
    });
  });
  if (applied) return;
  // A repeat of the answer already stored is fine; anything else belongs to the job's new holder.
  job = errors::Prefixed("fiscalbridge: submit",
                         [&] { return store::GetFiscalBridgeJob(ctx, *deps_.DB, scope, job.ID); });
  // Covers a device that sends its result again, for example after losing the first reply: the
  // second update does not apply, the stored result matches, and the call succeeds. The row is
  // read afresh because the earlier copy predates the update.
  if (!job.Result.Empty()) {
    try {
      if (SameAs(ResultFromJSON(job.Result.Text()), res)) return;
    } catch (const std::exception&) {
      // an unreadable stored result is no match
    }
  }
  throw ErrJobNotAssigned;
}

Watch Service::WatchPolls(std::string_view establishment_id, std::function<void()> fn) {
  return notifier_->Add(std::string(establishment_id), std::move(fn));
}

fiscalbridge::Status Service::Status(const Context& ctx, const auth::Principal* p,
                                     std::string_view establishment) const {
  store::EstablishmentScope scope;
  try {
    scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "reports.read");
  } catch (...) {
    // Only a missing permission leads to the second try with "cash.operate"; other errors go
    // straight to the caller.
    if (!errors::Is(std::current_exception(), auth::ErrForbidden)) throw;
    scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "cash.operate");
  }
  return status(ctx, scope);
}

fiscalbridge::Status Service::status(const Context& ctx, const store::EstablishmentScope& scope) const {
  fiscalbridge::Status s;
  std::optional<store::ActiveFiscalBridge> active;
  errors::Prefixed("fiscalbridge: status", [&] {
    // Counted before looking for a bridge, so jobs waiting with no device registered still show
    // up.
    auto counts = store::CountFiscalBridgeJobs(ctx, *deps_.DB, scope);
    s.PendingJobs = counts.Pending;
    s.FailedJobs = counts.Failed;
    active = store::IfFound([&] { return store::GetActiveFiscalBridge(ctx, *deps_.DB, scope); });
  });
  if (!active) return s;
  const auto& b = active->Bridge;
  s.Registered = true;
  s.DeviceID = b.DeviceID;
  s.DeviceName = active->DeviceName;
  s.Driver = b.Driver;
  s.LastSeenAt = b.LastSeenAt;
  // A bridge never seen is offline. The window includes its last instant, matching the strict
  // comparison in BridgeStatus.
  s.Online = b.LastSeenAt && deps_.Clock->Now() - *b.LastSeenAt <= OnlineWindow;
  s.DeviceStatus = DecodeDeviceStatus(b.DeviceStatus.Text());
  return s;
}

Queue::Enqueued Service::Enqueue(const Context& ctx, std::string_view establishment_id, std::string_view kind,
                                 std::string_view key, const std::string& payload_json) {
  store::EstablishmentScope scope = errors::Prefixed(
      "fiscalbridge: enqueue", [&] { return store::SystemEstablishmentScope(ctx, *deps_.DB, establishment_id); });
  const Instant now = deps_.Clock->Now();
  store::FiscalBridgeJob row;
  row.ID = store::NewID();
  row.Kind = std::string(kind);
  row.IdempotencyKey = std::string(key);
  row.Status = "queued";
  row.Payload = store::JSON(payload_json);
  // All three times are the same instant, which makes the new job due at once.
  row.NextAttemptAt = row.CreatedAt = row.UpdatedAt = now;
  if (kind == KindIssue) {
    // The link to the document is a convenience: a payload without a payment goes without it.
    try {
      auto j = json::parse(payload_json);
      if (auto it = j.find("payment_id"); it != j.end() && it->is_string()) {
        auto doc = store::FiscalDocumentIDForPayment(ctx, *deps_.DB, scope, it->get<std::string>());
        if (!doc.empty()) row.FiscalDocumentID = doc;
      }
    } catch (const std::exception&) {
      // no link, as said above
    }
  }
  std::pair<store::FiscalBridgeJob, bool> stored = errors::Prefixed(
      "fiscalbridge: enqueue", [&] { return store::EnqueueFiscalBridgeJob(ctx, *deps_.DB, scope, std::move(row)); });
  const auto& job = stored.first;
  // True means the row was newly created. The broadcast follows the insert so that a woken poll
  // can find the job.
  if (stored.second) {
    notifier_->Broadcast(scope.ID());
    return {job.ID, std::nullopt, false};
  }
  // The key already has an unfinished job: the caller gets its ID and asks again later, and no
  // poll is woken for it.
  if (job.Status != OutcomeSucceeded && job.Status != OutcomeFailed) return {job.ID, std::nullopt, false};
  Result r;
  // Used as it stands when the row holds no result, so the outcome still follows the row's status.
  r.Outcome = job.Status;
  if (!job.Result.Empty()) {
    try {
      r = ResultFromJSON(job.Result.Text());
    } catch (const std::exception& e) {
      throw errors::Wrap(std::current_exception(), fmt::format("fiscalbridge: job {} result: {}", job.ID, e.what()));
    }
  }
  // The row's status wins for failures: a stored result that reads otherwise cannot turn a failed
  // job into a success.
  if (job.Status == OutcomeFailed) r.Outcome = std::string(OutcomeFailed);
  return {job.ID, std::move(r), true};
}

DeviceStatus Service::BridgeStatus(const Context& ctx, std::string_view establishment_id) {
  if (establishment_id.empty()) throw ErrNoActiveBridge;
  auto scope = store::SystemEstablishmentScope(ctx, *deps_.DB, establishment_id);
  store::ActiveFiscalBridge active =
      store::NotFoundAs(ErrNoActiveBridge, [&] { return store::GetActiveFiscalBridge(ctx, *deps_.DB, scope); });
  // With no readable status the printer is taken as online, and the check on the last contact
  // below then decides.
  DeviceStatus s = DecodeDeviceStatus(active.Bridge.DeviceStatus.Text()).value_or(DeviceStatus{true, "", Instant{}});
  const auto& seen = active.Bridge.LastSeenAt;
  // The stored status is only what the device last said, so after a silence longer than the window
  // it is overridden, message included.
  if (!seen || deps_.Clock->Now() - *seen > OnlineWindow) {
    s.Online = false;
    s.Message = std::string(kOffline);
  }
  return s;
}

void Service::DeactivateDevice(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                               std::string_view device_id) {
  errors::Prefixed("fiscalbridge: deactivate device", [&] {
    // Runs in the caller's transaction and wakes nobody, since the change is not committed yet;
    // waiting polls find it at their next recheck.
    store::DeactivateFiscalBridgeOfDevice(ctx, tx, scope, device_id, deps_.Clock->Now(), MaxAttempts, NoAnswerResult());
  });
}

void Service::RequeueExpiredLeases(const Context& ctx) {
  store::RequeuedLeases n = errors::Prefixed("fiscalbridge", [&] {
    return store::RequeueExpiredFiscalBridgeLeases(ctx, *deps_.DB, deps_.Clock->Now(), MaxAttempts, NoAnswerResult());
  });
  if (n.Failed > 0) deps_.Log->Warn("fiscal bridge jobs failed without an answer", {{"count", n.Failed}});
  // The counts do not say which establishments got jobs back, so every waiting poll is woken.
  if (n.Requeued > 0) notifier_->BroadcastAll();
}

std::vector<jobs::Job> Service::Jobs() {
  jobs::Job job;
  job.Name = std::string(JobRequeueExpiredLeases);
  job.Interval = 30s;
  // The job keeps a pointer to this Service, which must outlive whatever runs it.
  job.Run = [this](const Context& ctx) { RequeueExpiredLeases(ctx); };
  return {std::move(job)};
}

}  // namespace velmora::fiscalbridge
