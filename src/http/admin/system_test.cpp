// Instance metadata and the update check through the assembled server, with the release feed
// served on a loopback port.
#include <gtest/gtest.h>

#include <atomic>

#include "domain/apikey/service.h"
#include "domain/auth/testing.h"
#include "domain/device/codes.h"
#include "http/admin/kit.h"
#include "http/admin/system.h"
#include "http/httpserver/httpserver.h"
#include "http/middleware/testing.h"

namespace velmora::http::admin {
namespace {

using namespace std::chrono_literals;
using auth::testing::kT0;
using nlohmann::json;

const std::string kPassword = "correct horse battery";
const std::string kCSRF(43, 'c');

// Signs in real accounts, serves a small release feed and assembles the HTTP server only on the
// first Server() call. A test can therefore change deps_ freely before its first request; after
// that it must also reset srv_, or requests keep going to the server already built.
class SystemServer : public auth::testing::World {
 protected:
  // A skip raised in World::SetUp ends only that function, so the IsSkipped check keeps the steps
  // below from using a world that was not set up.
  void SetUp() override {
    World::SetUp();
    if (IsSkipped()) return;
    // Sessions run on the system clock, the meta and update services on clock_. Advancing clock_
    // thus moves the update interval without ageing a login.
    identity_ = std::make_shared<auth::Service>(db(), clock::System(), nullptr, audit_, nullptr,
                                                auth::Options{.Argon2 = auth::testing::kCheapArgon2});
    org_ = Org();
    sole_ = Est(org_, "sole");
    Grant(AddUser("anna@example.com", kPassword), org_.ID, std::nullopt, "owner");
    Grant(AddUser("cassa@example.com", kPassword), org_.ID, sole_.ID(), "cashier");
    // The feed offers 1.4.2 against a running 1.4.0, so a fetch must find an update. Counting
    // requests lets the tests tell a real fetch from a remembered answer.
    feed_ = std::make_unique<http::testing::TestServer>([this](api::ResponseWriter& w, api::Request&) {
      ++hits_;
      w.Write(R"({"version":"1.4.2","published_at":"2026-05-30T10:00:00.5Z",
                  "release_notes_url":"https://example.com/notes",
                  "files":[{"edition":"server","os":"linux","arch":"amd64","url":"https://example.com/s.tgz"}]})");
    });
    deps_.DB = &db();
    deps_.Auth = identity_;
    deps_.Meta = std::make_shared<meta::Service>("1.4.0", clock_, nullptr, nullptr);
    deps_.Updates = Updates("1.4.0");
  }

  // feed_ must already be listening, because its address goes into the checker's URL. The lambda
  // holds the checker by shared_ptr, which keeps it alive for as long as the service can call it.
  std::shared_ptr<update::Service> Updates(std::string current) {
    auto checker = std::make_shared<releasefeed::Checker>(
        releasefeed::Checker{"http://" + feed_->Addr() + "/feed.json", current, "server", "linux", "amd64", nullptr});
    return update::NewService([checker](const Context& ctx) { return checker->Fetch(ctx); }, current, "binary",
                              "linux", "amd64", clock_, nullptr, nullptr, nullptr);
  }

  http::testing::TestServer& Server() {
    if (!srv_) srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
    return *srv_;
  }

  std::string SessionOf(const std::string& email) {
    auto login = identity_->Login(ctx_, {email, kPassword, "", "127.0.0.1", "test", ""});
    return http::testing::SignedInHeaders(login.Token, kCSRF);
  }

  // The key carries establishment.configure, so when the update routes refuse it the reason is the
  // kind of caller, not a missing permission. The closing CRLF is there because the result is
  // passed on as raw header text.
  std::string APIKey() {
    auto owner = identity_->AuthenticateSession(
        ctx_, identity_->Login(ctx_, {"anna@example.com", kPassword, "", "127.0.0.1", "test", ""}).Token);
    apikey::Service keys(apikey::Deps{&db(), clock_, audit_, nullptr});
    auto [key, secret] = keys.Create(ctx_, &owner, sole_.ID(), {"cassa", {"establishment.configure"}, {}, ""});
    return "Authorization: Bearer " + secret + "\r\n";
  }

  // With exceptions off, an empty or non-JSON body parses to a discarded value, which is no
  // object, so a wrong answer shows up as an empty type instead of an exception.
  static std::string TypeOf(const http::testing::Answer& a) {
    auto j = json::parse(a.body, nullptr, false);
    return j.is_object() ? j.value("type", "") : "";
  }

