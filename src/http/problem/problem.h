#pragma once
// Problem responses: every failed API request is answered with one problem document
// ("application/problem+json") naming the failure by a short code that clients branch on.
//
//   problem::Write(w, &r, "csrf_failed");
//   problem::Write(w, &r, "unsupported_media_type", {problem::Detail("Usa Content-Type: application/json.")});
//   problem::Error(w, r, log.get(), std::current_exception());   // a service's error
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "errors/errors.h"
#include "http/api/contract/access_types.h"
#include "http/api/http.h"

namespace velmora::pricing {
class NoPriceError;
}

namespace velmora::http::problem {

using api::Problem;

struct Code {
  std::string_view type;
  int status;
  std::string_view title;
};

// The 71 codes in the order they were introduced.
std::span<const Code> Codes();
// The entry of a code, or nullptr when the code is unknown.
const Code* Lookup(std::string_view type);

// Sets one member of a document.
using Option = std::function<void(Problem&)>;

Option Detail(std::string text);
Option Fields(std::vector<api::FieldError> fields);
Option Conflicts(std::vector<api::AllocationConflict> conflicts);
Option CurrentVersion(std::int64_t version);
Option SpotIDs(std::vector<std::string> spot_ids);
Option Violations(std::vector<api::PolicyViolation> violations);
Option CurrentStatus(api::BookingStatus status);
Option Period(calendar::Date today, calendar::Date starts_on, calendar::Date ends_on);
Option ExistingCustomerID(std::string customer_id);
// Whole seconds, rounded up, at least 1; also sent as the Retry-After header.
Option RetryAfter(std::chrono::nanoseconds delay);
int RetryAfterSeconds(std::chrono::nanoseconds delay);

// The document of a code (an unknown code builds "internal_error"). With a request, instance is
// its path (no query) and request_id its request id when there is one. Options apply in order.
Problem New(const api::Request* r, std::string_view type, const std::vector<Option>& options = {});
// Content-Type, Cache-Control: no-store, Retry-After when set, the status, the JSON and a line feed.
void WriteProblem(api::ResponseWriter& w, const Problem& p);
void Write(api::ResponseWriter& w, const api::Request* r, std::string_view type,
           const std::vector<Option>& options = {});

// True when the failure only says that the client went away: the error is (or wraps) a
// cancellation, or the request's context was cancelled. A passed deadline does not count.
bool ClientGone(const api::Request* r, const std::exception_ptr& err);

// Answers a service's error: the first matching entry of the error table picks the code and the
// members; a client that went away gets 499 and no body; anything unknown is a logged 500 that
// shows nothing of the error. log may be null.
void Error(api::ResponseWriter& w, const api::Request& r, const Logger* log, const std::exception_ptr& err);

// The route table's parameter-binding failures: a missing If-Match is "precondition_required",
// anything else "bad_request" with the error's Italian sentence. Fits api::ErrorHandler.
void BindError(api::ResponseWriter& w, api::Request& r, const errors::Error& err);

// The detail of a missing price: which item, category and day, and where to add the price.
std::string NoPriceDetail(const pricing::NoPriceError& e);

}  // namespace velmora::http::problem
