// Online payment start on both dialects: the request the provider gets, the stored attempt with
// its audit row and event, the cancelling of earlier attempts, and every refusal.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/gateway/fixture_testing.h"
#include "store/errors.h"

namespace velmora::gateway::testing {
namespace {

using payment::testing::FailsWith;

// Each test runs once per database dialect. Req leaves purpose, e-mail and both URLs empty and
// gives the currency in lower case, so that Start has to fill in or normalise them.
class Start : public GatewayTest {
 protected:
  StartRequest Req(const store::Booking& b, Cents amount = 3000) {
    StartRequest r;
    r.BookingID = b.ID;
    r.Amount = amount;
    r.Currency = "eur";
    r.Description = "Ombrellone";
    r.Locale = "it";
    return r;
  }
  StartResult Go(StartRequest r) { return gw_->Start(ctx_, db(), a_, std::move(r)); }
};

TEST_P(Start, StoresAPendingAttemptWithItsAuditAndEvent) {
  auto b = Priced("held", 10000, 0, 3000);
  driver_->expires = clock_->Now() + std::chrono::minutes(31);
  auto res = Go(Req(b));

  ASSERT_EQ(driver_->requests.size(), 1U);
  const auto& sent = driver_->requests[0];
  EXPECT_EQ(sent.EstablishmentID, a_.ID());
  EXPECT_EQ(sent.BookingCode, b.Code);
  EXPECT_EQ(sent.Currency, "EUR");
  // The request named no URLs, so the gateway's base URL stands for both.
  EXPECT_EQ(sent.ReturnURL, "https://lido.example");
  EXPECT_EQ(sent.CancelURL, "https://lido.example");
  EXPECT_EQ(sent.PreferredMode, "redirect");
  EXPECT_EQ(sent.IdempotencyKey, b.ID + ":1");
  EXPECT_EQ(sent.Credentials.at("secret_key"), "sk_live_x");
  // The whole map is compared, so an entry too many fails as well. The purpose was left empty and
  // arrives as "full".
  EXPECT_EQ(sent.Metadata, (std::map<std::string, std::string>{{"intent_id", res.IntentID},
                                                               {"purpose", "full"},
                                                               {"locale", "it"},
                                                               {"expires_at", FormatRFC3339(*b.HoldExpiresAt)}}));

  EXPECT_EQ(res.Provider, "card");
  EXPECT_EQ(res.Mode, "redirect");
  EXPECT_EQ(res.RedirectURL, "https://pay.example/cs_1");
  // The settings do hold a key, but a redirect answer must not carry it.
  EXPECT_EQ(res.PublishableKey, "");
  EXPECT_EQ(res.Amount, 3000);
  EXPECT_EQ(res.ExpiresAt, driver_->expires);

  auto i = store::GetPaymentIntent(ctx_, db(), a_, res.IntentID);
  EXPECT_EQ(i.BookingID, b.ID);
  EXPECT_EQ(i.Kind, "payment");
  EXPECT_EQ(i.Mode, "live");
  EXPECT_EQ(i.Status, "pending");
  EXPECT_EQ(i.ExternalID, "cs_1");
  EXPECT_EQ(i.Currency, "EUR");
  EXPECT_EQ(i.Attempt, 1);
  EXPECT_EQ(i.IdempotencyKey, b.ID + ":1");
  EXPECT_TRUE(i.RawEventIDs.empty());
  EXPECT_EQ(i.ExpiresAt, driver_->expires);

  auto audit = db().QueryOne(ctx_, "SELECT action, actor_type, diff FROM audit_log WHERE entity_type = "
                                   "'payment_intent' AND entity_id = $1", {i.ID});
  EXPECT_EQ(audit.Get<std::string>(0), "payment.started");
  EXPECT_EQ(audit.Get<std::string>(1), "system");
  // Start itself passes only attempt, purpose and mode; record adds the intent's own facts to
  // them.
  EXPECT_EQ(nlohmann::json::parse(audit.Get<std::string>(2)),
            (nlohmann::json{{"attempt", 1}, {"purpose", "full"}, {"mode", "live"}, {"provider", "card"},
                            {"kind", "payment"}, {"status", "pending"}, {"amount", 3000}, {"booking_id", b.ID}}));
  auto ev = db().QueryOne(ctx_, "SELECT payload FROM outbox_events WHERE type = 'payment.pending'");
  EXPECT_EQ(nlohmann::json::parse(ev.Get<std::string>(0)),
            (nlohmann::json{{"payment_id", i.ID}, {"booking_id", b.ID}, {"provider", "card"}, {"method", "card"},
                            {"direction", "in"}, {"amount", 3000}, {"status", "pending"}}));
  EXPECT_EQ(gw_->LatestForBooking(ctx_, db(), a_, b.ID).ID, i.ID);
}

// Embedded needs the setting and the driver together. The second half keeps the setting and takes
// the ability away: the start falls back to a redirect and the key is left out.
TEST_P(Start, EmbeddedFormsCarryThePublishableKey) {
  settings_->active->Embedded = true;
  auto b = Priced("held", 10000);
  auto res = Go(Req(b));
  EXPECT_EQ(driver_->requests.back().PreferredMode, "embedded");
  EXPECT_EQ(res.Mode, "embedded");
  EXPECT_EQ(res.ClientSecret, "secret_cs_1");
  EXPECT_EQ(res.PublishableKey, "pk_live_x");

  driver_->caps.EmbeddedMode = false;
  auto other = Priced("held", 10000);
  EXPECT_EQ(Go(Req(other)).PublishableKey, "");
  EXPECT_EQ(driver_->requests.back().PreferredMode, "redirect");
}

// The amounts differ so that each start is a new request and not a repeat answered from memory:
// 3000 is withdrawn for 2000, and 2000 for 1000.
TEST_P(Start, ANewAttemptCancelsTheOpenOnesAndNumbersOnFromTheHighest) {
  auto b = Priced("held", 10000);
  auto first = Go(Req(b));
  auto second = Go(Req(b, 2000));
  auto third = Go(Req(b, 1000));
  // Only one attempt was open each time, yet the third is numbered 3, because cancelled rows
  // count.
  EXPECT_EQ(driver_->requests.back().IdempotencyKey, b.ID + ":3");
  EXPECT_EQ(driver_->cancelled, (std::vector<std::string>{"cs_1", "cs_2"}));
  auto rows = Intents(b.ID);
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0].Status, "cancelled");
  EXPECT_EQ(rows[1].Status, "cancelled");
  EXPECT_EQ(rows[2].Status, "pending");
  EXPECT_EQ(rows[2].Attempt, 3);
  EXPECT_EQ(gw_->LatestForBooking(ctx_, db(), a_, b.ID).ID, third.IntentID);
  // No audit row or event for a cancelled attempt.
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'payment_intent'", {}), 3);

