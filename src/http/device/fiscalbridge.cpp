// The fiscal-bridge agent's side of the device API: registration, the job long poll, job results
// and withdrawal.
#include <algorithm>
#include <chrono>

#include "domain/configerr/configerr.h"
#include "http/admin/fiscal.h"
#include "http/admin/kit.h"
#include "http/device/handlers.h"
#include "http/problem/problem.h"

namespace velmora::http::device {

namespace {

using namespace std::chrono_literals;
using admin::principalOf;

constexpr std::size_t kBridgeBodyLimit = 64u << 10;
constexpr std::int64_t kMaxWaitSeconds = 25;
constexpr std::int64_t kDefaultMax = 10;
constexpr std::int64_t kMaxJobs = 50;

// The bridge bodies are small; anything past 64 KiB is refused before it is parsed.
template <class T>
bool decodeBridgeJSON(ResponseWriter& w, Request& r, T& target) {
  if (r.body.size() > kBridgeBodyLimit) {
    problem::Write(w, &r, "bad_request", {problem::Detail(admin::kBodyTooLarge)});
    return false;
  }
  return admin::decode(w, r, target);
}

api::FiscalBridgeJobBatch Batch(const std::vector<fiscalbridge::Job>& jobs) {
  api::FiscalBridgeJobBatch out;
  out.jobs.reserve(jobs.size());
  for (const auto& j : jobs) out.jobs.push_back(JobToAPI(j));
  return out;
}

void WriteBatchHeaders(ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Type", "application/json");
}

// A poll waiting for jobs on a detached answer whose head is held back. Its state lives in the
// stream's sequence; only the queue look-ups run on a worker. Wake-ups and the recheck timer lead
// to one look-up at a time; the answer goes out with the first jobs leased, empty once the wait
// has passed, or as the problem of a look-up that failed (a bridge replaced or withdrawn meanwhile).
class LongPoll : public std::enable_shared_from_this<LongPoll> {
 public:
  using Steady = std::chrono::steady_clock;

  LongPoll(std::shared_ptr<fiscalbridge::Bridge> bridge, std::shared_ptr<Logger> log, const Request& r,
           std::shared_ptr<const auth::Principal> p, int max, Steady::time_point deadline,
           std::shared_ptr<api::Stream> out)
      : bridge_(std::move(bridge)), log_(std::move(log)), p_(std::move(p)), max_(max), deadline_(deadline),
        out_(std::move(out)) {
    // What the problem writer reads of the request, which ends with the handler.
    req_.ctx = r.ctx;
    req_.method = r.method;
    req_.path = r.path;
  }

  void Start() {
    auto self = shared_from_this();
    out_->OnClose([self] { self->End(); });
    watch_ = bridge_->WatchPolls(p_ ? p_->DeviceEstablishmentID : "", [weak = weak_from_this()] {
      if (auto s = weak.lock()) s->out_->Post([s] { s->Wake(); });
    });
    // A job enqueued between the first look and the watch would otherwise wait for the recheck.
    out_->Post([self] { self->Look(); });
  }

 private:
  // In the sequence from here on, except Check.
  void Wake() {
    if (done_) return;
    if (busy_) {
      again_ = true;
      return;
    }
    Look();
  }

  void Look() {
    if (done_) return;
    if (cancel_timer_) std::exchange(cancel_timer_, nullptr)();
    busy_ = true;
    again_ = false;
    out_->Work([self = shared_from_this()] { self->Check(); });
  }

  // On a worker.
  void Check() {
    std::vector<fiscalbridge::Job> jobs;
    std::exception_ptr failed;
    try {
      jobs = bridge_->Poll(req_.ctx, p_.get(), 0s, max_);
    } catch (...) {
      failed = std::current_exception();
    }
    out_->Post([self = shared_from_this(), jobs = std::move(jobs), failed]() mutable {
      self->Checked(std::move(jobs), failed);
    });
  }

  void Checked(std::vector<fiscalbridge::Job> jobs, const std::exception_ptr& failed) {
    busy_ = false;
    if (done_) return;
    // A poll whose request was cancelled ends quietly.
    if (failed && !req_.ctx.Done()) return Fail(failed);
    const auto now = Steady::now();
    if (!jobs.empty() || failed || now >= deadline_) return Answer(jobs);
    if (again_) return Look();
    const auto recheck = std::max<Steady::duration>(bridge_->Recheck(), 1ms);
    cancel_timer_ = out_->After(std::min<Steady::duration>(recheck, deadline_ - now), [self = shared_from_this()] {
      self->cancel_timer_ = nullptr;
      self->Wake();
    });
  }

  void Answer(const std::vector<fiscalbridge::Job>& jobs) {
    End();
    out_->Write(admin::Encode(Batch(jobs)) + "\n");
    out_->Close();
  }

  void Fail(const std::exception_ptr& err) {
    End();
    api::ResponseRecorder problem;
    problem::Error(problem, req_, log_.get(), err);
    out_->Reply(problem.Status(), problem.Sent(), problem.Body());
  }

  void End() {
    done_ = true;
    watch_.reset();
    if (cancel_timer_) std::exchange(cancel_timer_, nullptr)();
  }

