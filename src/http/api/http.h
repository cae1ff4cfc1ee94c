#pragma once
// A small HTTP model of our own, so that the router, the binding and the handlers do not
// depend on the library that carries the bytes (the server adapts its requests to this).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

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
  // Filled by the router: the values of the pattern's parameters, as matched.
  std::vector<std::pair<std::string, std::string>> path_values;

  // Splits a request target ("/a%2Fb/c?x=1") into path, raw_path and raw_query.
  // Throws errors::Error when the path holds a malformed escape.
  static Request FromTarget(std::string method, std::string_view target);

  // The router's value for a path parameter, empty when there is none.
  std::string_view PathValue(std::string_view name) const;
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
  std::string body_;
};

// Percent-decoding of one path segment ("+" stays "+"); nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Percent-decoding of a query key or value ("+" is a blank); nullopt on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace velmora::http::api
