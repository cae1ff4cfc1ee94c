#pragma once
// What the tests see of the assembled server's answers.
#include <string_view>

namespace velmora::http::httpserver {

struct ObservedAnswer {
  std::string_view method;        // a HEAD request reports as GET
  std::string_view pattern;       // the route it was routed to, empty for none
  int status;
  std::string_view media;         // the Content-Type without its parameters, empty for none
  std::string_view problem_type;  // a problem's type, empty for any other answer
  std::string_view body;          // of a JSON answer; empty for any other, or one too long to keep
};

// For the tests: every handler New builds afterwards reports each of its answers here.
using AnswerObserver = void (*)(const ObservedAnswer& answer);
void ObserveAnswers(AnswerObserver observer);

}  // namespace velmora::http::httpserver
