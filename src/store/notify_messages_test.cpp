// The e-mail queue, manage links and edited texts, on both dialects.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "errors/testing.h"
#include "store/errors.h"
#include "store/notify_messages.h"
#include "store/seed_testing.h"

namespace velmora::store {
namespace {

using errors::ExpectIs;
using namespace std::chrono_literals;

// Runs the queue, manage-link and template functions against a migrated test database, once for
// each dialect, and checks both what they return and what is read back afterwards. Every test
// starts from two establishments: a_ owns a customer and a booking, while b_ mostly serves to show
// that a call in one scope cannot see or change rows of the other. Msg only builds a row and the
// test stores it, whereas Link stores its row at once. All times are offsets from now_, so the
// expected instants can be compared exactly.
class NotifyRows : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = seed::MigratedTestDB(GetParam());
    // w_ works through this raw pointer into the database that t_ owns, so it must be set before
    // the first row is seeded through w_.
    w_.q = t_->db.get();
    a_ = w_.Establishment("sole");
    b_ = w_.Establishment("mare");
    customer_ = w_.Customer(a_, "Rossi", "anna@example.it");
    // The address and the code "SOLE-1" are what the listing and link-request tests look up later.
    booking_ = w_.AddBooking(a_, {.customer = customer_, .starts = day(10), .ends = day(12), .code = "SOLE-1"});
  }
  static calendar::Date day(int d) { return calendar::Date::FromYMD(2026, 7, d); }
  DB& db() { return *t_->db; }

  // Nothing is stored here. EstablishmentID stays empty because InsertMessage takes it from the
  // scope, and Payload stays unset. Each call makes a new ID, so two messages with the same key
  // still differ by ID. With NextAttemptAt at now_, a "queued" row is due at once.
  Message Msg(std::string key, std::optional<std::string> booking = std::nullopt, std::string status = "queued") {
    Message m;
    m.ID = NewID();
    m.BookingID = std::move(booking);
    m.Channel = "email";
    m.Template = "test";
    m.Locale = "it";
    m.RecipientHash = std::string(64, 'a');
    m.RecipientEnc = "sealed";
    m.DedupeKey = std::move(key);
    m.Status = std::move(status);
    m.NextAttemptAt = now_;
    m.CreatedAt = m.UpdatedAt = now_;
    return m;
  }
  // Returns the struct as built here, not a row read back, so its EstablishmentID is empty. The
  // expiry may lie in the past, which is how a test gets an expired link.
  MagicLinkToken Link(std::string hash, Instant expires, const EstablishmentScope& s, std::string booking) {
    MagicLinkToken t;
    t.ID = NewID();
    t.BookingID = std::move(booking);
    t.TokenHash = std::move(hash);
    t.ExpiresAt = expires;
    t.CreatedAt = now_;
    InsertMagicLink(ctx_, db(), s, t);
    return t;
  }

  Context ctx_ = Context::Background();
  Instant now_ = seed::kT0;
  // Declared before w_, so it is destroyed after it and the pointer held by w_ does not outlive
  // the database.
  std::unique_ptr<TestDB> t_;
  seed::World w_;
  EstablishmentScope a_, b_;
  std::string customer_, booking_;
};

TEST_P(NotifyRows, OneMessagePerEstablishmentAndDedupeKey) {
  auto first = InsertMessage(ctx_, db(), a_, Msg("k"));
  EXPECT_TRUE(first.Inserted);
  EXPECT_EQ(first.Row.EstablishmentID, a_.ID());

  auto again = Msg("k");
  // A different template and a new ID make the repeat distinguishable: getting the first ID and
  // "test" back shows that the stored row was returned and not overwritten.
  again.Template = "booking_confirmed";
  auto second = InsertMessage(ctx_, db(), a_, again);
  EXPECT_FALSE(second.Inserted);
  EXPECT_EQ(second.Row.ID, first.Row.ID);
  EXPECT_EQ(second.Row.Template, "test");
  EXPECT_EQ(second.Row.Payload.Text(), "{}");
  EXPECT_EQ(second.Row.NextAttemptAt, now_);

  // The dedupe key is unique within one establishment, so b_ can hold "k" as well.
  EXPECT_TRUE(InsertMessage(ctx_, db(), b_, Msg("k")).Inserted);
}

