// Reminders: the local clock window, which bookings are reminded of what and when, once only,
// and whether a queued reminder still applies at send time.
#include <gtest/gtest.h>

#include "core/log.h"
#include "domain/notify/planning_fixture_testing.h"

namespace velmora::notify {
namespace {

using calendar::Date;

// Dereferences the parse result unchecked, so the text has to be a valid timestamp.
Instant At(const char* text) { return *ParseRFC3339(text); }

// Rome is two hours ahead of UTC in July and one in January, so 18:00 falls at 16:00 and 17:00
// UTC. The first two cases sit on either side of that moment, one second apart.
TEST(ReminderWindowTest, DueFromTheLocalClockTimeOfToday) {
  const auto rome = calendar::RequireZone("Europe/Rome");
  struct Case {
    const char* now;
    const char* clock;
    bool due;
    Date today;
  };
  for (const auto& c : std::vector<Case>{
           {"2026-07-15T16:00:00Z", "18:00", true, Date::FromYMD(2026, 7, 15)},
           {"2026-07-15T15:59:59Z", "18:00", false, Date::FromYMD(2026, 7, 15)},
           {"2026-07-15T22:30:00Z", "00:15", true, Date::FromYMD(2026, 7, 16)},  // already tomorrow in Rome
           {"2026-01-15T17:00:00Z", "18:00", true, Date::FromYMD(2026, 1, 15)},  // winter time
           {"2026-07-15T20:00:00Z", "7:30", false, {}},
           {"2026-07-15T20:00:00Z", "24:00", false, {}},
           {"2026-07-15T20:00:00Z", "18:60", false, {}},
       }) {
    auto w = ReminderWindow(At(c.now), rome, c.clock);
    EXPECT_EQ(w.Due, c.due) << c.now << " " << c.clock;
    // An empty date marks a clock text that doesn't parse; for those only Due is checked.
    if (!c.today.IsZero()) {
      EXPECT_EQ(w.Today, c.today) << c.now;
    }
  }
  EXPECT_EQ(ReminderWindow(At("2026-07-15T20:00:00Z"), rome, "18:00").At, At("2026-07-15T16:00:00Z"));
}

// The stay starts on 20 July and its policy asks for the balance 3 days before, so the due day is
// 17 July. Payloads that still say so pass until their last day, and a missing or non-text field
// counts as a mismatch.
TEST(ReminderStillDueTest, ComparesWhatTheReminderWasAboutWithTheBookingNow) {
  store::Booking b;
  b.StartsOn = Date::FromYMD(2026, 7, 20);
  b.PolicySnapshot = store::JSON(R"({"version":1,"rules":{"payment":{"balance_due":"days_before:3"}}})");
  const nlohmann::json day{{"starts_on", "2026-07-20"}};
  const nlohmann::json bal{{"starts_on", "2026-07-20"}, {"balance_due_on", "2026-07-17"}};
  struct Case {
    std::string kind;
    nlohmann::json payload;
    Date today;
    bool due;
  };
  for (const auto& c : std::vector<Case>{
           {"day_before_reminder", day, Date::FromYMD(2026, 7, 19), true},
           {"day_before_reminder", day, Date::FromYMD(2026, 7, 20), false},                 // the stay began
           {"day_before_reminder", {{"starts_on", "2026-07-21"}}, Date::FromYMD(2026, 7, 19), false},  // moved
           {"day_before_reminder", {{"starts_on", 20}}, Date::FromYMD(2026, 7, 19), false},
           {"balance_reminder", bal, Date::FromYMD(2026, 7, 17), true},
           {"balance_reminder", bal, Date::FromYMD(2026, 7, 18), false},  // past the due day
           {"balance_reminder", day, Date::FromYMD(2026, 7, 15), false},
       }) {
    EXPECT_EQ(ReminderStillDue(c.kind, b, c.payload, c.today), c.due) << c.kind << " " << c.payload << " " << c.today;
  }
  // The payload and day would pass; the unreadable policy gives no due day to compare with.
  b.PolicySnapshot = store::JSON("not json");
  EXPECT_FALSE(ReminderStillDue("balance_reminder", b, bal, Date::FromYMD(2026, 7, 15)));
}

class Reminders : public testing::PlanningFixture {
 protected:
  // Bookings of the base fixture are removed so that the counts below come from each test's own.
  // The service is rebuilt from its own dependencies with a log the tests can read and a page of
  // 2.
  void SetUp() override {
    PlanningFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be tested for before
    // the database is used.
    if (IsSkipped()) return;
    db().Exec(ctx_, "DELETE FROM bookings");
    auto d = svc_->D();
    d.Log = std::make_shared<Logger>(log_, LogLevel::Debug);
    d.ReminderBatch = 2;  // several pages even for a few bookings
    svc_ = std::make_unique<Service>(std::move(d));
  }
  // The defaults give an eligible booking that owes nothing, made before the reminder time. One in
  // another establishment gets a new customer there, since customer_ belongs to est_.
  std::string Booking(Date starts, std::string status = "confirmed", Instant created = store::seed::kT0,
                      bool test = false, std::int64_t total = 0, std::int64_t paid = 0,
                      const store::EstablishmentScope* where = nullptr) {
    const auto& s = where ? *where : est_;
    return seed_.AddBooking(s, {.customer = where ? seed_.Customer(s, "Verdi", "v@example.it") : customer_,
                                .status = std::move(status),
                                .starts = starts,
                                .ends = starts.AddDays(3),
                                .total = total,
                                .paid = paid,
                                .test = test,
                                .created = created});
  }
  // Writes the snapshot straight to the row, in the form BalanceDueDate reads the due day from.
  void Policy(const std::string& booking, const std::string& balance_due) {
    db().Exec(ctx_, "UPDATE bookings SET policy_snapshot = $1 WHERE id = $2",
              {R"({"version":1,"rules":{"payment":{"balance_due":")" + balance_due + R"("}}})", booking});
  }
  // Answers dedupe keys, not booking IDs; compare them with Key.
  std::vector<std::string> Reminded(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& q : Queue(est_)) {
      if (q.Template == kind) out.push_back(q.DedupeKey);
    }
    return out;
  }
  // Spelled out here and not taken from the code under test, so a change of the key's format fails
  // these tests.
  std::string Key(const std::string& kind, const std::string& booking) { return "reminder:" + kind + ":" + booking; }

