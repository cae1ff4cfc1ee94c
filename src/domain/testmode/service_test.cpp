// The test-mode switch, its preview link and gate, and the purge, on every test dialect.
#include "domain/testmode/service.h"

#include <gtest/gtest.h>

#include <set>

#include "domain/auth/testing.h"
#include "domain/configerr/configerr.h"
#include "store/test_mode.h"

namespace velmora::testmode {
namespace {

using auth::testing::kT0;
using namespace std::chrono_literals;

// Records the bookings it frees; throws on the one named.
class FakeReleaser : public Releaser {
 public:
  // The check comes before the recording, so the booking named in fail_on throws and is not listed
  // in released.
  void Release(const Context&, store::Querier&, const store::EstablishmentScope&,
               std::string_view booking_id) const override {
    if (booking_id == fail_on) throw errors::Error("inventory: boom");
    released.emplace_back(booking_id);
  }
  // Id of the booking whose release has to fail. It is compared with the id exactly as Purge
  // passes it.
  std::string fail_on;
  // Mutable because Release is const in the interface. The list lives in memory, so a rolled-back
  // transaction does not empty it.
  mutable std::vector<std::string> released;
};

// One establishment answering to the slug "sole", a second one, and a service wired to a real
// database and a fake releaser. The insert helpers write rows directly, so a test can build states
// without going through the booking code.
class TestModeTest : public auth::testing::EstablishmentWorld {
 protected:
  void SetUp() override {
    EstablishmentWorld::SetUp();
    // A skip inside the base SetUp returns only from that function. Without this check the lines
    // below would go on without a prepared world.
    if (IsSkipped()) return;
    keys_ = std::make_shared<crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')}));
    releaser_ = std::make_shared<FakeReleaser>();
    // The base URL ends in "/" on purpose: the link test expects exactly one slash before
    // "b/sole". The null logger is allowed and discards.
    svc_ = std::make_unique<Service>(&db(), clock_, audit_, std::make_shared<event::Outbox>(clock_), keys_, releaser_,
                                     "https://mare.example/", nullptr);
    // Same organization as est_, so owner_ can switch test mode on for both and a token of one can
    // be tried on the other.
    other_ = Est(org_, "luna");
  }

  // Reads the first column of a one-row query as an integer, which suits COUNT(*) and single
  // balances.
  std::int64_t N(const std::string& sql, const store::Args& args = {}) {
    return db().QueryOne(ctx_, sql, args).Get<std::int64_t>(0);
  }
  // Counts over the whole outbox, not per establishment, so expected numbers include every event
  // of that type the test has caused so far.
  std::int64_t Events(const std::string& type) {
    return N("SELECT COUNT(*) FROM outbox_events WHERE type = $1", {type});
  }

