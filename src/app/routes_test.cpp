// Every route of the API on an assembled server and an assembled desktop program: whatever the
// request holds, no operation is left unanswered (501) or fails (500) for want of its wiring.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "core/uuid.h"
#include "desktop/backups.h"
#include "desktop/runtime.h"
#include "http/api/contract/server.h"
#include "http/middleware/test_http.h"
#include "http/server/testing.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::api::OperationInfo;
using http::api::ParamInfo;

config::Config WalkConfig(const fs::path& dir, const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> env{
      {"VELMORA_ADDR", "127.0.0.1:0"},
      {"VELMORA_DATA_DIR", dir.string()},
      {"VELMORA_DEV", "true"},
      {"VELMORA_SECRET_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="},
      {"VELMORA_BOOTSTRAP_OWNER_EMAIL", "owner@example.com"},
      {"VELMORA_BOOTSTRAP_OWNER_NAME", "Anna"},
      {"VELMORA_BOOTSTRAP_OWNER_ORG", "Lidi"},
      {"VELMORA_ADMIN_PASSWORD", "a very long password"},
  };
  for (const auto& [k, v] : extra) env[k] = v;
  return config::Parse(config::MapLookup(env));
}

struct Answer {
  int status = 0;
  std::string head, body;
};

// One request on a connection of its own. The live stream is read to its head only.
Answer Send(const std::string& addr, const std::string& method, const std::string& target, const std::string& headers,
            const std::string& content_type = "", const std::string& body = "") {
  http::server::testing::Client c(addr);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\n" + headers;
  if (!content_type.empty()) {
    req += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  c.Send(req + "\r\n" + body);
  Answer a;
  std::string whole;
  if (target.find("/stream") != std::string::npos) {
    whole = c.ReadHead();
  } else {
    whole = c.ReadAnswer(method == "HEAD");
  }
  if (whole.size() < 12) return a;
  a.status = std::stoi(whole.substr(9, 3));
  auto cut = whole.find("\r\n\r\n");
  a.head = whole.substr(0, cut + 4);
  a.body = cut == std::string::npos ? "" : whole.substr(cut + 4);
  return a;
}

std::string SignIn(const std::string& addr) {
  auto a = Send(addr, "POST", "/api/admin/v1/auth/login", "", "application/json",
                R"({"email":"owner@example.com","password":"a very long password"})");
  EXPECT_EQ(a.status, 200) << a.body;
  std::string session, csrf;
  for (auto at = a.head.find("Set-Cookie: "); at != std::string::npos; at = a.head.find("Set-Cookie: ", at + 1)) {
    auto line = a.head.substr(at + 12, a.head.find(';', at) - at - 12);
    (line.starts_with("velmora_session=") ? session : csrf) = line.substr(line.find('=') + 1);
  }
  return http::testing::SignedInHeaders(session, csrf);
}

// A value the binding takes for the parameter, so that the request reaches its operation.
std::string Acceptable(const ParamInfo& p, const std::map<std::string, std::string>& known) {
  if (auto it = known.find(std::string(p.name)); it != known.end()) return it->second;
  if (!p.values.empty()) return std::string(p.values.front());
  if (p.format == "uuid") return NewUUIDv7();
  if (p.type == "date" || p.format == "date") return "2026-07-01";
  if (p.type == "integer") return "1";
  if (p.type == "boolean") return "true";
  return "x";
}

struct Route {
  std::string method, target, headers, content_type, body;
};

Route Build(const OperationInfo& op, const std::map<std::string, std::string>& known) {
  Route r{std::string(op.method), std::string(op.path), "", "", ""};
  std::string query;
  for (const ParamInfo& p : op.params) {
    const std::string value = Acceptable(p, known);
    if (p.in == "path") {
      auto at = r.target.find("{" + std::string(p.name) + "}");
      if (at != std::string::npos) r.target.replace(at, p.name.size() + 2, value);
    } else if (p.in == "query" && (p.bound_required || !p.values.empty() || p.format == "uuid")) {
      query += (query.empty() ? "?" : "&") + std::string(p.name) + "=" + value;
    } else if (p.in == "header" && p.bound_required) {
      const std::string v = p.name == "If-Match" ? "\"1\"" : p.name == "Idempotency-Key" ? NewUUIDv7() : value;
      r.headers += std::string(p.name) + ": " + v + "\r\n";
    }
  }
  r.target += query;
  if (!op.body.empty()) {
    r.content_type = op.body_raw ? std::string(op.body) : "application/json";
    r.body = op.body_raw ? "x" : "{}";
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    r.content_type = "application/json";
  }
  return r;
}

// The operations in walking order: those that end the session or remove what later routes
// read (sign-out, deletions) go last.
std::vector<const OperationInfo*> WalkOrder() {
  std::vector<const OperationInfo*> ops;
  for (const auto& op : http::api::kOperations) ops.push_back(&op);
  auto late = [](const OperationInfo* op) { return op->method == "DELETE" || op->name == "Logout"; };
  std::stable_partition(ops.begin(), ops.end(), [&](const OperationInfo* op) { return !late(op); });
  return ops;
}

// Walks every route twice, as the owner and as a client without a session; a route answering
// 500 or 501 (or not at all) is named.
void Walk(const std::string& addr, const std::map<std::string, std::string>& known) {
  std::string staff = SignIn(addr);
  for (const OperationInfo* op : WalkOrder()) {
    const Route r = Build(*op, known);
    for (bool signed_in : {true, false}) {
      SCOPED_TRACE(std::string(op->name) + " " + r.method + " " + r.target + (signed_in ? " as the owner" : " in public"));
      auto a = Send(addr, r.method, r.target, r.headers + (signed_in ? staff : ""), r.content_type, r.body);
      if (signed_in && a.status == 401 && r.target.starts_with("/api/admin/")) {
        // An earlier route ended the session (a password change, a sign-out): sign in again.
        staff = SignIn(addr);
        a = Send(addr, r.method, r.target, r.headers + staff, r.content_type, r.body);
      }
      EXPECT_NE(a.status, 0) << "no answer";
      EXPECT_NE(a.status, 501) << a.body;
      EXPECT_NE(a.status, 500) << a.body;
    }
  }
}

std::string CreateEstablishment(const std::string& addr) {
  auto a = Send(addr, "POST", "/api/admin/v1/establishments", SignIn(addr), "application/json",
                R"({"slug":"sole","name":"Bagno Sole"})");
  EXPECT_EQ(a.status, 201) << a.body;
  return a.status == 201 ? nlohmann::json::parse(a.body).value("id", "") : "";
}

class RouteWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora-routes-" + NewUUIDv7());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the app, creates the establishment every establishment route is walked on, walks.
  void RunAndWalk(App& a) {
    auto [ctx, stop] = WithCancel(Context::Background());
    std::thread run([&a, ctx = ctx] { a.Run(ctx); });
    ASSERT_TRUE(a.WaitReady(WithTimeout(Context::Background(), 10s).first));
    const std::string est = CreateEstablishment(a.Addr());
    EXPECT_FALSE(est.empty());
    Walk(a.Addr(), {{"establishmentId", est}, {"slug", "sole"}, {"provider", "stripe"}});
    stop();
    run.join();
  }
  fs::path dir_;
};

