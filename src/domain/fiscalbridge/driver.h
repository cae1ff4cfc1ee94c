#pragma once
// The fiscal driver "bridge": each document becomes a bridge job and the answer is the outcome
// the device already reported, or a deferred error while the job waits.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "domain/fiscalbridge/service.h"
#include "errors/errors.h"
#include "ext/errors.h"
#include "ext/fiscal.h"

namespace velmora::fiscalbridge {

inline const errors::Sentinel ErrNoEstablishmentInContext(
    "fiscalbridge: the establishment is not in the context (fiscalbridge.WithEstablishment)");

// The job is still waiting for its device; callers ask again later.
class DeferredError : public errors::Error, public ext::Deferred {
 public:
  explicit DeferredError(std::string job_id)
      : errors::Error("fiscalbridge: awaiting bridge outcome for job " + job_id), JobID(std::move(job_id)) {}
  bool IsDeferred() const noexcept override { return true; }
  std::string JobID;
};

// A child context carrying the establishment for Status and Void.
Context WithEstablishment(const Context& ctx, std::string_view establishment_id);
// The establishment carried by ctx, or "".
std::string EstablishmentFromContext(const Context& ctx);

class Driver final : public ext::FiscalDriver {
 public:
  explicit Driver(std::shared_ptr<fiscalbridge::Queue> queue,
                  std::function<std::string(const Context&)> establishment_from_context = &fiscalbridge::EstablishmentFromContext)
      : Queue(std::move(queue)), EstablishmentFromContext(std::move(establishment_from_context)) {}

  std::string Code() const override { return "bridge"; }
  ext::FiscalDocumentResult Issue(const Context& ctx, const ext::FiscalDocumentRequest& req) override;
  ext::DeviceStatus Status(const Context& ctx) override;
  void Void(const Context& ctx, const std::string& ref) override;

  std::shared_ptr<fiscalbridge::Queue> Queue;
  std::function<std::string(const Context&)> EstablishmentFromContext;
};

}  // namespace velmora::fiscalbridge