  // Inserts a customer of est_ and returns the new id. $4 fills both timestamps.
  std::string Customer(const std::string& last) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO customers (id, establishment_id, first_name, last_name, search_text, created_at, updated_at) "
              "VALUES ($1, $2, 'Anna', $3, '', $4, $4)",
              {id, est_.ID(), last, kT0});
    return id;
  }
  // The id doubles as the booking code, so several bookings in one test do not share a code. The
  // test flag is the only thing that sets a test booking apart from a real one here.
  std::string Booking(const std::string& customer, bool test) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, "
              "slots, formula, total_amount, paid_amount, test, created_at, updated_at, price_snapshot) VALUES ($1, "
              "$2, $3, $4, 'desk', 'confirmed', '2026-07-10', '2026-07-10', 'FULL', 'day', 2500, 0, $5, $6, $6, '{}')",
              {id, est_.ID(), id, customer, test, kT0});
    return id;
  }
  // The test mark is given on its own and not taken from the booking, so a test payment can also
  // stand without any booking.
  std::string Payment(std::optional<std::string> booking, bool test) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO payments (id, establishment_id, booking_id, provider, method, direction, amount, status, "
              "business_date, test, created_at, updated_at) VALUES ($1, $2, $3, 'manual', 'cash', 'in', 2500, "
              "'succeeded', '2026-07-10', $4, $5, $5)",
              {id, est_.ID(), booking, test, kT0});
    return id;
  }
  // A ledger row and the balance it leaves.
  std::string Credit(const std::string& customer, std::int64_t amount, const std::string& source,
                     std::optional<std::string> booking, std::optional<std::string> reference = std::nullopt) {
    auto id = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO customer_credits (id, establishment_id, customer_id, amount, source, booking_id, "
              "reference_credit_id, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
              {id, est_.ID(), customer, amount, source, booking, reference, kT0});
    // The balance row is created at zero if it is missing and left alone otherwise, so the update
    // below always has a row to add to. Rows of 1000, -300 and 500 leave 1200.
    db().Exec(ctx_,
              "INSERT INTO customer_credit_balances (establishment_id, customer_id, balance, updated_at) VALUES ($1, "
              "$2, 0, $3) ON CONFLICT (establishment_id, customer_id) DO NOTHING",
              {est_.ID(), customer, kT0});
    db().Exec(ctx_, "UPDATE customer_credit_balances SET balance = balance + $1 WHERE customer_id = $2",
              {amount, customer});
    return id;
  }
  // Reads the stored running balance, not the sum of the ledger, so a purge that deletes ledger
  // rows without correcting the balance shows up here.
  std::int64_t Balance(const std::string& customer) {
    return N("SELECT balance FROM customer_credit_balances WHERE customer_id = $1", {customer});
  }

  std::shared_ptr<crypto::KeyRing> keys_;
  std::shared_ptr<FakeReleaser> releaser_;
  std::unique_ptr<Service> svc_;
  // Placeholder until SetUp puts the second establishment here.
  store::EstablishmentScope other_{"", ""};
};

TEST_P(TestModeTest, TheSwitchIsVersionedStampedAndRecorded) {
  // No settings row has been saved yet, so this reads the defaults: off, version 1, no stamp.
  auto s = svc_->Get(ctx_, &owner_, est_.ID());
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Version, 1);
  EXPECT_FALSE(s.EnabledAt);
  EXPECT_FALSE(s.StripeTestConfigured);

  // The version Get shows before any row exists is accepted.
  s = svc_->Update(ctx_, &owner_, est_.ID(), 1, {true, true});
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(s.PublicEnabled);
  // The first save moves the version from the implied 1 to 2.
  EXPECT_EQ(s.Version, 2);
  EXPECT_EQ(s.EnabledAt, kT0);
  EXPECT_EQ(s.EnabledByUserID, owner_.UserID);

  // Saving again while on keeps the first stamp and still counts as a change.
  clock_->Advance(1h);
  // Without an expected version the save is not checked against the stored one, yet the version
  // still rises, from 2 to 3.
  s = svc_->Update(ctx_, &owner_, est_.ID(), std::nullopt, {true, false});
  EXPECT_EQ(s.Version, 3);
  EXPECT_EQ(s.EnabledAt, kT0);
  EXPECT_FALSE(s.PublicEnabled);

  // A stale version writes nothing and names the stored one.
  try {
    svc_->Update(ctx_, &owner_, est_.ID(), 2, {false, false});
    // Reached only if no exception came. Without it a silently accepted stale version would let
    // the test pass.
    ADD_FAILURE() << "stale version accepted";
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 3);
  }
  // The refused update asked to switch off, so finding the switch still on shows that nothing was
  // written.
  EXPECT_TRUE(svc_->Get(ctx_, &owner_, est_.ID()).Enabled);

  // Public test bookings never outlive the switch; switching off clears the stamp.
  s = svc_->Update(ctx_, &owner_, est_.ID(), 3, {false, true});
  EXPECT_FALSE(s.Enabled);
  EXPECT_FALSE(s.PublicEnabled);
  EXPECT_FALSE(s.EnabledAt);
  EXPECT_FALSE(s.EnabledByUserID);
  // Reads the stored row itself, since the status shows the stamp only while enabled and could
  // hide a value left behind in the table.
  auto row = store::GetTestModeSettings(ctx_, db(), est_);
  EXPECT_FALSE(row.PublicEnabled);
  EXPECT_FALSE(row.EnabledAt);

  // An API key switches on without a user stamp.
  auth::Principal key;
  key.Kind = std::string(auth::KindAPIKey);
  key.APIKeyID = store::NewID();
  // The key is bound to this establishment and its organization, and its configure scope takes the
  // place of a user's role.
  key.APIKeyEstablishmentID = est_.ID();
  key.APIKeyOrganizationID = org_.ID;
  key.Scopes = {"establishment.configure", "bookings.read"};
  s = svc_->Update(ctx_, &key, est_.ID(), std::nullopt, {true, false});
  EXPECT_TRUE(s.Enabled);
  EXPECT_FALSE(s.EnabledByUserID);

  // Four saves went through: on, on again, off, and on by the key. The stale one left neither an
  // audit row nor an event.
  EXPECT_EQ(N("SELECT COUNT(*) FROM audit_log WHERE action = 'establishment.test_mode_changed'"), 4);
  EXPECT_EQ(Events("establishment.test_mode_changed"), 4);

  // Reading needs a principal; switching needs the configuration right.
  ExpectIs([&] { svc_->Get(ctx_, nullptr, est_.ID()); }, auth::ErrUnauthenticated);
  // The viewer belongs to the test world but lacks the right to configure, so the answer is
  // forbidden and not unauthenticated.
  ExpectIs([&] { svc_->Update(ctx_, &viewer_, est_.ID(), std::nullopt, {false, false}); }, auth::ErrForbidden);
}

