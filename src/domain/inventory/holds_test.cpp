// Holds, the sweep of expired ones, spot blocks and season-pass days over the migrated schema.
#include <gtest/gtest.h>

#include "domain/configerr/configerr.h"
#include "domain/inventory/fixture_testing.h"
#include "errors/testing.h"
#include "store/errors.h"
#include "store/holds.h"
#include "store/spot_allocations.h"

namespace velmora::inventory {
namespace {

using errors::ExpectIs;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::D;

// Common ground of the three suites below: an owner with rights over the organization, two of the
// world's free spots, and helpers that count rows, audit entries and events directly in the
// database, so that results are not checked only through the service under test.
class Holds : public testing::InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the code below
    // would go on without a service or a world.
    if (IsSkipped()) return;
    owner_.Kind = "user";
    owner_.UserID = store::NewID();
    // CreateHold stores the principal's UserID as the hold's creator, so the owner gets a real row
    // in users.
    w_.Exec("INSERT INTO users (id, email, password_hash, name, locale, created_at, updated_at) "
            "VALUES ($1, 'owner@example.com', 'x', 'Owner', 'it', $2, $2)",
            {owner_.UserID, now_});
    owner_.Grants = {{w_.org, "", "owner"}};
    s1_ = spots_[0];
    s2_ = spots_[1];
    store::CloseHold(ctx_, db(), a_, hold_, "", now_);  // the shared world's hold is not this suite's
  }

  std::string Booking(std::string status = "confirmed") { return AddBooking(std::move(status), "desk"); }
  std::string Line(const std::string& booking) { return w_.Line(a_, booking, pack_, zone_); }

  // By default two full days, which makes four half-days. The item has quantity 0 and no TTL is
  // set, so the service's defaults for both come into play.
  HoldInput SpotHold(const std::string& spot, const char* from = "2026-07-01", const char* to = "2026-07-02") {
    HoldInput in;
    in.StartsOn = D(from);
    in.EndsOn = D(to);
    in.Slots = "FULL";
    in.Items = {{spot, "", "", 0}};
    in.IP = "203.0.113.9";
    return in;
  }

  // For queries that answer one row with a number in its first column.
  std::int64_t Rows(const std::string& sql, const store::Args& args = {}) {
    return db().QueryOne(ctx_, sql, args).Get<std::int64_t>(0);
  }
  std::int64_t SpotRows(const std::string& spot) {
    return Rows("SELECT COUNT(*) FROM spot_allocations WHERE spot_id = $1", {spot});
  }
  // The order by id makes the list comparable as a sequence, such as created and then released.
  std::vector<std::string> Audit(const std::string& entity) {
    std::vector<std::string> out;
    auto rs = db().Query(ctx_, "SELECT action FROM audit_log WHERE entity_id = $1 ORDER BY id", {entity});
    while (auto r = rs.Next()) out.push_back(r->Get<std::string>(0));
    return out;
  }
  std::vector<nlohmann::json> Events(const std::string& type) {
    std::vector<nlohmann::json> out;
    auto rs = db().Query(ctx_, "SELECT payload FROM outbox_events WHERE type = $1 ORDER BY id", {type});
    while (auto r = rs.Next()) out.push_back(nlohmann::json::parse(r->Get<std::string>(0)));
    return out;
  }
  // A hold row of the booking on the spot, expiring at the given instant.
  void BookingHoldRow(const std::string& booking, const std::string& line, const std::string& spot, const char* day,
                      Instant expires) {
    // Written through the store and not the service, because the tests need rows of a booking with
    // an expiry of their own choosing.
    store::SpotAllocation r;
    r.ID = store::NewID();
    r.SpotID = spot;
    r.Date = D(day);
    r.Slot = "AM";
    r.Kind = "hold";
    r.BookingID = booking;
    r.BookingLineID = line;
    r.ExpiresAt = expires;
    r.CreatedAt = now_;
    // ASSERT leaves only this helper when it fails; the calling test carries on with the failure
    // recorded.
    ASSERT_EQ(store::InsertSpotAllocations(ctx_, db(), a_, {r}), 1);
  }

  auth::Principal owner_;
  std::string s1_, s2_;
};