  std::shared_ptr<fiscalbridge::Bridge> bridge_;
  std::shared_ptr<Logger> log_;
  Request req_;
  std::shared_ptr<const auth::Principal> p_;
  int max_;
  Steady::time_point deadline_;
  std::shared_ptr<api::Stream> out_;
  fiscalbridge::Watch watch_;
  std::function<void()> cancel_timer_;
  bool busy_ = false;
  bool again_ = false;
  bool done_ = false;
};

}  // namespace

fiscalbridge::DeviceStatus DeviceStatusFromAPI(const api::FiscalDeviceStatus& s) {
  return {s.online, s.message.value_or(""), s.checked_at.value_or(Instant{})};
}

api::FiscalBridgeStatus StatusToAPI(const fiscalbridge::Status& s) { return admin::FiscalBridgeStatusToAPI(s); }

api::FiscalBridgeJob JobToAPI(const fiscalbridge::Job& j) {
  api::FiscalBridgeJob out;
  out.id = j.ID;
  out.kind = api::FiscalBridgeJobKind(j.Kind);
  out.attempt = j.Attempt;
  out.lease_expires_at = j.LeaseExpiresAt;
  if (!j.Ref.empty()) out.ref = j.Ref;
  if (j.Document) {
    const auto& d = *j.Document;
    api::FiscalBridgeDocument doc;
    doc.establishment_id = d.EstablishmentID;
    if (!d.BookingID.empty()) doc.booking_id = d.BookingID;
    if (!d.PaymentID.empty()) doc.payment_id = d.PaymentID;
    doc.currency = d.Currency;
    doc.total = d.Total;
    doc.issued_at = d.IssuedAt;
    doc.idempotency_key = d.IdempotencyKey;
    doc.lines.reserve(d.Lines.size());
    for (const auto& l : d.Lines) doc.lines.push_back({l.Description, l.Gross, l.Quantity, l.UnitGross, l.VATRateBP});
    doc.payments.reserve(d.Payments.size());
    for (const auto& p : d.Payments) doc.payments.push_back({p.Amount, p.Method});
    out.document = std::move(doc);
  }
  return out;
}

fiscalbridge::Result ResultFromAPI(const api::FiscalBridgeJobResult& r) {
  fiscalbridge::Result out;
  out.Outcome = r.outcome.Value();
  out.Ref = r.ref.value_or("");
  out.Number = r.number.value_or("");
  out.IssuedAt = r.issued_at;
  out.Error = r.error.value_or("");
  out.Retryable = r.retryable.value_or(false);
  if (r.raw) {
    try {
      out.Raw = r.raw->dump();
    } catch (const std::exception&) {
      errors::Rethrow("device: encode raw result");
    }
  }
  return out;
}

void Handlers::RegisterFiscalBridge(ResponseWriter& w, Request& r) {
  if (!FiscalBridge) return admin::notImplemented(w, r);
  admin::Run(w, r, Log.get(), [&] {
    api::FiscalBridgeRegistration body;
    if (!decodeBridgeJSON(w, r, body)) return;
    std::optional<fiscalbridge::DeviceStatus> status;
    if (body.device_status) status = DeviceStatusFromAPI(*body.device_status);
    auto s = FiscalBridge->Register(r.ctx, principalOf(r).get(), body.driver, status);
    admin::writeJSON(w, 200, StatusToAPI(s));
  });
}

void Handlers::UnregisterFiscalBridge(ResponseWriter& w, Request& r) {
  if (!FiscalBridge) return admin::notImplemented(w, r);
  admin::Run(w, r, Log.get(), [&] {
    FiscalBridge->Unregister(r.ctx, principalOf(r).get());
    w.WriteHeader(204);
  });
}

void Handlers::PollFiscalBridgeJobs(ResponseWriter& w, Request& r, api::PollFiscalBridgeJobsParams params) {
  if (!FiscalBridge) return admin::notImplemented(w, r);
  admin::Run(w, r, Log.get(), [&] {
    const std::int64_t wait = params.Wait.value_or(kMaxWaitSeconds);
    const std::int64_t max = params.Max.value_or(kDefaultMax);
    if (wait < 0 || wait > kMaxWaitSeconds) throw configerr::ValidationError(std::vector<configerr::FieldError>{{"wait", "deve essere tra 0 e 25"}});
    if (max < 1 || max > kMaxJobs) throw configerr::ValidationError(std::vector<configerr::FieldError>{{"max", "deve essere tra 1 e 50"}});
    auto p = principalOf(r);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);

    // The first look answers the caller's errors with their own status, before anything is sent.
    auto jobs = FiscalBridge->Poll(r.ctx, p.get(), 0s, static_cast<int>(max));
    if (jobs.empty() && wait > 0) {
      WriteBatchHeaders(w);
      if (auto out = w.Detach(ResponseWriter::Head::Held)) {
        auto log = Log ? Log : DiscardLogger();
        std::make_shared<LongPoll>(FiscalBridge, std::move(log), r, std::move(p), static_cast<int>(max), deadline,
                                   std::move(out))
            ->Start();
        return;
      }
      // A writer that cannot stream: the service waits on this thread.
      jobs = FiscalBridge->Poll(r.ctx, p.get(), std::chrono::seconds(wait), static_cast<int>(max));
    }
    WriteBatchHeaders(w);
    admin::writeJSON(w, 200, Batch(jobs));
  });
}

void Handlers::SubmitFiscalBridgeJobResult(ResponseWriter& w, Request& r, std::string jobId) {
  if (!FiscalBridge) return admin::notImplemented(w, r);
  admin::Run(w, r, Log.get(), [&] {
    api::FiscalBridgeJobResult body;
    if (!decodeBridgeJSON(w, r, body)) return;
    auto result = ResultFromAPI(body);
    FiscalBridge->Submit(r.ctx, principalOf(r).get(), jobId, result);
    w.WriteHeader(204);
  });
}

}  // namespace velmora::http::device
