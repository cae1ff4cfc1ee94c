/*
 * Drives the checkout service from creation to payment against a real store, once per database
 * dialect, with payments and settings replaced by doubles. The fixture builds the service on the
 * booking world of its base class, and its helpers stand for a visitor's steps: opening, giving
 * details, paying. Tests turn the shared settings, clock and limits, then check both what the
 * visitor is told and what the tables hold. The last test covers the return address of the
 * embedding page and needs no database.
 */
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "domain/booking/fixture_testing.h"
#include "domain/checkout/adapters.h"
#include "domain/checkout/selection.h"
#include "domain/checkout/settings_double_testing.h"
#include "domain/notify/service.h"
#include "reqctx/reqctx.h"

namespace velmora::checkout {
namespace {

using booking::testing::D;

// Records the payment starts and answers a redirect.
class RecordingPayments : public Payments {
 public:
  // Knows no intent even after a start, so state() reports no payment and the "wait" expected
  // after paying follows from the session and booking alone.
  store::PaymentIntent LatestForBooking(const Context&, store::Querier&, const store::EstablishmentScope&,
                                        std::string_view) const override {
    throw store::ErrNotFound;
  }
  store::PaymentIntent RefundViaProvider(const Context&, const store::EstablishmentScope&,
                                         gateway::RefundRequest) const override {
    throw configerr::ErrNotImplemented;
  }
  gateway::StartResult Start(const Context&, store::Querier&, const store::EstablishmentScope&,
                             gateway::StartRequest req) const override {
    std::lock_guard lock(mu);
    Starts.push_back(req);
    return {.Mode = "redirect", .RedirectURL = "https://pay.example/s", .Amount = req.Amount};
  }
  // Mutable because the interface makes Start const. The lock covers the writes; tests read Starts
  // once the calls have returned.
  mutable std::mutex mu;
  mutable std::vector<gateway::StartRequest> Starts;
};

// The booking service's world (seat zone "front", spots A1..A3, 25 euro a day) sold online.
class Sessions : public booking::testing::BookingTest {
 protected:
  void SetUp() override {
    BookingTest::SetUp();
    // A skip in the base's SetUp only returns from that function, so without this check the lines
    // below could run on a fixture that was not set up.
    if (IsSkipped()) return;
    // The checkout books on the "online" channel, so the fixture's pack has to be sold there as
    // well as at the desk.
    db().Exec(ctx_, R"(UPDATE packs SET channels = '["desk","online"]' WHERE id = $1)", {pack_.ID});
    settings_ = std::make_shared<testing::FixedSettings>();
    settings_->pe.Scope = a_;
    // Read from the store, so the slug and id the service works with belong to a real row.
    settings_->pe.Establishment = store::GetEstablishment(ctx_, db(), a_);
    settings_->pe.Provider = "stripe";
    settings_->pe.Online = true;
    Build({});
  }

  // Puts the shared parts around the options a test passes, such as a creation limit, and
  // overwrites those same parts if the test set them. A second call replaces the service, while
  // the database, the clock and the recorded payments carry on.
  void Build(Deps extra) {
    extra.DB = &db();
    extra.Clock = clock_;
    extra.BaseURL = "https://spiaggia.example/";
    extra.Payments = payments_;
    extra.Settings = settings_;
    extra.Pricer = PricerFrom(pricing_);
    extra.Inventory = InventoryFrom(inventory_);
    // The empty deleter lends the booking service without owning it. The inherited bookings_ must
    // outlive checkout_, and it does, since members of a derived class are destroyed before those
    // of its base.
    extra.Bookings = BookingsFrom(std::shared_ptr<const booking::Service>(bookings_.get(), [](const auto*) {}));
    checkout_ = std::make_unique<Service>(std::move(extra));
  }

  // Start and end are the same day, so the stay is one full day at 25 euro, the 2500 cents the
  // tests expect. No formula is set, which leaves Create to fill it.
  CreateInput Pick(const std::string& spot) {
    CreateInput in;
    in.Selection.StartsOn = in.Selection.EndsOn = D("2026-07-10");
    in.Selection.Slots = "FULL";
    in.Selection.Lines = {{.PackID = pack_.ID, .SpotID = spot}};
    return in;
  }
  Session Open(const std::string& spot) { return checkout_->Create(ctx_, slug(), Pick(spot)); }