// Follows one hold from creation over a refused rival to its release, and checks after each step
// the rows, the audit log and the events together.
TEST_P(Holds, AHoldTakesItsHalfDaysUntilReleasedOnce) {
  auto v = svc_->CreateHold(ctx_, &owner_, a_.ID(), SpotHold(s1_));
  EXPECT_EQ(v.Status, "active");
  EXPECT_EQ(v.Channel, "desk");
  // The fake clock stands still until a test moves it, so expiries can be compared exactly.
  EXPECT_EQ(v.ExpiresAt, now_ + minutes(10)) << "the service's default time to live";
  EXPECT_EQ(v.CreatedByUserID, owner_.UserID);
  // Two days of two slots give 4 rows. Matching expires_at against the answered value also proves
  // that the expiry returned is the one stored, with no precision lost.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM spot_allocations WHERE hold_id = $1 AND kind = 'hold' AND expires_at = $2",
                  {v.ID, v.ExpiresAt}),
            4);
  EXPECT_EQ(svc_->GetHold(ctx_, &owner_, a_.ID(), v.ID).Items, v.Items);
  EXPECT_EQ(Audit(v.ID), std::vector<std::string>{"hold.created"});
  auto created = Events("hold.created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["reason"], "hold_created");
  EXPECT_EQ(created[0]["hold_id"], v.ID);
  EXPECT_EQ(created[0]["spot_ids"], nlohmann::json::array({s1_}));
  EXPECT_EQ(created[0]["dates"], nlohmann::json::array({"2026-07-01", "2026-07-02"}));

  // A second hold on a taken half-day is refused whole: no hold row stays behind.
  try {
    // 2 to 3 July overlaps the first hold on 2 July only, morning and afternoon, hence the two
    // conflicts expected below.
    svc_->CreateHold(ctx_, &owner_, a_.ID(), SpotHold(s1_, "2026-07-02", "2026-07-03"));
    ADD_FAILURE() << "held twice";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, availability::ErrSpotUnavailable)) << e.what();
    const auto* c = errors::As<availability::ConflictError>(e);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->Conflicts.size(), 2u);
    EXPECT_EQ(c->Conflicts[0].Date, D("2026-07-02"));
  }
  // Counts the open holds of the whole table, which works because SetUp closed the one that came
  // with the world.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM holds WHERE released_at IS NULL"), 1);

  // One minute short of the 10 minute default, so the hold is still running and its status must
  // come from the release and not from expiry.
  clock_->Advance(minutes(9));
  svc_->ReleaseHold(ctx_, &owner_, a_.ID(), v.ID, "203.0.113.9");
  EXPECT_EQ(svc_->GetHold(ctx_, &owner_, a_.ID(), v.ID).Status, "released");
  EXPECT_EQ(SpotRows(s1_), 0);
  // The second call must not throw: GetHold still finds the closed hold and closeHold reports that
  // there was nothing left to close.
  svc_->ReleaseHold(ctx_, &owner_, a_.ID(), v.ID, "203.0.113.9");
  EXPECT_EQ(Audit(v.ID), (std::vector<std::string>{"hold.created", "hold.released"})) << "the second release is silent";
  EXPECT_EQ(Events("hold.released").size(), 1u);

  // The hold exists but belongs to another establishment, and the answer is the same as for an ID
  // that does not exist.
  ExpectIs([&] { svc_->GetHold(ctx_, &owner_, b_.ID(), v.ID); }, configerr::ErrConfigNotFound, "other establishment");
  ExpectIs([&] { svc_->ReleaseHold(ctx_, &owner_, a_.ID(), store::NewID(), ""); }, configerr::ErrConfigNotFound,
           "unknown hold");
}

// Pools are counted in two places, the allocation rows and the counter in pool_usage; both must
// rise with the hold and fall with its release.
TEST_P(Holds, PoolUnitsAreHeldAndGivenBack) {
  auto in = SpotHold("");
  // Two items on one pool: the 0 counts as 1 and the other adds 3, so each half-day holds 4 units.
  in.Items = {{"", "", pool_, 0}, {"", "", pool_, 3}};
  auto v = svc_->CreateHold(ctx_, &owner_, a_.ID(), in);
  EXPECT_EQ(v.Items[0].Quantity, 0) << "stored as asked";
  EXPECT_EQ(Rows("SELECT COALESCE(SUM(quantity), 0) FROM pool_allocations WHERE hold_id = $1 AND date = $2 AND "
                 "slot = 'AM'",
                 {v.ID, D("2026-07-01")}),
            4)
      << "a quantity of 0 holds one unit";
  // Looks at the last half-day of the stay, while the check above looks at the first, so that a
  // hold covering only part of its days would be noticed.
  auto held = [&] {
    return Rows("SELECT held FROM pool_usage WHERE pool_id = $1 AND date = $2 AND slot = 'PM'", {pool_, D("2026-07-02")});
  };
  EXPECT_EQ(held(), 4);
  svc_->ReleaseHold(ctx_, &owner_, a_.ID(), v.ID, "");
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM pool_allocations WHERE hold_id = $1", {v.ID}), 0);
}

