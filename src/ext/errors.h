#pragma once
// Errors shared by every extension port, and the capabilities by which callers classify a
// driver's failure without knowing its type. A capability is found anywhere in the chain.
#include <exception>
#include <string>

#include "errors/errors.h"

namespace velmora::ext {

inline const errors::Sentinel ErrNotSupported("ext: operation not supported by this driver");
inline const errors::Sentinel ErrInvalidWebhookSignature("ext: invalid webhook signature");
inline const errors::Sentinel ErrIgnoredWebhookEvent("ext: ignored webhook event");

// A passing failure: try again later.
using errors::Temporary;

// A reused idempotency key met different parameters.
class IdempotencyConflict {
 public:
  virtual ~IdempotencyConflict() = default;
  virtual bool IsIdempotencyConflict() const noexcept = 0;
};

// The outside party's own error code.
class ProviderCode {
 public:
  virtual ~ProviderCode() = default;
  virtual std::string ProviderErrorCode() const = 0;
};

// The outcome is not known yet: ask again later.
class Deferred {
 public:
  virtual ~Deferred() = default;
  virtual bool IsDeferred() const noexcept = 0;
};

// True when some error in the chain offers the capability and answers true.
bool IsTemporary(const std::exception_ptr& e);
bool IsIdempotencyConflict(const std::exception_ptr& e);
bool IsDeferred(const std::exception_ptr& e);
// The first non-empty provider code in the chain, or "".
std::string ProviderCodeOf(const std::exception_ptr& e);

}  // namespace velmora::ext
