#pragma once
// For the tests: a test program that serves the API holds every answer it gives to the API
// description. Its build links answers_testing.cpp in, which records each answer and, when the
// program ends, fails it for every operation, status, problem type and media type the description
// does not declare, and for every JSON body (the first few of each answer) that breaks its schema.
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
  std::string_view type;    // the problem's; empty for an answer that is none
  std::string_view media;   // empty for an answer without a body
  std::string_view schema;  // of a JSON body, as JSON; a problem's type and status are the answer's
};

// Every answer the OpenAPI document declares, one for each media type, ordered by operation,
// status, type and media type (generated with the document).
std::span<const DeclaredAnswer> DeclaredAnswers();
// The document's components.schemas, as JSON.
std::string_view DeclaredSchemas();

// Whether the document declares that answer.
bool Declared(std::string_view operation, int status, std::string_view type);

// An answer as the server reported it: the route pattern it was routed to, and its media type
// without parameters (empty for none).
struct SeenAnswer {
  std::string method;
  std::string pattern;
  int status;
  std::string type;
  std::string media;
  auto operator<=>(const SeenAnswer&) const = default;
};

// One line for each answer of an operation that the document does not declare, naming the
// operation, the status and the problem type, or that comes as a media type the document does
// not declare for it; answers of routes that are no operation (static files) do not count.
std::vector<std::string> Undeclared(const std::set<SeenAnswer>& seen);

// Where a JSON value breaks a schema (both as JSON text) of the subset the document uses, its
// $refs pointing into the document's schemas, as "where: what"; empty when it keeps to it.
std::string SchemaViolation(std::string_view schema, std::string_view value);

// Where a declared answer's JSON body breaks its schema, as "operation status: where: what";
// empty when it keeps to it, and for a body the document gives no JSON schema.
std::string BodyViolation(std::string_view operation, int status, std::string_view type, std::string_view media,
                          std::string_view body);

}  // namespace velmora::http::testing
