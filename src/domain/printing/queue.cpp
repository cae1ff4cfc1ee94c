/*
 * Carries a print job from the request to the printer. Enqueue checks the request, renders the
 * bytes and stores them in a row under an idempotency key, then wakes the delivery job; DeliverDue
 * reads the due rows, groups them by printer and sends each through the printer's driver. The
 * stored row is what the two halves share: a worker must claim it for a lease before sending and
 * hands the same lease end back when it finishes. Failed sends are rescheduled with growing delays
 * until the attempts run out, after which RetryJob can start the job over while its payload is
 * still kept.
 */
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "domain/configerr/configerr.h"
#include "domain/printing/internal.h"
#include "domain/printing/service.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/idempotency.h"

namespace velmora::printing {
namespace {

// Copied into each row when it is queued, and delivery reads the row, so a new value applies to
// new jobs only.
constexpr int kMaxAttempts = 5;
constexpr int kParallelPrinters = 4;
constexpr int kDeliverBatch = 20;
constexpr auto kSendCap = std::chrono::seconds(15);
// 720 hours are 30 days.
constexpr auto kRetention = std::chrono::hours(720);

// Empty for a missing principal, for one that is not a user and for a user without an ID; the job
// is then stored without a creator.
std::optional<std::string> userIDOf(const auth::Principal* p) {
  if (p == nullptr || p->Kind != auth::KindUser || p->UserID.empty()) return std::nullopt;
  return p->UserID;
}

// A counting semaphore over a mutex, so the dispatcher waits while four workers run.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  void Acquire() {
    std::unique_lock l(mu_);
    // The condition is checked again after each wake-up, so a spurious one cannot push free_ below
    // zero.
    cv_.wait(l, [&] { return free_ > 0; });
    --free_;
  }
  void Release() {
    std::lock_guard l(mu_);
    ++free_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  int free_;
};

}  // namespace

// The argument is the number of the attempt that just failed, counted from 1. With five attempts
// the waits are 5 s, 15 s, 60 s and 5 min, 380 s in all besides the sends; the fifth failure asks
// for no delay.
std::chrono::seconds RetryDelay(int attempt) {
  switch (attempt) {
    case 1: return std::chrono::seconds(5);
    case 2: return std::chrono::seconds(15);
    case 3: return std::chrono::seconds(60);
    default: return std::chrono::minutes(5);
  }
}

// Removes each occurrence of both five-byte pulse sequences, one pass per sequence, and keeps all
// other bytes in order. In a 12-byte stream with a pulse at offset 4, bytes 0 to 3 are copied, i
// jumps to 9 and bytes 9 to 11 follow, leaving 7.
escpos::Bytes StripDrawerKick(escpos::Bytes b) {
  for (const auto* seq : {escpos::kKickPin2, escpos::kKickPin5}) {
    escpos::Bytes out;
    out.reserve(b.size());
    for (std::size_t i = 0; i < b.size();) {
      // The length test must come first: it keeps std::equal inside the buffer, and a tail shorter
      // than five bytes is simply copied.
      if (i + 5 <= b.size() && std::equal(seq, seq + 5, b.begin() + static_cast<std::ptrdiff_t>(i))) {
        i += 5;
        continue;
      }
      out.push_back(b[i++]);
    }
    b = std::move(out);
  }
  return b;
}

// Signals the same handle that Jobs gives to printing.deliver, so a new job need not wait for the
// two-second interval.
void Service::Wake() const { jobs::Wake(shared_->Wake); }

std::vector<jobs::Job> Service::Jobs() const {
  if (!deps_.Available) return {};
  // The jobs hold a copy of the service, so they do not depend on the object Jobs was called on.
  auto self = *this;
  return {
      jobs::Job{"printing.deliver", std::chrono::seconds(2), true, std::chrono::minutes(5), shared_->Wake,
                [self](const Context& ctx) { self.DeliverDue(ctx, kDeliverBatch); },
                true},  // every process: each job is claimed before it is printed
      jobs::Job{"printing.retention", std::chrono::hours(1), true, std::chrono::minutes(5), nullptr,
                [self](const Context& ctx) { self.PurgePayloads(ctx); }},
  };
}

Enqueued Service::Enqueue(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view idempotency_key, const JobInput& in) const {
  return enqueue(ctx, p, establishment, idempotency_key, in);
}

