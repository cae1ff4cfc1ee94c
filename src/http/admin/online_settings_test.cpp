// Online booking settings and terms versions over HTTP through the assembled server, on every
// test dialect.
#include <thread>

#include <gtest/gtest.h>

#include "domain/online/service.h"
#include "http/admin/panel_testing.h"
#include "store/ids.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Exercises the online-settings and terms-versions operations end to end, from the request text to
// the stored row and its version. The fixture lets Panel build the usual services, adds an
// online::Service to deps_ and starts a new server, since the first one was built without it.
// PutSettings, Publish and Settings then shape the requests for the establishment sole_, whose
// path is base_. Saved settings, e-mail settings and a publication that becomes current move one
// shared version, so many expected numbers depend on the writes made earlier in the same test.
class OnlineOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    // Must come first: it fills the clock, the outbox, deps_ and sole_, which the lines below use.
    Panel::SetUp();
    // A skip in Panel::SetUp returns only from that function, so without this check the rest would
    // run with nothing set up.
    if (IsSkipped()) return;
    online::Deps od;
    od.DB = &db();
    od.Clock = clock_;
    od.Audit = audit_;
    od.Outbox = outbox_;
    od.BaseURL = "https://spiaggia.example/";
    deps_.Online = std::make_shared<online::Service>(std::move(od));
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
    base_ = "/api/admin/v1/establishments/" + sole_.ID();
  }
  // An empty if_match sends no If-Match header at all. Other values go out exactly as given,
  // quotes included, so a test can send weak, bare or malformed ones.
  http::testing::Answer PutSettings(const std::string& body, const std::string& if_match = "") {
    return Do("PUT", base_ + "/online-settings", owner_, body, if_match.empty() ? "" : IfMatch(if_match));
  }
  http::testing::Answer Publish(const std::string& body) { return Do("POST", base_ + "/terms-versions", owner_, body); }

  // The body is written to be changed on saving: the two origins differ only in letter case and
  // the colour is in capitals. A max_days of 0 stands for no limit.
  static std::string Settings(bool enabled, int max_days) {
    return R"({"booking_enabled":)" + std::string(enabled ? "true" : "false") +
           R"(,"allowed_embed_origins":["https://WWW.Lido.example","https://www.lido.example"],
              "theme":{"primary_color":"#0D79AC"},
              "flow":{"formulas":["day","season"],"slots":["AM"],"max_days_ahead":)" +
           std::to_string(max_days) + R"(,"promo_codes_enabled":false,"require_phone":true,"show_rate_periods":true}})";
  }

  std::string base_;
};

TEST_P(OnlineOverHTTP, NeverSavedSettingsAnswerDefaultsAndSnippets) {
  auto got = Do("GET", base_ + "/online-settings", viewer_);
  ASSERT_EQ(got.status, 200) << got.body;
  // Settings that were never saved already count as version 1, so a first change can name it.
  EXPECT_EQ(got.Header("ETag"), "\"1\"");
  // The whole body is compared, so an extra member fails the test too. Neither max_days_ahead nor
  // current_terms appears while there is no limit and no published version.
  EXPECT_EQ(JSON(got), json::parse(R"({
    "allowed_embed_origins": [], "booking_enabled": false, "theme": {},
    "flow": {"formulas": [], "slots": ["FULL", "AM", "PM"], "promo_codes_enabled": true,
             "require_phone": false, "show_rate_periods": false},
    "embed": {
      "page_url": "https://spiaggia.example/b/sole",
      "iframe": "<iframe src=\"https://spiaggia.example/b/sole?embed=1\" style=\"width:100%;border:0\" allow=\"payment\" loading=\"lazy\" title=\"Prenota il tuo posto\"></iframe>",
      "script": "<div data-velmora=\"sole\" data-lang=\"it\"></div>\n<script src=\"https://spiaggia.example/embed.js\" async></script>"
    },
    "version": 1})"));
  // far_ belongs to another organisation; the answer is 404, the same as for an establishment that
  // does not exist, and not 403.
  EXPECT_EQ(Do("GET", "/api/admin/v1/establishments/" + far_.ID() + "/online-settings", viewer_).status, 404);
}

