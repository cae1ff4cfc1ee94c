// E-mail templates over HTTP: the list, versions through If-Match ("0" for a template never
// changed), the field errors, the reset answering the template, the preview and the test.
#include <gtest/gtest.h>

#include "http/admin/notify_panel_testing.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Checks the template operations through real requests, once for each test dialect. Path and Put
// build the usual request for one template, while the panel fixture supplies the server, the
// database and two callers: owner_, who may change, and viewer_, who may only read and preview.
// The version test is one long sequence in which each step relies on the version the step before
// it left behind, so its steps cannot be reordered freely.
class TemplatesOverHTTP : public paneltest::NotifyPanel {
 protected:
  std::string Path(const std::string& kind = "booking_confirmed", const std::string& locale = "it") {
    return base_ + "/email-templates/" + kind + "/" + locale;
  }
  // An empty if_match sends no header at all. Anything else is sent exactly as given, so the
  // quotes of an entity tag are part of the argument: 0 and "0" are different headers.
  http::testing::Answer Put(const std::string& if_match, const std::string& body = R"({"subject":"Ciao {nome}",
      "opening":"Benvenuta","closing":"","signature":""})") {
    return Do("PUT", Path(), owner_, body, if_match.empty() ? "" : "If-Match: " + if_match + "\r\n");
  }
};

TEST_P(TemplatesOverHTTP, ListsTheThirtySixTemplatesAndThePlaceholders) {
  auto list = Do("GET", base_ + "/email-templates", viewer_);
  ASSERT_EQ(list.status, 200) << list.body;
  auto body = JSON(list);
  ASSERT_EQ(body["items"].size(), 36u);
  // JSON arrays compare in order, so this fixes the sequence of the placeholders as well as their
  // names.
  EXPECT_EQ(body["placeholders"], json({"nome", "cognome", "codice", "data", "postazione", "stabilimento", "importo",
                                        "saldo", "scadenza"}));
  for (const auto& item : body["items"]) {
    EXPECT_EQ(item["customized"], false);
    EXPECT_EQ(item["version"], 0);
    // The member has to be absent for a template never changed; a null would fail here.
    EXPECT_FALSE(item.contains("updated_at"));
    EXPECT_TRUE(item["fixed_blocks"].is_array());
  }
  // These two lines look entries up by index, so a new order of kinds or locales breaks them even
  // when the content is right.
  EXPECT_EQ(body["items"][0]["kind"], "booking_confirmed");
  EXPECT_EQ(body["items"][3]["locale"], "fr");

  auto one = Do("GET", Path(), viewer_);
  EXPECT_EQ(one.Header("ETag"), "\"0\"");
  // One path has an unknown locale and the other an unknown kind; both are a missing resource, not
  // a malformed request.
  for (const auto& path : {Path("booking_confirmed", "es"), Path("test", "it")}) {
    auto missing = Do("GET", path, viewer_);
    EXPECT_EQ(missing.status, 404) << path << " " << missing.body;
  }
}

