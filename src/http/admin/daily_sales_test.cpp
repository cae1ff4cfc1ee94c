// Day-sale settings over HTTP through the assembled server, on every test dialect.
#include <gtest/gtest.h>

#include "domain/dailysale/service.h"
#include "http/admin/panel_testing.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Reads and replaces the day-sale settings over HTTP. SetUp builds a service with just the
// database, clock and audit writer, which is enough as nothing is sold here, and starts a server
// on it. The single test takes one settings record from version 1 to 3, with refused updates in
// between, so its steps depend on their order.
class DailySaleOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    if (IsSkipped()) return;
    deps_.DailySale = std::make_shared<dailysale::Service>(dailysale::Deps{&db(), clock_, audit_, nullptr, nullptr});
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
    path_ = "/api/admin/v1/establishments/" + sole_.ID() + "/daily-sale-settings";
  }
  http::testing::Answer Put(const std::string& body, const std::string& if_match = "") {
    // An empty if_match sends no header at all, which makes the update unconditional. The quotes
    // of the ETag are part of the value the caller passes.
    return Do("PUT", path_, owner_, body, if_match.empty() ? "" : "If-Match: " + if_match + "\r\n");
  }

  std::string path_;
};

TEST_P(DailySaleOverHTTP, SettingsReadDefaultsThenReplacedUnderVersion) {
  auto first = Do("GET", path_, viewer_);
  ASSERT_EQ(first.status, 200) << first.body;
  // Nothing has been saved yet: the defaults already answer as version 1, so a first update can be
  // conditional too.
  EXPECT_EQ(first.Header("ETag"), "\"1\"");
  EXPECT_EQ(JSON(first), json::parse(R"({"print_format":"thermal_80","auto_print":true,"zone_first_enabled":true,
                                          "footer_text":{},"version":1})"));

  // The Italian footer must come back without its outer spaces, and the blank English one must be
  // dropped.
  auto put = Put(R"({"print_format":"a5","auto_print":false,"zone_first_enabled":true,
                     "footer_text":{"it":" Grazie e arrivederci ","en":"  "}})",
                 "\"1\"");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Header("ETag"), "\"2\"");
  EXPECT_EQ(JSON(put), json::parse(R"({"print_format":"a5","auto_print":false,"zone_first_enabled":true,
                                        "footer_text":{"it":"Grazie e arrivederci"},"version":2})"));
  EXPECT_EQ(JSON(Do("GET", path_, viewer_))["print_format"], "a5");

  // Version 1 was current until the update above made it 2, so this is refused and nothing is
  // overwritten.
  auto stale = Put(R"({"print_format":"a4","auto_print":true,"zone_first_enabled":true,"footer_text":{}})", "\"1\"");
  EXPECT_EQ(stale.status, 412) << stale.body;
  // The body lacks members too, but the header is parsed first and is the only error reported.
  auto bad_version = Put(R"({"print_format":"a4"})", "x");
  EXPECT_EQ(Fields(bad_version), (std::vector<std::string>{"If-Match: Versione non valida: usa il valore dell'header ETag."}));
  auto long_footer = Put(R"({"print_format":"a4","auto_print":true,"zone_first_enabled":true,"footer_text":{"de":")" +
                         std::string(301, 'x') + R"("}})");
  EXPECT_EQ(Fields(long_footer), (std::vector<std::string>{"footer_text.de: Massimo 300 caratteri."}));

  // The whole settings are replaced: a member left out is refused, not read as false or empty.
  auto loose = Put(R"({"print_format":"thermal_58","footer_text":null})");
  // All missing members are listed together, and a null footer counts as missing.
  EXPECT_EQ(Fields(loose), (std::vector<std::string>{"auto_print: Campo obbligatorio.", "footer_text: Campo obbligatorio.",
                                                     "zone_first_enabled: Campo obbligatorio."}));
  // Still 2: none of the four refused updates changed the record.
  EXPECT_EQ(JSON(Do("GET", path_, viewer_))["version"], 2);
  // No If-Match: whatever is stored is replaced.
  const std::string whole = R"({"print_format":"thermal_58","auto_print":false,"zone_first_enabled":false,"footer_text":{}})";
  auto replaced = Put(whole);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  // The version rises to 3 even though the request named none.
  EXPECT_EQ(JSON(replaced), json::parse(R"({"print_format":"thermal_58","auto_print":false,"zone_first_enabled":false,
                                             "footer_text":{},"version":3})"));
  // The viewer may read these settings, as above, but not replace them.
  EXPECT_EQ(Do("PUT", path_, viewer_, whole).status, 403);
}

INSTANTIATE_TEST_SUITE_P(Dialects, DailySaleOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
