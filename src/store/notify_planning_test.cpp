// The rows behind the notification plan, reminders, the template editor and the panel's notices,
// on both dialects.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "errors/testing.h"
#include "store/admin_notices.h"
#include "store/bookings.h"
#include "store/errors.h"
#include "store/notify_messages.h"
#include "store/reminder_candidates.h"
#include "store/seed_testing.h"

namespace velmora::store {
namespace {

using errors::ExpectIs;
using namespace std::chrono_literals;

// Checks the stored rows that notification planning depends on: template overrides guarded by a
// version, the latest message of a booking, the wiping of a customer's messages, the paged search
// for bookings to remind, and panel notices filtered by audience. Each test runs per dialect on a
// migrated database with establishments a_ and b_ and one customer in a_; bookings are added by
// the tests that need them. Booking and Msg store their rows at once, while Notice only builds
// one, so a test can insert it into either scope and check the answer.
class PlanningRows : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = seed::MigratedTestDB(GetParam());
    w_.q = t_->db.get();
    a_ = w_.Establishment("sole");
    b_ = w_.Establishment("mare");
    customer_ = w_.Customer(a_, "Rossi", "anna@example.it");
  }
  static calendar::Date day(int d) { return calendar::Date::FromYMD(2026, 7, d); }
  DB& db() { return *t_->db; }

  // Arrival and departure fall on the same day, as the tests here look only at the start. The
  // defaults describe a confirmed booking with nothing to pay, created at now_.
  std::string Booking(int starts, std::string status = "confirmed", std::int64_t total = 0, std::int64_t paid = 0,
                      bool test = false, Instant created = seed::kT0) {
    return w_.AddBooking(a_, {.customer = customer_, .status = std::move(status), .starts = day(starts),
                              .ends = day(starts), .total = total, .paid = paid, .test = test, .created = created});
  }
  // Returns the row as stored. If the key were already taken in a_, that would be the older row,
  // so each test uses its own keys.
  Message Msg(std::string key, std::optional<std::string> booking, std::string kind, std::string status = "queued",
              std::optional<std::string> customer = std::nullopt) {
    Message m;
    m.ID = NewID();
    m.BookingID = std::move(booking);
    m.CustomerID = std::move(customer);
    m.Channel = "email";
    m.Template = std::move(kind);
    m.Locale = "it";
    m.RecipientHash = std::string(64, 'a');
    m.RecipientEnc = "sealed";
    m.DedupeKey = std::move(key);
    m.Status = std::move(status);
    m.NextAttemptAt = now_;
    m.CreatedAt = m.UpdatedAt = now_;
    return InsertMessage(ctx_, db(), a_, m).Row;
  }
  // Two notices with the same key still get different IDs, so a refused duplicate can be told from
  // the row that was kept.
  AdminNotification Notice(std::string key, std::string audience) {
    AdminNotification n;
    n.ID = NewID();
    n.Kind = "webhook_endpoint_disabled";
    n.Severity = "error";
    n.Audience = std::move(audience);
    n.Params = {{"host", "hooks.example:8443"}};
    n.DedupeKey = std::move(key);
    n.CreatedAt = now_;
    return n;
  }

  Context ctx_ = Context::Background();
  Instant now_ = seed::kT0;
  std::unique_ptr<TestDB> t_;
  seed::World w_;
  EstablishmentScope a_, b_;
  std::string customer_;
};