  // A driver that cannot cancel leaves them open and still starts a new attempt.
  auto plain = std::make_shared<FakeDriver>();
  // Another prefix keeps the new driver's references apart from the cs_ ones already stored, which
  // an insert could otherwise collide with.
  plain->prefix = "plain_";
  drivers_->drivers["card"] = plain;
  Go(Req(b, 500));
  EXPECT_EQ(Intents(b.ID).back().Attempt, 4);
  EXPECT_EQ(Intents(b.ID)[2].Status, "pending");
}

// An attempt the provider would not cancel stays the booking's only one: the same request gets
// its session back, another one waits.
TEST_P(Start, AnAttemptThatCannotBeCancelledIsReusedNeverDoubled) {
  auto b = Priced("held", 10000);
  auto first = Go(Req(b));
  driver_->cancelFails = true;

  auto again = Go(Req(b));
  EXPECT_EQ(again.IntentID, first.IntentID);
  EXPECT_EQ(again.RedirectURL, first.RedirectURL);
  // The last request the driver saw is still attempt 1, so no second session was asked for.
  EXPECT_EQ(driver_->requests.back().IdempotencyKey, b.ID + ":1");

  // 2000 does not match the 3000 still open and the driver refuses to cancel, so the start ends
  // before a row is written.
  auto other = FailureText([&] { Go(Req(b, 2000)); });
  EXPECT_EQ(other, "gateway: previous payment attempt still open: gateway: payment provider unavailable");
  EXPECT_EQ(Intents(b.ID).size(), 1U);
  EXPECT_EQ(Intents(b.ID)[0].Status, "pending");

  // Once the provider has let it lapse, a new attempt may start.
  clock_->Advance(std::chrono::hours(1));
  // The driver still refuses to cancel. Setting the row's expiry one minute into the past is what
  // takes the attempt off cancelOpen's list of those that may still be paid.
  store::PaymentIntent lapsed = Intents(b.ID)[0];
  lapsed.ExpiresAt = clock_->Now() - std::chrono::minutes(1);
  store::UpdatePaymentIntent(ctx_, db(), a_, lapsed, {"expires_at"});
  Go(Req(b, 2000));
  EXPECT_EQ(Intents(b.ID).size(), 2U);
}