  // Valid for each check in UpdateCustomer. The accepted "v1" matters only where a test sets
  // terms; without terms the version is not compared. The language stays empty, which keeps the
  // session's.
  CustomerInput Person() {
    CustomerInput c;
    c.FirstName = "Anna";
    c.LastName = "Bianchi";
    c.Email = "anna@example.com";
    c.AcceptTermsVersion = "v1";
    return c;
  }

  std::string slug() const { return settings_->pe.Establishment.Slug; }

  // A checkout with the customer's details on it.
  Session Ready(const std::string& spot) {
    const Session s = Open(spot);
    checkout_->UpdateCustomer(ctx_, slug(), s.BookingID, s.Token, Person());
    return s;
  }
  PayOutcome Pay(const Session& s, PayInput in = {}) {
    return checkout_->Pay(ctx_, slug(), s.BookingID, s.Token, in);
  }

  // Shared with the service, so a change made after Build, such as a new terms version, counts
  // from the next call.
  std::shared_ptr<testing::FixedSettings> settings_;
  std::shared_ptr<RecordingPayments> payments_ = std::make_shared<RecordingPayments>();
  std::unique_ptr<Service> checkout_;
};

TEST_P(Sessions, CreateHoldsTheBookingAndStoresOnlyTheTokensHash) {
  auto in = Pick(spot_);
  // Upper case and a trailing space: the row must hold "en", which shows the trimming and lowering
  // before the language is looked up.
  in.Locale = "EN ";
  in.EmbedOrigin = "https://" + std::string(248, 'a');  // 256 bytes
  const Session s = checkout_->Create(ctx_, slug(), in);
  EXPECT_EQ(s.Status, "held");
  ASSERT_EQ(s.Token.size(), 43u);
  // The fixture's hold time is ten minutes, counted from the clock's start in created_.
  EXPECT_EQ(s.HoldExpiresAt, created_ + std::chrono::minutes(10));
  EXPECT_EQ(s.Quote.Total, 2500);
  EXPECT_EQ(s.Quote.Plan, "online_full");

  auto r = db().QueryOne(ctx_, "SELECT token_hash, state, locale, embed_origin, booking_id FROM checkout_sessions");
  EXPECT_EQ(r.Get<std::string>(0), crypto::Sha256Hex(s.Token));
  EXPECT_EQ(r.Get<std::string>(1), "open");
  EXPECT_EQ(r.Get<std::string>(2), "en");
  EXPECT_FALSE(r.Get<std::optional<std::string>>(3));
  EXPECT_EQ(r.Get<std::string>(4), s.BookingID);
  // Pick names no formula, so "day" proves that the completed selection reached the booking.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT formula FROM bookings WHERE id = $1", {s.BookingID}).Get<std::string>(0), "day");

  const auto st = checkout_->State(ctx_, slug(), s.BookingID, s.Token);
  EXPECT_EQ(st.Session.State, "open");
  // The places are held but the booking still has the placeholder customer, so the visitor's
  // details come next.
  EXPECT_EQ(st.NextAction, "details");
  EXPECT_FALSE(st.Confirmation);
  EXPECT_EQ(st.Labels.Packs.count(pack_.ID), 1u);

  // A second creation on the same spot is refused and leaves no session behind.
  EXPECT_ANY_THROW(Open(spot_));
  EXPECT_EQ(Count("checkout_sessions"), 1);
}

TEST_P(Sessions, WrongForeignOrDeadTokensAreAllNotFound) {
  const Session s = Open(spot_);
  // Its token is valid for its own booking, so the case below fails only because token and booking
  // do not belong together.
  const Session other = Open(spots_[1]);
  std::string flipped = s.Token;
  // Picks a letter that differs from the first one whatever that was, so the changed token can't
  // equal the real one by chance.
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
  // In order: one letter changed, another session's token, one character short, the right length
  // with a foreign last character, and the right token without a booking id. One error for all of
  // them means the answer does not tell which part was wrong.
  const std::string cases[][2] = {
      {s.BookingID, flipped},
      {s.BookingID, other.Token},
      {s.BookingID, s.Token.substr(1)},
      {s.BookingID, s.Token.substr(0, 42) + "+"},
      {"", s.Token},
  };
  for (const auto& c : cases) {
    errors::ExpectIs([&] { checkout_->State(ctx_, slug(), c[0], c[1]); }, ErrSessionNotFound);
  }
  // Booking id and token are right here; only the establishment's slug differs.
  errors::ExpectIs([&] { checkout_->State(ctx_, "elsewhere", s.BookingID, s.Token); }, ErrSessionNotFound);

  // The hold ended 23 hours ago: found, and expired; 24 hours after the hold: gone.
  clock_->Advance(std::chrono::minutes(10) + std::chrono::hours(23));
  const auto st = checkout_->State(ctx_, slug(), s.BookingID, s.Token);
  EXPECT_EQ(st.Session.State, "expired");
  EXPECT_EQ(st.NextAction, "expired");
  // Lands exactly 24 hours after the hold's end, so this also fixes the bound itself: at that
  // moment the session is already gone.
  clock_->Advance(std::chrono::hours(1));
  errors::ExpectIs([&] { checkout_->State(ctx_, slug(), s.BookingID, s.Token); }, ErrSessionNotFound);
}

TEST_P(Sessions, CustomerDetailsAndTerms) {
  settings_->pe.Terms = online::TermsVersion{.ID = store::NewID(), .Version = "v1"};
  const Session s = Open(spot_);

  // Names and email stay empty and the notes are one character too long, so all five fields fail
  // in a single call. The list below also fixes their order, which is the order of the checks in
  // validateCustomer.
  CustomerInput bad;
  bad.Phone = "abc";
  bad.Notes = std::string(1001, 'x');
  try {
    checkout_->UpdateCustomer(ctx_, slug(), s.BookingID, s.Token, bad);
    FAIL() << "no error";
  } catch (const configerr::ValidationError& v) {
    std::vector<std::string> fields;
    for (const auto& f : v.Fields()) fields.push_back(f.Field);
    EXPECT_EQ(fields, (std::vector<std::string>{"first_name", "last_name", "email", "phone", "notes"}));
  }
  // The fields are valid, so the call gets past the form and fails on the terms alone.
  auto old_terms = Person();
  old_terms.AcceptTermsVersion = "v0";
  errors::ExpectIs([&] { checkout_->UpdateCustomer(ctx_, slug(), s.BookingID, s.Token, old_terms); }, ErrTermsChanged);
  // Accepts the current terms and so gets as far as the language. Create would have replaced "es"
  // with the default; here it is an error.
  auto spanish = Person();
  spanish.Locale = "es";
  errors::ExpectIs([&] { checkout_->UpdateCustomer(ctx_, slug(), s.BookingID, s.Token, spanish); },
                   configerr::ErrValidationFailed);

  const auto st = checkout_->UpdateCustomer(ctx_, slug(), s.BookingID, s.Token, Person());
  EXPECT_EQ(st.Session.State, "open");
  EXPECT_EQ(st.NextAction, "pay");
  EXPECT_EQ(st.Booking.Customer.LastName, "Bianchi");
  EXPECT_EQ(st.Booking.Booking.TermsVersion, "v1");

  // A newer terms version published since: the accepted one no longer counts.
  settings_->pe.Terms->Version = "v2";
  // Nothing was written in between: the booking still says "v1", and only the comparison on
  // reading sends the visitor back to the details.
  EXPECT_EQ(checkout_->State(ctx_, slug(), s.BookingID, s.Token).NextAction, "details");
}

TEST_P(Sessions, AbandonFreesThePlaces) {
  const Session s = Open(spot_);
  checkout_->Abandon(ctx_, slug(), s.BookingID, s.Token);
  checkout_->Abandon(ctx_, slug(), s.BookingID, s.Token);  // twice is harmless
  // Session and booking end under different words: the row says abandoned, the booking expired,
  // and the visitor's next action follows the latter.
  const auto st = checkout_->State(ctx_, slug(), s.BookingID, s.Token);
  EXPECT_EQ(st.Session.State, "abandoned");
  EXPECT_EQ(st.NextAction, "expired");
  EXPECT_EQ(st.Booking.Booking.Status, "expired");
  // Holding the same spot again is the proof that the places are free, beyond the status alone.
  EXPECT_EQ(Open(spot_).Status, "held");
}

TEST_P(Sessions, CreationsAreLimitedPerEstablishment) {
  // The first hold spends the whole budget. The second asks for a free spot, so the limit is the
  // only thing left to refuse it.
  Build(Deps{.CreatesPerEstablishment = 1});
  Open(spot_);
  EXPECT_THROW(Open(spots_[1]), auth::RateLimitError);
}

TEST_P(Sessions, OnlyCreationsThatHoldPlacesSpendTheEstablishmentsBudget) {
  Build(Deps{.CreatesPerEstablishment = 2});
  // A day in the past fails the selection check before the transaction. Five such tries are more
  // than the budget of two, so the holds below succeed only if refused selections cost nothing.
  auto past = Pick(spot_);
  past.Selection.StartsOn = past.Selection.EndsOn = D("2020-07-10");
  for (int i = 0; i < 5; ++i) {
    errors::ExpectIs([&] { checkout_->Create(ctx_, slug(), past); }, configerr::ErrValidationFailed);
  }
  // Two holds use the budget up. Had the attempt on the taken spot between them counted, the hold
  // on spots_[1] would already be refused.
  Open(spot_);
  EXPECT_ANY_THROW(Open(spot_));  // taken: nothing held, nothing spent
  Open(spots_[1]);
  EXPECT_THROW(Open(spots_[2]), auth::RateLimitError);
  // Three creations after the two holds' budget question would show up here: refused ones must
  // leave neither a session nor a booking.
  EXPECT_EQ(Count("checkout_sessions"), 2);
  EXPECT_EQ(Count("bookings"), 2);
}

TEST_P(Sessions, OneIPv6NetworkCountsAsOneAddressForOpenCheckouts) {
  const auto from = [&](const std::string& ip) { return reqctx::With(ctx_, reqctx::Info{.ClientIP = ip}); };
  std::vector<std::string> spots = spots_;
  // A1 to A3 plus A4 to A7 make seven spots, so each creation has a free one and a refusal can
  // only come from the limit.
  for (int i = 4; i <= 7; ++i) spots.push_back(AddSpot("A" + std::to_string(i), zone_.ID));
  // Five addresses that share their first 64 bits fill the limit of five. The next one, ending in
  // ffff::9, differs only in the lower half and is refused as the sixth.
  for (int i = 0; i < 5; ++i) checkout_->Create(from("2001:db8:1:2::" + std::to_string(i + 1)), slug(), Pick(spots[i]));
  EXPECT_THROW(checkout_->Create(from("2001:db8:1:2:ffff::9"), slug(), Pick(spots[5])), auth::RateLimitError);
  checkout_->Create(from("2001:db8:1:3::1"), slug(), Pick(spots[5]));  // the next /64
  // Five from the first network and one from its neighbour.
  EXPECT_EQ(Count("checkout_sessions"), 6);
}

TEST_P(Sessions, OneAddressKeepsAFewCheckoutsOpen) {
  const auto from = [&](const char* ip) { return reqctx::With(ctx_, reqctx::Info{.ClientIP = ip}); };
  std::vector<std::string> spots = spots_;
  for (int i = 4; i <= 7; ++i) spots.push_back(AddSpot("A" + std::to_string(i), zone_.ID));
  std::vector<Session> open;
  for (int i = 0; i < 5; ++i) open.push_back(checkout_->Create(from("203.0.113.7"), slug(), Pick(spots[i])));
  // All five holds run for ten minutes from the same moment. After two minutes the first expiry is
  // 8 minutes away, and that is the wait the error must carry.
  clock_->Advance(std::chrono::minutes(2));
  try {
    checkout_->Create(from("203.0.113.7"), slug(), Pick(spots[5]));
    FAIL() << "no limit";
  } catch (const auth::RateLimitError& e) {
    EXPECT_EQ(e.RetryAfter(), std::chrono::minutes(8));
  }
  checkout_->Create(from("198.51.100.1"), slug(), Pick(spots[5]));  // another address
  // Giving one up brings the open count from five to four at once, without waiting for its hold to
  // end, so the same address may create again.
  checkout_->Abandon(from("203.0.113.7"), slug(), open[0].BookingID, open[0].Token);
  checkout_->Create(from("203.0.113.7"), slug(), Pick(spots[6]));
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM checkout_sessions WHERE client_key LIKE '%203%'").Get<std::int64_t>(0),
            0);  // never the address itself
}

TEST_P(Sessions, TenParallelCreationsOnOneSpotGiveOneHold) {
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < 10; ++i) {
    // The async policy forces a thread for each run; the default policy may defer them, and get()
    // would then run them one after another.
    runs.push_back(std::async(std::launch::async, [&] {
      try {
        Open(spot_);
        // An exception is turned into false, since get() would otherwise rethrow it here and end
        // the count early.
        return true;
      } catch (...) {
        return false;
      }
    }));
  }
  int held = 0;
  for (auto& r : runs) held += r.get();
  // Zero would be as wrong as two: the parallel attempts must not all refuse each other.
  EXPECT_EQ(held, 1);
  EXPECT_EQ(Count("checkout_sessions"), 1);
}