// The request asks for the desk channel and must come back as api. A key has no user, so the hold
// has no creator. The TTL of 30 seconds is given, so the default of 10 minutes must not be used.
TEST_P(Holds, AnAPIKeyHoldsThroughTheAPIChannel) {
  auth::Principal key;
  key.Kind = "api_key";
  key.APIKeyID = store::NewID();
  key.APIKeyEstablishmentID = a_.ID();
  key.APIKeyOrganizationID = w_.org;
  key.Scopes = {"bookings.write", "bookings.read"};
  auto in = SpotHold(s1_);
  in.Channel = "desk";
  in.TTL = seconds(30);
  auto v = svc_->CreateHold(ctx_, &key, a_.ID(), in);
  EXPECT_EQ(v.Channel, "api");
  EXPECT_EQ(v.ExpiresAt, now_ + seconds(30));
  EXPECT_FALSE(v.CreatedByUserID);
}

// Fails every update of one hold row, so that only its closing fails.
void FailClosingOf(const Context& ctx, store::DB& db, const std::string& hold_id) {
  // The two dialects need different triggers: PostgreSQL calls a function that raises an
  // exception, the other raises an abort inside the trigger itself.
  if (db.IsPostgres()) {
    db.ExecScript(ctx, "CREATE FUNCTION fail_close() RETURNS trigger AS $$ BEGIN IF OLD.id = '" + hold_id +
                           "' THEN RAISE EXCEPTION 'injected failure'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql; "
                           "CREATE TRIGGER fail_close BEFORE UPDATE ON holds FOR EACH ROW EXECUTE FUNCTION fail_close();");
  } else {
    db.ExecScript(ctx, "CREATE TRIGGER fail_close BEFORE UPDATE ON holds WHEN OLD.id = '" + hold_id +
                           "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  }
}

// Three holds are due, and closing the earliest one fails. The other two must still be closed, and
// the failure must still reach the caller with the right count.
TEST_P(Holds, TheSweepClosesExpiredHoldsAndPassesTheOnesItCannot) {
  auto in = SpotHold(s1_);
  in.TTL = seconds(30);
  // Expires 30 seconds after the start, far earlier than the next two, so it is expected to come
  // first in the sweep and stand in the way of the others.
  auto stuck = svc_->CreateHold(ctx_, &owner_, a_.ID(), in);
  clock_->Advance(seconds(1));
  // Created one second later with the default TTL, so this hold and the next share a single
  // expiry.
  auto first = svc_->CreateHold(ctx_, &owner_, a_.ID(), SpotHold(s2_));
  auto later = svc_->CreateHold(ctx_, &owner_, a_.ID(), SpotHold(s2_, "2026-07-05", "2026-07-05"));
  // Set to the expiry itself and not past it: a hold that expires right now must already be swept.
  clock_->Set(first.ExpiresAt);  // first and later expire exactly now, stuck earlier
  FailClosingOf(ctx_, db(), stuck.ID);

  try {
    svc_->SweepExpiredHolds(ctx_);
    ADD_FAILURE() << "no failure reported";
  } catch (const SweepError& e) {
    // The error carries the successes too: three holds were due, one failed, two were closed.
    EXPECT_EQ(e.Count, 2) << "the holds behind the stuck one are still closed";
    EXPECT_TRUE(std::string(e.what()).starts_with("inventory: sweep holds: ")) << e.what();
  }
  EXPECT_EQ(svc_->GetHold(ctx_, &owner_, a_.ID(), first.ID).Status, "expired");
  EXPECT_EQ(svc_->GetHold(ctx_, &owner_, a_.ID(), later.ID).Status, "expired");
  EXPECT_EQ(SpotRows(s2_), 0);
  // The trigger let the transaction fail, so the two days of two slots stay taken and nothing is
  // half released.
  EXPECT_EQ(SpotRows(s1_), 4) << "the stuck hold keeps its rows";
  EXPECT_EQ(Events("hold.released").size(), 2u);
  // The sweep passes no principal, and the audit row must name the system as the actor.
  auto actor = db().QueryOne(ctx_, "SELECT actor_type, ip FROM audit_log WHERE entity_id = $1 AND action = $2",
                             {first.ID, "hold.released"});
  EXPECT_EQ(actor.Get<std::string>(0), "system");

  // PostgreSQL wants the table named when a trigger is dropped; the other dialect takes the name
  // alone.
  db().ExecScript(ctx_, db().IsPostgres() ? "DROP TRIGGER fail_close ON holds;" : "DROP TRIGGER fail_close;");
  // With the trigger gone, the hold that was left behind is found again from the first page. The
  // next sweep then has nothing to do and returns 0 without an error.
  EXPECT_EQ(svc_->SweepExpiredHolds(ctx_), 1);
  EXPECT_EQ(svc_->SweepExpiredHolds(ctx_), 0);

  auto jobs = svc_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Name, "inventory.sweep_expired_holds");
  EXPECT_EQ(jobs[0].Interval, seconds(30));
  EXPECT_TRUE(jobs[0].RunOnStart);
  EXPECT_EQ(jobs[0].Timeout, std::chrono::nanoseconds(0));
  EXPECT_FALSE(jobs[0].Wake);
}

// Covers the conversion that works, then the refusals: a second conversion, an unknown hold, a
// missing booking ID and a lapsed hold.
TEST_P(Holds, ConvertingTakesTheHoldOverOnce) {
  auto v = svc_->CreateHold(ctx_, &owner_, a_.ID(), SpotHold(s1_));
  auto booking = Booking("held");
  auto line = Line(booking);
  // The empty kind must become booking, and no expiry is given because the places are now taken
  // for good.
  ConvertHoldRequest req{v.ID, booking, "", std::nullopt, {{line, zone_, s1_, "", 1, {}}}};
  auto a = svc_->ConvertHold(ctx_, db(), a_, req);
  EXPECT_EQ(a.SpotRows, 4);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM spot_allocations WHERE booking_id = $1 AND kind = 'booking'", {booking}), 4);
  // The same four half-days changed hands: none is left under the hold and four stand under the
  // booking.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM spot_allocations WHERE hold_id = $1", {v.ID}), 0);
  auto got = svc_->GetHold(ctx_, &owner_, a_.ID(), v.ID);
  EXPECT_EQ(got.Status, "converted");
  EXPECT_EQ(got.ConvertedBookingID, booking);
  auto ev = Events("hold.converted");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["booking_id"], booking);
  EXPECT_EQ(ev[0]["hold_id"], v.ID);
  // The first conversion stored the booking ID on the hold, which is what makes the second one
  // fail.
  ExpectIs([&] { svc_->ConvertHold(ctx_, db(), a_, req); }, ErrHoldNotActive, "converted twice");
  ExpectIs([&] { svc_->ConvertHold(ctx_, db(), a_, {store::NewID(), booking, "", std::nullopt, {}}); },
           store::ErrNotFound, "unknown hold");
  // Compares the fields of the expected error with those caught. If nothing is thrown the lambda
  // returns an empty list, and the comparison fails.
  EXPECT_EQ(configerr::Invalid("hold_id", "Hold e prenotazione obbligatori.").Fields(),
            [&] {
              try {
                svc_->ConvertHold(ctx_, db(), a_, {v.ID, "", "", std::nullopt, {}});
              } catch (const configerr::ValidationError& e) {
                return e.Fields();
              }
              return std::vector<configerr::FieldError>{};
            }());

  // A hold past its expiry but not yet swept cannot be converted and stays open.
  auto lapsed = svc_->CreateHold(ctx_, &owner_, a_.ID(), SpotHold(s2_));
  clock_->Set(lapsed.ExpiresAt);
  ExpectIs([&] { svc_->ConvertHold(ctx_, db(), a_, {lapsed.ID, booking, "", std::nullopt, {}}); },
           availability::ErrHoldExpired, "lapsed");
  // The refusal comes before anything is written, so even outside a transaction the hold stays
  // open and its four rows wait for the sweep.
  EXPECT_FALSE(store::GetHold(ctx_, db(), a_, lapsed.ID).ReleasedAt);
  EXPECT_EQ(SpotRows(s2_), 4);
}