// The same click again finds its attempt open: the provider is not asked again, nothing is
// withdrawn. Anything changed, or a session about to lapse, gets a new attempt.
TEST_P(Start, TheSameRequestAgainIsAnsweredFromItsOpenAttempt) {
  auto b = Priced("held", 10000);
  driver_->expires = clock_->Now() + std::chrono::minutes(30);
  auto first = Go(Req(b));
  // With the full 30 minutes left, well over the two minute margin, the repeats are answered from
  // memory. The request count below stays at 1 to prove it.
  for (int i = 0; i < 3; ++i) {
    auto again = Go(Req(b));
    EXPECT_EQ(again.IntentID, first.IntentID);
    EXPECT_EQ(again.RedirectURL, first.RedirectURL);
    EXPECT_EQ(again.ClientSecret, first.ClientSecret);
    EXPECT_EQ(again.ExpiresAt, first.ExpiresAt);
  }
  EXPECT_EQ(driver_->requests.size(), 1U);
  EXPECT_TRUE(driver_->cancelled.empty());

  // The locale is part of the request text, so this change alone withdraws cs_1 and opens another
  // session.
  auto english = Req(b);
  english.Locale = "en";
  auto changed = Go(english);
  EXPECT_NE(changed.IntentID, first.IntentID);
  EXPECT_EQ(driver_->cancelled, std::vector<std::string>{"cs_1"});

  // Both sessions end 30 minutes after the start of the test. After 29 one minute is left, less
  // than the margin of two, so the same request opens a third attempt.
  clock_->Advance(std::chrono::minutes(29));
  auto near_lapse = Go(english);
  EXPECT_NE(near_lapse.IntentID, changed.IntentID);
  EXPECT_EQ(Intents(b.ID).size(), 3U);
}

// A start never waits for another: one of the same booking running is refused at once, and
// past the provider calls allowed at once every other start is refused at once too.
TEST_P(Start, StartsRunningAlreadyRefuseTheNextAtOnce) {
  std::vector<store::Booking> bookings;
  for (int i = 0; i < 20; ++i) bookings.push_back(Priced("held", 10000));
  std::vector<std::string> seen;
  std::size_t depth = 0;
  // The provider call starts more payments from inside itself, which nests the starts in one
  // thread without relying on timing: each level holds its claim and its slot while the next runs.
  driver_->whileCreating = [&] {
    // On entry depth is the booking being started; it is raised before the nested starts, so
    // bookings[depth] then names the next one.
    const auto& inside = bookings[depth];
    if (++depth >= bookings.size()) return;
    seen.push_back(FailureText([&] { Go(Req(inside)); }));  // the booking being started
    seen.push_back(FailureText([&] { Go(Req(bookings[depth])); }));
  };
  Go(Req(bookings[0]));
  driver_->whileCreating = nullptr;
  // Each level's first look finds its own booking claimed; inside the 16th provider call the
  // 17th start finds no slot, and the levels below it then start as they unwind.
  const std::string in_progress = FailureText([] { throw ErrPaymentInProgress; });
  // Sixteen refusals for bookings 0 to 15, already claimed, one for booking 16 without a slot, and
  // fifteen empty texts as bookings 1 to 15 complete: 16 + 1 + 15 = 32. Booking 0 is started
  // outside the list.
  ASSERT_EQ(seen.size(), 32U);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(seen[i], in_progress) << i;
  EXPECT_EQ(seen[16], "gateway: payment provider busy: gateway: payment provider unavailable");
  for (std::size_t i = 17; i < 32; ++i) EXPECT_EQ(seen[i], "") << i;
  std::size_t started = 0;
  for (const auto& b : bookings) started += Intents(b.ID).size();
  // Bookings 0 to 15 have an attempt; 16 was refused and 17 to 19 were never reached.
  EXPECT_EQ(started, 16U);
  // Slots and claims are given back: every booking can start now.
  for (const auto& b : bookings) Go(Req(b));
}