TEST_P(NotifyRows, ListsNewestFirstWithFiltersCursorAndBookingCode) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    // Rows 1 and 3 carry the booking and rows 0 and 1 are "failed", so row 1 alone matches both
    // filters at once.
    auto m = Msg("k" + std::to_string(i), i % 2 ? std::optional(booking_) : std::nullopt, i < 2 ? "failed" : "queued");
    ids.push_back(InsertMessage(ctx_, db(), a_, m).Row.ID);
  }
  // A row of b_ that must not turn up in any page below.
  InsertMessage(ctx_, db(), b_, Msg("other"));

  // Five rows at three a page give 4, 3, 2 and then 1, 0. The order is by id descending, so the
  // test relies on NewID rising from one call to the next.
  auto p1 = ListMessages(ctx_, db(), a_, {}, "", 3);
  ASSERT_EQ(p1.Items.size(), 3u);
  EXPECT_EQ(p1.Items[0].Row.ID, ids[4]);
  EXPECT_EQ(p1.Items[1].BookingCode, "SOLE-1");
  EXPECT_FALSE(p1.Items[0].BookingCode);
  auto p2 = ListMessages(ctx_, db(), a_, {}, p1.NextCursor, 3);
  ASSERT_EQ(p2.Items.size(), 2u);
  EXPECT_EQ(p2.Items[1].Row.ID, ids[0]);
  // An empty cursor marks the last page.
  EXPECT_TRUE(p2.NextCursor.empty());

  struct Case {
    MessageListFilter f;
    std::vector<std::string> want;
  };
  // The two filters are combined with "and". A booking filter that is not a well-formed id gives
  // an empty page and no error.
  for (const auto& c : std::vector<Case>{{{booking_, ""}, {ids[3], ids[1]}},
                                         {{"", "failed"}, {ids[1], ids[0]}},
                                         {{booking_, "failed"}, {ids[1]}},
                                         {{"not-an-id", ""}, {}}}) {
    std::vector<std::string> got;
    for (const auto& m : ListMessages(ctx_, db(), a_, c.f, "", 50).Items) got.push_back(m.Row.ID);
    EXPECT_EQ(got, c.want) << c.f.BookingID << "/" << c.f.Status;
  }
  ExpectIs([&] { ListMessages(ctx_, db(), a_, {}, "garbage!", 10); }, ErrInvalidCursor);
}

TEST_P(NotifyRows, ActiveLinksResolveByHashWithinTheirEstablishment) {
  auto live = Link(std::string(64, '1'), now_ + 24h, a_, booking_);
  Link(std::string(64, '2'), now_ - 1s, a_, booking_);  // expired
  auto revoked = Link(std::string(64, '3'), now_ + 24h, a_, booking_);
  // Spares live by its id and stamps the other two, the expired one included, with now_. The loop
  // at the end reads those times back.
  RevokeMagicLinks(ctx_, db(), a_, booking_, now_, {live.ID});

  EXPECT_EQ(ActiveMagicLinkByHash(ctx_, db(), a_, live.TokenHash, now_).ID, live.ID);
  // An expired link, a revoked one, another establishment's and an unknown digest all get the same
  // answer, so a caller cannot tell these cases apart.
  for (const auto& [scope, hash] : std::vector<std::pair<EstablishmentScope, std::string>>{
           {a_, std::string(64, '2')}, {a_, revoked.TokenHash}, {b_, live.TokenHash}, {a_, std::string(64, '9')}}) {
    ExpectIs([&] { ActiveMagicLinkByHash(ctx_, db(), scope, hash, now_); }, ErrNotFound, hash);
  }

  TouchMagicLink(ctx_, db(), a_, live.ID, now_ + 5s);
  EXPECT_EQ(ActiveMagicLinkByHash(ctx_, db(), a_, live.TokenHash, now_).LastUsedAt, now_ + 5s);
  // The link exists, but not in b_, so the touch must fail there and leave the row alone.
  ExpectIs([&] { TouchMagicLink(ctx_, db(), b_, live.ID, now_); }, ErrNotFound);

  // The kept link was spared above; only it is still unrevoked, and earlier revocations keep
  // their time.
  EXPECT_EQ(RevokeMagicLinks(ctx_, db(), a_, booking_, now_ + 1h), 1);
  EXPECT_EQ(RevokeMagicLinks(ctx_, db(), a_, booking_, now_ + 2h), 0);
  auto links = ListMagicLinks(ctx_, db(), a_, booking_);
  ASSERT_EQ(links.size(), 3u);
  // Only live carries the later time, because a revoke skips links that already have one.
  for (const auto& l : links) EXPECT_EQ(l.RevokedAt, l.ID == live.ID ? now_ + 1h : now_) << l.ID;
}

