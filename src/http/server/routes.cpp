/*
 * Builds the server's own handlers as closures that own their captured values, so they can outlive
 * the calls that made them. Liveness sends a body serialised in advance, while readiness asks its
 * checker on each request and turns thrown exceptions into words in the JSON. The fallbacks look
 * at the path first and the method second, and rely on HEAD having been rewritten to GET before
 * they run.
 */
#include "http/server/routes.h"

#include <nlohmann/json.hpp>

#include "http/problem/problem.h"
#include "http/static/static.h"
#include "migrations/runner.h"
#include "store/db.h"

namespace velmora::http::server {

using namespace std::chrono_literals;

namespace {

void WriteJSON(api::ResponseWriter& w, int status, const nlohmann::json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(value.dump() + "\n");
}

void ProblemNotFound(api::ResponseWriter& w, const api::Request& r) { problem::Write(w, &r, "not_found"); }
void ProblemMethodNotAllowed(api::ResponseWriter& w, const api::Request& r) {
  problem::Write(w, &r, "method_not_allowed");
}

// Keeps a reference, so the store::DB must outlive the checker and the handlers that share it.
class DatabaseChecker final : public ReadinessChecker {
 public:
  explicit DatabaseChecker(store::DB& db) : db_(db) {}
  void Ping(const Context& ctx) override { db_.Ping(ctx); }
  bool MigrationsAligned(const Context& ctx) override {
    migrations::Runner runner(db_, migrations::Embedded(db_.Dialect()));
    return runner.Aligned(ctx);
  }

 private:
  store::DB& db_;
};

}  // namespace

std::shared_ptr<ReadinessChecker> DatabaseReadiness(store::DB& db) { return std::make_shared<DatabaseChecker>(db); }

api::Handler Healthz(std::string version) {
  // A constant answer, written once.
  auto body = nlohmann::json{{"status", "ok"}, {"version", version}}.dump() + "\n";
  return [body = std::move(body)](api::ResponseWriter& w, api::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(body);
  };
}

api::Handler Readyz(std::shared_ptr<ReadinessChecker> checker) {
  return [checker = std::move(checker)](api::ResponseWriter& w, api::Request& r) {
    // One deadline covers both checks: a ping that takes 2 s leaves 1 s for the migrations.
    auto [ctx, cancel] = WithTimeout(r.ctx, 3s);
    nlohmann::json checks = nlohmann::json::object();
    bool ok = false;
    if (!checker) {
      checks["database"] = "not configured";
    } else {
      // A failed ping does not skip the migration check; each result is reported by itself.
      bool db_ok = true;
      try {
        checker->Ping(ctx);
      } catch (const std::exception&) {
        db_ok = false;
      }
      std::string migrations = "unknown";
      try {
        migrations = checker->MigrationsAligned(ctx) ? "ok" : "pending";
      } catch (const std::exception&) {
        // the answer says "unknown"
      }
      checks["database"] = db_ok ? "ok" : "unreachable";
      checks["migrations"] = migrations;
      ok = db_ok && migrations == "ok";
    }
    // Both checks have returned, so the time-out is ended before the answer is written.
    cancel();
    w.Header().Set("Cache-Control", "no-store");
    // nlohmann::json sorts object keys, so "checks" comes before "status" in the body.
    WriteJSON(w, ok ? 200 : 503, {{"checks", checks}, {"status", ok ? "ok" : "unavailable"}});
  };
}

api::Middleware HeadAsGet() {
  return [](api::Handler next) {
    return [next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      // Changes the request in place: whatever runs after this sees only GET.
      if (r.method == "HEAD") r.method = "GET";
      next(w, r);
    };
  };
}

api::Handler NotFound(std::shared_ptr<statics::Handler> front_end) {
  return [front_end = std::move(front_end)](api::ResponseWriter& w, api::Request& r) {
    if (front_end && statics::IsFrontEndPath(r.path)) {
      if (r.method == "GET") {
        front_end->Serve(w, r);
      } else {
        w.Header().Set("Allow", "GET");
        ProblemMethodNotAllowed(w, r);
      }
      return;
    }
    // The trailing slash counts: "/api" itself does not match here and gets the plain text.
    if (r.path.starts_with("/api/")) return ProblemNotFound(w, r);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
  };
}

api::Handler MethodNotAllowed() {
  return [](api::ResponseWriter& w, api::Request& r) { ProblemMethodNotAllowed(w, r); };
}

}  // namespace velmora::http::server