TEST_P(Start, AttemptsOfABookingAreCapped) {
  // Twenty different amounts, 1001 to 1020, so that no start is answered from memory and each uses
  // up a number.
  auto b = Priced("held", 100000);
  for (int i = 1; i <= 20; ++i) Go(Req(b, 1000 + i));
  const auto asked = driver_->requests.size();
  errors::ExpectIs([&] { Go(Req(b, 5000)); }, ErrTooManyAttempts);
  EXPECT_EQ(driver_->requests.size(), asked);
  // The open attempt's own request is still answered.
  EXPECT_EQ(Go(Req(b, 1020)).IntentID, Intents(b.ID).back().ID);
}

TEST_P(Start, AnIdempotencyConflictRetriesOnceWithAUniqueKey) {
  auto b = Priced("held", 10000);
  // One failure is queued: the first call throws the conflict, the retry succeeds.
  driver_->fail = {std::make_exception_ptr(DriverError("key reused", false, true, "idempotency_error"))};
  auto res = Go(Req(b));
  ASSERT_EQ(driver_->requests.size(), 2U);
  auto key = store::GetPaymentIntent(ctx_, db(), a_, res.IntentID).IdempotencyKey.value_or("");
  // The stored key is the retry's, with a suffix after the attempt number, so that asking for this
  // attempt again would use the key the provider accepted.
  EXPECT_TRUE(key.starts_with(b.ID + ":1:")) << key;
  EXPECT_GT(key.size(), (b.ID + ":1:").size());
  EXPECT_EQ(driver_->requests[1].IdempotencyKey, key);
}

TEST_P(Start, RefusalsWriteNoAttempt) {
  auto b = Priced("held", 10000);
  // arrange changes the fixture, change edits the request, and want is the beginning of the
  // expected error text.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void(StartRequest&)> change;
    std::string want;
  };
  const std::vector<Case> cases{
      {"amount", [] {}, [](StartRequest& r) { r.Amount = 0; }, "config: validation failed"},
      {"purpose", [] {}, [](StartRequest& r) { r.Purpose = "tip"; }, "config: validation failed"},
      {"booking", [] {}, [](StartRequest& r) { r.BookingID = store::NewID(); }, "config: not found: booking"},
      {"no settings", [&] { settings_->active.reset(); }, [](StartRequest&) {},
       "config: conflict: nessun provider di pagamento impostato"},
      {"offline", [&] { settings_->active->Online = false; }, [](StartRequest&) {},
       "config: conflict: nessun provider di pagamento impostato"},
      {"no driver", [&] { settings_->active->Code = "other"; }, [](StartRequest&) {},
       "config: conflict: nessun provider di pagamento impostato"},
      {"temporary", [&] { driver_->fail = {std::make_exception_ptr(DriverError("tcp reset sk_live_x", true, false, ""))}; },
       [](StartRequest&) {}, "gateway: create payment: gateway: payment provider unavailable"},
      {"refused", [&] { driver_->fail = {std::make_exception_ptr(DriverError("no sk_live_x", false, false, "card_declined"))}; },
       [](StartRequest&) {}, "config: conflict: il provider di pagamento ha rifiutato la richiesta (card_declined)"},
      {"refused without code", [&] { driver_->fail = {std::make_exception_ptr(errors::Error("boom"))}; },
       [](StartRequest&) {}, "config: conflict: il provider di pagamento ha rifiutato la richiesta (error)"},
  };
  // A copy, since the cases edit the settings in place or remove them; it is put back before and
  // after each one.
  const auto saved = *settings_->active;
  for (const auto& c : cases) {
    *settings_->active = saved;
    c.arrange();
    if (!settings_->active && c.name != "no settings") settings_->active = saved;
    auto r = Req(b);
    c.change(r);
    auto text = FailureText([&] { Go(r); });
    EXPECT_TRUE(text.starts_with(c.want)) << c.name << ": " << text;
    // Two driver errors carry the key in their text, so this proves that the provider's message is
    // not passed on to the caller.
    EXPECT_EQ(text.find("sk_live"), std::string::npos) << c.name;
    settings_->active = saved;
    driver_->fail.clear();
  }
  auto v = FailsWith<configerr::ValidationError>([&] {
    auto r = Req(b);
    r.Amount = 100'000'001;
    Go(r);
  });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Fields()[0].Field, "amount");
  EXPECT_EQ(v->Fields()[0].Message, "L'importo da pagare deve essere positivo.");
  EXPECT_TRUE(Intents(b.ID).empty());
  // No refusal above wrote a row, and ErrNotFound comes through without the gateway prefix.
  errors::ExpectIs([&] { gw_->LatestForBooking(ctx_, db(), a_, b.ID); }, store::ErrNotFound);
  EXPECT_EQ(FailureText([&] { gw_->LatestForBooking(ctx_, db(), a_, b.ID); }), "store: not found");
}