Enqueued Service::TestPrint(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                            std::string_view printer_id, std::string_view idempotency_key) const {
  // Copies and KickDrawer stay unset and the printer is named, so no route is consulted: one copy,
  // no drawer pulse.
  JobInput in;
  in.DocumentKind = "test_page";
  in.PrinterID = std::string(printer_id);
  return enqueue(ctx, p, establishment, idempotency_key, in);
}

// The order matters: authorisation comes first, then the field checks, reported together, then the
// printer, then the key, and only then the rendering. A repeated key returns the job already
// stored, with false as the second member.
Enqueued Service::enqueue(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view key_in, JobInput in) const {
  const auto scope = authorize(ctx, p, establishment, "cash.operate");
  requireAvailable();
  configerr::ValidationError v;
  if (!ValidDocumentKind(in.DocumentKind)) v.Add("document_kind", "Tipo di documento non valido.");
  in.DocumentID = std::string(TrimSpace(in.DocumentID));
  if (in.DocumentKind == "test_page") {
    // Cleared so that a test page sent again with the same key compares equal whatever ID came
    // with it.
    in.DocumentID.clear();
  } else if (in.DocumentID.empty()) {
    v.Add("document_id", "Obbligatorio per questo documento.");
  } else if (!IsRowID(in.DocumentID)) {
    v.Add("document_id", "Identificativo non valido.");
  }
  if (in.Copies && (*in.Copies < 1 || *in.Copies > 3)) v.Add("copies", "Da 1 a 3 copie.");
  if (key_in.size() > 255) v.Add("Idempotency-Key", "Al massimo 255 caratteri.");
  v.ThrowIfAny();
  auto& q = *deps_.DB;
  // A malformed register ID and one unknown in this establishment get the same answer.
  if (in.RegisterID && (!IsRowID(*in.RegisterID) || !store::CashRegisterExists(ctx, q, scope, *in.RegisterID)))
    throw ErrPrintingNotFound;
  Printer pr;
  int copies = 1;
  bool kick = false;
  if (in.PrinterID) {
    pr = printer(ctx, q, scope, *in.PrinterID);
  } else {
    const auto rule = findRoute(ctx, q, scope, in.DocumentKind, in.RegisterID);
    if (!rule) throw ErrNoRoute;
    pr = printer(ctx, q, scope, rule->PrinterID);
    copies = rule->Copies;
    kick = rule->KickDrawer;
  }
  // What the request says wins over the route, and the route over the defaults, each value
  // separately. With a route of 2 copies and a pulse, a request for 1 copy prints one and still
  // opens the drawer.
  if (in.Copies) copies = *in.Copies;
  if (in.KickDrawer) kick = *in.KickDrawer;
  if (!pr.Active) throw ErrPrinterInactive;
  // Without a key from the caller a fresh one is made, so two such requests are two jobs.
  const std::string key = key_in.empty() ? in.DocumentKind + ":" + NewUUIDv7() : std::string(key_in);

  // A key stands for one kind, document and printer; any difference is refused instead of
  // returning somebody else's job. The printer is compared only while the stored job still has
  // one, and a different number of copies does not count.
  const auto same = [&](const PrintJob& j) {
    if (j.DocumentKind != in.DocumentKind || j.DocumentID.value_or("") != in.DocumentID ||
        (j.PrinterID && *j.PrinterID != pr.ID))
      throw ErrIdempotencyKeyReused;
    store::AnswerKeyedEffect(ctx, key);
    return Enqueued{j, false};
  };
  const auto stored = [&]() -> std::optional<PrintJob> {
    return store::IfFound([&] { return store::GetPrintJobByKey(ctx, q, scope, key); });
  };
  // Looked up before rendering, so a plain repeat costs no rendering and writes no second row.
  if (auto j = stored()) return same(*j);

  // Rendered once, here: delivery sends these stored bytes, so later changes to the document or to
  // the printer's settings do not alter a queued job, while host and port are read at delivery.
  auto payload = RenderDocument(ctx, scope, pr, copies, in.DocumentKind, in.DocumentID, kick);
  const auto at = deps_.Clock->Now();
  PrintJob row;
  row.ID = NewUUIDv7();
  row.EstablishmentID = scope.ID();
  row.PrinterID = pr.ID;
  row.DocumentKind = in.DocumentKind;
  if (!in.DocumentID.empty()) row.DocumentID = in.DocumentID;
  row.RegisterID = in.RegisterID;
  row.Copies = copies;
  row.Status = "queued";
  row.IdempotencyKey = key;
  row.Payload = store::Bytes{std::move(payload)};
  row.MaxAttempts = kMaxAttempts;
  // Due at once; a failed attempt moves it forward.
  row.NextAttemptAt = at;
  row.CreatedAt = row.UpdatedAt = at;
  row.CreatedByUserID = userIDOf(p);
  bool inserted = false;
  // With the job, the request's claim names it when the key is the request's.
  store::RunInTx(ctx, q, [&](store::Tx& tx) {
    inserted = errors::Prefixed("printing: enqueue", [&] { return store::InsertPrintJob(ctx, tx, scope, row); });
    // Recorded in the same transaction as the row, so neither can be stored without the other.
    if (inserted) store::RecordKeyedEffect(ctx, tx, store::effect::kPrintJob, key, row.ID);
  });
  if (!inserted) {
    // a concurrent request with the same key won
    if (auto j = stored()) return same(*j);
    throw ErrPrintingNotFound;
  }
  deps_.Log->Info("print job queued",
                  {{"job_id", row.ID}, {"printer_id", pr.ID}, {"kind", row.DocumentKind}, {"copies", row.Copies}});
  // Only after the transaction, or the delivery could wake, find nothing and go back to waiting.
  Wake();
  return {std::move(row), true};
}