TEST_P(Sessions, PayStartsAProviderPaymentWithinTheHoldBounds) {
  const Session s = Open(spot_);
  // Paying needs the customer first, and the refusal must leave the checkout usable for the steps
  // that follow.
  errors::ExpectIs([&] { Pay(s); }, ErrDetailsRequired);
  checkout_->UpdateCustomer(ctx_, slug(), s.BookingID, s.Token, Person());
  // The settlement is case-sensitive, so "ONLINE" is an invalid value, whereas "at_desk" is a
  // known one that this establishment does not offer.
  errors::ExpectIs([&] { Pay(s, {.Settlement = "ONLINE"}); }, configerr::ErrValidationFailed);
  errors::ExpectIs([&] { Pay(s, {.Settlement = "at_desk"}); }, ErrDeskPaymentNotAllowed);

  clock_->Advance(std::chrono::minutes(5));
  const PayOutcome first = Pay(s);
  EXPECT_EQ(first.Mode, "redirect");
  EXPECT_EQ(first.Status, "pending_payment");
  EXPECT_EQ(first.Amount, 2500);
  // A payment start carries the hold to 30 minutes from now: 5 + 30 = 35, still under the limit of
  // 10 + 30 = 40.
  EXPECT_EQ(first.HoldExpiresAt, created_ + std::chrono::minutes(35));
  ASSERT_EQ(payments_->Starts.size(), 1u);
  const auto& req = payments_->Starts[0];
  // The base address is configured with a trailing slash, which must not appear twice here.
  const std::string back = "https://spiaggia.example/b/" + slug() + "?checkout=" + s.BookingID;
  EXPECT_EQ(req.ReturnURL, back);
  EXPECT_EQ(req.CancelURL, back + "&cancelled=1");
  EXPECT_EQ(req.Purpose, "full");
  EXPECT_EQ(req.CustomerEmail, "anna@example.com");
  auto st = checkout_->State(ctx_, slug(), s.BookingID, s.Token);
  EXPECT_EQ(st.Session.State, "paying");
  EXPECT_EQ(st.Session.PaymentAttempts, 1);
  EXPECT_EQ(st.NextAction, "wait");

  // A second attempt moves the hold on, never past the creation plus the hold time plus 30 minutes.
  clock_->Set(created_ + std::chrono::minutes(20));
  // 20 + 30 would be 50, so the limit of 40 applies. At minute 39 it still stands, leaving one
  // minute.
  EXPECT_EQ(Pay(s).HoldExpiresAt, created_ + std::chrono::minutes(40));
  clock_->Set(created_ + std::chrono::minutes(39));
  EXPECT_EQ(Pay(s).HoldExpiresAt, created_ + std::chrono::minutes(40));
  EXPECT_EQ(payments_->Starts.size(), 3u);
  clock_->Set(created_ + std::chrono::minutes(41));
  // The hold ended at minute 40. The refusal has to come before the provider is called, which the
  // unchanged three starts show.
  EXPECT_ANY_THROW(Pay(s));
  EXPECT_EQ(payments_->Starts.size(), 3u);
}

