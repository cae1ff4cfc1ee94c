// Every route of the API on an assembled server and an assembled desktop program: whatever the
// request holds, no operation is left unanswered (501) or fails (500) for want of its wiring.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/routes_testing.h"
#include "app/served_testing.h"
#include "desktop/backups.h"
#include "desktop/runtime.h"
#include "http/api/contract/server.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using http::api::OperationInfo;
using testing::Build;
using testing::Route;
using testing::WalkOrder;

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
