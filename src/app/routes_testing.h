#pragma once
// Requests that reach every operation of the route table: the walks over all routes.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "http/api/contract/server.h"
#include "http/api/samples_testing.h"
#include "http/httpserver/answers_testing.h"

namespace velmora::app::testing {

// A value the binding takes for the parameter, so that the request reaches its operation.
inline std::string Acceptable(const http::api::ParamInfo& p, const std::map<std::string, std::string>& known) {
  if (auto it = known.find(std::string(p.name)); it != known.end()) return it->second;
  if (!p.values.empty()) return std::string(p.values.front());
  if (p.format == "uuid") return NewUUIDv7();
  if (p.type == "date" || p.format == "date") return "2026-07-01";
  if (p.type == "integer") return "1";
  if (p.type == "boolean") return "true";
  return "x";
}

struct Route {
  std::string method, target, headers, content_type, body;
};

inline Route Build(const http::api::OperationInfo& op, const std::map<std::string, std::string>& known) {
  Route r{std::string(op.method), std::string(op.path), "", "", ""};
  std::string query;
  for (const http::api::ParamInfo& p : op.params) {
    const std::string value = Acceptable(p, known);
    if (p.in == "path") {
      auto at = r.target.find("{" + std::string(p.name) + "}");
      if (at != std::string::npos) r.target.replace(at, p.name.size() + 2, value);
    } else if (p.in == "query" && (p.bound_required || !p.values.empty() || p.format == "uuid")) {
      query += (query.empty() ? "?" : "&") + std::string(p.name) + "=" + value;
    } else if (p.in == "header" && p.bound_required) {
      const std::string v = p.name == "If-Match" ? "\"1\"" : p.name == "Idempotency-Key" ? NewUUIDv7() : value;
      r.headers += std::string(p.name) + ": " + v + "\r\n";
    }
  }
  r.target += query;
  if (!op.body.empty()) {
    // A JSON body with the members its record requires, so that it passes decoding.
    static const nlohmann::json schemas = nlohmann::json::parse(http::testing::DeclaredSchemas());
    r.content_type = op.body_raw ? std::string(op.body) : "application/json";
    r.body = op.body_raw ? "x" : http::api::testing::Samples(schemas).OfRecord(std::string(op.body)).dump();
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    r.content_type = "application/json";
  }
  return r;
}

// The operations in walking order: those that end the session or remove what later routes
// read (sign-out, deletions) go last.
inline std::vector<const http::api::OperationInfo*> WalkOrder() {
  std::vector<const http::api::OperationInfo*> ops;
  for (const auto& op : http::api::kOperations) ops.push_back(&op);
  auto late = [](const http::api::OperationInfo* op) { return op->method == "DELETE" || op->name == "Logout"; };
  std::stable_partition(ops.begin(), ops.end(), [&](const http::api::OperationInfo* op) { return !late(op); });
  return ops;
}

}  // namespace velmora::app::testing