TEST_P(NotifyRows, FindsTheBookingForALinkRequestByCodeAndAddress) {
  EXPECT_EQ(FindBookingForLinkRequest(ctx_, db(), a_, "SOLE-1", "anna@example.it"), booking_);
  // The code alone is not enough: the address must belong to the customer of that booking.
  ExpectIs([&] { FindBookingForLinkRequest(ctx_, db(), a_, "SOLE-1", "other@example.it"); }, ErrNotFound);
  ExpectIs([&] { FindBookingForLinkRequest(ctx_, db(), b_, "SOLE-1", "anna@example.it"); }, ErrNotFound);
  // Only anonymized_at is set and the address stays in the row, so the lookup below fails because
  // of the mark and not because the address no longer matches.
  w_.Exec("UPDATE customers SET anonymized_at = $1 WHERE id = $2", {now_, customer_});
  ExpectIs([&] { FindBookingForLinkRequest(ctx_, db(), a_, "SOLE-1", "anna@example.it"); }, ErrNotFound);
}

TEST_P(NotifyRows, ReadsOnlyActiveTemplateOverrides) {
  for (const auto& [locale, active] : std::vector<std::pair<std::string, bool>>{{"it", true}, {"en", false}}) {
    // Written in plain SQL so that the read functions are tested without relying on the insert
    // function. $5 fills both timestamps.
    w_.Exec("INSERT INTO email_template_overrides (id, establishment_id, kind, locale, subject, opening, closing, "
            "signature, active, created_at, updated_at) VALUES ($1, $2, 'booking_confirmed', $3, 'Ciao', 'a', 'b', "
            "'', $4, $5, $5)",
            {NewID(), a_.ID(), locale, active, now_});
  }
  EXPECT_EQ(GetActiveTemplateOverride(ctx_, db(), a_, "booking_confirmed", "it").Subject, "Ciao");
  ExpectIs([&] { GetActiveTemplateOverride(ctx_, db(), a_, "booking_confirmed", "en"); }, ErrNotFound);
  ExpectIs([&] { GetActiveTemplateOverride(ctx_, db(), b_, "booking_confirmed", "it"); }, ErrNotFound);
  // The list shows the inactive "en" row too, unlike the lookup of the active one.
  EXPECT_EQ(ListTemplateOverrides(ctx_, db(), a_).size(), 2u);
}

TEST_P(NotifyRows, DueMessagesOldestFirstAndOnlyOneClaimWins) {
  // A "sending" row last updated before this instant counts as abandoned: stale, at 11 minutes, is
  // due, while busy, at 9 minutes, still belongs to its worker.
  const auto cutoff = now_ - 10min;
  auto later = Msg("later");
  later.NextAttemptAt = now_ - 1min;
  auto earlier = Msg("earlier");
  earlier.NextAttemptAt = now_ - 5min;
  auto retry = Msg("retry", std::nullopt, "failed");
  retry.NextAttemptAt = now_ - 3min;
  auto dead = Msg("dead", std::nullopt, "failed");
  // A "failed" row without a next attempt has no retry left, so it is neither listed nor
  // claimable.
  dead.NextAttemptAt.reset();
  auto future = Msg("future");
  future.NextAttemptAt = now_ + 1s;
  auto stale = Msg("stale", std::nullopt, "sending");
  // A stale row is ordered by next_attempt_at like the others, not by updated_at: 4 minutes ago
  // puts it between earlier (5) and retry (3).
  stale.NextAttemptAt = now_ - 4min;
  stale.UpdatedAt = now_ - 11min;
  stale.Attempts = 2;
  auto busy = Msg("busy", std::nullopt, "sending");
  busy.UpdatedAt = now_ - 9min;
  auto sent = Msg("sent", std::nullopt, "sent");
  // The insert order differs from the due order, so the listing cannot pass by returning rows in
  // id order. Pointers are used because the variables are needed again for the claims.
  for (auto* m : {&later, &earlier, &retry, &dead, &future, &stale, &busy, &sent}) InsertMessage(ctx_, db(), a_, *m);
  // The due list takes no scope, so this row of b_ must appear among those of a_.
  auto other = Msg("other");
  other.NextAttemptAt = now_ - 2min;
  InsertMessage(ctx_, db(), b_, other);

  auto keys = [](const std::vector<Message>& rows) {
    std::vector<std::string> out;
    for (const auto& m : rows) out.push_back(m.DedupeKey);
    return out;
  };
  EXPECT_EQ(keys(ListDueMessages(ctx_, db(), now_, 10, cutoff)),
            (std::vector<std::string>{"earlier", "stale", "retry", "other", "later"}));
  // The limit applies after sorting, so it keeps the two that have waited longest.
  EXPECT_EQ(keys(ListDueMessages(ctx_, db(), now_, 2, cutoff)), (std::vector<std::string>{"earlier", "stale"}));

  // A second claimer, or a row that is not due, loses.
  EXPECT_TRUE(ClaimMessage(ctx_, db(), earlier.ID, now_, cutoff));
  // The first claim set "sending" and updated_at to now_, which is not before the cutoff, so the
  // row is no longer due.
  EXPECT_FALSE(ClaimMessage(ctx_, db(), earlier.ID, now_, cutoff));
  EXPECT_FALSE(ClaimMessage(ctx_, db(), future.ID, now_, cutoff));
  EXPECT_FALSE(ClaimMessage(ctx_, db(), busy.ID, now_, cutoff));
  EXPECT_FALSE(ClaimMessage(ctx_, db(), dead.ID, now_, cutoff));
  // Taking over a stale claim counts the attempt it interrupted; a fresh claim counts nothing.
  EXPECT_TRUE(ClaimMessage(ctx_, db(), stale.ID, now_, cutoff));
  // Used here to read the claimed rows back: with the cutoff moved to now_ + 1min, claims stamped
  // now_ count as stale and are listed again.
  auto rows = ListDueMessages(ctx_, db(), now_ + 11min, 10, now_ + 1min);
  std::map<std::string, Message> by_key;
  for (auto& m : rows) by_key[m.DedupeKey] = m;
  // Checked first because operator[] below would otherwise create an empty message for a missing
  // key.
  ASSERT_TRUE(by_key.contains("stale"));
  EXPECT_EQ(by_key["stale"].Attempts, 3);
  EXPECT_EQ(by_key["stale"].UpdatedAt, now_);
  EXPECT_EQ(by_key["earlier"].Status, "sending");
  EXPECT_EQ(by_key["earlier"].Attempts, 0);
}