  std::shared_ptr<auth::Service> identity_;
  store::Organization org_;
  store::EstablishmentScope sole_{"", ""};
  // Members are destroyed in reverse order: srv_ goes first, then deps_, then feed_, so the
  // counter outlives the feed handler that increments it. It is atomic because that handler may
  // run on another thread than the test.
  std::atomic<int> hits_{0};
  std::unique_ptr<http::testing::TestServer> feed_;
  httpserver::Deps deps_;
  std::unique_ptr<http::testing::TestServer> srv_;
};

// Neither pass sends session headers. The second one removes the meta service and still expects
// 200 with the same product and capabilities, but an empty version.
TEST_P(SystemServer, MetaAnswersEveryoneAndIsNeverCached) {
  for (bool standby : {false, true}) {
    SCOPED_TRACE(standby ? "stand-by" : "service");
    if (standby) {
      deps_.Meta = nullptr;
      srv_.reset();
    }
    auto a = Server().Do("GET", "/api/admin/v1/meta");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
    auto j = json::parse(a.body);
    EXPECT_EQ(j["product"], "velmora");
    EXPECT_EQ(j["version"], standby ? "" : "1.4.0");
    EXPECT_EQ(j["api_version"], "0.1.0");
    EXPECT_EQ(j["edition"], "server");
    EXPECT_EQ(j["min_client_versions"], json::parse(R"({"desktop":"0.1.0","mobile":"1.0.0"})"));
    EXPECT_EQ(j["features"], json::parse(R"(["bookings","cash","season_passes","public_page","device_pairing","fiscal_bridge"])"));
    EXPECT_EQ(j["capabilities"]["payment_providers"], json::array());
    EXPECT_EQ(j["capabilities"]["realtime"], true);
    EXPECT_FALSE(j.contains("desktop"));
    if (!standby) {
      EXPECT_EQ(j["server_time"], FormatRFC3339(kT0));
    }
  }
}

TEST_P(SystemServer, UpdateStateOnlyForAPersonWhoMayConfigure) {
  struct Case {
    const char* name;
    std::string headers;
    int status;
    const char* type;
  } cases[] = {
      {"anonymous", "", 401, "unauthorized"},
      {"api key", APIKey(), 403, "forbidden"},
      {"cashier", SessionOf("cassa@example.com"), 403, "forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"GET", "POST"}) {
      auto a = Server().Do(method, std::string("/api/admin/v1/system/update") + (*method == 'P' ? "/check" : ""),
                           c.headers);
      EXPECT_EQ(a.status, c.status) << a.body;
      EXPECT_EQ(TypeOf(a), c.type);
    }
  }
  // Three callers with two methods each make six refused requests, and none reached the feed:
  // authorisation comes before the fetch.
  EXPECT_EQ(hits_, 0);

  auto before = Server().Do("GET", "/api/admin/v1/system/update", SessionOf("anna@example.com"));
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.Header("Cache-Control"), "no-store");
  // Before a first check pending is true, and the latest version and the timestamps are absent
  // rather than null or empty.
  EXPECT_EQ(json::parse(before.body), json::parse(R"({"arch":"amd64","check_enabled":true,"current":"1.4.0",
      "how_to_update":"binary","os":"linux","pending":true,"status":"ok","update_available":false})"));
  EXPECT_EQ(hits_, 0);  // reading the state never fetches
}

TEST_P(SystemServer, ACheckFetchesOnceAMinute) {
  const auto owner = SessionOf("anna@example.com");
  auto first = Server().Do("POST", "/api/admin/v1/system/update/check", owner);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Cache-Control"), "no-store");
  const auto want = json::parse(R"({"arch":"amd64","check_enabled":true,"checked_at":"2026-06-01T08:00:00Z",
      "current":"1.4.0","download_url":"https://example.com/s.tgz","how_to_update":"binary",
      "last_attempt_at":"2026-06-01T08:00:00Z","latest":"1.4.2","os":"linux","pending":false,
      "published_at":"2026-05-30T10:00:00.5Z","release_notes_url":"https://example.com/notes","status":"ok",
      "update_available":true})");
  EXPECT_EQ(json::parse(first.body), want);
  EXPECT_EQ(hits_, 1);

  // At 59 seconds the POST repeats the remembered result: last_attempt_at stays at 08:00:00 and
  // the hit count at 1.
  clock_->Advance(59s);
  auto second = Server().Do("POST", "/api/admin/v1/system/update/check", owner);
  EXPECT_EQ(json::parse(second.body), want);
  EXPECT_EQ(Server().Do("GET", "/api/admin/v1/system/update", owner).body, second.body);
  EXPECT_EQ(hits_, 1);

  // 59 s plus 1 s is exactly 60 s since the first fetch, and that already allows a new one, so the
  // limit is inclusive.
  clock_->Advance(1s);
  auto third = Server().Do("POST", "/api/admin/v1/system/update/check", owner);
  EXPECT_EQ(json::parse(third.body)["last_attempt_at"], "2026-06-01T08:01:00Z");
  EXPECT_EQ(hits_, 2);
}