TEST_P(TestModeTest, ThePreviewLinkOpensOnlyItsOwnSiteUntilItsSecond) {
  try {
    svc_->PreviewLink(ctx_, &owner_, est_.ID());
    ADD_FAILURE() << "link made while off";
  } catch (const std::exception& e) {
    // The sentinel and the full text are both checked: callers branch on the first and the user
    // reads the second.
    EXPECT_TRUE(errors::Is(e, configerr::ErrConfigConflict));
    EXPECT_STREQ(e.what(), "config: conflict: la modalità prova non è attiva");
  }

  // Starts 750 ms past a whole second to show that the expiry is cut to seconds: kT0 + 750 ms + 2
  // h becomes kT0 + 2 h.
  clock_->Set(kT0 + 750ms);
  svc_->Update(ctx_, &owner_, est_.ID(), std::nullopt, {true, false});
  auto link = svc_->PreviewLink(ctx_, &owner_, est_.ID());
  EXPECT_EQ(link.ExpiresAt, kT0 + 2h);
  EXPECT_EQ(link.URL.rfind("https://mare.example/b/sole?preview=", 0), 0u) << link.URL;
  // The search starts after the prefix, because the prefix itself contains slashes. A raw "+" or
  // blank in the token would not survive query decoding.
  EXPECT_EQ(link.URL.find_first_of("+/ ", std::string("https://mare.example/b/sole?preview=").size()), std::string::npos)
      << "token not escaped for a query: " << link.URL;

  // The gate, situation by situation.
  struct Case {
    std::string name, slug, token;
    bool active, allowed;
  };
  // Active says that the visit runs in test mode, allowed that a booking may be created. A site
  // that is unknown or not in test mode is allowed but not active, whatever token comes with it.
  const std::vector<Case> cases = {
      {"no such site", "nessuno", "", false, true},
      {"site never in test mode", "luna", "", false, true},
      {"no token", "sole", "", false, false},
      {"valid token", "sole", link.Token, true, true},
      {"token with blanks around", "sole", "  " + link.Token + "\n", true, true},
      {"token of another site", "luna", link.Token, false, true},
      {"altered token", "sole", link.Token.substr(0, link.Token.size() - 2) + "xx", false, false},
      {"oversized token", "sole", std::string(513, 'a'), false, false},
  };
  for (const auto& c : cases) {
    auto st = svc_->Public(ctx_, c.slug, c.token);
    EXPECT_EQ(st.Active, c.active) << c.name;
    EXPECT_EQ(st.Allowed, c.allowed) << c.name;
  }
  // The same decision as Public, given as an exception: the missing token is refused and the valid
  // one passes.
  ExpectIs([&] { svc_->CheckPublicCreate(ctx_, "sole", ""); }, ErrPreviewTokenRequired);
  EXPECT_NO_THROW(svc_->CheckPublicCreate(ctx_, "sole", link.Token));

  // A token made for the other site does not open this one.
  svc_->Update(ctx_, &owner_, other_.ID(), std::nullopt, {true, false});
  // Both tokens come from the same key ring and this one has an hour to run, so only the
  // establishment sealed into it can make the check fail.
  EXPECT_FALSE(svc_->validPreview(est_.ID(), svc_->signPreview(other_.ID(), kT0 + 1h)));

  // Valid up to the second before its expiry.
  clock_->Set(kT0 + 2h - 1s);
  EXPECT_TRUE(svc_->Public(ctx_, "sole", link.Token).Active);
  // The expiry is exclusive: at exactly kT0 + 2 h the token no longer counts, while one second
  // earlier it still did.
  clock_->Set(kT0 + 2h);
  EXPECT_FALSE(svc_->Public(ctx_, "sole", link.Token).Allowed);

  // Public test bookings open the site without a token.
  svc_->Update(ctx_, &owner_, est_.ID(), std::nullopt, {true, true});
  // The clock still stands at the expiry and no token is passed, so the public switch alone makes
  // the site active.
  EXPECT_TRUE(svc_->Public(ctx_, "sole", "").Active);

  // Without a key ring no link can be made and no token opens anything.
  Service bare(&db(), clock_, audit_, std::make_shared<event::Outbox>(clock_), nullptr, releaser_, "", nullptr);
  EXPECT_THROW(bare.PreviewLink(ctx_, &owner_, est_.ID()), errors::Error);
  EXPECT_FALSE(bare.validPreview(est_.ID(), link.Token));
}