TEST_P(PlanningRows, TemplateOverridesInsertOnceAndUpdateOnlyAtTheVersionRead) {
  ExpectIs([&] { GetEmailTemplateOverride(ctx_, db(), a_, "booking_confirmed", "it"); }, ErrNotFound);
  EmailTemplateOverride o;
  o.ID = NewID();
  o.Kind = "booking_confirmed";
  o.Locale = "it";
  o.Subject = "Ciao {nome}";
  o.Opening = "Benvenuta";
  o.CreatedAt = o.UpdatedAt = now_;
  InsertEmailTemplateOverride(ctx_, db(), a_, o);
  // With a new ID, the conflict can only come from the same kind and language in one
  // establishment; b_ then accepts the same twin.
  auto twin = o;
  twin.ID = NewID();
  ExpectIs([&] { InsertEmailTemplateOverride(ctx_, db(), a_, twin); }, ErrConflict);
  InsertEmailTemplateOverride(ctx_, db(), b_, twin);

  auto reset = GetEmailTemplateOverride(ctx_, db(), a_, "booking_confirmed", "it");
  EXPECT_EQ(reset.Version, 1);
  reset.Active = false;
  // The caller sets the new version in the row and passes the version it read separately. The
  // update goes through only while the stored one still equals the latter.
  reset.Version = 2;
  reset.UpdatedAt = now_ + 1h;
  EXPECT_TRUE(UpdateEmailTemplateOverride(ctx_, db(), a_, reset, 1));
  // The stored version is 2 after the first update, so an editor who still expects 1 gets false
  // and overwrites nothing.
  EXPECT_FALSE(UpdateEmailTemplateOverride(ctx_, db(), a_, reset, 1));  // stale
  // Here the expected version is right and only the scope is wrong, which shows that the id alone
  // does not open the row.
  EXPECT_FALSE(UpdateEmailTemplateOverride(ctx_, db(), b_, reset, 2));  // another establishment's id

  // An inactive row is still read here, with its texts kept.
  auto got = GetEmailTemplateOverride(ctx_, db(), a_, "booking_confirmed", "it");
  EXPECT_FALSE(got.Active);
  EXPECT_EQ(got.Version, 2);
  EXPECT_EQ(got.Subject, "Ciao {nome}");
  EXPECT_EQ(got.UpdatedAt, now_ + 1h);
  // Switching an override off hides it from the lookup of active texts without deleting it.
  ExpectIs([&] { GetActiveTemplateOverride(ctx_, db(), a_, "booking_confirmed", "it"); }, ErrNotFound);
}

TEST_P(PlanningRows, WholeTemplatesAreReadOnlyWhenEnabled) {
  for (const auto& [locale, enabled] : std::vector<std::pair<std::string, bool>>{{"it", true}, {"en", false}}) {
    // Both languages get the same texts, so the failed lookup of "en" below can only be due to the
    // enabled flag.
    w_.Exec("INSERT INTO notification_templates (id, establishment_id, template, locale, subject, body_markdown, "
            "enabled, created_at, updated_at) VALUES ($1, $2, 'booking_confirmed', $3, 'Oggetto', 'Corpo', $4, $5, $5)",
            {NewID(), a_.ID(), locale, enabled, now_});
  }
  auto t = GetNotificationTemplate(ctx_, db(), a_, "booking_confirmed", "it");
  EXPECT_EQ(t.BodyMarkdown, "Corpo");
  ExpectIs([&] { GetNotificationTemplate(ctx_, db(), a_, "booking_confirmed", "en"); }, ErrNotFound);
  ExpectIs([&] { GetNotificationTemplate(ctx_, db(), b_, "booking_confirmed", "it"); }, ErrNotFound);
}

TEST_P(PlanningRows, LatestBookingMessageSkipsOtherKindsAndCancelledRows) {
  auto bk = Booking(10);
  ExpectIs([&] { LatestBookingMessage(ctx_, db(), a_, bk, {"booking_confirmed"}); }, ErrNotFound);
  auto first = Msg("a", bk, "booking_confirmed", "sent");
  // Newer than first and of a wanted kind, so only its status keeps it from being chosen.
  Msg("b", bk, "booking_modified", "cancelled");
  Msg("c", bk, "booking_cancelled");
  EXPECT_EQ(LatestBookingMessage(ctx_, db(), a_, bk, {"booking_confirmed", "booking_modified"}).ID, first.ID);
  // "failed" still counts as the latest message; "cancelled" is the one status left out.
  auto second = Msg("d", bk, "booking_modified", "failed");
  EXPECT_EQ(LatestBookingMessage(ctx_, db(), a_, bk, {"booking_confirmed", "booking_modified"}).ID, second.ID);
  ExpectIs([&] { LatestBookingMessage(ctx_, db(), b_, bk, {"booking_confirmed"}); }, ErrNotFound);
}

