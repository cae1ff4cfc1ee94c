#include "http/api/wrapper.h"

namespace velmora::http::api {

void DefaultErrorHandler(ResponseWriter& w, Request&, const errors::Error& err) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(400);
  w.Write(err.what());
  w.Write("\n");
}

void WriteNotImplemented(ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/problem+json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(501);
  w.Write(R"({"status":501,"title":"Operazione non ancora disponibile","type":"not_implemented"})");
}

WrapperBase::WrapperBase(std::vector<Middleware> middlewares, ErrorHandler error_handler)
    : HandlerMiddlewares(std::move(middlewares)),
      ErrorHandlerFunc(error_handler ? std::move(error_handler) : ErrorHandler(DefaultErrorHandler)) {}

void WrapperBase::Serve(ResponseWriter& w, Request& r, Handler operation) const {
  for (const auto& m : HandlerMiddlewares) operation = m(std::move(operation));
  operation(w, r);
}

}  // namespace velmora::http::api
