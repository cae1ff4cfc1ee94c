#pragma once
// For the tests: a test program that serves the API holds every answer it gives to the API
// description. Its build links answers_testing.cpp in, which records each answer and, when the
// program ends, fails it for every operation, status and problem type the description does not
// declare.
#include <compare>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::http::testing {

struct DeclaredAnswer {
  std::string_view operation;
  int status;
  std::string_view type;  // the problem's; empty for an answer that is none
};

// Every answer the OpenAPI document declares, ordered by operation, status and type (generated
// with the document).
std::span<const DeclaredAnswer> DeclaredAnswers();

// Whether the document declares that answer.
bool Declared(std::string_view operation, int status, std::string_view type);

// An answer as the server reported it: the route pattern it was routed to.
struct SeenAnswer {
  std::string method;
  std::string pattern;
  int status;
  std::string type;
  auto operator<=>(const SeenAnswer&) const = default;
};

// One line for each answer of an operation that the document does not declare, naming the
// operation, the status and the problem type; answers of other routes (health, static files)
// do not count.
std::vector<std::string> Undeclared(const std::set<SeenAnswer>& seen);

}  // namespace velmora::http::testing
