// Notifications over HTTP through the assembled server: test e-mail, the masked message log,
// the confirmation sent again and the manage link replaced.
#include <gtest/gtest.h>

#include "http/admin/notify_panel_testing.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Starts each test from the NotifyPanel set-up: one booking with code SOLE-1 and an empty message
// log, which the row counts below rely on.
class MessagesOverHTTP : public paneltest::NotifyPanel {};

TEST_P(MessagesOverHTTP, TestEmailIsQueuedAndListedMasked) {
  auto sent = Do("POST", base_ + "/email-settings/test", owner_, R"({"to":"Staff@Example.it"})");
  ASSERT_EQ(sent.status, 202) << sent.body;
  // The id from the 202 answer must be the id of the logged row, so a client can find its message
  // in the list.
  const auto id = JSON(sent)["message_id"].get<std::string>();

  // Text that is no address never reaches the queue.
  auto bad = Do("POST", base_ + "/email-settings/test", owner_, R"({"to":"staff.example.it"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  // The viewer may read the log, as the next request shows, but may not queue a message.
  EXPECT_EQ(Do("POST", base_ + "/email-settings/test", viewer_, R"({"to":"a@example.it"})").status, 403);

  auto list = Do("GET", base_ + "/messages", viewer_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Header("Cache-Control"), "no-store");
  auto items = JSON(list)["items"];
  // A single row also proves that the two refused requests above left nothing in the log.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], id);
  EXPECT_EQ(items[0]["recipient_masked"], "s***f@e***.it");
  EXPECT_EQ(items[0]["template"], "test");
  EXPECT_EQ(items[0]["status"], "queued");
  // Members without a value are absent rather than null: the message is still queued and belongs
  // to no booking. The name recipient_enc must not appear in any case.
  for (auto member : {"sent_at", "last_error", "booking_id", "booking_code", "recipient_enc"}) {
    EXPECT_FALSE(items[0].contains(member)) << member;
  }
  EXPECT_FALSE(JSON(list).contains("next_cursor"));
}

TEST_P(MessagesOverHTTP, ListChecksLimitThenStatusAndPagesByCursor) {
  // Each resend adds its own row, even for the same booking, so the log now holds three.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Do("POST", base_ + "/bookings/" + booking_ + "/resend-confirmation", owner_).status, 202);
  // Three rows at limit=2 make a page of two with a cursor, then a page of one.
  auto first = JSON(Do("GET", base_ + "/messages?limit=2&booking_id=" + booking_, viewer_));
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["items"][0]["booking_code"], "SOLE-1");
  EXPECT_EQ(first["items"][0]["booking_id"], booking_);
  // The booking filter is not repeated here; the remainder is still one row because all three
  // belong to that booking.
  auto rest = JSON(Do("GET", base_ + "/messages?limit=2&cursor=" + first["next_cursor"].get<std::string>(), viewer_));
  EXPECT_EQ(rest["items"].size(), 1u);
  // A valid status that matches no row is an empty list with 200, not an error.
  EXPECT_EQ(JSON(Do("GET", base_ + "/messages?status=failed", viewer_))["items"].size(), 0u);
  EXPECT_EQ(JSON(Do("GET", base_ + "/messages?status=", viewer_))["items"].size(), 3u) << "an empty status is no filter";

  struct Case {
    std::string query;
    std::vector<std::string> fields;
  };
  // A status outside the list is refused as it is bound, before the limit is looked at.
  for (const auto& c : std::vector<Case>{{"limit=0&status=read", {"status: Stato non valido."}},
                                         {"limit=0&status=failed", {"limit: Deve essere tra 1 e 200."}},
                                         {"limit=201", {"limit: Deve essere tra 1 e 200."}},
                                         {"status=read", {"status: Stato non valido."}},
                                         {"cursor=%21%21", {"cursor: Cursore non valido."}}}) {
    auto a = Do("GET", base_ + "/messages?" + c.query, viewer_);
    EXPECT_EQ(a.status, 400) << c.query << " " << a.body;
    // Comparing the whole list shows that one error is reported at a time: limit=0 with
    // status=read names the status only, while limit=0 with status=failed gets as far as the
    // limit.
    EXPECT_EQ(Fields(a), c.fields) << c.query;
  }
}

