#include "http/httpserver/answers_testing.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "http/api/contract/server.h"
#include "http/httpserver/observe.h"

namespace velmora::http::testing {

bool Declared(std::string_view operation, int status, std::string_view type) {
  const auto key = [](const DeclaredAnswer& a) { return std::tuple(a.operation, a.status, a.type); };
  return std::ranges::binary_search(DeclaredAnswers(), std::tuple(operation, status, type), {}, key);
}

std::vector<std::string> Undeclared(const std::set<SeenAnswer>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) {
    const auto op = std::ranges::find_if(api::kOperations, [&](const api::OperationInfo& o) {
      return o.method == s.method && o.path == s.pattern;
    });
    if (op == api::kOperations.end() || Declared(op->name, s.status, s.type)) continue;
    out.push_back(std::string(op->name) + " (" + s.method + " " + s.pattern + ") answered " +
                  std::to_string(s.status) + (s.type.empty() ? std::string(" without a problem") : " " + s.type) +
                  ", which the API description does not declare");
  }
  return out;
}

namespace {

std::mutex seen_mu;
std::set<SeenAnswer>& SeenAnswers() {
  static auto* seen = new std::set<SeenAnswer>;  // outlives every server of the program
  return *seen;
}

void Record(std::string_view method, std::string_view pattern, int status, std::string_view type) {
  // 499: the client went away and saw nothing.
  if (pattern.empty() || status == 499) return;
  std::lock_guard lock(seen_mu);
  SeenAnswers().insert({std::string(method), std::string(pattern), status, std::string(type)});
}

class HoldAnswersToTheDescription : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(seen_mu);
    for (const auto& line : Undeclared(SeenAnswers())) ADD_FAILURE() << line;
  }
};

[[maybe_unused]] const bool installed = [] {
  httpserver::ObserveAnswers(&Record);
  ::testing::AddGlobalTestEnvironment(new HoldAnswersToTheDescription);
  return true;
}();

}  // namespace
}  // namespace velmora::http::testing
