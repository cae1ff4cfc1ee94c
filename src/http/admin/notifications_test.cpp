// Panel notices over HTTP: the page with the caller's unread count, the limit refused before the
// service, marks read answered 204; and the booking summary shared at the desk.
#include <gtest/gtest.h>

#include "http/admin/notify_panel_testing.h"
#include "store/ids.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

class NoticesOverHTTP : public paneltest::NotifyPanel {
 protected:
  // Writes the notice straight into the table, so a test can choose its audience without going
  // through the event that would cause it. The key fills dedupe_key and differs between the calls
  // of a test; the other values are the same for each notice.
  std::string Record(const std::string& key, const std::string& audience) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO admin_notifications (id, establishment_id, kind, severity, audience, params, resource_type, "
              "resource_id, dedupe_key, created_at) VALUES ($1, $2, 'refund_failed', 'error', $3, '{\"attempts\":\"3\"}', "
              "'booking', $4, $5, $6)",
              {id, sole_.ID(), audience, booking_, key, clock_->Now()});
    return id;
  }
};

// Audiences nest: the staff notice is seen by all three roles, the manager's by manager and owner,
// the owner's by the owner alone. The unread counts therefore start at 3 for the owner, 2 for the
// manager and 1 for the viewer.
TEST_P(NoticesOverHTTP, ListsByAudienceWithTheUnreadCountOfEveryPage) {
  const auto staff = Record("a", "staff");
  Record("b", "manager");
  Record("c", "owner");
  auto page = Do("GET", base_ + "/notifications?limit=1", owner_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  auto body = JSON(page);
  // The count covers all three notices although limit=1 puts a single one on the page.
  EXPECT_EQ(body["unread_count"], 3);
  ASSERT_EQ(body["items"].size(), 1u);
  auto item = body["items"][0];
  EXPECT_EQ(item["kind"], "refund_failed");
  // The column holds JSON text and comes back as an object, with the number still a string.
  EXPECT_EQ(item["params"], json({{"attempts", "3"}}));
  EXPECT_EQ(item["resource_id"], booking_);
  // read_at is absent because nobody has read the notice; noticeToAPI does not copy the other
  // three.
  for (auto hidden : {"audience", "dedupe_key", "read_by_user_id", "read_at"}) EXPECT_FALSE(item.contains(hidden));
  // One of three was on the first page, so limit=2 is filled exactly. A full page with nothing
  // after it must not offer a cursor.
  auto last = JSON(Do("GET", base_ + "/notifications?limit=2&cursor=" + body["next_cursor"].get<std::string>(), owner_));
  EXPECT_EQ(last["items"].size(), 2u);
  EXPECT_FALSE(last.contains("next_cursor"));

  EXPECT_EQ(JSON(Do("GET", base_ + "/notifications", manager_))["unread_count"], 2);
  EXPECT_EQ(JSON(Do("GET", base_ + "/notifications", viewer_))["items"].size(), 1u);
  // These are the values just outside the range; 200 itself is accepted below.
  for (const auto& limit : {"0", "201"}) {
    auto refused = Do("GET", base_ + "/notifications?limit=" + std::string(limit), viewer_);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("Deve essere tra 1 e 200."), std::string::npos);
  }
  EXPECT_EQ(Do("GET", base_ + "/notifications?limit=200", viewer_).status, 200);

  // Marks: the viewer cannot see the owners' notice; what it marks is read for everyone.
  auto owners = JSON(Do("GET", base_ + "/notifications", owner_))["items"][0]["id"].get<std::string>();
  EXPECT_EQ(Do("POST", base_ + "/notifications/" + owners + "/read", viewer_).status, 404);
  auto read = Do("POST", base_ + "/notifications/" + staff + "/read", viewer_);
  EXPECT_EQ(read.status, 204) << read.body;
  EXPECT_TRUE(read.body.empty());
  // Marking a notice that someone else has already read is no error and answers 204 again.
  EXPECT_EQ(Do("POST", base_ + "/notifications/" + staff + "/read", owner_).status, 204);
  // The viewer's mark lowers the owner's count from 3 to 2, so the read state belongs to the
  // notice and not to the user.
  auto unread = JSON(Do("GET", base_ + "/notifications?unread=true", owner_));
  EXPECT_EQ(unread["items"].size(), 2u);
  EXPECT_EQ(unread["unread_count"], 2);
  EXPECT_EQ(Do("POST", base_ + "/notifications/read-all", manager_).status, 204);
  EXPECT_EQ(JSON(Do("GET", base_ + "/notifications", manager_))["unread_count"], 0);
  // The manager's read-all took the manager notice and left the owner's, which is the one still
  // unread.
  EXPECT_EQ(JSON(Do("GET", base_ + "/notifications", owner_))["unread_count"], 1);
}