TEST_F(RouteWalk, EveryRouteOfTheServerIsAnswered) {
  Options opts;
  opts.Signals = false;
  opts.Log = DiscardLogger();
  auto a = App::New(WalkConfig(dir_), opts);
  RunAndWalk(*a);
}

// Plain copies: the walk only needs backups that can be listed and asked for.
class CopyFiles : public desktop::DatabaseFiles {
 public:
  void Copy(const Context&, const std::string& db, const std::string& target) override { fs::copy_file(db, target); }
  void Validate(const Context&, const std::string&) override {}
  void Restore(const Context&, const std::string& source, const std::string& db) override {
    fs::copy_file(source, db, fs::copy_options::overwrite_existing);
  }
};

TEST_F(RouteWalk, EveryRouteOfTheDesktopProgramIsAnswered) {
  auto cfg = WalkConfig(dir_, {{"VELMORA_EDITION", "desktop"}});
  desktop::RuntimeDeps rd;
  rd.DataDir = dir_.string();
  rd.Backuper = std::make_shared<desktop::Backuper>(SQLitePath(cfg), std::make_shared<CopyFiles>(), nullptr, nullptr);
  auto runtime = std::make_shared<desktop::DesktopRuntime>(std::move(rd));
  Options opts;
  opts.Signals = false;
  opts.Log = DiscardLogger();
  opts.WithDesktop(runtime);
  auto a = App::New(cfg, opts);
  RunAndWalk(*a);
}

}  // namespace
}  // namespace velmora::app
