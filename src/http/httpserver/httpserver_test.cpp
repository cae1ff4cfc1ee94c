/*
 * Sends requests through the assembled handler and holds what comes back against the API
 * description. The fixture migrates an SQLite database, builds the handler from a Deps without
 * services and serves it, so its tests see the chain from the middleware down to the fallbacks.
 * The declaration tests start no server: they give made-up answers, schemas and the
 * created-collections table to the checks and compare the verdicts. The last two tests set up
 * servers of their own, one logging to memory, the other with a signed-in owner and an event bus.
 * The fixture is built anew for each of its tests, so they share no state.
 */
#include "http/httpserver/httpserver.h"
#include "http/httpserver/answers_testing.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "calendar/date.h"
#include "domain/audit/audit.h"
#include "domain/auth/service.h"
#include "domain/establishment/service.h"
#include "domain/event/bus.h"
#include "http/api/contract/server.h"
#include "http/httpserver/created.h"
#include "http/middleware/testing.h"
#include "http/server/testing.h"
#include "http/server/tls_testing.h"
#include "http/sse/sse.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "http/server/routes.h"
#include "migrations/runner.h"
#include "store/testing.h"

namespace velmora::http::httpserver {
namespace {

// The order of the fields matters on the way down: members are destroyed in reverse, so the server
// goes first, then the handler, and last the database, which Options holds by bare pointer.
class Assembly : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = std::make_unique<store::TestDB>("sqlite");
    // Has to run before the requests: the readiness test expects the migrations check to say ok.
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(Context::Background());
    // No service is set. That is why the tests below expect 401 where the admin area needs a
    // caller and 501 from a well-formed call to the public catalogue.
    Deps d;
    d.DB = t_->db.get();
    d.Version = "1.2.3";
    d.Readiness = server::DatabaseReadiness(*t_->db);
    // d ends with SetUp, but the database it points to does not, because t_ owns it. Moving the
    // database into a local here would leave the handler with a dangling pointer.
    handler_ = New(d);
    srv_ = std::make_unique<testing::TestServer>(handler_);
  }
  std::unique_ptr<store::TestDB> t_;
  // Kept beside srv_ so that a test can put the same handler behind a second listener, as the TLS
  // test does.
  api::Handler handler_;
  std::unique_ptr<testing::TestServer> srv_;
};

// A path that matches nothing is answered by its area: 401 under the admin prefix, a 404 problem
// document under the public one, 404 elsewhere. A known path asked with the wrong method gives 405
// instead.
TEST_F(Assembly, HealthReadinessAndFallbacks) {
  auto h = srv_->Do("GET", "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(nlohmann::json::parse(h.body)["version"], "1.2.3");
  EXPECT_FALSE(h.Header("X-Request-ID").empty());  // the global chain ran
  EXPECT_EQ(srv_->Do("HEAD", "/healthz").status, 200);

  auto r = srv_->Do("GET", "/readyz");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["checks"]["migrations"], "ok");

  auto nf = srv_->Do("GET", "/api/admin/v1/nothing-here");
  EXPECT_EQ(nf.status, 401);  // the admin area asks who is calling before anything else
  // The public area asks for no caller, so here the missing route itself shows, and it has to come
  // as a problem document.
  auto pub = srv_->Do("GET", "/api/public/v1/nothing/here/at/all");
  EXPECT_EQ(pub.status, 404);
  EXPECT_EQ(pub.Header("Content-Type"), "application/problem+json");
  auto plain = srv_->Do("GET", "/no-such-page");
  EXPECT_EQ(plain.status, 404);
  EXPECT_EQ(srv_->Do("DELETE", "/healthz").status, 405);
}

// With no services a well-formed catalogue call answers 501, so the 400 here shows that the query
// is checked before the operation gets its turn.
TEST_F(Assembly, QueryValuesOutsideTheDescriptionAndOtherMethodsAreProblems) {
  // Two of the three values are wrong. slots=am draws no entry in the errors below, which proves
  // that a good value is not reported along with its neighbours.
  auto bad = srv_->Do("GET", "/api/public/v1/sole/catalog?zone_id=not-a-uuid&slots=am&formula=weekend");
  ASSERT_EQ(bad.status, 400) << bad.body;
  auto j = nlohmann::json::parse(bad.body);
  EXPECT_EQ(j["type"], "validation_failed");
  // Arrays compare in order, so this also fixes the order of the entries: formula comes before
  // zone_id although the query names them the other way round.
  EXPECT_EQ(j["errors"], nlohmann::json::parse(R"([{"field":"formula","message":"Formula sconosciuta."},
                                                   {"field":"zone_id","message":"Identificativo non valido."}])"));
  // The path exists for POST, so a GET must be told which method to use through Allow rather than
  // get a 404.
  auto wrong = srv_->Do("GET", "/api/public/v1/sole/quote");
  EXPECT_EQ(wrong.status, 405) << wrong.body;
  EXPECT_EQ(wrong.Header("Allow"), "POST");
  EXPECT_EQ(nlohmann::json::parse(wrong.body)["type"], "method_not_allowed");
}