  std::shared_ptr<MemorySink> log_ = std::make_shared<MemorySink>();
};

TEST_P(Reminders, DayBeforeRemindersFollowTheLocalEveningOnce) {
  settings_->cfg.ToCustomer.BalanceReminder = false;
  const auto tomorrow = Date::FromYMD(2026, 7, 16);
  std::vector<std::string> due;
  for (int i = 0; i < 5; ++i) due.push_back(Booking(tomorrow));  // more than one page
  // Made after 18:00 in Rome, so this evening's run leaves it out.
  const auto late = Booking(tomorrow, "confirmed", At("2026-07-15T16:30:00Z"));  // 18:30 in Rome
  Booking(tomorrow, "checked_in");
  Booking(tomorrow, "pending_payment");
  Booking(tomorrow, "confirmed", store::seed::kT0, /*test=*/true);
  const auto next = Booking(tomorrow.AddDays(1));

  // 17:59 in Rome, then 18:05: nothing at first, then the five eligible bookings over pages of 2,
  // 2 and 1.
  clock_->Set(At("2026-07-15T15:59:00Z"));
  EXPECT_EQ(svc_->RunReminders(ctx_), 0);
  clock_->Set(At("2026-07-15T16:05:00Z"));
  EXPECT_EQ(svc_->RunReminders(ctx_), 5);
  EXPECT_TRUE(svc_->TakeWake());
  // The second run finds the keys taken, counts nothing and so doesn't call Wake.
  EXPECT_EQ(svc_->RunReminders(ctx_), 0);
  EXPECT_FALSE(svc_->TakeWake());
  auto got = Reminded("day_before_reminder");
  std::vector<std::string> want;
  for (const auto& b : due) want.push_back(Key("day_before_reminder", b));
  // The order of the queue needn't be the order of creation, so both lists are sorted.
  std::ranges::sort(got);
  std::ranges::sort(want);
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::ranges::count(got, Key("day_before_reminder", late)), 0);
  auto q = Queue(est_);
  EXPECT_EQ(q[0].Payload, nlohmann::json({{"starts_on", "2026-07-16"}}));
  EXPECT_EQ(q[0].Recipient, "anna@example.it");

  // The next evening: the next day's stay only; the late booking's stay has begun.
  clock_->Set(At("2026-07-16T16:05:00Z"));
  EXPECT_EQ(svc_->RunReminders(ctx_), 1);
  EXPECT_EQ(Reminded("day_before_reminder").back(), Key("day_before_reminder", next));
}

