#pragma once
// The answers of the server itself, outside the API route table: liveness and readiness, HEAD
// served as GET, and the fallbacks for unknown paths and methods (the front-end files first).
#include <memory>
#include <string>

#include "core/context.h"
#include "http/api/http.h"

namespace velmora::store {
class DB;
}
namespace velmora::http::statics {
class Handler;
}

namespace velmora::http::server {

class ReadinessChecker {
 public:
  virtual ~ReadinessChecker() = default;
  // Throws when the database cannot be reached.
  virtual void Ping(const Context& ctx) = 0;
  // Whether every migration is applied; throws when that cannot be told.
  virtual bool MigrationsAligned(const Context& ctx) = 0;
};

// Over the database and the migration set embedded for its dialect.
std::shared_ptr<ReadinessChecker> DatabaseReadiness(store::DB& db);

// GET /healthz: always 200 {"status":"ok","version":...}.
api::Handler Healthz(std::string version);
// GET /readyz: both checks within 3 s; 200 "ok" only when the database answers and the schema
// is current, else 503 "unavailable". A null checker answers {"database":"not configured"}.
api::Handler Readyz(std::shared_ptr<ReadinessChecker> checker);

// Routes a HEAD request as the GET of the same path (the server sends no body for it).
api::Middleware HeadAsGet();

// For unknown paths: the front-end files (when given) for their GET paths, then the problem
// "not_found" under /api/ and the plain-text 404 elsewhere; another method on a front-end path
// gets "method_not_allowed".
api::Handler NotFound(std::shared_ptr<statics::Handler> front_end);
// For a known path with a method it does not offer: the problem "method_not_allowed".
api::Handler MethodNotAllowed();

}  // namespace velmora::http::server
