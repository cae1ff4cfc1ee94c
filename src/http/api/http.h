#pragma once
// A small HTTP model of our own, so that the router, the binding and the handlers do not
// depend on the library that carries the bytes (the server adapts its requests to this).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/http_request.h"

namespace velmora::http::api {

// Header lines in arrival order; names compare without regard to letter case.
class Headers {
 public:
  using Line = std::pair<std::string, std::string>;

  // The first value of that name, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Every line of that name, in order (one entry per header line).
  std::vector<std::string_view> Values(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every line of that name with one line.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Line>& Lines() const { return lines_; }

 private:
  std::vector<Line> lines_;
};

struct Request {
  Context ctx = Context::Background();
  std::string method;
  std::string path;        // decoded
  std::string raw_path;    // the escaped form, kept only when decoding lost something ("%2F")
  std::string raw_query;   // after "?", as sent
  Headers headers;
  std::string body;
  std::string remote_addr;
  bool tls = false;        // arrived over the server's own TLS listener
  // Filled by the router: the values of the pattern's parameters, as matched.
  std::vector<std::pair<std::string, std::string>> path_values;
  // Filled by the router: the pattern of the route that answers, with its placeholders
  // ("/api/admin/v1/establishments/{establishmentId}"); empty when none did.
  std::string pattern;

  // Splits a request target ("/a%2Fb/c?x=1") into path, raw_path and raw_query.
  // Throws errors::Error when the path holds a malformed escape.
  static Request FromTarget(std::string method, std::string_view target);

  // The router's value for a path parameter, empty when there is none.
  std::string_view PathValue(std::string_view name) const;
  // What extension ports may read of the request; the body cut to at most max_body bytes.
  HTTPRequestView View(std::size_t max_body) const;
};

// An answer handed over to the server's network side (ResponseWriter::Detach): the handler
// returns its worker at once, and the answer goes on for as long as the stream is open, driven by
// callbacks instead of a waiting thread (the live event stream, long polls).
//
// Every member may be called from any thread. The callbacks (write completions, OnClose, Post,
// After) run one at a time on the connection's own sequence, never inside the caller.
class Stream {
 public:
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Stream() = default;
  // Queues bytes behind the earlier ones; each write is pushed to the client as soon as the
  // ones before it are out. done(ok), when given, runs once the bytes reached the socket (true)
  // or the stream ended first (false). A write that does not finish within the write time-out
  // ends the stream.
  virtual void Write(std::string data, std::function<void(bool ok)> done = {}) = 0;
  // Ends the answer once the queued bytes are out. Safe to call more than once.
  virtual void Close() = 0;
  // True once the stream ended or is ending: closed, client gone, a write failed or the server
  // is shutting down (which ends every detached stream at once).
  virtual bool Ended() const = 0;
  // fn runs once when the stream ends, whatever the reason (soon, when it already has).
  virtual void OnClose(std::function<void()> fn) = 0;
  // Runs fn in the stream's sequence (not after the stream ended).
  virtual void Post(std::function<void()> fn) = 0;
  // Runs fn in the stream's sequence after d, unless the returned function was called first or
  // the stream ended.
  virtual std::function<void()> After(Duration d, std::function<void()> fn) = 0;
  // The deadline of each later write; the server's write time-out until set.
  virtual void SetWriteTimeout(Duration d) = 0;
  // Runs fn on the server's worker pool, never in the stream's sequence: blocking work (a database
  // query) that the answer needs later. Not run once the stream ended.
  virtual void Work(std::function<void()> fn) = 0;
  // For a stream whose head was held back (Detach(Head::Held)): the whole answer after all, with
  // its own status, these headers over the ones set before the detach, and body in place of
  // anything written before it; then the end. Does nothing once the head is on its way.
  virtual void Reply(int status, Headers headers, std::string body) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's headers; changes after the first write are not sent.
  virtual Headers& Header() = 0;
  // Sends the status line and the headers; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (after WriteHeader(200) when nothing was sent yet).
  virtual void Write(std::string_view data) = 0;
  // Streaming answers (event stream, long polls) push what was written so far to the client.
  virtual void Flush() {}
  // The request's context; streaming answers watch it to learn that the client went away.
  virtual bool ClientGone() const { return false; }
  // When a detached answer's status line and headers go out: at once (an event stream), or held
  // back until its first write or its end, so that an answer that waits can still fail with a
  // status of its own (a long poll, Stream::Reply).
  enum class Head { Now, Held };
  // Hands the answer over to a stream (status and headers as set so far) so that the handler can
  // return without ending it. nullptr when this writer cannot stream: then nothing changed.
  // Writers that wrap another one must pass the call on.
  virtual std::shared_ptr<Stream> Detach(Head = Head::Now) { return nullptr; }
  // Gives the answer up as failed once its headers may be out: nothing more is written and the
  // connection closes, a streamed answer without its last chunk, so that the client sees a cut
  // download instead of a complete-looking one. Writers that wrap another one pass it on.
  virtual void Abort() {}
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Keeps the answer in memory: tests, and callers that answer a request in process.
class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void Flush() override { ++flushes_; }
  void Abort() override { aborted_ = true; }
  bool ClientGone() const override { return client_gone_; }

  // As after the client closed its connection.
  void SetClientGone() { client_gone_ = true; }
  bool Aborted() const { return aborted_; }
  int Status() const { return status_ == 0 ? 200 : status_; }
  const Headers& Sent() const { return sent_ ? sent_headers_ : headers_; }
  const std::string& Body() const { return body_; }
  int Flushes() const { return flushes_; }

 private:
  Headers headers_;
  Headers sent_headers_;
  bool sent_ = false;
  int status_ = 0;
  int flushes_ = 0;
  bool aborted_ = false;
  bool client_gone_ = false;
  std::string body_;
};

// Percent-decoding of one path segment ("+" stays "+"); nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Percent-decoding of a query key or value ("+" is a blank); nullopt on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace velmora::http::api
