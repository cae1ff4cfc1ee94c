/*
 * Checks the server's own routes from the outside, over a running server, and the database checker
 * directly. The route tests share a fixture that registers the routes with a chosen checker,
 * starts the server and exchanges one request per call. A fake checker stands in for the database
 * there, so each readiness outcome can be set by hand. The last suite uses real test databases,
 * one run for each dialect.
 */
#include "http/server/routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/api/router.h"
#include "http/server/server.h"
#include "http/server/testing.h"
#include "http/static/static.h"
#include "migrations/runner.h"
#include "store/testing.h"

namespace velmora::http::server {
namespace {

using namespace std::chrono_literals;
using testing::Client;

class FakeChecker : public ReadinessChecker {
 public:
  bool ping_ok = true;
  std::optional<bool> aligned = true;  // nullopt: the check fails
  void Ping(const Context&) override {
    if (!ping_ok) throw errors::Error("unreachable");
  }
  bool MigrationsAligned(const Context&) override {
    if (!aligned) throw errors::Error("cannot tell");
    return *aligned;
  }
};

// The server's own routes on a router, behind the real server.
class RoutesTest : public ::testing::Test {
 protected:
  // Must run first in each test: Call needs running_. The checker may be null, which is how the
  // "not configured" answer is reached.
  void Start(std::shared_ptr<ReadinessChecker> checker) {
    router_.Use(HeadAsGet());
    router_.Handle("GET", "/healthz", Healthz("1.2.3"));
    router_.Handle("GET", "/readyz", Readyz(std::move(checker)));
    // The file set holds only empty .keep entries, yet the fallbacks test expects an HTML page
    // under /admin/, so no built front end is needed here.
    router_.NotFound(NotFound(std::make_shared<statics::Handler>(
        statics::Files{{"admin/.keep", ""}, {"booking/.keep", ""}}, Instant{})));
    router_.MethodNotAllowed(MethodNotAllowed());
    running_ = std::make_unique<testing::Running>(router_.AsHandler());
  }
  std::pair<std::string, std::string> Call(const std::string& method, const std::string& target) {
    return running_->client->Exchange(method, target);
  }

  // Members are destroyed in reverse order, so the running server goes before the router whose
  // handler it was given.
  api::Router router_;
  std::unique_ptr<testing::Running> running_;
};

TEST_F(RoutesTest, HealthzAndItsHead) {
  Start(nullptr);
  auto [head, body] = Call("GET", "/healthz");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(Client::HeaderOf(head, "Content-Type"), "application/json");
  EXPECT_EQ(body, "{\"status\":\"ok\",\"version\":\"1.2.3\"}\n");
  auto [hhead, hbody] = Call("HEAD", "/healthz");
  EXPECT_NE(hhead.find("HTTP/1.1 200"), std::string::npos) << hhead;
  // HEAD must announce the length GET would send, 34 bytes for this body with its newline, though
  // none of them follow.
  EXPECT_EQ(Client::HeaderOf(hhead, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(hbody, "");
}

TEST_F(RoutesTest, ReadinessReportsBothChecks) {
  auto checker = std::make_shared<FakeChecker>();
  Start(checker);
  struct Case {
    bool ping_ok;
    std::optional<bool> aligned;
    int status;
    std::string body;
  } cases[] = {
      {true, true, 200, R"({"checks":{"database":"ok","migrations":"ok"},"status":"ok"})"},
      {true, false, 503, R"({"checks":{"database":"ok","migrations":"pending"},"status":"unavailable"})"},
      {false, std::nullopt, 503, R"({"checks":{"database":"unreachable","migrations":"unknown"},"status":"unavailable"})"},
  };
  for (const auto& tc : cases) {
    // The handler shares this checker, so the new values count from the next request. They change
    // only between exchanges, once the previous answer was read.
    checker->ping_ok = tc.ping_ok;
    checker->aligned = tc.aligned;
    auto [head, body] = Call("GET", "/readyz");
    EXPECT_NE(head.find("HTTP/1.1 " + std::to_string(tc.status)), std::string::npos) << head;
    EXPECT_EQ(Client::HeaderOf(head, "Cache-Control"), "no-store");
    EXPECT_EQ(body, tc.body + "\n");
  }
}

TEST_F(RoutesTest, ReadinessWithoutAChecker) {
  Start(nullptr);
  auto [head, body] = Call("GET", "/readyz");
  EXPECT_NE(head.find("HTTP/1.1 503"), std::string::npos);
  EXPECT_EQ(body, "{\"checks\":{\"database\":\"not configured\"},\"status\":\"unavailable\"}\n");
}

// The HEAD row gets 200 only because HeadAsGet rewrites the method before the fallback sees it;
// unrewritten, it would be answered 405 like the POST to /admin/x.
TEST_F(RoutesTest, FallbacksForUnknownPathsAndMethods) {
  Start(nullptr);
  struct Case {
    std::string method, target;
    int status;
    std::string type, body;  // body: a part of it
  } cases[] = {
      {"GET", "/api/admin/v1/nothing", 404, "application/problem+json", R"("type":"not_found")"},
      {"GET", "/nothing", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"DELETE", "/healthz", 405, "application/problem+json", R"("type":"method_not_allowed")"},
      {"POST", "/admin/x", 405, "application/problem+json", R"("type":"method_not_allowed")"},
      {"GET", "/admin/e/1", 200, "text/html; charset=utf-8", "Velmora — pannello"},
      {"HEAD", "/admin/", 200, "text/html; charset=utf-8", ""},
      {"GET", "/", 302, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto [head, body] = Call(tc.method, tc.target);
    EXPECT_NE(head.find("HTTP/1.1 " + std::to_string(tc.status)), std::string::npos) << head;
    EXPECT_EQ(Client::HeaderOf(head, "Content-Type"), tc.type);
    // An empty expected part is found in any body, so the HEAD and redirect rows check only the
    // status and type.
    EXPECT_NE(body.find(tc.body), std::string::npos) << body;
  }
}

class DatabaseReadinessTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<store::TestDB>(GetParam());
  }
  std::unique_ptr<store::TestDB> t_;
};

// A new database already answers the ping but has no migrations applied. The same checker notices
// the change after Up because it builds a new runner for each call.
TEST_P(DatabaseReadinessTest, PendingUntilMigratedThenOk) {
  auto checker = DatabaseReadiness(*t_->db);
  auto ctx = Context::Background();
  EXPECT_NO_THROW(checker->Ping(ctx));
  EXPECT_FALSE(checker->MigrationsAligned(ctx));
  migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx);
  EXPECT_TRUE(checker->MigrationsAligned(ctx));
}

INSTANTIATE_TEST_SUITE_P(Dialects, DatabaseReadinessTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::server