PrintJob Service::GetJob(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view id) const {
  const auto scope = authorize(ctx, p, establishment, "cash.operate");
  if (!IsRowID(id)) throw ErrPrintingNotFound;
  return store::NotFoundAs(ErrPrintingNotFound, [&] { return store::GetPrintJob(ctx, *deps_.DB, scope, id); });
}

// Asks for each printer once, however many jobs name it, and skips the query when no job has a
// printer.
std::map<std::string, std::string> Service::printerNames(const Context& ctx, const store::EstablishmentScope& scope,
                                                         const std::vector<PrintJob>& jobs) const {
  std::vector<std::string> ids;
  for (const auto& j : jobs)
    if (j.PrinterID && std::find(ids.begin(), ids.end(), *j.PrinterID) == ids.end()) ids.push_back(*j.PrinterID);
  if (ids.empty()) return {};
  return store::PrinterNames(ctx, *deps_.DB, scope, ids);
}

JobPage Service::ListJobs(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view cursor, int limit, std::string_view status,
                          std::string_view printer_id) const {
  const auto scope = authorize(ctx, p, establishment, "cash.operate");
  if (!printer_id.empty() && !IsRowID(printer_id))
    throw configerr::Invalid("printer_id", "Identificativo non valido.");
  auto page =
      store::ListPrintJobs(ctx, *deps_.DB, scope, {std::string(status), std::string(printer_id)}, limit, cursor);
  JobPage out;
  // The names must be read before the next line moves the items out of the page.
  out.PrinterNames = printerNames(ctx, scope, page.Items);
  out.Items = std::move(page.Items);
  out.NextCursor = std::move(page.NextCursor);
  return out;
}

// The name is only an extra to the job, so a refused authorisation, a failed query or a deleted
// printer gives an empty string instead of an error.
std::string Service::JobPrinterName(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                    const PrintJob& job) const {
  if (!job.PrinterID) return "";
  try {
    const auto scope = authorize(ctx, p, establishment, "cash.operate");
    const auto names = store::PrinterNames(ctx, *deps_.DB, scope, {*job.PrinterID});
    auto it = names.find(*job.PrinterID);
    return it == names.end() ? "" : it->second;
  } catch (const std::exception&) {
    return "";
  }
}

PrintJob Service::RetryJob(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           std::string_view id) const {
  const auto scope = authorize(ctx, p, establishment, "cash.operate");
  requireAvailable();
  if (!IsRowID(id)) throw ErrPrintingNotFound;
  PrintJob job = store::NotFoundAs(ErrPrintingNotFound, [&] { return store::GetPrintJob(ctx, *deps_.DB, scope, id); });
  // Only a failed job can start over, and only while it still has a printer and its bytes; once
  // the payload is purged there is nothing left to send.
  if (job.Status != "failed" || !job.PrinterID || job.Payload.data.empty()) throw ErrInvalidJobTransition;
  // The attempts start again from zero, so the drawer pulse an earlier attempt may already have
  // delivered goes now, with the reset, never to be sent again.
  const store::Bytes stripped{StripDrawerKick(job.Payload.data)};
  // Not found here: the job left "failed" since it was read.
  store::NotFoundAs(ErrInvalidJobTransition,
                    [&] { store::RetryPrintJob(ctx, *deps_.DB, scope, id, deps_.Clock->Now(), &stripped); });
  deps_.Log->Info("print job retried", {{"job_id", job.ID}});
  Wake();
  // Read again because the local copy still shows the state before the reset.
  return store::GetPrintJob(ctx, *deps_.DB, scope, id);
}