TEST_P(PlanningRows, ForgettingACustomerCancelsWhatIsPendingAndWipesEveryRecipient) {
  auto queued = Msg("q", std::nullopt, "booking_confirmed", "queued", customer_);
  auto failed = Msg("f", std::nullopt, "booking_confirmed", "failed", customer_);
  auto sent = Msg("s", std::nullopt, "booking_confirmed", "sent", customer_);
  // A message to staff has no customer id, so it must keep both its status and its recipient.
  auto staff = Msg("m", std::nullopt, "manager_new_booking");
  // Two rows are cancelled and three are wiped, and a row changed by both steps counts twice: 2 +
  // 3 = 5.
  EXPECT_EQ(ForgetCustomerMessages(ctx_, db(), a_, customer_, now_ + 1h), 5);
  auto row = [&](const Message& m) {
    return db().QueryOne(ctx_, "SELECT status, recipient_enc, last_error, next_attempt_at, updated_at FROM message_log WHERE id = $1",
                         {m.ID});
  };
  for (const auto& m : {queued, failed}) {
    auto r = row(m);
    EXPECT_EQ(r.Get<std::string>(0), "cancelled");
    EXPECT_FALSE(r.Get<std::optional<std::string>>(1));
    EXPECT_EQ(r.Get<std::optional<std::string>>(2), "customer anonymized");
    EXPECT_FALSE(r.Get<std::optional<Instant>>(3));
    // The time passed in becomes updated_at, not the clock of the database.
    EXPECT_EQ(r.Get<Instant>(4), now_ + 1h);
  }
  EXPECT_EQ(row(sent).Get<std::string>(0), "sent");
  EXPECT_FALSE(row(sent).Get<std::optional<std::string>>(1));
  EXPECT_EQ(row(staff).Get<std::string>(0), "queued");
  EXPECT_TRUE(row(staff).Get<std::optional<std::string>>(1));
  EXPECT_EQ(ForgetCustomerMessages(ctx_, db(), a_, customer_, now_ + 2h), 0);
}

TEST_P(PlanningRows, ReminderCandidatesFollowTheFilterInKeysetPages) {
  // Bookings must be created before this instant; the default creation time lies ten hours
  // earlier.
  const Instant cut = seed::kT0 + 10h;
  std::vector<std::string> want;
  // Start days alternate 10, 11, 10, 11, 10, so several bookings share a date and the paging has
  // to break ties by id. Each owes the full 1000.
  for (int i = 0; i < 5; ++i) want.push_back(Booking(10 + i % 2, "confirmed", 1000, 0));
  // Meets every condition except the open balance, so it separates the two searches below.
  const auto paid = Booking(10, "confirmed", 1000, 1000);
  Booking(10, "checked_in", 1000);
  Booking(10, "pending_payment", 1000);
  Booking(10, "confirmed", 1000, 0, /*test=*/true);
  Booking(10, "confirmed", 1000, 0, false, cut);  // created at the cut: too late
  Booking(13, "confirmed", 1000);                 // after the range
  // Same customer and dates but in b_, so only the scope keeps it out.
  w_.AddBooking(b_, {.customer = customer_, .starts = day(10), .ends = day(10), .total = 1000});

  // Starts from day 10 to day 11 inclusive, creation before cut, an open balance, no reminder
  // under that key prefix, no starting position, and two rows a page.
  ReminderCandidateFilter f{day(10), day(11), cut, true, "reminder:balance_reminder:", {}, {}, 2};
  // The one already reminded is left out; a message of the other kind does not count.
  Msg("reminder:balance_reminder:" + want[2], want[2], "balance_reminder", "cancelled");
  // The reminder of want[2] counts although it is "cancelled", while want[3] must stay in the
  // result.
  Msg("reminder:day_before_reminder:" + want[3], want[3], "day_before_reminder");
  std::erase(want, want[2]);
  // The expected order is the paging order, start date and then id: bookings 0 and 4 on day 10,
  // then 1 and 3 on day 11.
  std::sort(want.begin(), want.end(), [&](const std::string& x, const std::string& y) {
    auto sx = GetBooking(ctx_, db(), a_, x).StartsOn, sy = GetBooking(ctx_, db(), a_, y).StartsOn;
    return sx != sy ? sx < sy : x < y;
  });

  std::vector<std::string> got;
  for (;;) {
    auto page = ListReminderCandidates(ctx_, db(), a_, f);
    for (const auto& b : page) got.push_back(b.ID);
    // This check must come before page.back(), which is undefined on an empty page. Four matches
    // at two a page give two full pages and then an empty one that ends the loop.
    if (static_cast<int>(page.size()) < f.Limit) break;
    // Both values move together. With the date alone, a page break between two bookings of the
    // same day would skip or repeat one.
    f.AfterStartsOn = page.back().StartsOn;
    f.AfterID = page.back().ID;
  }
  EXPECT_EQ(got, want);

  // Without the balance filter the paid booking comes too.
  auto all = ListReminderCandidates(ctx_, db(), a_, {day(10), day(10), cut, false, "", {}, {}, 0});
  // The limit of 0 passed here does not mean no rows, since the paid booking is found.
  EXPECT_NE(std::find_if(all.begin(), all.end(), [&](const store::Booking& b) { return b.ID == paid; }), all.end());
  // A default-built scope names no establishment, and the search throws instead of running without
  // one.
  EXPECT_THROW(ListReminderCandidates(ctx_, db(), EstablishmentScope(), f), std::exception);
}