TEST_P(NotifyRows, FinishWritesOnlyAClaimedRowAndKeepsAWipedRecipient) {
  auto m = InsertMessage(ctx_, db(), a_, Msg("k", booking_)).Row;
  auto outcome = m;
  outcome.Status = "sent";
  outcome.Attempts = 1;
  outcome.NextAttemptAt.reset();
  outcome.ProviderMessageID = "pid";
  outcome.SentAt = outcome.UpdatedAt = now_ + 1min;
  // The outcome carries a recipient on purpose, to show that finishing a delivery does not write
  // that column.
  outcome.RecipientEnc = "must not be written";
  // Not claimed: nothing changes.
  EXPECT_FALSE(FinishMessageDelivery(ctx_, db(), outcome));
  ASSERT_TRUE(ClaimMessage(ctx_, db(), m.ID, now_, now_ - 10min));
  // Stands for a customer being forgotten between claim and finish. If the finish wrote the
  // recipient, the wiped address would come back.
  db().Exec(ctx_, "UPDATE message_log SET recipient_enc = NULL WHERE id = $1", {m.ID});
  // FinishMessageDelivery takes no scope, so the establishment in the row itself has to match.
  auto foreign = outcome;
  foreign.EstablishmentID = b_.ID();
  EXPECT_FALSE(FinishMessageDelivery(ctx_, db(), foreign));
  EXPECT_TRUE(FinishMessageDelivery(ctx_, db(), outcome));
  // The row is "sent" by now and no longer "sending", so an outcome can be written only once per
  // claim.
  EXPECT_FALSE(FinishMessageDelivery(ctx_, db(), outcome));

  auto back = LatestBookingMessage(ctx_, db(), a_, booking_, {"test"});
  EXPECT_EQ(back.Status, "sent");
  EXPECT_EQ(back.Attempts, 1);
  EXPECT_FALSE(back.NextAttemptAt);
  EXPECT_EQ(back.ProviderMessageID, "pid");
  EXPECT_EQ(back.SentAt, now_ + 1min);
  EXPECT_FALSE(back.RecipientEnc);
}