// The same chain on a TLS listener answers alike over HTTP/2 and HTTP/1.1.
TEST_F(Assembly, AnswersAlikeOverHTTP2AndHTTP11) {
  // A second listener over the fixture's handler_; srv_ plays no part in this test.
  server::testing::TLSServer tls(handler_);
  struct Case {
    std::string flags;
    std::string path;
    int status;
    std::string type;  // the problem's, "" for none
  } const cases[] = {
      {"", "/healthz", 200, ""},
      {"", "/readyz", 200, ""},
      {"", "/api/admin/v1/auth/me", 401, "unauthorized"},
      {"", "/api/public/v1/sole/quote", 405, "method_not_allowed"},
      {"-H 'Content-Type: text/plain' --data-binary x", "/api/admin/v1/auth/login", 415, ""},
      {"", "/api/public/v1/sole/catalog?zone_id=not-a-uuid&slots=am&formula=weekend", 400, "validation_failed"},
  };
  // Each of the six paths is asked once per protocol, twelve requests in all, and both rounds are
  // held to the same expected row.
  for (const auto& c : cases) {
    for (const char* proto : {"--http2", "--http1.1"}) {
      SCOPED_TRACE(std::string(proto) + " " + c.path);
      auto a = server::testing::Curl(std::string(proto) + " " + c.flags, tls.URL(c.path));
      // curl falls back to HTTP/1.1 when the server does not negotiate HTTP/2. Without this check
      // such a fallback would run the same protocol twice and still pass.
      EXPECT_EQ(a.version, std::string(proto) == "--http2" ? "2" : "1.1");
      EXPECT_EQ(a.status, c.status) << a.body;
      // HTTP/2 field names are lower case, so the search uses that form, and the HTTP/1.1 round
      // must satisfy the same search.
      EXPECT_NE(a.head.find("x-request-id: "), std::string::npos) << a.head;
      // An empty type leaves the body unread: the health answers are no problems, and for the 415
      // just the status is held.
      if (!c.type.empty()) {
        EXPECT_EQ(nlohmann::json::parse(a.body)["type"], c.type) << a.body;
      }
    }
  }
}

TEST_F(Assembly, AdminAreaNeedsACallerAndOperationsAnswerNotImplemented) {
  auto me = srv_->Do("GET", "/api/admin/v1/auth/me");
  EXPECT_EQ(me.status, 401) << me.body;
  EXPECT_EQ(nlohmann::json::parse(me.body)["type"], "unauthorized");
  auto meta = srv_->Do("GET", "/api/admin/v1/meta");  // open to anyone, stand-by metadata without a service
  EXPECT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(nlohmann::json::parse(meta.body)["edition"], "server");
  // An operation not built yet answers like every other problem: the path and the request id.
  auto todo = srv_->Do("GET", "/api/public/v1/sole/catalog?x=1");
  // Stops the test here on another status, since the lines below read the body as a problem
  // document.
  ASSERT_EQ(todo.status, 501) << todo.body;
  auto problem = nlohmann::json::parse(todo.body);
  EXPECT_EQ(problem["type"], "not_implemented");
  // The instance is the path alone: the ?x=1 of the request must not appear in it.
  EXPECT_EQ(problem["instance"], "/api/public/v1/sole/catalog");
  // Checked first, so that the comparison below cannot succeed between two empty ids.
  ASSERT_FALSE(todo.Header("X-Request-ID").empty());
  EXPECT_EQ(problem["request_id"], todo.Header("X-Request-ID"));
  // Non-JSON bodies are refused under /api/ before any operation runs.
  auto bad = srv_->Do("POST", "/api/admin/v1/auth/login", "Content-Type: text/plain\r\n", "x");
  EXPECT_EQ(bad.status, 415) << bad.body;
}