// Returns how many jobs lost their payload; the cut-off is now minus the retention.
std::int64_t Service::PurgePayloads(const Context& ctx) const {
  const auto n = store::PurgePrintJobPayloads(ctx, *deps_.DB, deps_.Clock->Now() - kRetention);
  if (n > 0) deps_.Log->Info("print job payloads purged", {{"jobs", n}});
  return n;
}

// Runs the groups side by side and the jobs within a group one after the other, so one call does
// not open two sends to the same printer. Returns the number printed, or throws the first error
// once all groups have ended.
int Service::DeliverDue(const Context& ctx, int limit) const {
  const auto due = store::DuePrintJobs(ctx, *deps_.DB, deps_.Clock->Now(), limit);
  // one group per printer, in the order of its first due job; a job without printer alone
  std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> groups;
  for (const auto& j : due) {
    // Due jobs a1, b1, a2 and two without printer give four groups: a1 with a2, b1, and one for
    // each of the last two.
    auto it = j.PrinterID ? std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == j.PrinterID; })
                          : groups.end();
    if (it == groups.end())
      groups.push_back({j.PrinterID, {j.ID}});
    else
      it->second.push_back(j.ID);
  }
  Slots slots(kParallelPrinters);
  std::mutex mu;
  int total = 0;
  std::exception_ptr first;
  std::vector<std::thread> workers;
  workers.reserve(groups.size());
  for (const auto& g : groups) {
    // Taken before the thread starts, so at most four groups run and the dispatcher waits here for
    // the next free slot. The worker has to give it back at its end, or this loop would stall.
    slots.Acquire();
    workers.emplace_back([&, ids = g.second] {
      auto [n, err] = deliverGroup(ctx, ids);
      {
        std::lock_guard l(mu);
        total += n;
        // Only the first error is kept; the other groups carry on and their counts still add up.
        if (err && !first) first = err;
      }
      slots.Release();
    });
  }
  // All workers are joined before anything is thrown: they use these locals by reference, and
  // destroying a thread that is still joinable would end the process.
  for (auto& w : workers) w.join();
  if (first) std::rethrow_exception(first);
  return total;
}

std::pair<int, std::exception_ptr> Service::deliverGroup(const Context& ctx, const std::vector<std::string>& ids) const {
  int printed = 0;
  for (const auto& id : ids) {
    // Checked between jobs, before the next claim, so a shutdown does not claim rows it will not
    // send.
    if (ctx.Done()) return {printed, ctx.Err()};
    Outcome o;
    try {
      o = deliver(ctx, id);
    } catch (...) {
      // The count goes back with the error, so jobs already printed are not lost from the total.
      return {printed, std::current_exception()};
    }
    if (o == Outcome::Printed) ++printed;
    if (o == Outcome::SendFailed) break;  // the printer's other jobs wait for a later run
  }
  return {printed, nullptr};
}

// Closes the attempt under the caller's lease and picks the next time, if there is one.
bool Service::finishFailed(const Context& ctx, const PrintJob& job, Instant lease_end, std::string_view message,
                           bool retryable) const {
  const auto at = deps_.Clock->Now();
  const int attempt = job.Attempts + 1;
  std::optional<Instant> next;
  // The row still holds the count before this attempt. With Attempts 0 and a maximum of 5, attempt
  // 1 is retried after 5 s; with Attempts 4, attempt 5 is not below 5 and next stays empty.
  if (retryable && attempt < job.MaxAttempts) next = at + RetryDelay(attempt);
  deps_.Log->Warn("print job attempt failed", {{"job_id", job.ID},
                                               {"kind", job.DocumentKind},
                                               {"attempt", attempt},
                                               {"will_retry", next.has_value()},
                                               {"error", std::string(message)}});
  return store::FinishPrintJobFailed(ctx, *deps_.DB, job.ID, lease_end, at, next, message);
}