TEST_P(TestModeTest, APurgeDeletesEveryTestRowAndLeavesRealOnes) {
  auto anna = Customer("Rossi");
  auto real = Booking(anna, false);
  auto real_pay = Payment(real, false);
  auto t1 = Booking(anna, true);
  auto t2 = Booking(anna, true);
  Payment(t1, true);
  Payment(t2, true);
  Payment(std::nullopt, true);  // a test payment without a booking
  // t1's cancellation credit, partly written off by the expiry job, is test money.
  auto grant = Credit(anna, 1000, "cancellation", t1);
  // This row names no booking. Only its reference to the grant ties it to t1, so the purge has to
  // follow that reference to find it.
  Credit(anna, -300, "expiry", std::nullopt, grant);
  Credit(anna, 500, "manual", std::nullopt);
  // 1000 - 300 + 500.
  EXPECT_EQ(Balance(anna), 1200);

  auto dry = svc_->Purge(ctx_, &owner_, est_.ID(), true);
  EXPECT_EQ(dry.Bookings, 2);
  // The payments of t1 and t2 plus the one without a booking. The real payment is not counted.
  EXPECT_EQ(dry.Payments, 3);
  EXPECT_FALSE(dry.Deleted);
  EXPECT_EQ(N("SELECT COUNT(*) FROM bookings"), 3);

  auto done = svc_->Purge(ctx_, &owner_, est_.ID(), false);
  EXPECT_EQ(done.Bookings, 2);
  EXPECT_EQ(done.Payments, 3);
  EXPECT_TRUE(done.Deleted);
  // Compared as sets, because the order in which bookings are released is not part of the
  // contract.
  EXPECT_EQ(std::set<std::string>(releaser_->released.begin(), releaser_->released.end()),
            (std::set<std::string>{t1, t2}));
  EXPECT_EQ(N("SELECT COUNT(*) FROM bookings"), 1);
  EXPECT_EQ(N("SELECT COUNT(*) FROM bookings WHERE id = $1", {real}), 1);
  EXPECT_EQ(N("SELECT COUNT(*) FROM payments"), 1);
  EXPECT_EQ(N("SELECT COUNT(*) FROM payments WHERE id = $1", {real_pay}), 1);
  EXPECT_EQ(N("SELECT COUNT(*) FROM customer_credits"), 1);
  // The purge takes out the net test credit of 700 (1000 - 300), so 1200 becomes 500, the manual
  // credit alone.
  EXPECT_EQ(Balance(anna), 500);
  // One row after two calls: the dry run before the real purge records nothing.
  EXPECT_EQ(N("SELECT COUNT(*) FROM audit_log WHERE action = 'test_bookings.purged'"), 1);
  EXPECT_EQ(Events("booking.test_bookings_purged"), 1);

  // Nothing left: still a purge, with zero counts, an audit row and an event.
  auto empty = svc_->Purge(ctx_, &owner_, est_.ID(), false);
  EXPECT_EQ(empty.Bookings, 0);
  EXPECT_EQ(empty.Payments, 0);
  EXPECT_TRUE(empty.Deleted);
  EXPECT_EQ(Events("booking.test_bookings_purged"), 2);
  // Even a dry run, which deletes nothing, needs the right to purge.
  ExpectIs([&] { svc_->Purge(ctx_, &viewer_, est_.ID(), true); }, auth::ErrForbidden);
}