TEST_P(MessagesOverHTTP, ConfirmationIsResentOnlyWhenConfirmed) {
  auto ok = Do("POST", base_ + "/bookings/" + booking_ + "/resend-confirmation", owner_);
  ASSERT_EQ(ok.status, 202) << ok.body;
  EXPECT_TRUE(JSON(ok).contains("message_id"));
  // This booking exists in the same establishment and differs in its status, so the 409 can only
  // come from its state.
  auto pending = seed_.AddBooking(sole_, {.customer = customer_,
                                          .status = "awaiting_approval",
                                          .starts = calendar::Date::FromYMD(2026, 8, 1),
                                          .ends = calendar::Date::FromYMD(2026, 8, 3),
                                          .code = "SOLE-2"});
  auto refused = Do("POST", base_ + "/bookings/" + pending + "/resend-confirmation", owner_);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(Do("POST", base_ + "/bookings/" + store::NewID() + "/resend-confirmation", owner_).status, 404);
  // The booking is real but belongs to another establishment, and the answer is the same 404 as
  // for an unknown id.
  EXPECT_EQ(Do("POST", "/api/admin/v1/establishments/" + far_.ID() + "/bookings/" + booking_ + "/resend-confirmation",
               owner_)
                .status,
            404);
  // Of the four requests only the first was accepted; a refusal must not leave a row behind.
  EXPECT_EQ(Queued(), 1);
}

TEST_P(MessagesOverHTTP, RegeneratedLinkIsShownOnceAndNeverReplayed) {
  const std::string key = "Idempotency-Key: regenerate-link-0001\r\n";
  auto a = Do("POST", base_ + "/bookings/" + booking_ + "/magic-link", owner_, R"({"send_email":false})", key);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  EXPECT_EQ(JSON(a)["sent"], false);
  const auto url = JSON(a)["manage_url"].get<std::string>();
  EXPECT_TRUE(url.starts_with("https://spiaggia.example/b/sole/m/")) << url;
  EXPECT_TRUE(JSON(a).contains("expires_at"));
  // With send_email false the link is handed over in the answer alone and no message is queued.
  EXPECT_EQ(Queued(), 0);

  // The same key issues a new link instead of replaying the first.
  auto b = Do("POST", base_ + "/bookings/" + booking_ + "/magic-link", owner_, "", key);
  ASSERT_EQ(b.status, 201) << b.body;
  // The empty body leaves send_email unset, and the handler takes that as true, so this time the
  // link is also mailed.
  EXPECT_EQ(JSON(b)["sent"], true);
  EXPECT_NE(JSON(b)["manage_url"], url);
  EXPECT_EQ(Queued(), 1);
  // The token is the last segment of the address, after the final slash.
  const auto old_token = url.substr(url.rfind('/') + 1);
  // Issuing the second link ends the first one, so its token must no longer resolve.
  EXPECT_THROW(deps_.Notify->ResolveMagicLink(ctx_, db(), sole_, old_token), std::exception);

  auto refused = Do("POST", base_ + "/bookings/" + store::NewID() + "/magic-link", owner_);
  EXPECT_EQ(refused.status, 404);
  // The handler calls showOnce before anything can fail, so the 404 carries the header too.
  EXPECT_EQ(refused.Header("Cache-Control"), "no-store");
}

TEST_P(MessagesOverHTTP, WithoutTheServiceTheOperationsAreNotImplemented) {
  deps_.Notify = nullptr;
  // The server is built again from the changed deps_, so that its handlers find no service.
  srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  EXPECT_EQ(Do("POST", base_ + "/email-settings/test", owner_, R"({"to":"a@example.it"})").status, 501);
  EXPECT_EQ(Do("GET", base_ + "/messages", owner_).status, 501);
  EXPECT_EQ(Do("POST", base_ + "/bookings/" + booking_ + "/resend-confirmation", owner_).status, 501);
  auto link = Do("POST", base_ + "/bookings/" + booking_ + "/magic-link", owner_);
  EXPECT_EQ(link.status, 501);
  // Even this 501 is not cached, because showOnce runs before the check for the service.
  EXPECT_EQ(link.Header("Cache-Control"), "no-store");
}

// Runs each test above once for every dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, MessagesOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
