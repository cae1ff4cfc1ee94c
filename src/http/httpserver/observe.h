#pragma once
// What the tests see of the assembled server's answers.
#include <string_view>

namespace velmora::http::httpserver {

// For the tests: every handler New builds afterwards reports each of its answers here, with the
// route pattern it was routed to (empty for none), the status and a problem's type (empty for
// any other answer). A HEAD request reports as GET.
using AnswerObserver = void (*)(std::string_view method, std::string_view pattern, int status,
                                std::string_view problem_type);
void ObserveAnswers(AnswerObserver observer);

}  // namespace velmora::http::httpserver
