/*
 * Turns fiscal calls into bridge jobs and reads back the outcome the queue already holds. Issue
 * and Void enqueue under a key derived from their input, so asking again with the same input names
 * the same job; an unfinished job surfaces as DeferredError, a finished one as a return or an
 * exception. Issue takes the establishment from the request, while Status and Void need it in the
 * context.
 */
#include "domain/fiscalbridge/driver.h"
#include "errors/prefixed.h"

#include <nlohmann/json.hpp>

namespace velmora::fiscalbridge {

namespace {

struct EstablishmentKey {
  std::string ID;
};

// A job that ended "failed": final for the caller, with the device's own words.
errors::Error FailedJob(const Result& r) {
  return errors::Error("fiscalbridge: " + (r.Error.empty() ? std::string("failed on the bridge device") : r.Error));
}

ext::FiscalDocumentResult ResultToExt(const std::optional<Result>& r) {
  if (!r) throw errors::Error("fiscalbridge: missing result");
  if (r->Outcome != OutcomeSucceeded) throw FailedJob(*r);
  // A success without an issue time is not an error: the caller gets the zero Instant.
  return {r->Ref, r->Number, r->IssuedAt.value_or(Instant{}), r->Raw};
}

}  // namespace

Context WithEstablishment(const Context& ctx, std::string_view establishment_id) {
  return WithValue(ctx, std::make_shared<EstablishmentKey>(EstablishmentKey{std::string(establishment_id)}));
}

std::string EstablishmentFromContext(const Context& ctx) {
  auto v = ctx.Value<EstablishmentKey>();
  return v ? v->ID : std::string();
}

ext::FiscalDocumentResult Driver::Issue(const Context& ctx, const ext::FiscalDocumentRequest& req) {
  if (req.IdempotencyKey.empty() || req.EstablishmentID.empty()) {
    throw errors::Error("fiscalbridge: request without establishment or idempotency key");
  }
  Queue::Enqueued job = errors::Prefixed("fiscalbridge: enqueue", [&] {
    return Queue->Enqueue(ctx, req.EstablishmentID, KindIssue, req.IdempotencyKey,
                          DocumentJSON(DocumentFromRequest(req)));
  });
  if (job.Done) return ResultToExt(job.Stored);
  throw DeferredError(job.JobID);
}

ext::DeviceStatus Driver::Status(const Context& ctx) {
  const auto est = EstablishmentFromContext(ctx);
  if (est.empty()) throw ErrNoEstablishmentInContext;
  return Queue->BridgeStatus(ctx, est);
}

void Driver::Void(const Context& ctx, const std::string& ref) {
  const auto est = EstablishmentFromContext(ctx);
  if (est.empty()) throw ErrNoEstablishmentInContext;
  if (ref.empty()) throw errors::Error("fiscalbridge: void without document reference");
  Queue::Enqueued job = errors::Prefixed("fiscalbridge: enqueue void", [&] {
    // The key comes from the reference alone, so voiding "R7" twice asks for "void:R7" both times.
    return Queue->Enqueue(ctx, est, KindVoid, "void:" + ref, nlohmann::json{{"ref", ref}}.dump());
  });
  if (!job.Done) throw DeferredError(job.JobID);
  // A finished job with no stored result counts as failed; the empty Result makes FailedJob use
  // its default text.
  if (!job.Stored || job.Stored->Outcome != OutcomeSucceeded) throw FailedJob(job.Stored.value_or(Result{}));
}

}  // namespace velmora::fiscalbridge