TEST_P(Sessions, BlockedLivePaymentsNeverReachTheProvider) {
  // Set before the checkout opens: holding places and giving details still work, and only paying
  // is refused.
  settings_->pe.LivePaymentsBlocked = true;
  const Session s = Ready(spot_);
  errors::ExpectIs([&] { Pay(s); }, gateway::ErrTestModeRealBooking);
  EXPECT_TRUE(payments_->Starts.empty());
  // The booking stays held, so the refused attempt has not moved it on to a pending payment.
  EXPECT_EQ(checkout_->State(ctx_, slug(), s.BookingID, s.Token).Booking.Booking.Status, "held");
}

TEST_P(Sessions, DeskPlanConfirmsWithoutPayment) {
  // Without an online provider the amount is due at the desk, so paying goes straight from held to
  // confirmed and the session to completed, with no start recorded.
  settings_->pe.Provider = "manual";
  settings_->pe.Online = false;
  const Session s = Ready(spot_);
  const PayOutcome out = Pay(s);
  EXPECT_EQ(out.Mode, "none");
  EXPECT_EQ(out.Status, "confirmed");
  EXPECT_TRUE(payments_->Starts.empty());
  const auto st = checkout_->State(ctx_, slug(), s.BookingID, s.Token);
  EXPECT_EQ(st.Session.State, "completed");
  EXPECT_EQ(st.NextAction, "done");
  ASSERT_TRUE(st.Confirmation);
  // The prefix is written out instead of taken from kQRPrefix, so changing the constant fails
  // here; codes already handed out carry the old one.
  EXPECT_EQ(st.Confirmation->QRPayload, "VELMORA:" + st.Booking.Booking.Code);
  EXPECT_TRUE(st.Confirmation->ManageLinkSent);
  EXPECT_EQ(st.Confirmation->EmailMasked, notify::MaskEmail("anna@example.com"));
  // Abandoning a confirmed booking is refused and leaves the session as it was.
  EXPECT_ANY_THROW(checkout_->Abandon(ctx_, slug(), s.BookingID, s.Token));
  EXPECT_EQ(checkout_->State(ctx_, slug(), s.BookingID, s.Token).Session.State, "completed");
}