// ConvertHold closes the hold before it allocates, so a conflict found late has to be undone by
// the caller; this test proves that the rollback restores everything.
TEST_P(Holds, AConversionThatMeetsAConflictLeavesTheHoldAsItWas) {
  auto v = svc_->CreateHold(ctx_, &owner_, a_.ID(), SpotHold(s1_));
  auto other = Booking();
  // Only the last of the four half-days of the other spot is sold, so the request fails although
  // the first three are free.
  w_.Allocation(a_, s2_, D("2026-07-02"), "PM", "booking", other, Line(other));
  auto booking = Booking("held");
  auto line = Line(booking);
  // The booking asks for the other spot, whose last afternoon is sold: the caller rolls back.
  try {
    // The transaction matters here: with db() passed directly, as in the test above, the hold
    // would stay closed and without its rows after the conflict.
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      svc_->ConvertHold(ctx_, tx, a_, {v.ID, booking, "", std::nullopt, {{line, zone_, s2_, "", 1, {}}}});
    });
    ADD_FAILURE() << "converted onto a sold half-day";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, availability::ErrSpotUnavailable)) << e.what();
  }
  // Hold, rows and events are all as before the attempt, and no conversion event was written.
  EXPECT_EQ(svc_->GetHold(ctx_, &owner_, a_.ID(), v.ID).Status, "active");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM spot_allocations WHERE hold_id = $1", {v.ID}), 4);
  EXPECT_TRUE(Events("hold.converted").empty());
}