TEST_P(TestModeTest, APurgeThatCannotFinishChangesNothing) {
  auto anna = Customer("Rossi");
  auto t1 = Booking(anna, true);
  auto t2 = Booking(anna, true);
  Payment(t1, true);
  // Test credit of t1 spent on a real booking: removing it would leave Anna owing.
  auto real = Booking(anna, false);
  // Anna holds 1000 - 800 = 200. Without the test credit she would stand at -800.
  Credit(anna, 1000, "cancellation", t1);
  Credit(anna, -800, "redemption", real);
  auto bruno = Customer("Bianchi");
  auto t3 = Booking(bruno, true);
  Credit(bruno, 400, "cancellation", t3);
  // Bruno holds 400 - 100 = 300 and would stand at -100, which makes him the second customer in
  // the message.
  Credit(bruno, -100, "redemption", real);

  // The dry run must refuse as the real purge does, or it would promise counts that cannot be
  // delivered.
  for (bool dry : {true, false}) {
    try {
      svc_->Purge(ctx_, &owner_, est_.ID(), dry);
      ADD_FAILURE() << "purge of spent test credit accepted, dry run " << dry;
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, configerr::ErrConfigConflict));
      EXPECT_NE(std::string(e.what()).find("eliminare le prove (2 clienti)"), std::string::npos) << e.what();
    }
  }
  // t1, t2, t3 and the real booking are all still there.
  EXPECT_EQ(N("SELECT COUNT(*) FROM bookings"), 4);

  // Once the credit is put right, a release that fails still rolls the whole purge back.
  db().Exec(ctx_, "DELETE FROM customer_credits WHERE source = 'redemption'");
  releaser_->fail_on = t2;
  try {
    svc_->Purge(ctx_, &owner_, est_.ID(), false);
    ADD_FAILURE() << "purge went on after a failed release";
  } catch (const std::exception& e) {
    // The releaser's own message is kept and prefixed with the booking that failed.
    EXPECT_EQ(std::string(e.what()), "testmode: release " + t2 + ": inventory: boom");
  }
  // Bookings released before t2 come back as well, since the releases and deletions share one
  // transaction.
  EXPECT_EQ(N("SELECT COUNT(*) FROM bookings"), 4);
  EXPECT_EQ(N("SELECT COUNT(*) FROM payments"), 1);
  EXPECT_EQ(N("SELECT COUNT(*) FROM audit_log WHERE action = 'test_bookings.purged'"), 0);
}

// Runs each test above once per dialect the test environment offers.
INSTANTIATE_TEST_SUITE_P(Dialects, TestModeTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::testmode
