// Every route of the API on an assembled server and an assembled desktop program: whatever the
// request holds, no operation is left unanswered (501) or fails (500) for want of its wiring.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/app.h"
#include "app/served_testing.h"
#include "core/uuid.h"
#include "desktop/backups.h"
#include "desktop/runtime.h"
#include "http/api/contract/server.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using http::api::OperationInfo;
using http::api::ParamInfo;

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
  std::string staff = testing::SignIn(addr);
  for (const OperationInfo* op : WalkOrder()) {
    const Route r = Build(*op, known);
    for (bool signed_in : {true, false}) {
      SCOPED_TRACE(std::string(op->name) + " " + r.method + " " + r.target + (signed_in ? " as the owner" : " in public"));
      auto a = testing::Send(addr, r.method, r.target, r.headers + (signed_in ? staff : ""), r.content_type, r.body);
      if (signed_in && a.status == 401 && r.target.starts_with("/api/admin/")) {
        // An earlier route ended the session (a password change, a sign-out): sign in again.
        staff = testing::SignIn(addr);
        a = testing::Send(addr, r.method, r.target, r.headers + staff, r.content_type, r.body);
      }
      EXPECT_NE(a.status, 0) << "no answer";
      EXPECT_NE(a.status, 501) << a.body;
      EXPECT_NE(a.status, 500) << a.body;
    }
  }
}

class RouteWalk : public ::testing::Test {
 protected:
  // Runs the app, creates the establishment every establishment route is walked on, walks.
  static void RunAndWalk(App& a) {
    testing::Served served(a);
    ASSERT_TRUE(served.Ready());
    const std::string est = testing::CreateEstablishment(a.Addr(), testing::SignIn(a.Addr()));
    EXPECT_FALSE(est.empty());
    Walk(a.Addr(), {{"establishmentId", est}, {"slug", "sole"}, {"provider", "stripe"}});
  }
  testing::TempFolder dir_;
  const fs::path& dir() const { return dir_.path(); }
};

TEST_F(RouteWalk, EveryRouteOfTheServerIsAnswered) {
  Options opts;
  opts.Signals = false;
  opts.Log = DiscardLogger();
  auto a = App::New(testing::ServedConfig(dir()), opts);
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
  auto cfg = testing::ServedConfig(dir(), {{"VELMORA_EDITION", "desktop"}});
  desktop::RuntimeDeps rd;
  rd.DataDir = dir().string();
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
