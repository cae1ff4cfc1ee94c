#pragma once
// The access handlers over the real services and a migrated test database: a request carries
// a principal and a client address in its context, as the middleware would have left them.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/auth/testing.h"
#include "http/admin/access_handlers.h"
#include "http/admin/system_handlers.h"
#include "http/admin/kit_testing.h"
#include "http/middleware/idempotency.h"
#include "reqctx/reqctx.h"

namespace velmora::http::admin::accesstest {

inline constexpr char kClientIP[] = "203.0.113.9";

class World : public auth::testing::World {
 protected:
  kittest::Answer Call(const std::string& method, const std::string& target, std::string body = "",
                       const auth::Principal* who = nullptr,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    api::RouterOptions options;
    options.ErrorHandlerFunc = problem::BindError;
    api::OperationSets sets(h_);
    sets.System = &system_;
    api::Handler handler = api::HandlerWithOptions(sets, options);
    // Through the idempotency layer as in the server, so that a secret's answer is seen unkept.
    handler = middleware::Idempotency({.DB = &db(), .Clock = clock_})(handler);
    api::Request r = api::Request::FromTarget(method, target);
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    r.body = std::move(body);
    Context ctx = reqctx::With(ctx_, reqctx::Info{.RequestID = "req-1", .ClientIP = kClientIP});
    if (who != nullptr) ctx = auth::WithPrincipal(ctx, std::make_shared<const auth::Principal>(*who));
    r.ctx = ctx;
    api::ResponseRecorder w;
    handler(w, r);
    return {w.Status(), w.Body(), w.Sent()};
  }

  static nlohmann::json JSON(const kittest::Answer& a) { return nlohmann::json::parse(a.body); }

  // The problem's field errors as "field: message" lines.
  static std::vector<std::string> Fields(const kittest::Answer& a) {
    std::vector<std::string> out;
    auto j = nlohmann::json::parse(a.body);
    for (const auto& e : j.value("errors", nlohmann::json::array()))
      out.push_back(e["field"].get<std::string>() + ": " + e["message"].get<std::string>());
    return out;
  }

  static std::string TypeOf(const kittest::Answer& a) {
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_object() ? j.value("type", "") : "";
  }

  AccessHandlers h_;
  SystemHandlers system_;
};

}  // namespace velmora::http::admin::accesstest