// The OpenAPI document says who may call each operation and which problems it answers: an
// anonymous call to any operation is refused as unauthorised exactly where the document asks for
// a caller, and every status it gets is one the document declares for that operation.
TEST_F(Assembly, AnonymousCallsAnswerAsTheOpenAPIDocumentDeclares) {
  std::ifstream in(VELMORA_OPENAPI);
  // Ends the test with the path in the message when the document cannot be opened, instead of
  // failing in the parser on an empty stream.
  ASSERT_TRUE(in) << VELMORA_OPENAPI;
  const auto doc = nlohmann::json::parse(in);
  // Matches a placeholder made of letters, such as {establishmentId}. One with a digit or an
  // underscore in its name would stay in the target as it is.
  const std::regex param(R"(\{[A-Za-z]+\})");
  std::size_t calls = 0;
  for (const auto& [path, item] : doc["paths"].items()) {
    if (path.starts_with("/api/desktop/")) continue;  // mounted by the desktop program alone
    // The replacement is evaluated once per path, so a path with two placeholders gets the same id
    // in both. Being newly made, the id names no record.
    const std::string target = std::regex_replace(path, param, store::NewID());
    // Each member of a path entry is taken for a method. Parameters shared at path level would be
    // sent as a request with the verb PARAMETERS.
    for (const auto& [method, op] : item.items()) {
      std::string verb = method;
      // The lambda takes unsigned char because toupper is undefined for negative values, which a
      // plain char can hold.
      std::ranges::transform(verb, verb.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      std::string headers, body;
      if (op.contains("requestBody")) {
        // JSON objects iterate in key order here, so where an operation accepts several media
        // types the alphabetically first one is sent.
        const std::string media = op["requestBody"]["content"].begin().key();
        headers = "Content-Type: " + media + "\r\n";
        // The smallest body that fits the media type. It need not satisfy the operation, because a
        // refusal is fine as long as its status is declared; the matching Content-Type above keeps
        // the call from being turned away for its media type.
        body = media == "application/json" ? "{}" : "x";
      }
      const auto a = srv_->Do(verb, target, headers, body);
      ++calls;
      SCOPED_TRACE(verb + " " + path + ": " + std::to_string(a.status) + " " + a.body);
      // Compares two truths, so it fails both when a protected operation lets an anonymous call
      // through and when an open one answers 401. The document is const, where [] needs an
      // existing key: each operation must carry a security member, an empty one if it is open.
      EXPECT_EQ(a.status == 401, !op["security"].empty());
      // Response keys are strings, so the exact status must be listed; a default or 4XX entry
      // would not count.
      EXPECT_TRUE(op["responses"].contains(std::to_string(a.status)));
    }
  }
  // A document with no paths would run the loop zero times and pass, hence the lower bound on the
  // calls made.
  EXPECT_GT(calls, 300u) << "the document holds every operation";
}

// The answers the server is known to give beyond what a route, its parameters and body imply
// are declared, and so is the database's refusal, for every operation.
TEST(DeclaredAnswers, HoldWhatTheOperationsAnswer) {
  // An empty type asks for an answer that is no problem, as in the ListBookings row. One operation
  // may appear with the same status and several types: QuoteDailySale has 422 both as no_price and
  // as policy_violation.
  struct Case {
    std::string_view operation;
    int status;
    std::string_view type;
  } const declared[] = {
      {"DeleteSeason", 400, "validation_failed"},  // If-Match that is no version
      {"AnonymizeCustomer", 400, "validation_failed"},
      {"ApplyImportJob", 400, "validation_failed"},
      {"RemoveWaitlistEntry", 400, "validation_failed"},
      {"ResetEmailTemplate", 400, "validation_failed"},
      {"GetImportTemplate", 400, "validation_failed"},
      {"CancelBooking", 428, "precondition_required"},
      {"MoveBooking", 428, "precondition_required"},
      {"MoveBookingGroup", 412, "version_conflict"},
      {"GetPublicBooking", 404, "checkout_not_found"},
      {"GetPublicBookingIcs", 404, "checkout_not_found"},
      {"GetPublicBookingQr", 404, "checkout_not_found"},
      {"CreateDailySale", 409, "spot_unavailable"},
      {"MoveTicket", 409, "spot_unavailable"},
      {"QuoteDailySale", 422, "no_price"},
      {"QuoteEntrySale", 422, "no_price"},
      {"QuoteDailySale", 422, "policy_violation"},  // a same day closed by the rules
      {"CreateDailySale", 422, "policy_violation"},
      {"CreateEntrySale", 422, "policy_violation"},
      {"PollFiscalBridgeJobs", 409, "conflict"},
      {"StreamEvents", 404, "not_found"},
      {"ClearSeasonPassPriceOverride", 400, "validation_failed"},
      {"GenerateMapRows", 428, "precondition_required"},
      {"BookFindSpotProposal", 409, "price_changed"},
      {"RetryPrintJob", 409, "invalid_transition"},
      {"SubmitFiscalBridgeJobResult", 409, "conflict"},
      {"CreateEntrySale", 409, "pool_exhausted"},
      {"ListBookings", 200, ""},
  };
  for (const auto& c : declared) {
    EXPECT_TRUE(testing::Declared(c.operation, c.status, c.type)) << c.operation << " " << c.status << " " << c.type;
  }
  // Goes through the operation table itself, so a newly added operation is held to this rule
  // without a row above.
  for (const auto& op : api::kOperations) {
    if (op.name == "GetReadyz") continue;  // its own readiness answer is its 503
    EXPECT_TRUE(testing::Declared(op.name, 503, "service_unavailable")) << op.name;
  }
  // The other side of the exception: the 503 of GetReadyz is declared without a problem type, and
  // asking for it with one must fail.
  EXPECT_FALSE(testing::Declared("GetReadyz", 503, "service_unavailable"));
  EXPECT_TRUE(testing::Declared("GetReadyz", 503, ""));
  // The rows above would also pass if Declared said yes to everything; this status, declared for
  // no such operation, shows that it does not.
  EXPECT_FALSE(testing::Declared("ListBookings", 418, ""));
  // spot_unavailable with 409 is declared for CreateDailySale, so this fails if the lookup ever
  // stops going by operation.
  EXPECT_FALSE(testing::Declared("GetSeason", 409, "spot_unavailable"));
}

// Of the eight answers seen three are reported: the 409 on the stream, the 503 of GetReadyz in the
// wrong media type, and the 418 on the season. The POST to the stream matches no operation and is
// passed over.
TEST(DeclaredAnswers, AnUndeclaredAnswerIsNamedByOperationStatusTypeAndMedia) {
  constexpr const char* kProblem = "application/problem+json";
  // A set holds each distinct answer once and iterates in sorted order, so the order written here
  // does not decide the order of the messages.
  const std::set<testing::SeenAnswer> seen = {
      {"GET", "/api/admin/v1/stream", 404, "not_found", kProblem},
      {"GET", "/api/admin/v1/stream", 409, "spot_unavailable", kProblem},
      {"POST", "/api/admin/v1/stream", 405, "method_not_allowed", kProblem},  // no operation: not held to it
      {"GET", "/healthz", 200, "", "application/json"},
      {"GET", "/readyz", 503, "", "application/json"},
      {"GET", "/readyz", 503, "", kProblem},
      {"DELETE", "/api/admin/v1/establishments/{establishmentId}/seasons/{seasonId}", 204, "", ""},
      {"DELETE", "/api/admin/v1/establishments/{establishmentId}/seasons/{seasonId}", 418, "", ""},
  };
  // The messages are compared word for word and in order: the DELETE comes first although it was
  // listed last. An undeclared status or type and an undeclared media type are worded differently,
  // the latter naming the declared media.
  EXPECT_EQ(testing::Undeclared(seen),
            (std::vector<std::string>{
                "DeleteSeason (DELETE /api/admin/v1/establishments/{establishmentId}/seasons/{seasonId}) answered 418 "
                "without a problem, which the API description does not declare",
                "StreamEvents (GET /api/admin/v1/stream) answered 409 spot_unavailable, which the API description "
                "does not declare",
                "GetReadyz (GET /readyz) answered 503 without a problem as application/problem+json, which the API "
                "description declares as application/json"}));
}

// A body is held to its answer's schema, down to the member that breaks it.
TEST(DeclaredAnswers, ABodyThatBreaksItsSchemaIsNamed) {
  // A violation gives the operation, the status, a pointer to the faulty member and the reason. A
  // wrong value is reported at the member, as /status for "fine"; a missing one at the object that
  // lacks it, here the root, written as /.
  struct Case {
    std::string_view operation;
    int status;
    std::string_view type;
    std::string_view media;
    std::string_view body;
    std::string_view violation;  // empty: keeps to the schema
  } const cases[] = {
      {"GetHealthz", 200, "", "application/json", R"({"status":"ok","version":"1.2.3"})", ""},
      {"GetHealthz", 200, "", "application/json", R"({"version":"1"})", R"(GetHealthz 200: /: lacks "status")"},
      {"GetHealthz", 200, "", "application/json", R"({"status":"fine","version":"1"})",
       R"(GetHealthz 200: /status: "fine" is none of ["ok"])"},
      {"GetHealthz", 200, "", "application/json", R"({"status":"ok","version":1})",
       R"(GetHealthz 200: /version: 1 is no "string")"},
      {"GetHealthz", 200, "", "application/json", "not json", "GetHealthz 200: the body is no JSON"},
      {"GetReadyz", 503, "", "application/json", R"({"checks":{"database":"unreachable"},"status":"unavailable"})",
       ""},
      // Members of records within lists, and the enumerations they name: "" is no slot restriction.
      {"ListPolicies", 200, "", "application/json",
       R"({"items":[{"active":true,"created_at":"2026-06-01T08:00:00Z","id":"p","name":"n","priority":1,)"
       R"("rules":{"same_day_booking":{"only_slot":""}},"scope":{"channels":["desk"]},"season_id":"s",)"
       R"("updated_at":"2026-06-01T08:00:00Z","version":1}]})",
       ""},
      {"ListPolicies", 200, "", "application/json",
       R"({"items":[{"active":true,"created_at":"2026-06-01T08:00:00Z","id":"p","name":"n","priority":1,)"
       R"("rules":{"same_day_booking":{"only_slot":"FULL"}},"scope":{"channels":["desk"]},"season_id":"s",)"
       R"("updated_at":"2026-06-01T08:00:00Z","version":1}]})",
       R"(ListPolicies 200: /items/0/rules/same_day_booking/only_slot: "FULL" is none of ["","AM","PM","PM_after"])"},
      {"ListPolicies", 200, "", "application/json",
       R"({"items":[{"active":true,"created_at":"2026-06-01","id":"p","name":"n","priority":1,"rules":{},)"
       R"("scope":{},"season_id":"s","updated_at":"2026-06-01T08:00:00Z","version":1}]})",
       R"(ListPolicies 200: /items/0/created_at: "2026-06-01" is no date-time)"},
      // An instant of the right shape on a day that does not exist.
      {"ListPolicies", 200, "", "application/json",
       R"({"items":[{"active":true,"created_at":"2026-02-30T08:00:00Z","id":"p","name":"n","priority":1,"rules":{},)"
       R"("scope":{},"season_id":"s","updated_at":"2026-06-01T08:00:00Z","version":1}]})",
       R"(ListPolicies 200: /items/0/created_at: "2026-02-30T08:00:00Z" is no date-time)"},
      {"GetSeason", 404, "not_found", "application/problem+json",
       R"({"type":"not_found","title":"t","status":404,"detail":"d","instance":"/x"})", ""},
      {"GetSeason", 404, "not_found", "application/problem+json",
       R"({"type":"not_found","title":"t","status":400,"detail":"d","instance":"/x"})",
       "GetSeason 404: the problem names another status or type"},
      {"GetBookingsReport", 200, "", "text/csv", "a,b\n", ""},  // no JSON schema to hold it to
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + std::string(c.body));
    // Status, type and media pick the declared answer that the body is held to. A problem must
    // also agree with them: the GetSeason body saying 400 inside a 404 is reported although its
    // shape is right. A body that keeps to its schema must give exactly the empty string.
    EXPECT_EQ(testing::BodyViolation(c.operation, c.status, c.type, c.media, c.body), c.violation);
  }
}