// Six writers compete for one hold: 1, 3 and 5 release it, while 0, 2 and 4 convert it. Either
// side may win, so the checks accept both outcomes but only one closing.
TEST_P(Holds, AConversionAndAReleaseOfOneHoldExcludeEachOther) {
  auto v = svc_->CreateHold(ctx_, &owner_, a_.ID(), SpotHold(s1_));
  auto booking = Booking("held");
  auto line = Line(booking);
  int won = RaceWriters(6, [&](store::Tx& tx, int i) {
    if (i % 2 == 1) {
      svc_->ReleaseHoldInTx(ctx_, tx, a_, v.ID);
      // A release does not say whether it won, so it never counts; the events below tell which
      // side closed the hold.
      return false;
    }
    try {
      svc_->ConvertHold(ctx_, tx, a_, {v.ID, booking, "", std::nullopt, {{line, zone_, s1_, "", 1, {}}}});
      return true;
    } catch (const std::exception& e) {
      // Losing the race is the expected answer. Another error is passed on and fails the test.
      if (errors::Is(e, ErrHoldNotActive)) return false;
      throw;
    }
  });
  auto closings = Events("hold.converted").size() + Events("hold.released").size();
  // One closing event in total, whichever it is: two would mean that the places were both sold and
  // given back.
  EXPECT_EQ(closings, 1u);
  EXPECT_EQ(won, Events("hold.converted").empty() ? 0 : 1);
  // If a conversion won, the booking has the four half-days; if a release won, the spot is empty.
  // Another number would be a mix of the two.
  auto rows = Rows("SELECT COUNT(*) FROM spot_allocations WHERE spot_id = $1", {s1_});
  EXPECT_EQ(rows, won == 1 ? 4 : 0) << "a converted hold's days belong to the booking, a released one's to nobody";
}

// Extending is all or nothing. The booking starts with two live rows, then one lapses, then both
// are gone, and only the first state may be extended.
TEST_P(Holds, ExtendingNeverKeepsPlacesTheBookingLost) {
  auto booking = Booking("pending_payment");
  auto line = Line(booking);
  BookingHoldRow(booking, line, s1_, "2026-07-01", now_ + minutes(5));
  BookingHoldRow(booking, line, s2_, "2026-07-02", now_ + minutes(5));

  auto later = now_ + minutes(30);
  svc_->ExtendHold(ctx_, db(), a_, booking, later);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM spot_allocations WHERE booking_id = $1 AND expires_at = $2", {booking, later}),
            2);
  try {
    // The present instant itself is refused: a new expiry has to lie strictly in the future.
    svc_->ExtendHold(ctx_, db(), a_, booking, now_);
    ADD_FAILURE() << "extended into the past";
  } catch (const configerr::ValidationError& e) {
    EXPECT_EQ(e.Fields(), (std::vector<configerr::FieldError>{{"expires_at", "La nuova scadenza deve essere futura."}}));
  }

  // One row lapsed: nothing is extended.
  db().Exec(ctx_, "UPDATE spot_allocations SET expires_at = $1 WHERE spot_id = $2", {now_, s1_});
  // Two rows are locked and one has expired, so neither is updated.
  ExpectIs([&] { svc_->ExtendHold(ctx_, db(), a_, booking, later + minutes(5)); }, availability::ErrHoldExpired,
           "one lapsed row");
  // The row that was still live keeps its earlier expiry, and the lapsed one has its own, so
  // exactly one row matches.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM spot_allocations WHERE booking_id = $1 AND expires_at = $2", {booking, later}),
            1);

  // Every row reclaimed by someone else: the booking holds nothing, which is no success.
  db().Exec(ctx_, "DELETE FROM spot_allocations WHERE booking_id = $1", {booking});
  // No rows to lock counts as expired too; otherwise an update of nothing would look like a
  // success.
  ExpectIs([&] { svc_->ExtendHold(ctx_, db(), a_, booking, later); }, availability::ErrHoldExpired, "no rows left");
}

