#pragma once
// For the tests: a test program that serves the API holds every answer it gives to the API
// description. Its build links answers_testing.cpp in, which records each answer and, when the
// program ends, fails it for every operation, status and problem type the description does not
// declare.
#include <span>
#include <string_view>

namespace velmora::http::httpserver::testing {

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

}  // namespace velmora::http::httpserver::testing
