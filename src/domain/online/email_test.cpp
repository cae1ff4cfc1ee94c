/*
 * Checks how an establishment's email settings are parsed, completed with default reminder times,
 * validated, saved and read back. The plain tests work on EmailConfig values alone, while the
 * parameterised ones drive the service against a database once per dialect. A validation failure
 * is turned into "field: message" strings, so a table row can state the exact errors and their
 * order. The tests that save follow one establishment through successive versions, so each step
 * depends on the ones before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/online/fixture_testing.h"
#include "store/online_settings.h"

namespace velmora::online {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// An accepted config gives an empty list, which is how the tables write a passing case. Only
// ValidationError is caught, so another failure escapes and fails the test.
std::vector<std::string> fieldsOf(const EmailConfig& c) {
  try {
    ValidateEmailConfig(c);
  } catch (const configerr::ValidationError& e) {
    std::vector<std::string> out;
    for (const auto& f : e.Fields()) out.push_back(f.Field + ": " + f.Message);
    return out;
  }
  return {};
}

TEST(EmailConfig, StoredTextReadsOntoTheDefaults) {
  const EmailConfig defaults;
  // Text that cannot be read, is not an object or holds a wrong type gives the plain defaults and
  // throws nothing.
  for (const char* text : {"", "{}", "not json", "[1, 2]", R"({"customer_notifications": {"refund": "no"}})"}) {
    EXPECT_EQ(ParseEmailConfig(text), defaults) << text;
  }
  // An unknown member is skipped without spoiling the known one beside it.
  auto named = ParseEmailConfig(R"({"sender_name": "Bagno Sole", "unknown": 1})");
  EXPECT_EQ(named.SenderName, "Bagno Sole");
  EXPECT_EQ(named.ToManager, ManagerNotifications{});
  EXPECT_EQ(named.ToCustomer, CustomerNotifications{});
  EXPECT_FALSE(named.Reminders);
  // Partial objects are merged into the defaults: refund goes off while Confirmation stays on, and
  // a lead of 5 alone gives 18:00, 10:00 and 5.
  auto one_off = ParseEmailConfig(R"({"customer_notifications": {"refund": false}, "reminders": {"balance_lead_days": 5}})");
  EXPECT_FALSE(one_off.ToCustomer.Refund);
  EXPECT_TRUE(one_off.ToCustomer.Confirmation);
  ASSERT_TRUE(one_off.Reminders);
  EXPECT_EQ(one_off.Schedule(), (ReminderSchedule{"18:00", "10:00", 5}));
}

TEST(EmailConfig, ClockTimes) {
  struct Case {
    // Two digits, a colon and two digits are required, with nothing around them. 24:00 and 12:60
    // sit just past the ranges, and refused text leaves hour and minute at 0.
    const char* text;
    int hour, minute;
    bool valid;
  } cases[] = {{"07:05", 7, 5, true},  {"00:00", 0, 0, true},   {"23:59", 23, 59, true}, {"7:05", 0, 0, false},
               {"24:00", 0, 0, false}, {"12:60", 0, 0, false}, {"12.30", 0, 0, false}, {"12:3a", 0, 0, false},
               {"", 0, 0, false},      {" 12:30", 0, 0, false}};
  for (const auto& c : cases) {
    auto t = ParseClock(c.text);
    EXPECT_EQ(std::tuple(t.Hour, t.Minute, t.Valid), std::tuple(c.hour, c.minute, c.valid)) << c.text;
  }
}

TEST(EmailConfig, ScheduleFallsBackFieldByField) {
  EXPECT_EQ(EmailConfig{}.Schedule(), (ReminderSchedule{"18:00", "10:00", 2}));
  // One bad part does not discard the others: with 07:30, an empty balance time and 31 days, 07:30
  // stays while the rest become 10:00 and 2. Lead days of 0 and 30 are both kept.
  struct Case {
    ReminderSchedule stored, effective;
  } cases[] = {
      {{"07:30", "09:15", 0}, {"07:30", "09:15", 0}},
      {{"7:30", "09:15", 30}, {"18:00", "09:15", 30}},
      {{"07:30", "", 31}, {"07:30", "10:00", 2}},
      {{"25:00", "12.30", -1}, {"18:00", "10:00", 2}},
  };
  for (const auto& c : cases) {
    EmailConfig cfg;
    cfg.Reminders = c.stored;
    EXPECT_EQ(cfg.Schedule(), c.effective) << nlohmann::json(c.stored).dump();
  }
}

TEST(EmailConfig, ValidationCollectsEveryField) {
  const std::string name_rule = "sender_name: Al massimo 100 caratteri, senza a capo né < > \".";
  // The name limit counts characters, not bytes: 98 letters plus à and è make 100 characters in
  // 102 bytes, and pass.
  struct Case {
    std::string name;
    EmailConfig in;
    // Errors are compared in the order validation collects them, so reordering the checks changes
    // these lists.
    std::vector<std::string> fields;
  } cases[] = {
      {"100 characters", {.SenderName = std::string(98, 'a') + "àè"}, {}},
      {"101 characters", {.SenderName = std::string(101, 'a')}, {name_rule}},
      {"a double quote", {.SenderName = "Bagno \"Sole\""}, {name_rule}},
      {"a line break", {.SenderName = "Bagno\nSole"}, {name_rule}},
      {"bad addresses", {.ReplyTo = "nobody", .Manager = "a@b"},
       {"reply_to: Indirizzo email non valido.", "manager_email: Indirizzo email non valido."}},
      {"one-digit hour", {.Reminders = ReminderSchedule{"7:30", "18:00", 2}},
       {"reminders.day_before_time: Orario non valido (HH:MM)."}},
      {"every reminder wrong",
       {.SenderName = "<b>", .Reminders = ReminderSchedule{"24:00", "x", 31}},
       {name_rule, "reminders.day_before_time: Orario non valido (HH:MM).",
        "reminders.balance_time: Orario non valido (HH:MM).", "reminders.balance_lead_days: Da 0 a 30 giorni."}},
      {"lead days below zero", {.Reminders = ReminderSchedule{"07:30", "18:00", -1}},
       {"reminders.balance_lead_days: Da 0 a 30 giorni."}},
  };
  for (const auto& c : cases) EXPECT_EQ(fieldsOf(c.in), c.fields) << c.name;

  // Validation returns a normalised copy: outer spaces go from both texts, but only the address is
  // lower-cased.
  auto clean = ValidateEmailConfig({.SenderName = "  Bagno Sole ", .ReplyTo = "  Info@Lido.Example ", .Manager = ""});
  EXPECT_EQ(clean.SenderName, "Bagno Sole");
  EXPECT_EQ(clean.ReplyTo, "info@lido.example");
}

class EmailSettingsTest : public testing::Fixture {
 protected:
  // Saves as the owner. Without an expected version the save goes through at whatever version the
  // earlier steps left.
  EmailSettings Update(EmailConfig c, std::optional<std::int64_t> expected = std::nullopt) {
    return svc_->UpdateEmail(ctx_, &owner_, est_.ID(), expected, c);
  }

};

TEST_P(EmailSettingsTest, NeverSavedReadsTheDefaultsAtVersionOne) {
  auto s = svc_->GetEmail(ctx_, &viewer_, est_.ID());
  EXPECT_EQ(s.Config, EmailConfig{});
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(s.Transport.Kind, "log");
  EXPECT_EQ(s.Transport.MailFrom, "noreply@spiaggia.example");
  // A viewer may read the settings, as above, but not change them.
  ExpectIs([&] { svc_->UpdateEmail(ctx_, &viewer_, est_.ID(), std::nullopt, {}); }, auth::ErrForbidden);
}

TEST_P(EmailSettingsTest, ChangesKeepTheScheduleUnlessOneIsGiven) {
  auto first = Update({.SenderName = " Bagno Sole ",
                       .ReplyTo = " Info@Lido.Example",
                       .Manager = "capo@lido.example",
                       .ToCustomer = {.BalanceReminder = false},
                       .Reminders = ReminderSchedule{"19:30", "09:00", 3}},
                      1);
  EXPECT_EQ(first.Version, 2);
  EXPECT_EQ(first.Config.SenderName, "Bagno Sole");
  EXPECT_EQ(first.Config.ReplyTo, "info@lido.example");

  // Reminders is absent here, so the stored schedule carries over; the reply address is absent
  // too, but that one is cleared.
  auto kept = Update({.SenderName = "Bagno Sole"}, 2);
  EXPECT_EQ(kept.Version, 3);
  EXPECT_EQ(kept.Config.Reminders, (ReminderSchedule{"19:30", "09:00", 3}));
  auto read = svc_->GetEmail(ctx_, &owner_, est_.ID());
  EXPECT_EQ(read.Config, kept.Config);
  EXPECT_TRUE(read.Config.ReplyTo.empty());  // replaced whole

  // A lead of 0 days is a real value and must not be taken for a missing one.
  auto replaced = Update({.Reminders = ReminderSchedule{"17:00", "08:00", 0}});
  EXPECT_EQ(svc_->GetEmail(ctx_, &owner_, est_.ID()).Config.Reminders, (ReminderSchedule{"17:00", "08:00", 0}));
  EXPECT_EQ(replaced.Version, 4);

  // The stored version is 4 by now, so expecting 3 must fail.
  auto stale = [&] { Update({}, 3); };
  ExpectIs(stale, configerr::ErrVersionConflict);
  ExpectIs([&] { Update({.ReplyTo = "nobody"}); }, configerr::ErrValidationFailed);
  EXPECT_EQ(svc_->GetEmail(ctx_, &owner_, est_.ID()).Version, 4);

  // The lowest id is the first save. Its diff says whether each address is set without quoting it,
  // as the check on the domain below confirms.
  auto diff = db().QueryOne(ctx_, "SELECT CAST(diff AS TEXT) FROM audit_log WHERE action = $1 ORDER BY id LIMIT 1",
                            {"online.email_settings_updated"})
                  .Get<std::string>(0);
  EXPECT_EQ(nlohmann::json::parse(diff), nlohmann::json::parse(R"({"reply_to_set": true, "manager_email_set": true,
      "balance_reminder": false, "day_before_reminder": true,
      "reminders": {"day_before_time": "19:30", "balance_time": "09:00", "balance_lead_days": 3}})"));
  EXPECT_THAT(diff, Not(HasSubstr("lido.example")));
  // Three saves succeeded with one event each; the two refused ones added none.
  EXPECT_EQ(Count("outbox_events"), 3);
}

// The establishment name is filled in only for notifications: GetEmail still returns the empty
// name that was stored.
TEST_P(EmailSettingsTest, NotificationsGetTheEstablishmentNameForAnEmptySender) {
  EXPECT_EQ(svc_->EmailConfigFor(ctx_, db(), est_).SenderName, "Bagno lido");
  Update({.SenderName = ""});
  EXPECT_EQ(svc_->GetEmail(ctx_, &owner_, est_.ID()).Config.SenderName, "");
  EXPECT_EQ(svc_->EmailConfigFor(ctx_, db(), est_).SenderName, "Bagno lido");
  Update({.SenderName = "Lido"});
  EXPECT_EQ(svc_->EmailConfigFor(ctx_, db(), est_).SenderName, "Lido");
}

INSTANTIATE_TEST_SUITE_P(Dialects, EmailSettingsTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::online