TEST_P(TemplatesOverHTTP, ChangesAreVersionedThroughIfMatch) {
  for (const auto& zero : {"0", "\"0\"", "W/\"0\""}) {
    // Each round needs a template never changed. Without this delete the first PUT would leave
    // version 1, and the next spelling of zero would meet a 412.
    db().Exec(ctx_, "DELETE FROM email_template_overrides");
    auto put = Put(zero);
    ASSERT_EQ(put.status, 200) << zero << " " << put.body;
    EXPECT_EQ(put.Header("ETag"), "\"1\"");
    EXPECT_EQ(JSON(put)["customized"], true);
  }
  // The last round of the loop left version 1 in place, so zero is now out of date.
  auto stale = Put("0");
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(JSON(stale)["type"], "version_conflict");
  EXPECT_EQ(JSON(stale)["current_version"], 1);
  for (const auto& bad : {"-1", "abc"}) {
    auto refused = Put(bad, "not json");  // refused before the body is read
    EXPECT_EQ(refused.status, 400) << bad << " " << refused.body;
    EXPECT_NE(refused.body.find("If-Match"), std::string::npos) << refused.body;
  }
  // From here the version goes 1 to 2, then to 3 with the PUT that has no header. The refused
  // change below leaves it at 3, which is why the reset sends "3" and gets 4 back.
  EXPECT_EQ(Put("1").Header("ETag"), "\"2\"");
  EXPECT_EQ(Put("").status, 200);  // no header: no check

  // In the raw string \n stays a JSON escape, so the subject decodes to a text with a line break.
  // {email} is not among the allowed placeholders. The two empty texts are accepted, which leaves
  // exactly two errors.
  auto invalid = Put("", R"({"subject":"a\nb","opening":"{email}","closing":"","signature":""})");
  ASSERT_EQ(invalid.status, 422) << invalid.body;
  auto problem = JSON(invalid);
  EXPECT_EQ(problem["type"], "email_template_invalid");
  ASSERT_EQ(problem["errors"].size(), 2u);
  EXPECT_EQ(problem["errors"][0]["field"], "subject");
  EXPECT_EQ(problem["errors"][1]["field"], "opening");

  auto reset = Do("DELETE", Path(), owner_, "", "If-Match: \"3\"\r\n");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(JSON(reset)["customized"], false);
  EXPECT_EQ(JSON(reset)["version"], 4);
  EXPECT_EQ(JSON(reset)["subject"], JSON(reset)["defaults"]["subject"]);
  EXPECT_TRUE(JSON(reset).contains("updated_at"));
  // Resetting a template nobody changed succeeds and keeps version 0, so the operation can be
  // repeated without harm.
  auto untouched = Do("DELETE", Path("manage_link", "de"), owner_);
  EXPECT_EQ(JSON(untouched)["version"], 0);
  EXPECT_EQ(Do("PUT", Path(), viewer_, R"({"subject":"x","opening":"","closing":"","signature":""})").status, 403);
}

TEST_P(TemplatesOverHTTP, PreviewStoresNothingAndTheTestGoesToTheCaller) {
  const std::string texts = R"({"subject":"Domani {codice}","opening":"Ciao {nome}","closing":"","signature":""})";
  auto preview = Do("POST", Path("day_before_reminder", "it") + "/preview", viewer_, texts);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.Header("Cache-Control"), "no-store");
  // {codice} is replaced by a sample code starting with PROVA-, since a preview has no booking to
  // take one from.
  EXPECT_TRUE(JSON(preview)["subject"].get<std::string>().starts_with("Domani PROVA-"));
  EXPECT_NE(JSON(preview)["html"].get<std::string>().find("data:image/png;base64,"), std::string::npos);
  // This count has to come before the test message below, which does queue one.
  EXPECT_EQ(Queued(), 0);

  auto test = Do("POST", Path("refund_issued", "en") + "/test", owner_, texts);
  ASSERT_EQ(test.status, 202) << test.body;
  const auto id = JSON(test)["message_id"].get<std::string>();
  auto row = db().QueryOne(ctx_, "SELECT template, locale, recipient_hash FROM message_log WHERE id = $1", {id});
  // The log names the message template_test rather than refund_issued, while the locale is the one
  // in the path.
  EXPECT_EQ(row.Get<std::string>(0), "template_test");
  EXPECT_EQ(row.Get<std::string>(1), "en");
  // The log keeps a hash of the address, so the recipient is checked by computing the same hash
  // from the establishment and the owner's address.
  EXPECT_EQ(row.Get<std::string>(2), notify::RecipientHash(sole_.ID(), "owner@example.com"));
  EXPECT_EQ(Do("POST", Path("refund_issued", "en") + "/test", viewer_, texts).status, 403);
}

TEST_P(TemplatesOverHTTP, WithoutTheServiceTheOperationsAreNotImplemented) {
  WithoutNotify();
  EXPECT_EQ(Do("GET", base_ + "/email-templates", viewer_).status, 501);
  EXPECT_EQ(Do("GET", base_ + "/notifications", viewer_).status, 501);
}

INSTANTIATE_TEST_SUITE_P(Dialects, TemplatesOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
