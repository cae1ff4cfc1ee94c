// Agreements over HTTP through the assembled server, on every test dialect.
#include <gtest/gtest.h>

#include "http/admin/panel_testing.h"
#include "store/ids.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Drives the agreement routes with real requests and reads the answers back, with the database as
// witness where nothing may be stored. Create posts a valid body and hands its JSON to the test,
// which builds further paths from base_ and the returned id. Each test starts from the
// establishments and users that the Panel set up.
class AgreementsOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip raised in the parent's SetUp only returns from that function, so this check keeps
    // sole_ from being used before it exists.
    if (IsSkipped()) return;
    base_ = "/api/admin/v1/establishments/" + sole_.ID() + "/agreements";
  }

  // An empty who means the owner. Every creation must start at version 1, hence the fixed ETag.
  json Create(const std::string& body, const std::string& who = "") {
    auto a = Do("POST", base_, who.empty() ? owner_ : who, body);
    EXPECT_EQ(a.status, 201) << body << ": " << a.body;
    EXPECT_EQ(a.Header("ETag"), "\"1\"");
    return JSON(a);
  }

  // Counts rows directly in the table, so a refused request that still wrote something would show.
  std::size_t Stored() {
    auto rs = db().Query(ctx_, "SELECT count(*) FROM agreements WHERE establishment_id = $1", {sole_.ID()});
    return static_cast<std::size_t>(rs.Next()->Get<std::int64_t>(0));
  }

  std::string base_;
};

// A bare member without braces or commas, to be spliced into each body, since an agreement needs
// an action.
constexpr const char* kPercent = R"("action":{"type":"percent_off","percent":"10"})";

TEST_P(AgreementsOverHTTP, AnswersDefaultsAndLinks) {
  auto a = Create(std::string(R"({"name":"Hotel Sole","code":"SUMMER24","channels":["online_link"],)") + kPercent +
                  R"(,"quota":{"max_per_day":4},"scope":{"pack_ids":[]},"requirement":"Tessera"})");
  EXPECT_EQ(a["active"], true);
  EXPECT_EQ(a["stackable"], false);
  EXPECT_EQ(a["partner_name"], "");
  EXPECT_EQ(a["notes"], "");
  EXPECT_EQ(a["public_link"], "/b/sole?c=SUMMER24");
  // Compared as a whole object, so an unexpected "reserved_per_day" would fail too.
  EXPECT_EQ(a["quota"], (json{{"max_per_day", 4}, {"release_days_before", 3}})) << "no reserved, release defaulted";
  EXPECT_EQ(a["scope"], (json{{"apply_to_extras", false}}));
  EXPECT_EQ(a["action"]["percent"], "10");
  EXPECT_TRUE(a.contains("conditions"));

  // The counterpart with only a name and an action: without the online channel and code there is
  // no public link either.
  auto plain = Create(std::string(R"({"name":"Residenti",)") + kPercent + "}");
  EXPECT_FALSE(plain.contains("channels"));
  EXPECT_FALSE(plain.contains("public_link"));
  EXPECT_FALSE(plain.contains("code"));

  const std::string path = base_ + "/" + a["id"].get<std::string>();
  auto got = Do("GET", path, viewer_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Header("ETag"), "\"1\"");
  // A user without access gets the same 404 as for an agreement that does not exist, not a 403.
  EXPECT_EQ(Do("GET", path, stranger_).status, 404);
  EXPECT_EQ(Do("GET", "/api/admin/v1/establishments/" + far_.ID() + "/agreements", owner_).status, 404);

  // "summer24" clashes with the stored "SUMMER24" because codes are compared without regard to
  // case.
  auto dup = Do("POST", base_, manager_, std::string(R"({"name":"Altro","code":"summer24",)") + kPercent + "}");
  EXPECT_EQ(dup.status, 409) << dup.body;
  EXPECT_EQ(JSON(dup)["detail"], "config: conflict: an agreement with the same code (ignoring case) exists");
}

