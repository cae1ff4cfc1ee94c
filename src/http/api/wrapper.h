#pragma once
// What the generated route table and binding steps share.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "http/api/http.h"
#include "http/api/router.h"

namespace velmora::http::api {

// Answers a request whose parameters could not be bound.
using ErrorHandler = std::function<void(ResponseWriter&, Request&, const errors::Error&)>;

struct RouterOptions {
  // Put in front of every path pattern.
  std::string BaseURL;
  // The router the operations are registered on; absent: a new one.
  std::shared_ptr<Router> BaseRouter;
  // Around each operation, after binding; the last given is the outermost.
  std::vector<Middleware> Middlewares;
  // Absent: DefaultErrorHandler.
  ErrorHandler ErrorHandlerFunc;
};

// 400, "text/plain; charset=utf-8", nosniff, the error's text and a line feed.
void DefaultErrorHandler(ResponseWriter& w, Request& r, const errors::Error& err);

struct Problem;
// Content-Type, Cache-Control: no-store, Retry-After when set, the status, the JSON and a line feed.
void WriteProblemJSON(ResponseWriter& w, const Problem& p);

// The problem not_implemented (501), the answer of an operation nobody implements, with the
// request's path as instance and its request id, as every other problem answer carries them.
void WriteNotImplemented(ResponseWriter& w, const Request& r);

class WrapperBase {
 public:
  WrapperBase(std::vector<Middleware> middlewares, ErrorHandler error_handler);

  std::vector<Middleware> HandlerMiddlewares;
  ErrorHandler ErrorHandlerFunc;

 protected:
  // Runs the operation through the handler middlewares.
  void Serve(ResponseWriter& w, Request& r, Handler operation) const;
};

}  // namespace velmora::http::api