TEST_P(NotifyRows, LatestBookingMessageSkipsCancelledAndOtherKinds) {
  // The lambda sets the template before the row is stored, because InsertMessage keeps what it is
  // given.
  auto first = InsertMessage(ctx_, db(), a_, [&] {
                 auto m = Msg("1", booking_);
                 m.Template = "booking_confirmed";
                 return m;
               }()).Row;
  auto cancelled = Msg("2", booking_, "cancelled");
  cancelled.Template = "booking_modified";
  InsertMessage(ctx_, db(), a_, cancelled);
  InsertMessage(ctx_, db(), a_, Msg("3", booking_));  // another kind
  const std::vector<std::string> kinds{"booking_confirmed", "booking_modified"};
  // The two newer rows are passed over, one for its status and one for its kind, so the oldest
  // wins.
  EXPECT_EQ(LatestBookingMessage(ctx_, db(), a_, booking_, kinds).ID, first.ID);
  ExpectIs([&] { LatestBookingMessage(ctx_, db(), b_, booking_, kinds); }, ErrNotFound);
  auto modified = Msg("4", booking_, "sent");
  modified.Template = "booking_modified";
  InsertMessage(ctx_, db(), a_, modified);
  EXPECT_EQ(LatestBookingMessage(ctx_, db(), a_, booking_, kinds).ID, modified.ID);
}

TEST_P(NotifyRows, ForgettingACustomerCancelsPendingRowsAndWipesEveryRecipient) {
  // The rows share the booking, but it is customer_id that selects them for wiping; the message
  // "o" has none.
  auto mine = [&](std::string key, std::string status) {
    auto m = Msg(std::move(key), booking_, std::move(status));
    m.CustomerID = customer_;
    return InsertMessage(ctx_, db(), a_, m).Row;
  };
  auto queued = mine("q", "queued");
  auto failed = mine("f", "failed");
  auto sent = mine("s", "sent");
  auto sending = mine("x", "sending");
  auto someone_else = InsertMessage(ctx_, db(), a_, Msg("o")).Row;
  // 2 cancelled + 4 wiped.
  EXPECT_EQ(ForgetCustomerMessages(ctx_, db(), a_, customer_, now_ + 1min), 6);
  auto read = [&](const std::string& id) {
    return db().QueryOne(ctx_, "SELECT status, last_error, recipient_enc IS NULL, next_attempt_at IS NULL FROM "
                               "message_log WHERE id = $1", {id});
  };
  // The queued and failed rows are counted twice in the total, once by each step. Clearing
  // next_attempt_at as well leaves no retry time on a cancelled row.
  for (const auto& id : {queued.ID, failed.ID}) {
    auto r = read(id);
    EXPECT_EQ(r.Get<std::string>(0), "cancelled");
    EXPECT_EQ(r.Get<std::optional<std::string>>(1), "customer anonymized");
    EXPECT_TRUE(r.Get<bool>(2));
    EXPECT_TRUE(r.Get<bool>(3));
  }
  EXPECT_EQ(read(sent.ID).Get<std::string>(0), "sent");
  EXPECT_TRUE(read(sent.ID).Get<bool>(2));
  // A row in delivery keeps its status, since FinishMessageDelivery writes only to "sending" rows;
  // just its recipient is wiped.
  EXPECT_EQ(read(sending.ID).Get<std::string>(0), "sending");
  EXPECT_FALSE(read(someone_else.ID).Get<bool>(2));
  // A repeat finds nothing pending and no recipient left, so it changes no rows.
  EXPECT_EQ(ForgetCustomerMessages(ctx_, db(), a_, customer_, now_ + 2min), 0);
}

TEST_P(NotifyRows, StoredTemplatesAreReadOnlyWhenEnabled) {
  // Stored with SQL because the header offers only a read function for these templates.
  auto put = [&](std::string locale, bool enabled) {
    db().Exec(ctx_,
              "INSERT INTO notification_templates (id, establishment_id, template, locale, subject, body_markdown, "
              "enabled, created_at, updated_at) VALUES ($1, $2, 'booking_confirmed', $3, 'S', 'B', $4, $5, $5)",
              {NewID(), a_.ID(), locale, enabled, now_});
  };
  put("it", true);
  put("en", false);
  auto t = GetNotificationTemplate(ctx_, db(), a_, "booking_confirmed", "it");
  EXPECT_EQ(t.Subject, "S");
  EXPECT_EQ(t.BodyMarkdown, "B");
  ExpectIs([&] { GetNotificationTemplate(ctx_, db(), a_, "booking_confirmed", "en"); }, ErrNotFound);
  ExpectIs([&] { GetNotificationTemplate(ctx_, db(), b_, "booking_confirmed", "it"); }, ErrNotFound);
}

// Gives GetParam() its values; each test above runs once per dialect returned.
INSTANTIATE_TEST_SUITE_P(Dialects, NotifyRows, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
