#include "http/httpserver/answers_testing.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "http/api/contract/server.h"
#include "http/httpserver/httpserver.h"

namespace velmora::http::httpserver::testing {

bool Declared(std::string_view operation, int status, std::string_view type) {
  const auto key = [](const DeclaredAnswer& a) { return std::tuple(a.operation, a.status, a.type); };
  return std::ranges::binary_search(DeclaredAnswers(), std::tuple(operation, status, type), {}, key);
}

namespace {

struct Seen {
  std::string method;
  std::string pattern;
  int status;
  std::string type;
  auto operator<=>(const Seen&) const = default;
};

std::mutex seen_mu;
std::set<Seen>& SeenAnswers() {
  static auto* seen = new std::set<Seen>;  // outlives every server of the program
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
    for (const auto& s : SeenAnswers()) {
      const auto op = std::ranges::find_if(api::kOperations, [&](const api::OperationInfo& o) {
        return o.method == s.method && o.path == s.pattern;
      });
      // Not an operation of the description: health, static files, another method.
      if (op == api::kOperations.end()) continue;
      if (!Declared(op->name, s.status, s.type)) {
        ADD_FAILURE() << op->name << " (" << s.method << " " << s.pattern << ") answered " << s.status
                      << (s.type.empty() ? std::string(" without a problem") : " " + s.type)
                      << ", which the API description does not declare";
      }
    }
  }
};

[[maybe_unused]] const bool installed = [] {
  ObserveAnswers(&Record);
  ::testing::AddGlobalTestEnvironment(new HoldAnswersToTheDescription);
  return true;
}();

}  // namespace
}  // namespace velmora::http::httpserver::testing