TEST_P(OnlineOverHTTP, ChangesUnderTheVersionAndRefusals) {
  // Not a number, zero and negative: each is refused as a field error. None of them moves the
  // version, or the next request, which names version 1, would get 412.
  for (const auto& bad : {std::string("x"), std::string("\"0\""), std::string("-3")}) {
    EXPECT_EQ(Fields(PutSettings(Settings(true, 30), bad)),
              (std::vector<std::string>{"If-Match: Versione non valida: usa il valore dell'header ETag."}))
        << bad;
  }
  // The weak form W/"1" is accepted like "1"; this write takes the version from 1 to 2.
  auto put = PutSettings(Settings(true, 30), "W/\"1\"");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Header("ETag"), "\"2\"");
  auto body = JSON(put);
  // Both spellings become the same lower-case origin, and the duplicate is dropped.
  EXPECT_EQ(body["allowed_embed_origins"], json::parse(R"(["https://www.lido.example"])"));
  EXPECT_EQ(body["theme"], json::parse(R"({"primary_color":"#0d79ac"})"));
  EXPECT_EQ(body["flow"], json::parse(R"({"formulas":["day","season"],"slots":["AM"],"max_days_ahead":30,
                                           "promo_codes_enabled":false,"require_phone":true,"show_rate_periods":true})"));
  EXPECT_TRUE(body["booking_enabled"].get<bool>());

  // The row is at 2 by now, so "1" is out of date. The refusal names the current version.
  auto stale = PutSettings(Settings(false, 5), "\"1\"");
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(JSON(stale)["current_version"], 2);
  // The star matches whatever version is there; the write takes it to 3, which the next request
  // relies on.
  EXPECT_EQ(PutSettings(Settings(false, 0), "*").status, 200);
  // A bare 3 without quotes is accepted as well. The body equals the one just saved, yet the
  // version still goes to 4.
  auto bare = PutSettings(Settings(false, 0), "3");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_FALSE(JSON(bare)["flow"].contains("max_days_ahead"));

  // Both faults come back in one answer, in the order of the body. 731 is the first value above
  // the limit of 730 days.
  auto invalid = PutSettings(R"({"booking_enabled":true,"allowed_embed_origins":["https://a.example/x"],"theme":{},
                                 "flow":{"formulas":[],"slots":[],"max_days_ahead":731,"promo_codes_enabled":false,
                                         "require_phone":false,"show_rate_periods":false}})");
  EXPECT_EQ(Fields(invalid),
            (std::vector<std::string>{
                "allowed_embed_origins[0]: Origine non valida: usa la forma https://www.example.com, senza percorso.",
                "flow.max_days_ahead: Valore tra 0 e 730 giorni."}));
  EXPECT_EQ(Do("PUT", base_ + "/online-settings", viewer_, Settings(true, 1)).status, 403);
  // Three writes succeeded, 1 to 2, 2 to 3 and 3 to 4; the refused ones left no trace in the
  // version.
  EXPECT_EQ(JSON(Do("GET", base_ + "/online-settings", viewer_))["version"], 4);
}

TEST_P(OnlineOverHTTP, TermsPublishedListedAndMadeCurrent) {
  // The spaces around v1 are trimmed before it is stored, and leaving out make_current makes the
  // version current.
  auto first = Publish(R"({"version":" v1 ","texts":{"it":{"terms":"Condizioni","privacy":"Privacy"}}})");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_FALSE(first.headers.contains("etag"));
  auto v1 = JSON(first);
  EXPECT_EQ(v1["version"], "v1");
  EXPECT_TRUE(v1["current"].get<bool>());
  EXPECT_EQ(v1["texts"], json::parse(R"({"it":{"terms":"Condizioni","privacy":"Privacy"}})"));
  EXPECT_EQ(v1["published_at"], "2026-06-01T08:00:00Z");

  // With make_current false the version is stored but v1 stays current.
  auto second = Publish(R"({"version":"v2","texts":{"en":{"terms":"Terms"}},"make_current":false})");
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_FALSE(JSON(second)["current"].get<bool>());

  auto list = JSON(Do("GET", base_ + "/terms-versions", viewer_));
  ASSERT_EQ(list["items"].size(), 2u);
  // Keyed by version name so that the order of the list does not matter; the size check above
  // rules out duplicates that the map would hide.
  std::map<std::string, bool> current;
  for (const auto& item : list["items"]) current[item["version"]] = item["current"];
  EXPECT_EQ(current, (std::map<std::string, bool>{{"v1", true}, {"v2", false}}));

  auto settings = JSON(Do("GET", base_ + "/online-settings", viewer_));
  EXPECT_EQ(settings["current_terms"]["id"], v1["id"]);
  // Only the first publication moved the settings from 1 to 2; the second did not touch the
  // current terms.
  EXPECT_EQ(settings["version"], 2);

  // The name clashes with the trimmed " v1 " above, even though the texts differ.
  auto again = Publish(R"({"version":"v1","texts":{"it":{"terms":"Altre"}}})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_TRUE(JSON(again)["detail"].get<std::string>().ends_with("versione delle condizioni già pubblicata"));
  EXPECT_EQ(Fields(Publish(R"({"version":"v3","texts":{"es":{"terms":"x"}}})")),
            (std::vector<std::string>{"texts.es: Lingua non supportata (it, en, de, fr)."}));
}

// Changes through the online and e-mail views and a publication that makes its version current
// meet on one row version: whatever each answers, what was answered as done is there afterwards.
TEST_P(OnlineOverHTTP, RacingWritesThroughDifferentViewsKeepEachOther) {
  for (int round = 1; round <= 4; ++round) {
    // The values change with the round, so what an earlier round left behind cannot satisfy this
    // round's checks.
    const std::string sender = "Lido " + std::to_string(round);
    http::testing::Answer put, mail, post;
    // Each thread writes only its own Answer, and none sends If-Match. The answers may be read
    // only after the joins, which must also come before an ASSERT can leave the function, since
    // destroying a joinable thread ends the process.
    std::thread a([&] { put = PutSettings(Settings(true, round)); });
    std::thread b([&] {
      mail = Do("PUT", base_ + "/email-settings", owner_,
                R"({"sender_name":")" + sender + R"(",
                    "manager_notifications":{"new_online_booking":true,"approval_requested":true,
                                             "payment_failed":true,"webhook_error":true},
                    "customer_notifications":{"confirmation":true,"balance_reminder":true,
                                              "day_before_reminder":true,"cancellation":true,"refund":true}})");
    });
    std::thread c([&] {
      post = Publish(R"({"version":"r)" + std::to_string(round) + R"(","texts":{"it":{"terms":"x"}}})");
    });
    a.join();
    b.join();
    c.join();
    // A request that loses the race may answer 412 even though it named no version.
    ASSERT_TRUE(put.status == 200 || put.status == 412) << put.body;
    ASSERT_TRUE(mail.status == 200 || mail.status == 412) << mail.body;
    ASSERT_TRUE(post.status == 201 || post.status == 412) << post.body;
    auto now = JSON(Do("GET", base_ + "/online-settings", viewer_));
    // Only a write answered as done has to be found afterwards; a refused one is free to be
    // missing.
    if (put.status == 200) {
      EXPECT_EQ(now["flow"]["max_days_ahead"], round);
    }
    if (mail.status == 200) {
      EXPECT_EQ(JSON(Do("GET", base_ + "/email-settings", viewer_))["sender_name"], sender);
    }
    if (post.status == 201) {
      EXPECT_EQ(now["current_terms"]["version"], "r" + std::to_string(round));
    }
  }
}

TEST_P(OnlineOverHTTP, NotificationOperationsAnswerNotImplemented) {
  // No booking has this new id, and the answer is still 501 and not 404.
  const auto booking = base_ + "/bookings/" + store::NewID();
  auto link = Do("POST", booking + "/magic-link", owner_, "");
  EXPECT_EQ(link.status, 501) << link.body;
  EXPECT_EQ(link.Header("Cache-Control"), "no-store");
  EXPECT_EQ(Do("POST", booking + "/resend-confirmation", owner_, "").status, 501);
}

TEST_P(OnlineOverHTTP, WithoutTheServiceEveryOperationIsNotImplemented) {
  // The service has to be cleared before the server is built again from deps_.
  deps_.Online = nullptr;
  srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  EXPECT_EQ(Do("GET", base_ + "/online-settings", owner_).status, 501);
  EXPECT_EQ(Do("GET", base_ + "/terms-versions", owner_).status, 501);
}

INSTANTIATE_TEST_SUITE_P(Dialects, OnlineOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
