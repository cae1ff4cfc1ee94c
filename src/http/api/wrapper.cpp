/*
 * Writes the API's error answers and runs operations inside their middlewares. Each answer sets
 * its headers before WriteHeader and the body after it; a not_implemented answer is filled in here
 * and goes out through the same problem writer as any other.
 */
#include "http/api/wrapper.h"

#include "http/api/contract/access_types.h"
#include "reqctx/reqctx.h"

namespace velmora::http::api {

void DefaultErrorHandler(ResponseWriter& w, Request&, const errors::Error& err) {
  // A length set earlier for another body would not match the text written here.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(400);
  w.Write(err.what());
  w.Write("\n");
}

void WriteProblemJSON(ResponseWriter& w, const Problem& p) {
  auto& h = w.Header();
  h.Set("Content-Type", "application/problem+json");
  h.Set("Cache-Control", "no-store");
  if (p.retry_after) h.Set("Retry-After", std::to_string(*p.retry_after));
  w.WriteHeader(p.status);
  std::string body = WriteJSON(p).dump();
  body.push_back('\n');
  w.Write(body);
}

void WriteNotImplemented(ResponseWriter& w, const Request& r) {
  Problem p;
  p.status = 501;
  p.title = "Operazione non ancora disponibile";
  p.type = ProblemType("not_implemented");
  p.instance = r.path;
  if (auto id = reqctx::From(r.ctx)->RequestID; !id.empty()) p.request_id = std::move(id);
  WriteProblemJSON(w, p);
}

WrapperBase::WrapperBase(std::vector<Middleware> middlewares, ErrorHandler error_handler)
    : HandlerMiddlewares(std::move(middlewares)),
      ErrorHandlerFunc(error_handler ? std::move(error_handler) : ErrorHandler(DefaultErrorHandler)) {}

void WrapperBase::Serve(ResponseWriter& w, Request& r, Handler operation) const {
  // Each middleware wraps what the previous ones built: {A, B} gives B(A(operation)), so B sees
  // the request first.
  for (const auto& m : HandlerMiddlewares) operation = m(std::move(operation));
  operation(w, r);
}

}  // namespace velmora::http::api