// One attempt at one job: claim, check, send, record. SendFailed is returned only when the driver
// threw; a job stopped by the checks is Skipped, so the rest of its group goes on.
Service::Outcome Service::deliver(const Context& ctx, const std::string& id) const {
  const auto at = deps_.Clock->Now();
  // Cut to milliseconds once and then passed unchanged to the claim and to the finish, so both
  // speak of the same lease.
  const auto lease_end = std::chrono::time_point_cast<std::chrono::milliseconds>(at + deps_.Lease);
  auto claimed = store::IfFound([&] { return store::ClaimPrintJob(ctx, *deps_.DB, id, at, lease_end); });
  // No row means the job could not be claimed, for instance because another process took it after
  // the list was read.
  if (!claimed) return Outcome::Skipped;
  PrintJob job = std::move(*claimed);
  if (!job.PrinterID || job.Payload.data.empty()) {
    finishFailed(ctx, job, lease_end, "printer deleted", false);
    return Outcome::Skipped;
  }
  const auto found = store::IfFound([&] { return store::GetPrinterByID(ctx, *deps_.DB, *job.PrinterID); });
  if (!found) {
    finishFailed(ctx, job, lease_end, "printer deleted", false);
    return Outcome::Skipped;
  }
  const Printer& pr = *found;
  if (!pr.Active) {
    // This and the neighbouring checks pass false: such a job ends here instead of using up its
    // attempts, and can be started again with RetryJob if its printer and payload remain.
    finishFailed(ctx, job, lease_end, "printer inactive", false);
    return Outcome::Skipped;
  }
  const auto drv = deps_.Drivers.find(pr.Driver);
  if (drv == deps_.Drivers.end()) {
    finishFailed(ctx, job, lease_end, "no driver " + pr.Driver, false);
    return Outcome::Skipped;
  }
  // any attempt after the first may follow a delivered pulse: the drawer opens once at most
  auto payload = job.Attempts > 0 ? StripDrawerKick(job.Payload.data) : job.Payload.data;
  std::exception_ptr failure;
  {
    // The send gets the shorter of the lease and 15 s, so its time limit is not longer than the
    // claim: a 10 s lease gives 10 s, a 60 s lease gives 15 s.
    const auto limit = std::min<std::chrono::nanoseconds>(deps_.Lease, kSendCap);
    auto [sctx, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(limit));
    try {
      drv->second->Send(sctx, Target{pr.Host, pr.Port}, payload);
    } catch (...) {
      failure = std::current_exception();
    }
    cancel();
  }
  const auto done = deps_.Clock->Now();
  if (failure) {
    const auto text = Technical(failure);
    storeHealth(ctx, pr, {"unreachable", done, false, text});
    bool retryable = true;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      // An address the policy refuses is final for this job; time-outs, resets and other failures
      // are worth another attempt.
      retryable = !errors::Is(e, ErrAddressNotAllowed);
    } catch (...) {
      // not an error we know: worth another try
    }
    finishFailed(ctx, job, lease_end, text, retryable);
    return Outcome::SendFailed;
  }
  // False means the finish was not accepted for this lease. The printer did take the stream, so
  // its health is stored as reachable all the same, but the job is not counted as printed here.
  const bool finished = store::FinishPrintJobPrinted(ctx, *deps_.DB, job.ID, lease_end, done);
  storeHealth(ctx, pr, {"reachable", done, true, std::nullopt});
  if (!finished) return Outcome::Skipped;
  deps_.Log->Info(
      "print job printed",
      {{"job_id", job.ID}, {"kind", job.DocumentKind}, {"printer_id", pr.ID}, {"attempt", job.Attempts + 1}});
  return Outcome::Printed;
}

namespace {

// Adapts the ticketing service to the TicketSource interface, so the printing code depends on the
// interface alone; it holds its own service object.
class TicketingSource : public TicketSource {
 public:
  explicit TicketingSource(ticketing::Service svc) : svc_(std::move(svc)) {}
  ticketing::PrintableDoc PrintableTicket(const Context& ctx, const store::EstablishmentScope& scope,
                                          std::string_view id) override {
    return svc_.PrintableTicket(ctx, scope, id);
  }

 private:
  ticketing::Service svc_;
};

}  // namespace

std::shared_ptr<TicketSource> TicketPort(ticketing::Service svc) {
  return std::make_shared<TicketingSource>(std::move(svc));
}

}  // namespace velmora::printing