TEST_P(Holds, WaitlistHoldsRunInTheCallersTransaction) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds ttl;
    // The two accepted cases sit exactly on the limits, the refused ones a second outside them,
    // plus zero, which here does not mean the default.
    bool ok;
  } cases[] = {{"7 days", hours(24 * 7), true},
               {"30 s", seconds(30), true},
               {"zero", std::chrono::nanoseconds(0), false},
               {"29 s", seconds(29), false},
               {"7 days and 1 s", hours(24 * 7) + seconds(1), false}};
  int day = 1;
  for (const auto& c : cases) {
    auto in = SpotHold(s1_, "2026-08-01", "2026-08-01");
    // Each case gets a day of its own, from 2 August on, so that a hold accepted earlier cannot
    // cause a conflict in a later case.
    in.StartsOn = in.EndsOn = D("2026-08-01").AddDays(day++);
    in.TTL = c.ttl;
    try {
      auto v = svc_->CreateHoldInTx(ctx_, db(), a_, in);
      EXPECT_TRUE(c.ok) << c.name;
      EXPECT_EQ(v.ExpiresAt, now_ + c.ttl) << c.name;
    } catch (const configerr::ValidationError& e) {
      EXPECT_FALSE(c.ok) << c.name;
      // Exactly one error is expected: the general validation must not add a second complaint
      // about the TTL.
      EXPECT_EQ(e.Fields(), (std::vector<configerr::FieldError>{{"hold_minutes", "Durata dell'offerta non valida."}}))
          << c.name;
    }
  }
  auto in = SpotHold(s2_);
  in.TTL = hours(2);
  auto v = svc_->CreateHoldInTx(ctx_, db(), a_, in);
  auto row = db().QueryOne(ctx_, "SELECT actor_type, diff FROM audit_log WHERE entity_id = $1", {v.ID});
  // No principal takes part in a waitlist hold, so the actor is the system and the source in the
  // diff tells where it came from.
  EXPECT_EQ(row.Get<std::string>(0), "system");
  EXPECT_EQ(nlohmann::json::parse(row.Get<std::string>(1))["source"], "waitlist");

  svc_->ReleaseHoldInTx(ctx_, db(), a_, v.ID);
  // Called twice on purpose: the second call must neither throw nor write another audit row.
  svc_->ReleaseHoldInTx(ctx_, db(), a_, v.ID);
  EXPECT_EQ(Audit(v.ID), (std::vector<std::string>{"hold.created", "hold.released"}));
  EXPECT_EQ(SpotRows(s2_), 0);
  EXPECT_EQ(svc_->GetHold(ctx_, &owner_, a_.ID(), v.ID).Status, "released");
}

// The same fixture under another name, so that the block tests form a suite of their own.
class Blocks : public Holds {};

// Blocks are made per spot but succeed or fail together. The test also covers a lapsed hold in the
// way, a foreign spot and the deletion.
TEST_P(Blocks, ABlockTakesEveryHalfDayOrNothing) {
  // One spot is named twice and the reason has spaces around it: two blocks must result, ordered
  // by spot ID, with the reason trimmed.
  SpotBlockInput in{{s2_, s1_, s2_}, D("2026-07-01"), D("2026-07-03"), "FULL", " mareggiata ", "203.0.113.9"};
  auto blocks = svc_->CreateSpotBlocks(ctx_, &owner_, a_.ID(), in);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].SpotID, std::min(s1_, s2_));
  EXPECT_EQ(blocks[1].SpotID, std::max(s1_, s2_));
  EXPECT_EQ(blocks[0].Reason, "mareggiata");
  // Three days of two slots make 6 rows for the spot.
  EXPECT_EQ(SpotRows(s1_), 6);
  auto ev = Events("spot_block.created");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["reason"], "blocked");
  EXPECT_EQ(ev[0]["spot_ids"], nlohmann::json::array({blocks[0].SpotID}));
  EXPECT_EQ(ev[0]["dates"], nlohmann::json::array({"2026-07-01", "2026-07-02", "2026-07-03"}));

  // The third spot is free, the first is blocked on the 3rd afternoon: nothing is blocked.
  auto s3 = spots_[2];
  try {
    // Only afternoons are asked for. The existing block ends on 3 July, so of the two afternoons
    // just the first conflicts, and only on the first spot.
    svc_->CreateSpotBlocks(ctx_, &owner_, a_.ID(), {{s3, s1_}, D("2026-07-03"), D("2026-07-04"), "PM", "", ""});
    ADD_FAILURE() << "blocked over a block";
  } catch (const std::exception& e) {
    const auto* c = errors::As<availability::ConflictError>(e);
    ASSERT_NE(c, nullptr) << e.what();
    ASSERT_EQ(c->Conflicts.size(), 1u);
    EXPECT_EQ(c->Conflicts[0].SpotID, s1_);
    EXPECT_EQ(c->Conflicts[0].Slot, calendar::Slot::PM);
  }
  EXPECT_EQ(SpotRows(s3), 0);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM spot_blocks"), 2);

  // A lapsed hold does not stand in the way; it loses its rows.
  auto h = svc_->CreateHold(ctx_, &owner_, a_.ID(), SpotHold(s3, "2026-07-10", "2026-07-11"));
  clock_->Set(h.ExpiresAt);
  svc_->CreateSpotBlocks(ctx_, &owner_, a_.ID(), {{s3}, D("2026-07-11"), D("2026-07-11"), "AM", "", ""});
  // The block needs one of the hold's four half-days, yet none of the four rows remains: a lapsed
  // hold is removed whole.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM spot_allocations WHERE hold_id = $1", {h.ID}), 0);

  auto& other = b_;
  auto foreign = w_.Spot(other, w_.Map(other), w_.Zone(other, w_.Map(other), "B"), "9");
  try {
    svc_->CreateSpotBlocks(ctx_, &owner_, a_.ID(), {{foreign}, D("2026-07-20"), D("2026-07-20"), "AM", "", ""});
    ADD_FAILURE() << "blocked a spot of another establishment";
  } catch (const std::exception& e) {
    const auto* v = errors::As<configerr::ValidationError>(e);
    ASSERT_NE(v, nullptr) << e.what();
    // A spot of another establishment is reported as an unknown value of the field, not as a
    // conflict or a missing record.
    EXPECT_EQ(v->Fields(), (std::vector<configerr::FieldError>{{"spot_ids", "Postazione sconosciuta."}}));
  }

  svc_->DeleteSpotBlock(ctx_, &owner_, a_.ID(), blocks[0].ID, "203.0.113.9");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM spot_allocations WHERE block_id = $1", {blocks[0].ID}), 0);
  auto del = Events("spot_block.deleted");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0]["reason"], "unblocked");
  EXPECT_EQ(del[0]["block_id"], blocks[0].ID);
  // Half-days are gathered into dates, so the 6 rows removed are reported as 3 days.
  EXPECT_EQ(del[0]["dates"].size(), 3u);
  ExpectIs([&] { svc_->DeleteSpotBlock(ctx_, &owner_, a_.ID(), blocks[0].ID, ""); }, configerr::ErrConfigNotFound,
           "deleted twice");
  EXPECT_EQ(Audit(blocks[0].ID), (std::vector<std::string>{"spot_block.created", "spot_block.deleted"}));
}

