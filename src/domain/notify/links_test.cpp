// Manage links: issued, resolved, revoked, expired, and the public request with its limits.
#include <gtest/gtest.h>

#include <chrono>

#include "domain/notify/fixture_testing.h"
#include "errors/testing.h"

namespace velmora::notify {
namespace {

using errors::ExpectIs;
using namespace std::chrono_literals;

// Any statement through it fails the test: proves a refusal came before the database.
class NoDatabase : public store::Querier {
 public:
  // Naming a dialect is no database access, so this one may answer.
  std::string_view Dialect() const override { return "sqlite"; }
  std::int64_t Exec(const Context&, std::string_view sql, const store::Args&) override { fail(sql); }
  store::Rows Query(const Context&, std::string_view sql, const store::Args&) override { fail(sql); }
  void ExecScript(const Context&, std::string_view sql) override { fail(sql); }
  store::DB& Database() override { fail("database"); }

 private:
  // The recorded failure stands even if the code under test catches the exception. Since this
  // never returns, the overrides that owe a value need no return statement.
  [[noreturn]] static void fail(std::string_view what) {
    ADD_FAILURE() << "database reached: " << what;
    throw std::runtime_error("database reached");
  }
};

class Links : public testing::Fixture {
 protected:
  // Counts rows of all establishments in any state, so a message queued under the wrong one shows
  // up too.
  std::int64_t Queued(std::string_view tpl) {
    return db().QueryOne(ctx_, "SELECT COUNT(*) FROM message_log WHERE template = $1", {tpl}).Get<std::int64_t>(0);
  }
};

TEST_P(Links, IssuedLinkResolvesAndRecordsItsUse) {
  auto link = svc_->IssueMagicLink(ctx_, db(), est_, booking_, std::nullopt);
  EXPECT_EQ(link.Token.size(), 43u);
  EXPECT_EQ(link.URL, "https://spiaggia.example/b/lido/m/" + link.Token);
  auto stored = db().QueryOne(ctx_, "SELECT token_hash FROM magic_link_tokens WHERE id = $1", {link.ID});
  EXPECT_EQ(stored.Get<std::string>(0), HashLinkToken(link.Token));
  // The token itself must never reach the table.
  EXPECT_NE(stored.Get<std::string>(0), link.Token);

  // Moves time on, so that the use cannot be mistaken for the creation time.
  clock_->Set(clock_->Now() + 1h);
  auto got = svc_->ResolveMagicLink(ctx_, db(), est_, link.Token);
  EXPECT_EQ(got.ID, link.ID);
  EXPECT_EQ(got.LastUsedAt, clock_->Now());
  auto used = db().QueryOne(ctx_, "SELECT last_used_at FROM magic_link_tokens WHERE id = $1", {link.ID});
  EXPECT_EQ(used.Get<std::optional<Instant>>(0), clock_->Now());

  // A second link does not revoke the first; another establishment never resolves it.
  auto second = svc_->IssueMagicLink(ctx_, db(), est_, booking_, std::nullopt);
  EXPECT_NO_THROW(svc_->ResolveMagicLink(ctx_, db(), est_, link.Token));
  EXPECT_NO_THROW(svc_->ResolveMagicLink(ctx_, db(), est_, second.Token));
  ExpectIs([&] { svc_->ResolveMagicLink(ctx_, db(), other_, link.Token); }, ErrLink);

  store::RevokeMagicLinks(ctx_, db(), est_, booking_, clock_->Now(), {second.ID});
  ExpectIs([&] { svc_->ResolveMagicLink(ctx_, db(), est_, link.Token); }, ErrLink);
  // At the exact instant of expiry the link is already refused.
  clock_->Set(second.ExpiresAt);
  ExpectIs([&] { svc_->ResolveMagicLink(ctx_, db(), est_, second.Token); }, ErrLink);
  ExpectIs([&] { svc_->IssueMagicLink(ctx_, db(), est_, store::NewID(), std::nullopt); }, ErrBooking);
}

TEST_P(Links, MalformedTokensAreRefusedBeforeAnyRead) {
  NoDatabase none;
  const std::string good(43, 'A');
  // Two wrong lengths, then three of the right length whose last character is outside the unpadded
  // URL alphabet: plus and slash belong to standard base64, and the equals sign is padding.
  for (const auto& bad : {std::string(42, 'A'), std::string(44, 'A'), good.substr(0, 42) + "+",
                          good.substr(0, 42) + "/", good.substr(0, 42) + "=", std::string()}) {
    ExpectIs([&] { svc_->ResolveMagicLink(ctx_, none, est_, bad); }, ErrLink, bad);
  }
  ExpectIs([&] { svc_->ResolveMagicLink(ctx_, db(), est_, good); }, configerr::ErrConfigNotFound);
}

TEST_P(Links, ExpiryIsAMonthAfterTheStayOrAMonthFromNow) {
  store::Booking b;
  b.EndsOn = calendar::Date::FromYMD(2026, 8, 10);
  store::Establishment rome;
  rome.Timezone = "Europe/Rome";
  auto at = [](const char* t) { return *ParseRFC3339(t); };
  // 11 August 00:00 in Rome is 10 August 22:00 UTC; plus 30 days.
  EXPECT_EQ(LinkExpiry(b, rome, at("2026-06-01T08:00:00Z")), at("2026-09-09T22:00:00Z"));
  // Now wins here: 12 August 10:00 plus 30 days is later than the 9 September that follows from
  // the stay.
  EXPECT_EQ(LinkExpiry(b, rome, at("2026-08-12T10:00:00Z")), at("2026-09-11T10:00:00Z"));
  store::Establishment nowhere;
  nowhere.Timezone = "Mars/Olympus";
  // The unknown zone falls back to UTC, so the count starts on 11 August at 00:00 UTC.
  EXPECT_EQ(LinkExpiry(b, nowhere, at("2026-06-01T08:00:00Z")), at("2026-09-10T00:00:00Z"));
}

TEST_P(Links, BaseURLKeepsOneSlashBeforeTheSite) {
  auto d = NewDeps();
  // Two trailing slashes, so removing a single one would not be enough.
  d.BaseURL = "https://spiaggia.example//";
  Service svc(d);
  auto link = svc.IssueMagicLink(ctx_, db(), est_, booking_, std::nullopt);
  EXPECT_EQ(link.URL, "https://spiaggia.example/b/lido/m/" + link.Token);
}

TEST_P(Links, RequestQueuesOneEmailPerTenMinutesAndAnswersAlike) {
  // Spaces and letter case differ from the stored values on both sides, and the booking must still
  // be found.
  svc_->RequestLink(ctx_, est_, " Anna@Example.IT ", " lido-1 ");
  EXPECT_EQ(Queued("manage_link"), 1);
  // Takes the wake, so that the check after the repeated request sees that request alone.
  EXPECT_TRUE(svc_->TakeWake());
  auto row = db().QueryOne(ctx_, "SELECT booking_id, customer_id, dedupe_key FROM message_log");
  EXPECT_EQ(row.Get<std::string>(0), booking_);
  EXPECT_EQ(row.Get<std::string>(1), customer_);

  // Same period: the dedupe key holds; no new wake either.
  clock_->Set(clock_->Now() + 5min);
  // Holds as long as the fixture's clock starts in the first five minutes of a ten-minute period;
  // a later start would cross into the next one and queue a second message.
  svc_->RequestLink(ctx_, est_, "anna@example.it", "LIDO-1");
  EXPECT_EQ(Queued("manage_link"), 1);
  EXPECT_FALSE(svc_->TakeWake());

  clock_->Set(clock_->Now() + 10min);
  svc_->RequestLink(ctx_, est_, "anna@example.it", "LIDO-1");
  EXPECT_EQ(Queued("manage_link"), 2);

  // Outcomes the requester must not tell apart: all succeed and queue nothing.
  auto pending = Booking("LIDO-2", "pending_payment");
  // The three requests above have used up the hour for this code and address. Without the jump the
  // limiter would refuse some cases below and hide the checks they are meant to reach.
  clock_->Set(clock_->Now() + 1h);
  // In turn: a status that gets no link, an address that is not the booking's, an unknown code, an
  // address with a display name, no code, and a code one character over the limit of 64.
  for (auto [email, code] : std::vector<std::pair<std::string, std::string>>{
           {"anna@example.it", "LIDO-2"},
           {"other@example.it", "LIDO-1"},
           {"anna@example.it", "NOPE"},
           {"Anna <anna@example.it>", "LIDO-1"},
           {"anna@example.it", ""},
           {"anna@example.it", std::string(65, 'X')}}) {
    EXPECT_NO_THROW(svc_->RequestLink(ctx_, est_, email, code)) << email << " " << code;
  }
  // A code and address that are valid in one establishment find nothing in another.
  svc_->RequestLink(ctx_, other_, "anna@example.it", "LIDO-1");
  EXPECT_EQ(Queued("manage_link"), 2);
  (void)pending;
}

TEST_P(Links, RequestsAreLimitedPerCodeAndPerAddress) {
  auto second = Booking("LIDO-2", "confirmed");
  // Three per code per hour: the fourth within the hour does nothing.
  for (int i = 0; i < 4; ++i) {
    svc_->RequestLink(ctx_, est_, "anna@example.it", "LIDO-1");
    // Eleven minutes always lead into a new ten-minute period, so the dedupe key cannot be what
    // stops the fourth request; the limiter has to. The requests fall at minutes 0, 11, 22 and 33.
    clock_->Set(clock_->Now() + 11min);
  }
  EXPECT_EQ(Queued("manage_link"), 3);
  // The address has been counted three times too: another code of hers is refused.
  svc_->RequestLink(ctx_, est_, "anna@example.it", "LIDO-2");
  // LIDO-2 has not been requested before, so its own limit is untouched and the refusal comes from
  // the address.
  EXPECT_EQ(Queued("manage_link"), 3);
  // After the window both keys allow again.
  clock_->Set(clock_->Now() + 1h);
  svc_->RequestLink(ctx_, est_, "anna@example.it", "LIDO-2");
  EXPECT_EQ(Queued("manage_link"), 4);
  (void)second;
}

// Runs each test once per database dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, Links, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::notify