TEST_P(AgreementsOverHTTP, RefusalsStoreNothing) {
  struct Case {
    std::string body;
    std::vector<std::string> fields;
  };
  const std::string partner = store::NewID();
  // The first two bodies stop in AgreementInputFromAPI, one with the target missing and one with
  // it empty. The third shows that two problems come back together and in a fixed order; the
  // fourth names a partner id just generated, so no such partner exists.
  const Case cases[] = {
      {R"({"name":"X","partner_id":")" + partner + R"(",)" + kPercent + "}", {"target: Indica il tipo di destinatari."}},
      {R"({"name":"X","target":"","customer_category_id":"c",)" + std::string(kPercent) + "}",
       {"target: Indica il tipo di destinatari."}},
      {R"({"name":" ","channels":["online_code"],)" + std::string(kPercent) + "}",
       {"name: Campo obbligatorio.", "code: Il codice è obbligatorio per la vendita online della convenzione."}},
      {R"({"name":"X","target":"partner","partner_id":")" + partner + R"(",)" + kPercent + "}",
       {"partner_id: Partner inesistente."}},
  };
  for (const auto& c : cases) {
    auto a = Do("POST", base_, owner_, c.body);
    EXPECT_EQ(a.status, 400) << c.body << ": " << a.body;
    EXPECT_EQ(Fields(a), c.fields) << c.body;
  }
  // The body is valid, so the 403 can only come from the viewer's role.
  EXPECT_EQ(Do("POST", base_, viewer_, std::string(R"({"name":"X",)") + kPercent + "}").status, 403);
  EXPECT_EQ(Stored(), 0u);

  // 0 and 201 lie just outside the accepted range; the two requests after the loop use its ends, 1
  // and 200.
  for (const char* limit : {"0", "201"}) {
    auto a = Do("GET", base_ + "?limit=" + std::string(limit), owner_);
    EXPECT_EQ(Fields(a), std::vector<std::string>{"limit: Deve essere tra 1 e 200."}) << limit;
  }
  EXPECT_EQ(Do("GET", base_ + "?limit=1", viewer_).status, 200);
  EXPECT_EQ(Do("GET", base_ + "?limit=200", viewer_).status, 200);
}

// Follows one agreement through its versions: created as 1, then 2 by a PUT without If-Match,
// still 2 after two refused calls, then 3 by a PUT with "*".
TEST_P(AgreementsOverHTTP, VersionsIfMatchDeleteAndQuota) {
  const std::string body = std::string(R"({"name":"Hotel Sole",)") + kPercent + "}";
  auto a = Create(body);
  const std::string path = base_ + "/" + a["id"].get<std::string>();
  auto blind = Do("PUT", path, manager_, body);
  ASSERT_EQ(blind.status, 200) << blind.body;
  EXPECT_EQ(blind.Header("ETag"), "\"2\"");
  EXPECT_EQ(Do("PUT", path, owner_, "{not json", IfMatch("abc")).status, 400) << "If-Match before the body";
  // The weak form W/"1" is read as version 1 and refused, because the agreement is at 2 by now.
  auto stale = Do("PUT", path, owner_, body, IfMatch("W/\"1\""));
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(JSON(stale)["current_version"], 2);
  EXPECT_EQ(Do("PUT", path, owner_, R"({"name":"Nuovo",)" + std::string(kPercent) + "}", IfMatch("*")).status, 200);

  auto versions = Do("GET", path + "/versions", viewer_);
  ASSERT_EQ(versions.status, 200) << versions.body;
  auto items = JSON(versions)["items"];
  // Three entries for the three accepted writes; the refused ones left no version behind.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["version"], 3);
  EXPECT_EQ(items[0]["agreement"]["name"], "Nuovo");
  // The oldest body never mentioned these two members, yet its version shows the defaults applied
  // when it was saved.
  EXPECT_EQ(items[2]["agreement"]["active"], true);
  EXPECT_EQ(items[2]["agreement"]["stackable"], false);
  EXPECT_TRUE(items[2].contains("changed_by_user_id"));

  auto none = Do("GET", path + "/quota?from=2026-08-01&to=2026-08-03", viewer_);
  ASSERT_EQ(none.status, 200) << none.body;
  // Equality on the whole object also proves that no "quota" member appears for an agreement
  // without one.
  EXPECT_EQ(JSON(none), (json{{"agreement_id", a["id"]}, {"days", json::array()}}));
  EXPECT_EQ(Do("GET", path + "/quota?from=2026-08-03&to=2026-08-01", viewer_).status, 400);

  auto q = Create(std::string(R"({"name":"Quota",)") + kPercent + R"(,"quota":{"max_per_day":2,"reserved_per_day":1}})");
  auto one = Do("GET", base_ + "/" + q["id"].get<std::string>() + "/quota?from=2026-08-10&to=2026-08-10", viewer_);
  ASSERT_EQ(one.status, 200) << one.body;
  auto days = JSON(one)["days"];
  // One day gives two entries, morning and afternoon. The release date is three days earlier by
  // default: 10 August gives 7 August.
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0]["slot"], "AM");
  EXPECT_EQ(days[1]["slot"], "PM");
  EXPECT_EQ(days[0]["release_on"], "2026-08-07");
  EXPECT_EQ(days[0]["max"], 2);

  // The order matters: the refused deletions, by role and then by outdated version, must come
  // while the agreement still exists at version 3.
  EXPECT_EQ(Do("DELETE", path, viewer_).status, 403);
  EXPECT_EQ(Do("DELETE", path, owner_, "", IfMatch("\"1\"")).status, 412);
  EXPECT_EQ(Do("DELETE", path, owner_).status, 204);
  EXPECT_EQ(Do("GET", path, owner_).status, 404);
}

INSTANTIATE_TEST_SUITE_P(Dialects, AgreementsOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
