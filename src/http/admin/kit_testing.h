#pragma once
// Drives handlers written in a test through the generated router, with the binding failures
// answered as the server answers them.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/api/contract/server.h"
#include "http/problem/problem.h"

namespace velmora::http::admin::kittest {

struct Answer {
  int status;
  std::string body;
  api::Headers headers;
  std::string Header(std::string_view name) const { return std::string(headers.Get(name).value_or("-")); }
};

inline Answer Serve(api::OperationSets server, const std::string& method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  api::RouterOptions options;
  options.ErrorHandlerFunc = problem::BindError;
  api::Handler handler = api::HandlerWithOptions(server, options);
  api::Request r = api::Request::FromTarget(method, target);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  r.body = std::move(body);
  api::ResponseRecorder w;
  handler(w, r);
  return {w.Status(), w.Body(), w.Sent()};
}

// One request: the answer's status, what reached the service (empty when nothing did, as the
// test's handler records it in `got`) and a text the answer's body holds.
struct RouteCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status;
  const char* got;
  const char* contains;
};

template <class Server>
void RunCases(const std::string& method, const std::string& target, std::span<const RouteCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server h;
    Answer a = Serve(h, method, target, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(h.got, c.got);
    EXPECT_NE(a.body.find(c.contains), std::string::npos) << a.body;
  }
}

}  // namespace velmora::http::admin::kittest
