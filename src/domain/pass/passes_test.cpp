/*
 * Exercises selling, listing, reading and annotating season passes through the service against a
 * real database. Each test builds a sale input with Sale, adjusts it, passes it to Sell, and then
 * checks the returned detail together with the stored rows, audit entries and outbox events.
 * Refusals are caught with Failure and compared by field text or by error identity. The expected
 * dates rest on the fixture's current day being 2026-06-01, one month into a season that runs from
 * 1 May to 30 September. The suite is parameterised, so every test repeats for each database
 * dialect.
 */
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/pass/fixture_testing.h"
#include "store/catalog.h"
#include "store/errors.h"

namespace velmora::pass {
namespace {

using ::testing::ElementsAre;
using testing::Failure;
using testing::FieldsOf;
using testing::D;

// Adds nothing to the shared fixture; the separate name is what the instantiation at the end binds
// the dialects to.
class PassesTest : public testing::PassTest {};

// Sells with default dates and slots first, then with explicit ones, so both the defaulting and
// the narrowing of a pass are covered.
TEST_P(PassesTest, SaleHoldsTheSpotForEveryHalfDayFromTodayToTheClosing) {
  auto in = Sale(spot_);
  in.NotesInternal = "chiavi in cassa";
  auto d = Sell(in);
  const auto& b = d.Pass.Booking;
  EXPECT_TRUE(b.IsSeasonPass);
  EXPECT_EQ(b.Formula, "season");
  EXPECT_EQ(b.Channel, "desk");
  EXPECT_EQ(b.Slots.String(), "FULL");
  EXPECT_EQ(b.StartsOn, D("2026-06-01"));  // the season opened on 1 May
  EXPECT_EQ(b.EndsOn, D("2026-09-30"));
  EXPECT_EQ(b.SeasonID, season_);
  EXPECT_EQ(b.NotesInternal, "chiavi in cassa");
  EXPECT_GT(b.TotalAmount, 0);
  EXPECT_EQ(d.Pass.SpotID, spot_);
  EXPECT_EQ(d.Pass.PackID, pack_.ID);
  EXPECT_EQ(d.Pass.SpotLabel, "A1");
  EXPECT_FALSE(d.Pass.LineID.empty());
  EXPECT_TRUE(d.Releases.empty());
  // One row per half-day: 30 days of June, 31 of July, 31 of August and 30 of September make 122
  // days, times AM and PM gives 244.
  EXPECT_EQ(SeasonRows(b.ID), 122 * 2);
  auto audits = Audits(b.ID, "season_pass.created");
  ASSERT_EQ(audits.size(), 1U);
  // The whole audit object is compared, so an added or renamed key fails here. A sale that renews
  // nothing records an empty renewal id rather than leaving the key out.
  EXPECT_EQ(audits[0], (nlohmann::json{{"season_id", season_},
                                       {"spot_id", spot_},
                                       {"pack_id", pack_.ID},
                                       {"starts_on", "2026-06-01"},
                                       {"ends_on", "2026-09-30"},
                                       {"slots", "FULL"},
                                       {"total_amount", b.TotalAmount},
                                       {"renewal_of_booking_id", ""}}));

  // A stretch of the season on mornings only, renewing the first pass.
  auto part = Sale(spots_[1]);
  part.StartsOn = D("2026-07-01");
  part.EndsOn = D("2026-07-10");
  part.Slots = "AM";
  part.RenewalOfBookingID = b.ID;
  auto second = Sell(part).Pass.Booking;
  EXPECT_EQ(second.Slots.String(), "AM");
  EXPECT_EQ(second.RenewalOfBookingID, b.ID);
  // 1 to 10 July counts both ends, and mornings alone give one row a day: 10, not 20.
  EXPECT_EQ(SeasonRows(second.ID), 10);
  // The spot is the first pass's all season.
  EXPECT_NE(errors::As<availability::ConflictError>(Failure([&] { Sell(Sale(spot_)); })), nullptr);
}

// Each case spoils one valid sale and lists the exact messages in order. Exact lists matter
// because they also prove which checks were skipped and which were reported together.
TEST_P(PassesTest, SaleRefusals) {
  const auto closed = Season(a_, 2025);
  const auto inactive = AddSpot("A9", zone_.ID);
  db().Exec(ctx_, "UPDATE spots SET active = $1 WHERE id = $2", {false, inactive});
  // A copy of the valid pack under a new id and the second establishment, so ownership is the only
  // thing that can make it refused.
  auto other_pack = pack_;
  other_pack.ID = store::NewID();
  other_pack.EstablishmentID = b_.ID();
  store::InsertPack(ctx_, db(), b_, other_pack);
  const auto other_season = Season(b_);
  // A confirmed booking that is not a pass, used as a renewal target: its id exists, yet it must
  // be treated as no pass at all.
  const auto ordinary = StoreBooking("confirmed", {spots_[2]}).Booking.ID;

  // The edit runs on a fresh input for each case, so no case inherits the damage of another.
  struct Case {
    const char* name;
    std::function<void(CreateInput&)> edit;
    std::vector<std::string> fields;
  } cases[] = {
      {"customer and season missing, dates unchecked",
       [](CreateInput& in) {
         // Without a season there is nothing to hold the dates against. The end in 2020 would
         // otherwise add a message of its own, so its absence shows that the date checks did not
         // run.
         in.CustomerID.clear();
         in.SeasonID = store::NewID();
         in.EndsOn = D("2020-01-01");
       },
       {"customer_id: Il cliente è obbligatorio.", "season_id: Stagione inesistente in questo stabilimento."}},
      {"slots", [](CreateInput& in) { in.Slots = "SERA"; }, {"slots: Fascia non valida (AM, PM o FULL)."}},
      {"season of another establishment", [&](CreateInput& in) { in.SeasonID = other_season; },
       {"season_id: Stagione inesistente in questo stabilimento."}},
      {"unknown spot", [](CreateInput& in) { in.SpotID = store::NewID(); },
       {"spot_id: Postazione inesistente in questo stabilimento."}},
      {"inactive spot", [&](CreateInput& in) { in.SpotID = inactive; }, {"spot_id: La postazione è disattivata."}},
      {"pack of another establishment", [&](CreateInput& in) { in.PackID = other_pack.ID; },
       {"pack_id: Pack inesistente in questo stabilimento."}},
      {"renewal of no pass", [&](CreateInput& in) { in.RenewalOfBookingID = ordinary; },
       {"renewal_of_booking_id: L'abbonamento da rinnovare non esiste."}},
      {"season already closed", [&](CreateInput& in) { in.SeasonID = closed; },
       {"starts_on: La data di inizio deve essere nella stagione (2025-05-01 – 2025-09-30).",
        "ends_on: La data di fine non può precedere quella di inizio.",
        "ends_on: L'abbonamento non può terminare nel passato."}},
      {"days outside and reversed",
       [](CreateInput& in) {
         // Both days fall after 30 September, and the end is also before the start, which gives
         // three messages. Neither day is past on 2026-06-01, so the fourth possible message stays
         // out.
         in.StartsOn = D("2026-10-02");
         in.EndsOn = D("2026-10-01");
       },
       {"starts_on: La data di inizio deve essere nella stagione (2026-05-01 – 2026-09-30).",
        "ends_on: La data di fine deve essere nella stagione (2026-05-01 – 2026-09-30).",
        "ends_on: La data di fine non può precedere quella di inizio."}},
      {"ends in the past",
       [](CreateInput& in) {
         // Inside the season and in the right order, so only the comparison with today fails: 20
         // May is before 1 June.
         in.StartsOn = D("2026-05-10");
         in.EndsOn = D("2026-05-20");
       },
       {"ends_on: L'abbonamento non può terminare nel passato."}},
  };
  // The name is printed on a mismatch, since the loop itself gives no hint of which case failed.
  for (const auto& c : cases) {
    auto in = Sale(spot_);
    c.edit(in);
    auto e = Failure([&] { Sell(in); });
    EXPECT_EQ(FieldsOf(e), c.fields) << c.name;
  }
  // Counting rows after the loop shows that no refused sale left a booking, an allocation or an
  // audit entry behind.
  EXPECT_EQ(Count("bookings"), 1);  // only the ordinary one
  EXPECT_EQ(Count("spot_allocations"), 0);
  EXPECT_TRUE(Audits(est(), "season_pass.created").empty());

  // The booking service resolves the customer in the same establishment.
  const auto foreign = store::NewID();
  // Written with plain SQL, so the customer exists but belongs to the second establishment.
  db().Exec(ctx_,
            "INSERT INTO customers (id, establishment_id, first_name, last_name, search_text, created_at, updated_at) "
            "VALUES ($1, $2, 'Ugo', 'Neri', 'ugo neri', $3, $3)",
            {foreign, b_.ID(), created_});
  auto in = Sale(spot_);
  in.CustomerID = foreign;
  // Only the fact of failing is checked, not the kind of error; the unchanged booking count then
  // shows that nothing was kept.
  EXPECT_NE(Failure([&] { Sell(in); }), nullptr);
  EXPECT_EQ(Count("bookings"), 1);
  // The input is valid here, so the refusal comes from the viewer's permissions alone. The same
  // viewer may list and read passes in the tests below.
  EXPECT_TRUE(errors::Is(Failure([&] { Sell(Sale(spot_), &viewer_); }), auth::ErrForbidden));
}

// Two passes and one ordinary booking are stored. The ordinary one must stay out of every listing,
// with or without filters.
TEST_P(PassesTest, ListFiltersAndPages) {
  const auto first = Sell(Sale(spot_)).Pass.Booking.ID;
  auto in = Sale(spots_[1]);
  in.Slots = "PM";
  const auto second = Sell(in).Pass.Booking.ID;
  StoreBooking("confirmed", {spots_[2]});  // no pass

  // Reduces a page to its booking ids, so order and membership are checked in one comparison.
  auto ids = [](const store::Page<store::SeasonPassView>& p) {
    std::vector<std::string> out;
    for (const auto& v : p.Items) out.push_back(v.Booking.ID);
    return out;
  };
  // Defaults to no cursor and a limit of 0, which still returns both passes, so 0 does not mean an
  // empty page.
  auto list = [&](store::SeasonPassFilter f, std::string_view cursor = "", int limit = 0) {
    return svc_->List(ctx_, &viewer_, est(), f, cursor, limit);
  };
  auto all = list({});
  EXPECT_THAT(ids(all), ElementsAre(first, second));
  EXPECT_EQ(all.Items[0].CustomerDisplayName, "Rossi Anna");
  // An empty cursor marks the last page; callers can stop on it.
  EXPECT_TRUE(all.NextCursor.empty());
  EXPECT_THAT(ids(list({.SpotID = spots_[1]})), ElementsAre(second));
  // Filters combine: a pass must meet the season, the customer and the status together.
  EXPECT_THAT(ids(list({.SeasonID = season_, .CustomerID = customer_, .Status = "confirmed"})),
              ElementsAre(first, second));
  EXPECT_TRUE(list({.Status = "cancelled"}).Items.empty());
  // With a limit of 1 the first page holds the first pass, and its cursor leads to the second with
  // no overlap or gap.
  auto page = list({}, "", 1);
  EXPECT_THAT(ids(page), ElementsAre(first));
  EXPECT_THAT(ids(list({}, page.NextCursor, 1)), ElementsAre(second));
  EXPECT_TRUE(errors::Is(Failure([&] { list({}, "bad!"); }), store::ErrInvalidCursor));
  EXPECT_TRUE(errors::Is(Failure([&] { svc_->List(ctx_, &viewer_, store::NewID(), {}, "", 0); }),
                         ErrEstablishmentNotFound));
  // The same call as above, matched against a second error: one failure must answer to both the
  // pass error and the general configuration error, so handlers of either kind catch it.
  EXPECT_TRUE(errors::Is(Failure([&] { svc_->List(ctx_, &viewer_, store::NewID(), {}, "", 0); }),
                         configerr::ErrConfigNotFound));
}

// Stores three releases in different states directly, then checks how the detail lists them and
// how the pass totals count them.
TEST_P(PassesTest, DetailShowsEveryReleaseAndTheResellingBookings) {
  const auto d = Sell(Sale(spot_));
  const auto buyer = StoreBooking("confirmed", {spots_[1]});
  // Builds an open release of one half-day on the sold pass. The states differ only in what each
  // caller sets afterwards.
  auto row = [&](const char* day, const char* slot) {
    store::SeasonRelease r;
    r.ID = store::NewID();
    r.BookingID = d.Pass.Booking.ID;
    r.BookingLineID = d.Pass.LineID;
    r.SpotID = spot_;
    r.Date = D(day);
    r.Slot = slot;
    r.CreatedAt = r.UpdatedAt = created_;
    return r;
  };
  auto revoked = row("2026-07-01", "AM");
  revoked.RevokedAt = created_;
  auto resold = row("2026-07-02", "PM");
  // A resale points at a line of the buyer's booking, not at the booking; the detail has to
  // resolve the line to its booking.
  resold.ResoldBookingLineID = buyer.Lines[0].ID;
  resold.CreditAmount = 700;
  auto open = row("2026-07-03", "AM");
  store::InsertSeasonReleases(ctx_, db(), a_, {revoked, resold, open});

  auto got = svc_->Get(ctx_, &viewer_, est(), d.Pass.Booking.ID);
  ASSERT_EQ(got.Releases.size(), 3U);
  EXPECT_EQ(got.Releases[0].ID, revoked.ID);
  EXPECT_EQ(got.ResoldBookingIDs, (std::map<std::string, std::string>{{buyer.Lines[0].ID, buyer.Booking.ID}}));
  // The revoked release is listed but not counted: three rows, less the revoked one, leave 2. The
  // credit of 700 comes from the resold row alone.
  EXPECT_EQ(got.Pass.ReleasedDays, 2);
  EXPECT_EQ(got.Pass.CreditAmount, 700);
  auto list = svc_->ListReleases(ctx_, &viewer_, est(), d.Pass.Booking.ID);
  EXPECT_EQ(list.Releases.size(), 3U);
  EXPECT_EQ(list.ResoldBookingIDs, got.ResoldBookingIDs);

  // An ordinary booking, an unknown id and a malformed id must give the same error, so a malformed
  // id does not surface as a database failure.
  for (const auto& id : {buyer.Booking.ID, store::NewID(), std::string("not-an-id")}) {
    EXPECT_TRUE(errors::Is(Failure([&] { svc_->Get(ctx_, &viewer_, est(), id); }), ErrPassNotFound)) << id;
    EXPECT_TRUE(errors::Is(Failure([&] { svc_->ListReleases(ctx_, &viewer_, est(), id); }), ErrPassNotFound)) << id;
  }
  // Another establishment's reference does not see it.
  EXPECT_TRUE(errors::Is(Failure([&] { svc_->Get(ctx_, &owner_, b_.ID(), d.Pass.Booking.ID); }), ErrPassNotFound));
}

// Follows one pass through several updates in order; each step relies on the version and texts
// left by the one before.
TEST_P(PassesTest, NotesChangeUnderTheirVersion) {
  const auto d = Sell(Sale(spot_));
  const auto id = d.Pass.Booking.ID;
  const auto v = d.Pass.Booking.Version;
  // An empty expected version skips the version check, which lets later steps update without
  // tracking the number.
  auto update = [&](std::optional<std::int64_t> expected, UpdateInput in) {
    return svc_->Update(ctx_, &owner_, "10.0.0.1", est(), id, expected, in);
  };
  // Counts the change events across the whole outbox, so a write that should not have happened
  // shows up as an extra one.
  auto events = [&] {
    return db().QueryOne(ctx_, "SELECT COUNT(*) FROM outbox_events WHERE type = 'booking.modified'").Get<std::int64_t>(0);
  };

  auto u = update(v, {.NotesInternal = "ombrellone rotto"});
  EXPECT_EQ(u.Pass.Booking.Version, v + 1);
  EXPECT_EQ(u.Pass.Booking.NotesInternal, "ombrellone rotto");
  EXPECT_EQ(u.Pass.Booking.NotesCustomer, "");
  // The audit names only the notes that changed, not their texts.
  EXPECT_EQ(Audits(id, "season_pass.updated").back(), (nlohmann::json{{"fields", {"notes_internal"}}}));
  EXPECT_EQ(events(), 1);
  // Reading a single row is enough because exactly one such event exists at this point.
  auto event = nlohmann::json::parse(
      db().QueryOne(ctx_, "SELECT payload FROM outbox_events WHERE type = 'booking.modified'").Get<std::string>(0));
  EXPECT_EQ(event["booking_id"], id);
  EXPECT_EQ(event["is_season_pass"], true);
  EXPECT_EQ(event["spot_ids"], nlohmann::json::array({spot_}));
  EXPECT_EQ(event["version"], v + 1);

  // The same texts again: nothing written, the version stays.
  auto same = update(std::nullopt, {.NotesCustomer = "", .NotesInternal = "ombrellone rotto"});
  EXPECT_EQ(same.Pass.Booking.Version, v + 1);
  EXPECT_EQ(Audits(id, "season_pass.updated").size(), 1U);
  EXPECT_EQ(events(), 1);

  // The version is v + 1 by now, so sending v again is stale. The error carries the current
  // version, which the caller needs to retry.
  auto stale = Failure([&] { update(v, {.NotesCustomer = "x"}); });
  ASSERT_NE(errors::As<configerr::VersionConflictError>(stale), nullptr);
  EXPECT_EQ(errors::As<configerr::VersionConflictError>(stale)->Current(), v + 1);

  // An empty string clears a note, unlike an omitted one, and counts as a change when text was
  // there.
  auto both = update(std::nullopt, {.NotesCustomer = "benvenuti", .NotesInternal = ""});
  EXPECT_EQ(Audits(id, "season_pass.updated").back(), (nlohmann::json{{"fields", {"notes_customer", "notes_internal"}}}));
  EXPECT_EQ(both.Pass.Booking.NotesInternal, "");

  // Length in characters, reported on the internal notes whichever note is too long.
  EXPECT_THAT(FieldsOf(Failure([&] { update(std::nullopt, {.NotesCustomer = std::string(4001, 'a')}); })),
              ElementsAre("notes_internal: Le note possono avere al massimo 4000 caratteri."));
  // 4000 accented letters take 8000 bytes in UTF-8, so a limit counted in bytes would refuse this
  // text.
  std::string accented;
  for (int i = 0; i < 4000; ++i) accented += "è";
  EXPECT_EQ(update(std::nullopt, {.NotesCustomer = accented}).Pass.Booking.NotesCustomer, accented);
  const auto ordinary = StoreBooking("confirmed", {spots_[2]}).Booking.ID;
  EXPECT_TRUE(errors::Is(
      Failure([&] { svc_->Update(ctx_, &owner_, "", est(), ordinary, std::nullopt, {.NotesInternal = "x"}); }),
      ErrPassNotFound));
}

INSTANTIATE_TEST_SUITE_P(Dialects, PassesTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::pass