TEST_P(SystemServer, NotAReleaseOrNoUpdateService) {
  // Replaced before the first Server() call, so no reset is needed. With dev as the current
  // version the check answers disabled without contacting the feed.
  deps_.Updates = Updates("dev");
  auto a = Server().Do("POST", "/api/admin/v1/system/update/check", SessionOf("anna@example.com"));
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = json::parse(a.body);
  EXPECT_EQ(j["status"], "disabled");
  EXPECT_FALSE(j.contains("latest"));
  EXPECT_EQ(j["pending"], false);
  EXPECT_EQ(hits_, 0);

  // An absent service differs from a disabled one: the signed-in owner gets 501 on both routes.
  deps_.Updates = nullptr;
  srv_.reset();
  for (const char* method : {"GET", "POST"}) {
    auto n = Server().Do(method, std::string("/api/admin/v1/system/update") + (*method == 'P' ? "/check" : ""),
                         SessionOf("anna@example.com"));
    EXPECT_EQ(n.status, 501) << n.body;
    EXPECT_EQ(TypeOf(n), "not_implemented");
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, SystemServer, ::testing::ValuesIn(store::TestDialects()));

TEST(MetaToAPI, TheDesktopRuntime) {
  // The address ends in two slashes: lan_url must return it untouched, while the QR code must hold
  // it with a single slash before admin/.
  auto lan = std::make_shared<const meta::Desktop>(meta::Desktop{"lan", "https://192.168.1.10:8443//", "AB:CD", kT0});
  auto on = Encode(MetaToAPI(meta::Build("0.9.0", {"desktop", lan}, kT0, {"manual", "stripe"}, {"none"})));
  auto j = json::parse(on);
  EXPECT_EQ(j["edition"], "desktop");
  EXPECT_EQ(j["desktop"]["mode"], "lan");
  EXPECT_EQ(j["desktop"]["lan_url"], "https://192.168.1.10:8443//");
  EXPECT_EQ(j["desktop"]["lan_cert_fingerprint"], "AB:CD");
  EXPECT_EQ(j["desktop"]["lan_cert_renews_at"], "2026-06-01T08:00:00Z");
  EXPECT_EQ(j["desktop"]["lan_qr_svg"], device::RenderQRSVG("https://192.168.1.10:8443/admin/"));
  EXPECT_EQ(j["capabilities"]["device_pairing"], true);
  EXPECT_EQ(j["capabilities"]["payment_providers"], json::parse(R"(["manual"])"));
  EXPECT_EQ(j["features"], json::parse(R"(["bookings","cash","season_passes","device_pairing","desktop_backups","lan_mode"])"));

  // In local mode the empty address, empty fingerprint and zero time must vanish from the JSON,
  // leaving mode as the only key. Device pairing, present in lan mode, is gone from the features
  // too.
  auto local = std::make_shared<const meta::Desktop>(meta::Desktop{"local", "", "", {}});
  auto off = json::parse(Encode(MetaToAPI(meta::Build("0.9.0", {"desktop", local}, kT0, {"manual"}, {}))));
  EXPECT_EQ(off["desktop"], json::parse(R"({"mode":"local"})"));
  for (const char* c : {"online_booking", "online_payments", "device_pairing", "fiscal_bridge"}) {
    EXPECT_EQ(off["capabilities"][c], false) << c;
  }
  EXPECT_EQ(off["features"], json::parse(R"(["bookings","cash","season_passes","desktop_backups","lan_mode"])"));
}

}  // namespace
}  // namespace velmora::http::admin