TEST_P(NoticesOverHTTP, ASharedSummaryAnswersANewLinkThatIsNeverCachedOrReplayed) {
  auto first = Do("POST", base_ + "/bookings/" + booking_ + "/share-summary", owner_, "", "Idempotency-Key: share-summary-1\r\n");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Cache-Control"), "no-store");
  auto again = Do("POST", base_ + "/bookings/" + booking_ + "/share-summary", owner_, "", "Idempotency-Key: share-summary-1\r\n");
  ASSERT_EQ(again.status, 200) << again.body;
  // The same key runs again: a replay would hand out a link that no longer works.
  EXPECT_NE(JSON(first)["manage_url"], JSON(again)["manage_url"]);
  // Two links were issued and one is live: each new summary revokes the link before it.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM magic_link_tokens WHERE revoked_at IS NULL").Get<std::int64_t>(0),
            1);
  EXPECT_FALSE(JSON(again).contains("whatsapp_url"));
  EXPECT_EQ(JSON(again)["locale"], "it");
  EXPECT_TRUE(JSON(again)["text"].get<std::string>().starts_with("Ciao Anna,"));
  // Sharing gives the text to the desk and queues no message of its own.
  EXPECT_EQ(Queued(), 0);

  auto refused = Do("POST", base_ + "/bookings/" + booking_ + "/share-summary", viewer_);
  EXPECT_EQ(refused.status, 403);
  // The refusal for a missing role must carry the header as well, not just the answer with the
  // link.
  EXPECT_EQ(refused.Header("Cache-Control"), "no-store");
  EXPECT_EQ(Do("POST", base_ + "/bookings/" + store::NewID() + "/share-summary", owner_).status, 404);

  // Replaces the server for the rest of the test, so requests that need the service must come
  // before it.
  WithoutNotify();
  auto off = Do("POST", base_ + "/bookings/" + booking_ + "/share-summary", owner_);
  EXPECT_EQ(off.status, 501);
  EXPECT_EQ(off.Header("Cache-Control"), "no-store");
}

// The printable summary: a whole inline page with the QR code as a data URL, on A4 unless the
// receipt is asked for by its exact name.
TEST_P(NoticesOverHTTP, PrintableSummary) {
  const std::string path = base_ + "/bookings/" + booking_ + "/summary-print";
  struct Case {
    const char* query;
    const char* body_class;
  };
  // No parameter and paper=A4 both give the empty class; only receipt80 changes it.
  for (const auto& c : {Case{"", "<body class=\"\">"}, Case{"?paper=A4", "<body class=\"\">"},
                        Case{"?paper=receipt80", "<body class=\"receipt\">"}}) {
    SCOPED_TRACE(c.query);
    auto page = Do("GET", path + c.query, owner_);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.Header("Cache-Control"), "no-store");
    // Only the start of the file name is fixed here; what follows the prefix is left open.
    EXPECT_TRUE(page.Header("Content-Disposition").starts_with("inline; filename=\"riepilogo-"));
    EXPECT_NE(page.body.find(c.body_class), std::string::npos);
    EXPECT_NE(page.body.find("data-testid=\"summary\""), std::string::npos);
    // The image travels inside the page, so printing needs no second request.
    EXPECT_NE(page.body.find("<figure class=\"qr\"><img src=\"data:image/svg+xml;base64,"), std::string::npos);
  }
  // Asked while the service is still there; after WithoutNotify a 501 would hide the 404.
  EXPECT_EQ(Do("GET", base_ + "/bookings/" + store::NewID() + "/summary-print", owner_).status, 404);
  WithoutNotify();
  EXPECT_EQ(Do("GET", path, owner_).status, 501);
}

// Repeats the notices, shared summary and print tests for every dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, NoticesOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