TEST_P(Start, TestModeIsForTestBookingsAndTheManualProvider) {
  auto b = Priced("held", 10000);
  auto open = Go(Req(b));
  settings_->active->Mode = "test";
  errors::ExpectIs([&] { Go(Req(b)); }, ErrTestModeRealBooking);
  EXPECT_EQ(Intents(b.ID)[0].Status, "cancelled");  // the refusal still cancels what was open
  EXPECT_EQ(Intents(b.ID).size(), 1U);

  // Marked as a test booking directly in the table; the same settings now serve it.
  db().Exec(ctx_, "UPDATE bookings SET test = $1 WHERE id = $2", {true, b.ID});
  EXPECT_EQ(store::GetPaymentIntent(ctx_, db(), a_, Go(Req(b)).IntentID).Mode, "test");

  auto real = Priced("held", 10000);
  // Still in test mode and with a real booking, which only the manual provider may take.
  settings_->active->Code = "manual";
  drivers_->drivers["manual"] = std::make_shared<FakeDriver>("manual");
  EXPECT_EQ(Go(Req(real)).Provider, "manual");
}

TEST_P(Start, ACancelledRequestIsNotARefusal) {
  auto b = Priced("held", 10000);
  // A cancelled call keeps its own text: it must be told apart from a provider that refused or was
  // unavailable.
  driver_->fail = {std::make_exception_ptr(ErrCanceled)};
  EXPECT_EQ(FailureText([&] { Go(Req(b)); }), "gateway: create payment: context canceled");
}

TEST_P(Start, AnIntentAuditAlwaysCarriesTheIntentsOwnFacts) {
  auto b = Priced("held", 10000);
  auto id = Go(Req(b)).IntentID;
  auto intent = store::GetPaymentIntent(ctx_, db(), a_, id);
  const auto events = Count("outbox_events");
  intentAudit a;
  a.Action = "payment.refund_failed";
  a.Intent = intent;
  // Provider and amount are given wrong on purpose: record lets the intent's own values win, and
  // keeps an extra key such as note.
  a.Changes = nlohmann::json{{"provider", "forged"}, {"amount", 1}, {"note", "kept"}};
  gw_->record(ctx_, db(), a_, a);
  auto diff = nlohmann::json::parse(
      db().QueryOne(ctx_, "SELECT diff FROM audit_log WHERE action = 'payment.refund_failed'").Get<std::string>(0));
  EXPECT_EQ(diff, (nlohmann::json{{"provider", "card"}, {"amount", 3000}, {"note", "kept"}, {"kind", "payment"},
                                  {"status", "pending"}, {"booking_id", b.ID}}));
  EXPECT_EQ(Count("outbox_events"), events);  // no event type: no event
}

INSTANTIATE_TEST_SUITE_P(Dialects, Start, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::gateway::testing