TEST_P(Reminders, BalanceRemindersComeTheLeadDaysBeforeTheDueDay) {
  settings_->cfg.ToCustomer.DayBeforeReminder = false;
  const auto start = Date::FromYMD(2026, 7, 20);
  // 10000 less 2000 paid leaves 8000 owed, with 17 July as the due day.
  const auto three = Booking(start, "confirmed", store::seed::kT0, false, 10000, 2000);
  Policy(three, "days_before:3");
  const auto arrival = Booking(start, "confirmed", store::seed::kT0, false, 10000, 2000);
  Policy(arrival, "on_arrival");
  const auto paid = Booking(start, "confirmed", store::seed::kT0, false, 10000, 10000);
  Policy(paid, "days_before:3");

  clock_->Set(At("2026-07-15T07:59:00Z"));  // 09:59 in Rome
  EXPECT_EQ(svc_->RunReminders(ctx_), 0);
  clock_->Set(At("2026-07-15T08:00:00Z"));
  // With 2 lead days the target is 17 July: it fits the first booking, while the second is due on
  // 20 July and the third owes nothing.
  EXPECT_EQ(svc_->RunReminders(ctx_), 1);
  EXPECT_EQ(Reminded("balance_reminder"), std::vector<std::string>{Key("balance_reminder", three)});
  EXPECT_EQ(Queue(est_)[0].Payload, nlohmann::json({{"starts_on", "2026-07-20"}, {"balance_due_on", "2026-07-17"}}));
  // 18 July plus 2 days reaches the arrival day.
  clock_->Set(At("2026-07-18T08:00:00Z"));
  EXPECT_EQ(svc_->RunReminders(ctx_), 1);
  EXPECT_EQ(Reminded("balance_reminder").back(), Key("balance_reminder", arrival));

  // Lead days 0: the due day itself.
  settings_->cfg.Reminders = online::ReminderSchedule{"18:00", "10:00", 0};
  // Due 2 days before 20 July, that is on 18 July, today by the test's clock.
  const auto today = Booking(start, "confirmed", store::seed::kT0, false, 10000, 0);
  Policy(today, "days_before:2");
  EXPECT_EQ(svc_->RunReminders(ctx_), 1);
}

// What a partner is charged is not the guest's to pay: only a guest who still owes something once
// the partner's part is taken off gets a balance reminder.
TEST_P(Reminders, APartnersShareIsNotAskedOfTheGuest) {
  settings_->cfg.ToCustomer.DayBeforeReminder = false;
  const auto start = Date::FromYMD(2026, 7, 20);
  const auto hotel = seed_.Partner(est_, "Hotel Sole");
  auto booking = [&](std::int64_t paid, std::int64_t partner) {
    auto b = seed_.AddBooking(est_, {.customer = customer_, .starts = start, .ends = start.AddDays(3),
                                     .total = 2179, .paid = paid, .partner = hotel, .partner_amount = partner});
    Policy(b, "on_arrival");
    return b;
  };
  // Of 2179 the guest owes 2179 - 2179 = 0 here, 2179 - 1000 - 1179 = 0 next, and 2179 - 1000 -
  // 1000 = 179 in the last.
  booking(0, 2179);  // the share "full"
  booking(1000, 1179);
  const auto owing = booking(1000, 1000);
  clock_->Set(At("2026-07-18T08:00:00Z"));
  EXPECT_EQ(svc_->RunReminders(ctx_), 1);
  EXPECT_EQ(Reminded("balance_reminder"), std::vector<std::string>{Key("balance_reminder", owing)});
}

// Each obstacle is lifted in turn on one booking, and the final run queues it, so the earlier runs
// left no dedupe key behind.
TEST_P(Reminders, SwitchesOffAndUnreachableCustomersQueueNothing) {
  const auto b = Booking(Date::FromYMD(2026, 7, 16));
  clock_->Set(At("2026-07-15T17:00:00Z"));
  settings_->cfg.ToCustomer.DayBeforeReminder = false;
  EXPECT_EQ(svc_->RunReminders(ctx_), 0);
  settings_->cfg.ToCustomer.DayBeforeReminder = true;
  db().Exec(ctx_, "UPDATE customers SET email = NULL WHERE id = $1", {customer_});
  EXPECT_EQ(svc_->RunReminders(ctx_), 0);
  db().Exec(ctx_, "UPDATE customers SET email = 'anna@example.it' WHERE id = $1", {customer_});
  EXPECT_EQ(svc_->RunReminders(ctx_), 1);
  // The queueing step checks the booking it is given.
  auto row = store::GetBooking(ctx_, db(), est_, b);
  // The change is to the copy in memory; the stored row stays confirmed.
  row.Status = "checked_in";
  EXPECT_FALSE(svc_->QueueReminder(ctx_, est_.ID(), est_.OrganizationID(), "day_before_reminder", row));
  row.Status = "confirmed";
  EXPECT_FALSE(svc_->QueueReminder(ctx_, est_.ID(), est_.OrganizationID(), "booking_confirmed", row));
  EXPECT_FALSE(svc_->QueueReminder(ctx_, est_.ID(), est_.OrganizationID(), "balance_reminder", row));  // nothing due
}

TEST_P(Reminders, AnEstablishmentWithABadZoneIsSkippedWhileTheOthersAreServed) {
  db().Exec(ctx_, "UPDATE establishments SET timezone = 'Mars/Olympus' WHERE id = $1", {other_.ID()});
  // This booking would make the count 2 if its establishment weren't skipped.
  Booking(Date::FromYMD(2026, 7, 16), "confirmed", store::seed::kT0, false, 0, 0, &other_);
  Booking(Date::FromYMD(2026, 7, 16));
  clock_->Set(At("2026-07-15T17:00:00Z"));
  EXPECT_EQ(svc_->RunReminders(ctx_), 1);
  EXPECT_TRUE(log_->Has("reminders skipped: invalid timezone"));
}

// Runs every TEST_P above once for each dialect TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, Reminders, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::notify