// Besides the reversed window it checks the edge of an open one: a block that ends on 9 July is
// listed from the 9th but not from the 10th.
TEST_P(Blocks, ListingRefusesAWindowThatEndsBeforeItStarts) {
  svc_->CreateSpotBlocks(ctx_, &owner_, a_.ID(), {{s1_}, D("2026-07-01"), D("2026-07-09"), "AM", "", ""});
  try {
    svc_->ListSpotBlocks(ctx_, &owner_, a_.ID(), "", 0, {D("2026-07-10"), D("2026-07-05"), ""});
    ADD_FAILURE() << "listed";
  } catch (const configerr::ValidationError& e) {
    EXPECT_EQ(e.Fields(),
              (std::vector<configerr::FieldError>{{"to", "La data finale non può precedere quella iniziale."}}));
  }
  EXPECT_EQ(svc_->ListSpotBlocks(ctx_, &owner_, a_.ID(), "", 0, {D("2026-07-09"), {}, ""}).Items.size(), 1u);
  EXPECT_TRUE(svc_->ListSpotBlocks(ctx_, &owner_, a_.ID(), "", 0, {D("2026-07-10"), {}, ""}).Items.empty());
  ExpectIs([&] { svc_->ListSpotBlocks(ctx_, &owner_, a_.ID(), "bad", 0, {}); }, store::ErrInvalidCursor, "cursor");
}

// A season pass that holds one spot for 1 to 4 August, mornings and afternoons, so each test
// starts from 8 rows.
class SeasonPassDays : public Holds {
 protected:
  void SetUp() override {
    Holds::SetUp();
    // Needed again here, since a skip inside Holds::SetUp does not leave this function.
    if (IsSkipped()) return;
    pass_ = Booking();
    line_ = Line(pass_);
    for (const char* day : {"2026-08-01", "2026-08-02", "2026-08-03", "2026-08-04"}) {
      for (const char* slot : {"AM", "PM"}) {
        w_.Allocation(a_, s1_, D(day), slot, "season", pass_, line_);
      }
    }
  }
  SeasonDays Days(std::vector<availability::DateSlot> days) { return {pass_, line_, s1_, std::move(days)}; }
  std::int64_t PassRows() { return Rows("SELECT COUNT(*) FROM spot_allocations WHERE booking_line_id = $1", {line_}); }

  std::string pass_, line_;
};

constexpr auto AM = calendar::Slot::AM;
constexpr auto PM = calendar::Slot::PM;