// Formats are read by the project's own parsers, so a value of the right shape that names no
// day, instant or id is caught; a $ref is a pointer into the document, and one that names
// nothing there is a fault of its own, never a crash of the check.
TEST(DeclaredAnswers, FormatsAndReferencesAreReadAsTheServerReadsThem) {
  // Both schema and value are JSON texts, so a string value carries its own quotes: "PM" in quotes
  // is a string, while a bare 1 is a number and breaks a string schema.
  struct Case {
    std::string_view schema;
    std::string_view value;
    std::string_view violation;  // empty: keeps to the schema
  } const cases[] = {
      {R"({"type":"string","format":"uuid"})", R"("0190a5c2-7d3e-7b41-9c4f-2a6e8d1f0b3c")", ""},
      {R"({"type":"string","format":"uuid"})", R"("0190A5C2-7D3E-7B41-9C4F-2A6E8D1F0B3C")", ""},
      {R"({"type":"string","format":"uuid"})", R"("0190a5c2-7d3e-7b41-9c4f-2a6e8d1f0b3")",
       R"(/: "0190a5c2-7d3e-7b41-9c4f-2a6e8d1f0b3" is no uuid)"},
      {R"({"type":"string","format":"uuid"})", R"("0190a5c27d3e7b419c4f2a6e8d1f0b3cabcd")",
       R"(/: "0190a5c27d3e7b419c4f2a6e8d1f0b3cabcd" is no uuid)"},
      {R"({"type":"string","format":"uuid"})", R"("p")", R"(/: "p" is no uuid)"},
      {R"({"type":"string","format":"date"})", R"("2028-02-29")", ""},
      {R"({"type":"string","format":"date"})", R"("2026-13-45")", R"(/: "2026-13-45" is no date)"},
      {R"({"type":"string","format":"date"})", R"("2026-02-29")", R"(/: "2026-02-29" is no date)"},
      {R"({"type":"string","format":"date"})", R"("2026-06-01T08:00:00Z")", R"(/: "2026-06-01T08:00:00Z" is no date)"},
      {R"({"type":"string","format":"date-time"})", R"("2026-06-01T08:00:00.123456+02:00")", ""},
      {R"({"type":"string","format":"date-time"})", R"("2026-06-01T24:00:00Z")",
       R"(/: "2026-06-01T24:00:00Z" is no date-time)"},
      {R"({"type":"string","format":"date-time"})", R"("2026-13-01T08:00:00Z")",
       R"(/: "2026-13-01T08:00:00Z" is no date-time)"},
      // what the instant parser also takes from a database, but RFC 3339 does not write
      {R"({"type":"string","format":"date-time"})", R"("2026-06-01 08:00:00Z")",
       R"(/: "2026-06-01 08:00:00Z" is no date-time)"},
      {R"({"type":"string","format":"date-time"})", R"("2026-06-01T08:00:00+00")",
       R"(/: "2026-06-01T08:00:00+00" is no date-time)"},
      {R"({"$ref":"#/components/schemas/PolicySameDayBookingOnlySlot"})", R"("PM")", ""},
      {R"({"$ref":"#/components/schemas/PolicySameDayBookingOnlySlot"})", R"("FULL")",
       R"(/: "FULL" is none of ["","AM","PM","PM_after"])"},
      // a pointer deeper than a schema's name
      {R"({"$ref":"#/components/schemas/PolicySameDayBooking/properties/until"})", "1", R"(/: 1 is no "string")"},
      {R"({"properties":{"a":{"$ref":"#/components/schemas/NoSuchRecord"}}})", R"({"a":1})",
       R"(/a: $ref "#/components/schemas/NoSuchRecord" names no schema of the document)"},
      {R"({"$ref":"other.json#/components/schemas/Problem"})", "{}",
       R"(/: $ref "other.json#/components/schemas/Problem" names no schema of the document)"},
      {R"({"$ref":"#/components/schemas/Problem~2"})", "{}",
       R"(/: $ref "#/components/schemas/Problem~2" names no schema of the document)"},
      // bounds, also for a value beyond every signed integer
      {R"({"type":"integer","minimum":0,"maximum":100})", "100", ""},
      {R"({"type":"integer","minimum":0,"maximum":100})", "101", "/: 101 is above 100"},
      {R"({"type":"integer","minimum":0,"maximum":100})", "-1", "/: -1 is below 0"},
      {R"({"type":"integer","minimum":-5,"maximum":100})", "18446744073709551615", "/: 18446744073709551615 is above 100"},
  };
  // The schemas are fragments, yet their references resolve against the API document. A reference
  // fails when its target is absent, when it points into another file, and when its pointer is
  // malformed: after a tilde JSON Pointer knows just 0 and 1, so ~2 is no escape.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " " + std::string(c.value));
    // The last row has a lower bound of -5 for a reason: 18446744073709551615 is 2^64-1, which
    // turns into -1 when read as a signed 64-bit integer. That would lie between -5 and 100 and
    // pass, so the expected "above 100" proves that the value is compared unsigned.
    EXPECT_EQ(testing::SchemaViolation(c.schema, c.value), c.violation);
  }
}

// The days the document declares are exactly those the server takes, lists of days included.
TEST(DeclaredAnswers, DaysAreTheAcceptedOnes) {
  const auto& days = calendar::kAcceptedDays;
  // The checker takes JSON text, so the day has to be wrapped in quotes to be read as a string.
  auto text = [](calendar::Date d) { return "\"" + d.String() + "\""; };
  // The first schema is a plain date member, the second the element of a list, reached by a
  // pointer that goes on into items.
  for (std::string_view schema : {R"({"$ref":"#/components/schemas/Season/properties/opens_on"})",
                                  R"({"$ref":"#/components/schemas/PricingSettings/properties/local_holidays/items"})"}) {
    SCOPED_TRACE(schema);
    // Both ends belong to the range, so First and Last must themselves be accepted.
    EXPECT_EQ(testing::SchemaViolation(schema, text(days.First)), "");
    EXPECT_EQ(testing::SchemaViolation(schema, text(days.Last)), "");
    // One day beyond each end catches a bound that is off by one. The last day of the year 9999 is
    // a real date, so it can be refused for its range but not for its form.
    for (calendar::Date outside : {days.First.AddDays(-1), days.Last.AddDays(1), calendar::Date::Of(9999, 12, 31)}) {
      // Asks for some violation without fixing its wording, since the bound named differs with the
      // side on which the day falls.
      EXPECT_NE(testing::SchemaViolation(schema, text(outside)), "") << outside;
    }
  }
}

// A repeat reads the row back with the permissions written beside the route table: they must be
// the ones the description declares for the creation and for the read.
TEST(CreatedCollections, HoldThePermissionsTheDescriptionDeclares) {
  using http::api::OperationInfo;
  // For each row the creation is looked up first and the read is then derived from its path, so a
  // row whose name fits no POST operation stops the test.
  for (const auto& c : kCreatedCollections) {
    SCOPED_TRACE(std::string(c.name));
    // The slash before the name makes it match a whole last segment: a row named passes would not
    // be taken for a path ending in /season-passes. The first match in table order is used.
    const auto post = std::ranges::find_if(http::api::kOperations, [&](const OperationInfo& op) {
      return op.method == "POST" && op.path.ends_with("/" + std::string(c.name));
    });
    // Must be an ASSERT, because post is dereferenced from the next line on.
    ASSERT_NE(post, http::api::kOperations.end());
    // Together with the comparison below this demands that the creation needs exactly the one
    // permission of the row: no alternatives and no second one.
    EXPECT_FALSE(post->permissions_any);
    EXPECT_EQ(std::vector<std::string_view>(post->permissions.begin(), post->permissions.end()),
              std::vector<std::string_view>{c.permission});
    // Ends in the opening brace of the item's placeholder: a collection at /x/customers gives the
    // prefix /x/customers/{.
    const std::string item = std::string(post->path) + "/{";
    const auto get = std::ranges::find_if(http::api::kOperations, [&](const OperationInfo& op) {
      // The search for a slash starts behind that brace, so /x/customers/{id} matches while
      // /x/customers/{id}/bookings, a collection below the item, does not.
      return op.method == "GET" && op.path.starts_with(item) && op.path.find('/', item.size()) == std::string_view::npos;
    });
    ASSERT_NE(get, http::api::kOperations.end());
    const bool declared = std::ranges::find(get->permissions, c.read) != get->permissions.end();
    // The row's read permission must be enough by itself. It is when the operation accepts any one
    // of its list, or when the list holds nothing else; in a list that demands several together,
    // finding it would prove too little.
    EXPECT_TRUE(declared && (get->permissions_any || get->permissions.size() == 1)) << c.read;
  }
}

TEST(AssemblyLog, TheAccessLogNamesTheRoutePattern) {
  // Shared with the logger, so the test can read the records while the server is still writing to
  // it.
  auto sink = std::make_shared<MemorySink>();
  Deps d;
  d.Log = std::make_shared<Logger>(sink, LogLevel::Debug);
  testing::TestServer srv(New(d));
  // The path carries a new id, so a log that wrote the requested path instead of the route pattern
  // would differ from the expected text.
  const std::string est = "/api/admin/v1/establishments/" + store::NewID();
  struct Case {
    std::string method;
    std::string target;
    std::string route;
  } cases[] = {
      {"GET", "/api/admin/v1/meta", "/api/admin/v1/meta"},
      {"GET", est + "/devices", "/api/admin/v1/establishments/{establishmentId}/devices"},  // refused: 401
      {"GET", "/healthz", "/healthz"},
      {"GET", "/api/admin/v1/nothing-here", "unmatched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    srv.Do(c.method, c.target);
    std::string route;
    // The sink is not emptied between cases, so the loop runs through the earlier requests too and
    // keeps the last route found, that of the latest request. Neighbouring cases expect different
    // routes, so a request that logged nothing would show up as a mismatch.
    for (const auto& rec : sink->Records()) {
      if (rec.message != "http request") continue;
      for (const auto& f : rec.fields) {
        // std::get throws if the field holds anything but a string, which fails the test as well.
        if (f.key == "route") route = std::get<std::string>(f.value);
      }
    }
    EXPECT_EQ(route, c.route);
  }
}

// The live stream through the whole chain: authenticated by the session cookie, answered on a
// detached stream (the middleware writers pass it through).
TEST(AssemblyStream, SignedInStaffGetTheLiveStream) {
  auto ctx = Context::Background();
  store::TestDB t("sqlite");
  migrations::Runner(*t.db, migrations::Embedded(t.db->Dialect())).Up(ctx);
  // One clock serves the audit writer, the identity service and the establishment's defaults, so
  // their times agree.
  auto clk = clock::System();
  auto audit = std::make_shared<audit::Writer>(clk);
  auth::Options ao;
  ao.Argon2 = auth::Argon2Params{64, 1, 1, 16, 32};
  auto identity_ptr = std::make_shared<auth::Service>(*t.db, clk, nullptr, audit, nullptr, ao);
  auto& identity = *identity_ptr;
  auto owner = identity.CreateOwner(ctx, {"anna@example.com", "Anna", "a long enough password", "Lidi", "", true, ""});
  // The establishment is created in the owner's organisation, which ties the id in the stream's
  // query to the member of staff who signs in.
  auto est = store::NewEstablishmentDefaults(owner.Organization.ID, "sole", "Sole", clk->Now());
  store::InsertEstablishment(ctx, *t.db, est);
  // Needs the owner created above, with the same address and password. The token it returns is
  // what the stream request sends as its session cookie.
  auto login = identity.Login(ctx, {"anna@example.com", "a long enough password", "", "127.0.0.1", "test", ""});
  auto establishments = std::make_shared<establishment::Service>(*t.db);
  auto broker = std::make_shared<event::Broker>();

  Deps d;
  d.DB = t.db.get();
  // Unlike the fixture, this handler gets an identity service; without it the admin area could not
  // recognise the cookie and would answer 401.
  d.Auth = identity_ptr;
  d.Establishments = establishments;
  d.Bus = std::make_shared<sse::ReplayBus>(broker);
  server::Options o;
  // Port 0 lets the system choose a free port, so the clients below have to ask the server for its
  // address after Listen.
  o.Addr = "127.0.0.1:0";
  // The heart of the test: with a single worker, a stream that kept hold of it would leave the
  // second request below without an answer.
  o.Workers = 1;
  server::Server srv(o, New(d), nullptr);
  srv.Listen();
  srv.Start();
  {
    // The inner block ends the life of both clients before Shutdown is called.
    server::testing::Client c(srv.Addr());
    c.Request("GET", "/api/admin/v1/stream?establishment=" + est.ID, "Cookie: velmora_session=" + login.Token + "\r\n");
    // Reads no further than the head, since an event stream has no end to wait for.
    auto head = c.ReadHead();
    EXPECT_NE(head.find("200"), std::string::npos) << head;
    EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
    // The only worker is free again while the stream stays open.
    server::testing::Client other(srv.Addr());
    // Sent while c is still in scope with its stream open, so an answer here shows that the stream
    // runs apart from the worker.
    other.Request("GET", "/healthz");
    EXPECT_NE(other.ReadAnswer().find("\"status\":\"ok\""), std::string::npos);
  }
  // The context ends after five seconds, which puts a limit on the wait for the server to stop.
  srv.Shutdown(WithTimeout(ctx, std::chrono::seconds(5)).first);
}

}  // namespace
}  // namespace velmora::http::httpserver
