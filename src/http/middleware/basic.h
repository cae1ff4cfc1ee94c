#pragma once
// The middlewares every request meets first: request id, client address and HTTPS fact,
// the access log, recovery from a failing handler, and the body checks of the API.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/ip_prefix.h"
#include "core/log.h"
#include "http/api/http.h"

namespace velmora::http::middleware {

using api::Handler;
using api::Middleware;

// A writer that passes everything to the writer beneath; Unwrap reaches it, so code further in
// can find a wrapper it cares about (NoReplay looks for the idempotency capture).
class WrappingWriter : public api::ResponseWriter {
 public:
  explicit WrappingWriter(api::ResponseWriter& inner) : inner_(inner) {}
  api::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  void Write(std::string_view data) override { inner_.Write(data); }
  void Flush() override { inner_.Flush(); }
  bool ClientGone() const override { return inner_.ClientGone(); }
  // Streams pass through; a writer that keeps the answer (for replay) must refuse them.
  std::shared_ptr<api::Stream> Detach(Head head = Head::Now) override { return inner_.Detach(head); }
  void Abort() override { inner_.Abort(); }
  api::ResponseWriter& Unwrap() const { return inner_; }

 private:
  api::ResponseWriter& inner_;
};

// Records the first status and counts the body bytes.
class StatusRecorder final : public WrappingWriter {
 public:
  using WrappingWriter::WrappingWriter;
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  int Status() const { return status_; }  // 0 until something was written
  std::int64_t Bytes() const { return bytes_; }

 private:
  int status_ = 0;
  std::int64_t bytes_ = 0;
};

// 1 to 64 characters of ASCII letters, digits, "-", "." and "_".
bool ValidRequestID(std::string_view id);
// Every method but GET, HEAD, TRACE and OPTIONS.
bool IsUnsafe(std::string_view method);

// Gives the request its id (X-Request-ID when well formed, else a UUIDv7, echoed in the answer),
// the client address (X-Forwarded-For only from a trusted proxy) and the HTTPS fact.
Middleware RequestContext(std::vector<config::IPPrefix> trusted_proxies);

// The route pattern of a request for the log, empty when no route matches.
using RouteOf = std::function<std::string(const api::Request&)>;
// One "http request" record per request: method, route, status, bytes, duration, request_id.
// The route is the pattern the router recorded on the request, else what route says, else
// "unmatched".
Middleware AccessLog(std::shared_ptr<Logger> log, RouteOf route = {});

// A handler that throws is answered "internal_error" (when nothing was sent yet) after the record
// "panic in handler"; the server goes on serving.
Middleware Recoverer(std::shared_ptr<Logger> log);

// The middlewares (first listed runs first) for the paths beginning with prefix only.
Middleware OnPrefix(std::string prefix, std::vector<Middleware> chain);

// A body longer than limit bytes is refused with "bad_request" "Corpo della richiesta troppo
// grande." before the handler runs (a negative limit counts as 0).
Middleware LimitBody(std::int64_t limit);
// A state-changing request with a body or a Content-Type must be JSON ("application/json" or "+json").
Middleware RequireJSON();

// An upload the API accepts in place of JSON.
struct Upload {
  std::string Method;
  std::function<bool(std::string_view path)> Match;
  std::vector<std::string> MediaTypes;  // lower case
  std::int64_t MaxBytes = 0;
};
// The first matching upload rule decides the media types and limit; other requests get the
// default limit and the JSON rule.
Middleware APIBody(std::int64_t default_limit, std::vector<Upload> uploads);
// "/api/admin/v1/establishments/<id>/imports", exactly.
bool IsImportUploadPath(std::string_view path);

// The lower-cased media type of a Content-Type value, parameters dropped; empty when malformed.
std::string MediaType(std::string_view content_type);

}  // namespace velmora::http::middleware