TEST_P(SeasonPassDays, ReleasedDaysAreExactlyTheOnesAsked) {
  // The last entry repeats an earlier one. Three different half-days go, so 5 of the 8 rows
  // remain; the duplicate must not be mistaken for a day that is not held.
  svc_->RemoveSeasonDays(ctx_, db(), a_,
                         Days({{D("2026-08-02"), AM}, {D("2026-08-03"), AM}, {D("2026-08-03"), PM}, {D("2026-08-03"), AM}}));
  EXPECT_EQ(PassRows(), 5);

  // Already released, or outside the pass: the caller's transaction rolls back whatever went.
  for (auto day : {availability::DateSlot{D("2026-08-02"), AM}, availability::DateSlot{D("2026-09-20"), PM}}) {
    // The first day asked is still held, so part of the request could succeed. ExpectIs catches
    // the service's error, so the extra throw is needed to make RunInTx roll back.
    EXPECT_ANY_THROW(store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      ExpectIs([&] { svc_->RemoveSeasonDays(ctx_, tx, a_, Days({{D("2026-08-04"), AM}, day})); },
               ErrSeasonDaysNotOccupied, "not held");
      throw std::runtime_error("rollback");
    }));
  }
  // Still 5: the morning of 4 August, asked for in both failed attempts, is back in place.
  EXPECT_EQ(PassRows(), 5);
  EXPECT_TRUE(errors::Is(std::make_exception_ptr(ErrSeasonDaysNotOccupied), configerr::ErrConfigConflict));

  // No days at all, a day without a date and a missing line ID all end in the same field error.
  for (auto req : {Days({}), Days({{calendar::Date(), AM}}), SeasonDays{pass_, "", s1_, {{D("2026-08-01"), AM}}}}) {
    try {
      svc_->RemoveSeasonDays(ctx_, db(), a_, req);
      ADD_FAILURE() << "nothing to release";
    } catch (const configerr::ValidationError& e) {
      EXPECT_EQ(e.Fields(), (std::vector<configerr::FieldError>{
                                {"days", "Abbonamento, riga, postazione e giorni obbligatori."}}));
    }
  }
}

// Restoring works only while the half-days are free. A sale blocks it, a lapsed hold does not, and
// a conflict on one day gives back none of them.
TEST_P(SeasonPassDays, RestoredDaysComeBackWhileFree) {
  svc_->RemoveSeasonDays(ctx_, db(), a_, Days({{D("2026-08-02"), AM}, {D("2026-08-03"), AM}, {D("2026-08-04"), PM}}));
  // 2 August is resold, 3 August only held by a lapsed hold, 4 August free.
  auto buyer = Booking();
  w_.Allocation(a_, s1_, D("2026-08-02"), "AM", "booking", buyer, Line(buyer));
  auto morning = SpotHold(s1_, "2026-08-03", "2026-08-03");
  morning.Slots = "AM";
  auto lapsed = svc_->CreateHold(ctx_, &owner_, a_.ID(), morning);
  // At its expiry the hold has lapsed but no sweep has run, so its row still occupies the morning
  // of 3 August.
  clock_->Set(lapsed.ExpiresAt);

  // The caller rolls back: not even the free half-day comes back.
  try {
    // Of the two mornings only the resold one may be reported; the one under the lapsed hold must
    // not appear among the conflicts.
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      svc_->RestoreSeasonDays(ctx_, tx, a_, Days({{D("2026-08-02"), AM}, {D("2026-08-03"), AM}}));
    });
    ADD_FAILURE() << "restored a resold half-day";
  } catch (const std::exception& e) {
    const auto* c = errors::As<availability::ConflictError>(e);
    ASSERT_NE(c, nullptr) << e.what();
    EXPECT_TRUE(errors::Is(e, availability::ErrSpotUnavailable));
    ASSERT_EQ(c->Conflicts.size(), 1u);
    EXPECT_EQ(c->Conflicts[0].Date, D("2026-08-02"));
    EXPECT_EQ(c->Conflicts[0].SpotID, s1_);
  }
  EXPECT_EQ(PassRows(), 5);

  svc_->RestoreSeasonDays(ctx_, db(), a_, Days({{D("2026-08-03"), AM}, {D("2026-08-04"), PM}}));
  // 5 rows plus the 2 restored. The eighth half-day, the morning of 2 August, stays with its
  // buyer.
  EXPECT_EQ(PassRows(), 7);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM spot_allocations WHERE hold_id = $1", {lapsed.ID}), 0);
}

// Each suite runs once per dialect offered by TestDialects, with the dialect's name as the test
// parameter.
INSTANTIATE_TEST_SUITE_P(Dialects, Holds, ::testing::ValuesIn(store::TestDialects()));
INSTANTIATE_TEST_SUITE_P(Dialects, Blocks, ::testing::ValuesIn(store::TestDialects()));
INSTANTIATE_TEST_SUITE_P(Dialects, SeasonPassDays, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::inventory
