#pragma once
// The records that travel between the instance and a bridge device, in the JSON forms of the job
// rows, the device routes and the agent's result file: the document of an issue job (members in
// snake case, instants in UTC), a device's result and the printer's status.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "domain/fiscalbridge/fiscalbridge.h"
#include "ext/fiscal.h"

namespace velmora::fiscalbridge {

inline constexpr std::string_view KindIssue = "issue";
inline constexpr std::string_view KindVoid = "void";
inline constexpr std::string_view OutcomeSucceeded = "succeeded";
inline constexpr std::string_view OutcomeFailed = "failed";

// What a device sends to become the bridge.
struct Registration {
  std::string Driver;
  std::optional<fiscalbridge::DeviceStatus> DeviceStatus;
};

// What a submitted result does to its job row: "succeeded", "failed" or "queued" (with the delay
// until the next attempt).
struct Transition {
  std::string Status;
  std::chrono::nanoseconds RetryIn{0};
};

// The fiscal driver's request as a bridge document: the issue time in UTC, every line and payment
// in order.
Document DocumentFromRequest(const ext::FiscalDocumentRequest& r);
// And back.
ext::FiscalDocumentRequest Request(const Document& d);

// The normalised copy of a device's result: the error cut to 500 code points, no retry flag on a
// success. A ValidationError on "outcome" (not exactly "succeeded" or "failed") or "raw" (over
// 16 KiB, or not JSON).
Result Validate(const Result& r);
// The same answer: outcome, ref, number, error and retry flag equal.
bool SameAs(const Result& a, const Result& b);

// The issue job's payload and the wire document: "establishment_id", "booking_id" and
// "payment_id" (left out when empty), "currency", "lines", "payments", "total", "issued_at",
// "idempotency_key". The reader throws on a text of another shape.
std::string DocumentJSON(const Document& d);
Document DocumentFromJSON(std::string_view text);

// "outcome", then "ref", "number", "issued_at", "raw", "error", "retryable", each left out when
// empty. The reader throws on a text of another shape.
std::string ResultJSON(const Result& r);
Result ResultFromJSON(std::string_view text);

// "online" always, "message" and "checked_at" when set.
std::string DeviceStatusJSON(const DeviceStatus& s);
// The status held by a stored text: an object with at least one member; anything else is none.
std::optional<DeviceStatus> DecodeDeviceStatus(std::string_view text);

}  // namespace velmora::fiscalbridge