TEST_P(PlanningRows, NoticesAreReadByAudienceAndMarkedReadOnce) {
  // Inserted in this order, so by descending id the lists below read manager, owner, staff.
  const auto staff = Notice("s", "staff"), owner = Notice("o", "owner"), manager = Notice("m", "manager");
  for (const auto& n : {staff, owner, manager}) EXPECT_TRUE(InsertAdminNotification(ctx_, db(), a_, n));
  // Reuses the key of staff with another audience. The insert is refused and the stored notice
  // keeps its audience, as the first case below shows by still listing it.
  auto again = Notice("s", "owner");
  EXPECT_FALSE(InsertAdminNotification(ctx_, db(), a_, again));
  EXPECT_TRUE(InsertAdminNotification(ctx_, db(), b_, again));

  struct Case {
    NoticeAudiences aud;
    std::vector<std::string> ids;
  };
  // The flags stand for owner and manager, in that order. Notices for "staff" are visible to every
  // reader, and each flag adds its own audience.
  for (const auto& c : std::vector<Case>{{{false, false}, {staff.ID}},
                                         {{true, false}, {owner.ID, staff.ID}},
                                         {{false, true}, {manager.ID, staff.ID}},
                                         {{true, true}, {manager.ID, owner.ID, staff.ID}}}) {
    std::vector<std::string> got;
    for (const auto& n : ListAdminNotifications(ctx_, db(), a_, false, c.aud, "", 50).Items) got.push_back(n.ID);
    EXPECT_EQ(got, c.ids);
    // Nothing has been read yet, so the unread count equals the length of the list.
    EXPECT_EQ(CountUnreadAdminNotifications(ctx_, db(), a_, c.aud), static_cast<std::int64_t>(c.ids.size()));
  }
  auto first = ListAdminNotifications(ctx_, db(), a_, false, {true, true}, "", 2);
  ASSERT_EQ(first.Items.size(), 2u);
  EXPECT_EQ(first.Items[1].Params.at("host"), "hooks.example:8443");
  auto rest = ListAdminNotifications(ctx_, db(), a_, false, {true, true}, first.NextCursor, 2);
  ASSERT_EQ(rest.Items.size(), 1u);
  EXPECT_TRUE(rest.NextCursor.empty());
  ExpectIs([&] { ListAdminNotifications(ctx_, db(), a_, false, {}, "bad!", 2); }, ErrInvalidCursor);

  // Not visible to a reader without the audience; the first reader stays recorded.
  ExpectIs([&] { MarkAdminNotificationRead(ctx_, db(), a_, owner.ID, "", {}, now_); }, ErrNotFound);
  // Both audiences are granted here, so only the wrong establishment can cause the failure.
  ExpectIs([&] { MarkAdminNotificationRead(ctx_, db(), b_, staff.ID, "", {true, true}, now_); }, ErrNotFound);
  MarkAdminNotificationRead(ctx_, db(), a_, staff.ID, "", {}, now_ + 1h);
  // Marking a notice again is accepted without an error but does not move the time, so the first
  // reading is the one on record.
  MarkAdminNotificationRead(ctx_, db(), a_, staff.ID, "", {}, now_ + 2h);
  auto read = ListAdminNotifications(ctx_, db(), a_, false, {}, "", 50).Items.at(0);
  EXPECT_EQ(read.ReadAt, now_ + 1h);
  EXPECT_FALSE(read.ReadByUserID);
  // With unread only and no extra audience, the staff notice was the sole candidate, and it has
  // been read.
  EXPECT_TRUE(ListAdminNotifications(ctx_, db(), a_, true, {}, "", 50).Items.empty());

  // The staff notice is already read and the owner one is outside this audience, so only the
  // manager notice changes.
  EXPECT_EQ(MarkAllAdminNotificationsRead(ctx_, db(), a_, "", {false, true}, now_), 1);
  EXPECT_EQ(CountUnreadAdminNotifications(ctx_, db(), a_, {false, true}), 0);
  // The one left is the owner notice: marking all as read stops at what the reader may see.
  EXPECT_EQ(CountUnreadAdminNotifications(ctx_, db(), a_, {true, true}), 1);
}

// Supplies the dialect names that SetUp reads through GetParam().
INSTANTIATE_TEST_SUITE_P(Dialects, PlanningRows, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