// A visitor's checkout from an address, as over HTTP, step by step on PostgreSQL: the statements
// and exchanges each step sends, so that a change adding one to the public write path fails here.
TEST_P(Sessions, ACheckoutsRoundTrips) {
  if (GetParam() != "postgres") GTEST_SKIP() << "round trips are PostgreSQL's";
  // With a smaller cache, statements can be dropped and prepared again, which would add exchanges
  // the bounds do not allow for.
  if (store::TestDB::TestOptions().statementCache < store::OpenOptions{}.statementCache) {
    GTEST_SKIP() << "counted with the whole statement cache";
  }
  settings_->pe.Terms = online::TermsVersion{.ID = store::NewID(), .Version = "v1"};
  // The address matters for the count: without one, Create skips the query for open checkouts.
  const auto visitor = reqctx::With(ctx_, reqctx::Info{.ClientIP = "203.0.113.7"});
  const auto cycle = [&](const std::string& spot) {
    // Four readings, one before the first step and one after each of the three, so at[i + 1] minus
    // at[i] is the cost of step i.
    std::vector<store::DB::Traffic> at{db().Counted()};
    const Session s = checkout_->Create(visitor, slug(), Pick(spot));
    at.push_back(db().Counted());
    checkout_->UpdateCustomer(visitor, slug(), s.BookingID, s.Token, Person());
    at.push_back(db().Counted());
    EXPECT_EQ(checkout_->Pay(visitor, slug(), s.BookingID, s.Token, {}).Status, "pending_payment");
    at.push_back(db().Counted());
    return at;
  };
  cycle(spots_[0]);  // prepares what the next one sends
  // Another spot, because the first cycle still holds its own.
  const auto at = cycle(spots_[1]);
  struct Bound {
    const char* step;
    std::uint64_t statements, roundTrips;
  };
  // The creation builds its detail from what it wrote, so nothing is read under the numbering
  // lock on PostgreSQL; the session row and its client key go with the commit. The details step answers
  // from the detail its change read; paying decides from the booking row and its lines, and
  // its session update goes with the commit.
  // On PostgreSQL the establishment's budget is shared by the servers: a read of its count before
  // the work and its raise inside the transaction.
  const std::uint64_t budget = db().IsPostgres() ? 2 : 0;
  // Upper limits, so sending less passes. With the budget's two, creation may use 26 statements in
  // 19 exchanges; there are fewer exchanges than statements because some writes travel together
  // with the commit.
  const Bound bounds[] = {{"create", 24 + budget, 17 + budget}, {"details", 26, 24}, {"pay", 29, 27}};
  for (std::size_t i = 0; i < std::size(bounds); ++i) {
    // Equal, not merely bounded: the first cycle took the same steps, so a new preparation means
    // that a statement's text differs between calls.
    EXPECT_EQ(at[i + 1].prepares, at[i].prepares) << bounds[i].step << ": a statement prepared again";
    EXPECT_LE(at[i + 1].statements - at[i].statements, bounds[i].statements) << bounds[i].step;
    EXPECT_LE(at[i + 1].roundTrips - at[i].roundTrips, bounds[i].roundTrips) << bounds[i].step;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Sessions, ::testing::ValuesIn(store::TestDialects()));

TEST(EmbedReturnURL, OnlyAllowedOriginsWithTheBookingInTheQuery) {
  const std::vector<std::string> allowed = {"https://hotel.example", "http://localhost:8080"};
  // Outer spaces and the fragment go, an old velmora_checkout value is replaced rather than
  // repeated, and the other parameter survives. The host matches the allowed list regardless of
  // case but is returned as written.
  EXPECT_EQ(embedReturnURL(" https://Hotel.example/page?x=1&velmora_checkout=old#top ", allowed, "b1"),
            "https://Hotel.example/page?velmora_checkout=b1&x=1");
  // The port belongs to the origin and has to match. Without a path the query follows the host
  // directly, and the space in the id is encoded as a plus.
  EXPECT_EQ(embedReturnURL("http://localhost:8080", allowed, "b 2"), "http://localhost:8080?velmora_checkout=b+2");
  struct Case {
    const char* url;
    const char* message;
  };
  const char* invalid = "Pagina di ritorno non valida.";
  const char* foreign = "La pagina di ritorno non è tra i siti autorizzati a ospitare il widget.";
  const Case cases[] = {
      {"hotel.example/page", invalid},
      {"https://user@hotel.example/", invalid},
      {"ftp://hotel.example/", invalid},
      {"javascript://hotel.example/%0aalert(1)", invalid},
      {"http://hotel.example/", foreign},
      {"https://other.example/", foreign},
      {"https://hotel.example.evil.example/", foreign},
      {"https://hotel.example/?a=%zz", invalid},
  };
  for (const auto& c : cases) {
    try {
      embedReturnURL(c.url, allowed, "b1");
      ADD_FAILURE() << c.url;
    } catch (const configerr::ValidationError& v) {
      // Compares the whole list, so exactly one error is expected, under the field return_to.
      EXPECT_EQ(v.Fields(), (std::vector<configerr::FieldError>{{"return_to", c.message}})) << c.url;
    }
  }
}

}  // namespace
}  // namespace velmora::checkout
