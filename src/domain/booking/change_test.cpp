/*
 * Runs booking changes through the service against a test database and checks the returned result,
 * the stored rows, the history diff and the events. Most tests create or store a booking, change
 * it through the Update helper, and then compare totals, version and allocated days. A few edit
 * rows directly with SQL to set up a state, such as an expired code or a sold ticket, before
 * changing the booking. Prices follow from the fixture: 2500 a day on a full-day stay, so three
 * days cost 7500.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/booking/change_peer_testing.h"
#include "domain/booking/fixture_testing.h"
#include "domain/configerr/configerr.h"
#include "domain/policy/validate.h"
#include "errors/testing.h"
#include "store/season_releases.h"

namespace velmora::booking {
namespace {

using pricingcfg::Fields;
using pricingcfg::FieldsOf;
using testing::BookingTest;
using testing::D;


// Shortcuts over the booking fixture; the suite is parameterised, so its tests repeat for the
// dialects listed at the end.
class ChangeTest : public BookingTest {
 protected:
  Detail Create(CreateInput in) { return bookings_->Create(ctx_, &owner_, est(), std::move(in)); }
  ChangeResult Update(const std::string& id, std::optional<std::int64_t> expected, PatchInput in,
                      const auth::Principal* p = nullptr) {
    // Without a principal the owner acts; the approval test passes an API key instead.
    return bookings_->Update(ctx_, p ? p : &owner_, est(), id, expected, std::move(in));
  }
  static PatchInput Notes(std::string internal) {
    PatchInput in;
    in.NotesInternal = std::move(internal);
    return in;
  }
  static PatchInput Lines(std::vector<LineInput> lines) {
    PatchInput in;
    in.Lines = std::move(lines);
    // The flag tells an empty list from lines that were not sent: Lines({}) is refused for having
    // no line, while a notes-only patch keeps the current ones.
    in.LinesSet = true;
    return in;
  }
  LineInput OnSpot(const std::string& spot) { return LineInput{pack_.ID, zone_.ID, spot, 1, {}, {}}; }
  // (spot, date) of every spot row of the booking, AM and PM counted once.
  std::vector<std::pair<std::string, std::string>> Days(const std::string& booking_id) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : store::ListBookingSpotAllocations(ctx_, db(), a_, booking_id)) {
      std::pair<std::string, std::string> day{r.SpotID, r.Date.String()};
      // Compares with the last entry only, so the two halves of a day fold into one when their
      // rows come next to each other.
      if (out.empty() || out.back() != day) out.push_back(day);
    }
    return out;
  }
  nlohmann::json LastDiff(const Detail& d) {
    EXPECT_FALSE(d.History.empty());
    // The last history entry belongs to the latest change, so call this on the result of the
    // update being tested.
    return nlohmann::json::parse(d.History.back().Diff.Text());
  }
};

TEST_P(ChangeTest, ANotesOnlyChangeStillPricesAndAllocatesAgain) {
  auto created = Create(Request(spots_[0], "2026-07-01", "2026-07-03"));
  const auto id = created.Booking.ID;
  // Someone lowered the stored total: the change puts the engine's price back.
  db().Exec(ctx_, "UPDATE bookings SET total_amount = 7000 WHERE id = $1", {id});

  auto res = Update(id, 1, Notes("  chiavi alla cassa  "));
  EXPECT_TRUE(res.Applied);
  EXPECT_TRUE(res.Conflicts.empty());
  // The previous total is the stored 7000, not the 7500 charged at creation, which gives a
  // difference of 500.
  EXPECT_EQ(res.PreviousTotal, 7000);
  EXPECT_EQ(res.NewTotal, 7500);
  EXPECT_EQ(res.PriceDifference(), 500);
  const auto& b = res.Detail.Booking;
  EXPECT_EQ(b.Version, 2);
  EXPECT_EQ(b.Status, "confirmed");
  EXPECT_EQ(b.NotesInternal, "chiavi alla cassa");
  EXPECT_EQ(b.TotalAmount, 7500);
  EXPECT_EQ(res.Detail.Lines.at(0).ID, created.Lines.at(0).ID) << "the line keeps its id";
  EXPECT_EQ(Days(id), (std::vector<std::pair<std::string, std::string>>{
                          {spots_[0], "2026-07-01"}, {spots_[0], "2026-07-02"}, {spots_[0], "2026-07-03"}}));
  auto diff = LastDiff(res.Detail);
  EXPECT_EQ(res.Detail.History.back().Action, "booking.modified");
  EXPECT_EQ(diff["notes_internal_changed"], true);
  EXPECT_EQ(diff["previous_total"], 7000);
  EXPECT_EQ(diff["new_total"], 7500);
  EXPECT_EQ(diff["price_difference"], 500);
  EXPECT_EQ(diff["new_breakdown"]["total"], 7500) << "a confirmed booking records its new breakdown";
  // Members for things that did not change are left out, not written as false or null.
  for (const char* absent : {"from", "to", "lines_replaced", "extras_replaced", "customer_changed", "forced"}) {
    EXPECT_FALSE(diff.contains(absent)) << absent;
  }
  auto events = BookingEvents();
  ASSERT_EQ(events.back().first, "booking.modified");
  EXPECT_EQ(events.back().second["version"], 2);

  // The first change raised the version to 2, so that is what this one must send. With the price
  // already right the difference is 0, and it is still recorded.
  auto again = Update(id, 2, Notes("x"));
  EXPECT_EQ(again.PriceDifference(), 0);
  EXPECT_EQ(LastDiff(again.Detail)["price_difference"], 0);
  EXPECT_EQ(again.Detail.Booking.Version, 3);
}

TEST_P(ChangeTest, RefusalsLeaveTheBookingAsItWas) {
  auto created = Create(Request(spots_[0], "2026-07-01", "2026-07-03"));
  const auto id = created.Booking.ID;
  // The stay runs to 3 July but the segments end on the 2nd, leaving the last day uncovered.
  auto gap = Lines({OnSpot(spots_[0])});
  gap.Lines[0].Segments = {{spots_[0], D("2026-07-01"), D("2026-07-01")}, {spots_[1], D("2026-07-02"), D("2026-07-02")}};
  PatchInput backwards;
  // One day before the stay begins; only the end is sent, so it is checked against the stored
  // start.
  backwards.EndsOn = D("2026-06-30");
  PatchInput bad_slots;
  bad_slots.Slots = calendar::Slots("NIGHT");
  struct Case {
    const char* name;
    PatchInput in;
    std::vector<configerr::FieldError> want;
  } cases[] = {
      {"empty lines", Lines({}), {{"lines", "Almeno una riga."}}},
      {"last day before the first", backwards, {{"ends_on", "Deve essere successiva o uguale a starts_on."}}},
      {"slots", bad_slots, {{"slots", "Usa AM, PM o FULL."}}},
      {"segments short of the stay", gap,
       {{"lines[0].segments", "I segmenti devono coprire tutte le date della prenotazione."}}},
      {"unknown pack", Lines({LineInput{"nope", zone_.ID, spots_[1], 1, {}, {}}}),
       {{"lines[0].pack_id", "Pack inesistente."}}},
      {"escape in the internal notes", Notes("chiavi\x1b[31m"),
       {{"notes_internal", "Il testo contiene caratteri non ammessi."}}},
  };
  for (auto& c : cases) {
    // Version 1 is sent in each case. Had an earlier refusal written anything and raised the
    // version, the next case would fail with a version conflict instead of its field error.
    EXPECT_EQ(FieldsOf([&] { Update(id, 1, c.in); }), c.want) << c.name;
  }
  auto with_notes = Request(spots_[1], "2026-07-01", "2026-07-01");
  // Creation applies the notes check too, and reports it under the customer's field.
  with_notes.NotesCustomer = "ombrellone\nvicino al mare\u202e";
  EXPECT_EQ(FieldsOf([&] { Create(with_notes); }),
            (std::vector<configerr::FieldError>{{"notes_customer", "Il testo contiene caratteri non ammessi."}}));
  try {
    // The stored version is 1, so 0 is stale; the error carries the current version for the caller
    // to reload.
    Update(id, 0, Notes("x"));
    ADD_FAILURE() << "stale version accepted";
  } catch (const configerr::VersionConflictError& e) {
    EXPECT_EQ(e.Current(), 1);
  }
  // No expected version is sent from here on, so the status and the missing id are what cause the
  // refusals.
  auto cancelled = StoreBooking("cancelled", {spots_[2]});
  errors::ExpectIs([&] { Update(cancelled.Booking.ID, std::nullopt, Notes("x")); }, ErrNotModifiable, "cancelled");
  errors::ExpectIs([&] { Update(store::NewID(), std::nullopt, Notes("x")); }, ErrBookingNotFound, "missing");

  // After all the refusals the booking still has its first version, its single creation entry in
  // the history and its three days.
  auto stored = bookings_->Get(ctx_, &owner_, est(), id);
  EXPECT_EQ(stored.Booking.Version, 1);
  EXPECT_EQ(stored.History.size(), 1u);
  EXPECT_EQ(Days(id).size(), 3u);
}

TEST_P(ChangeTest, DryRunsSaveNothingAndReportConflicts) {
  auto mine = Create(Request(spots_[0], "2026-07-01", "2026-07-02"));
  Create(Request(spots_[1], "2026-07-02", "2026-07-02"));
  const auto id = mine.Booking.ID;
  // Counted after both bookings exist, so a later difference could only come from the changes
  // below.
  const auto events = BookingEvents().size();

  // The other booking holds this spot on 2 July, so the two stays overlap on that one day. In a
  // dry run the clash comes back in the result and is not thrown.
  auto taken = Lines({OnSpot(spots_[1])});
  taken.DryRun = true;
  auto refused = Update(id, 1, taken);
  EXPECT_FALSE(refused.Applied);
  ASSERT_FALSE(refused.Conflicts.empty());
  EXPECT_EQ(refused.Conflicts[0].SpotID, spots_[1]);
  EXPECT_EQ(refused.Detail.Lines.at(0).SpotID, spots_[0]) << "the booking as stored";
  EXPECT_EQ(refused.Detail.Booking.Version, 1);

  // This spot is free, so the preview shows the new line while keeping version 1.
  auto free = Lines({OnSpot(spots_[2])});
  free.DryRun = true;
  auto preview = Update(id, 1, free);
  EXPECT_FALSE(preview.Applied);
  EXPECT_TRUE(preview.Conflicts.empty());
  EXPECT_EQ(preview.Detail.Lines.at(0).SpotID, spots_[2]) << "the booking as the change would leave it";
  EXPECT_EQ(preview.Detail.Booking.Version, 1) << "nothing was written: the real change sends this version";

  // Read again through the service, since the returned preview alone would not prove that the
  // store was left alone.
  auto stored = bookings_->Get(ctx_, &owner_, est(), id);
  EXPECT_EQ(stored.Booking.Version, 1);
  EXPECT_EQ(stored.Lines.at(0).ID, mine.Lines.at(0).ID);
  EXPECT_EQ(Days(id).front().first, spots_[0]);
  EXPECT_EQ(BookingEvents().size(), events);

  // Outside a dry run the same conflict is the inventory's error.
  taken.DryRun = false;
  // The version is still 1 because neither dry run was saved, so the conflict, not a stale
  // version, stops this call.
  try {
    Update(id, 1, taken);
    ADD_FAILURE() << "a taken spot was given";
  } catch (const availability::ConflictError& e) {
    EXPECT_FALSE(e.Conflicts.empty());
  }
}

TEST_P(ChangeTest, AllocationFollowsTheStatus) {
  // Pricing and allocation are separate: a draft gets a total but no spot rows.
  auto draft = StoreBooking("draft", {spots_[0]});
  auto res = Update(draft.Booking.ID, std::nullopt, Notes("x"));
  EXPECT_TRUE(Days(draft.Booking.ID).empty()) << "a draft holds nothing";
  EXPECT_GT(res.Detail.Booking.TotalAmount, 0) << "but is priced";

  auto held = StoreBooking("held", {spots_[1]});
  res = Update(held.Booking.ID, std::nullopt, Notes("x"));
  EXPECT_EQ(res.Detail.Booking.HoldExpiresAt, created_ + std::chrono::minutes(10));
  // Read straight from the store, because Days folds AM with PM and drops the kind of row.
  auto rows = store::ListBookingSpotAllocations(ctx_, db(), a_, held.Booking.ID);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].Kind, "hold");
  EXPECT_EQ(res.Detail.Booking.Status, "held");
}

TEST_P(ChangeTest, ConfirmedStayGrowsUnderTheAgreedSnapshots) {
  auto created = Create(Request(spots_[0], "2026-07-01", "2026-07-02"));
  const auto id = created.Booking.ID;
  PatchInput longer;
  longer.EndsOn = D("2026-07-04");
  auto res = Update(id, std::nullopt, longer);
  const auto& b = res.Detail.Booking;
  // Four days at 2500.
  EXPECT_EQ(b.TotalAmount, 10000);
  auto json = [](const store::JSON& j) { return nlohmann::json::parse(j.Text()); };  // jsonb reorders
  EXPECT_EQ(json(b.PriceSnapshot), json(created.Booking.PriceSnapshot));
  EXPECT_EQ(json(b.PolicySnapshot), json(created.Booking.PolicySnapshot));
  // For a confirmed booking the new price goes into the current price, and the snapshots agreed at
  // confirmation keep their content.
  EXPECT_EQ(nlohmann::json::parse(b.PriceCurrent.Text())["total"], 10000);
  EXPECT_EQ(Days(id).size(), 4u);
  auto diff = LastDiff(res.Detail);
  EXPECT_EQ(diff["from"], (nlohmann::json{{"starts_on", "2026-07-01"}, {"ends_on", "2026-07-02"}, {"slots", "FULL"},
                                          {"formula", "multi_day"}}));
  EXPECT_EQ(diff["to"]["ends_on"], "2026-07-04");

  // The same change before confirmation replaces both snapshots.
  auto held = StoreBooking("held", {spots_[1]}, "2026-07-01", "2026-07-02");
  // A notes change comes first, so the held booking has already been priced once when the longer
  // stay replaces its snapshot.
  Update(held.Booking.ID, std::nullopt, Notes("x"));
  auto h = Update(held.Booking.ID, std::nullopt, longer).Detail.Booking;
  EXPECT_EQ(h.TotalAmount, 10000);
  // Before confirmation there is one price only: the snapshot itself is rewritten and the current
  // price stays empty.
  EXPECT_TRUE(h.PriceCurrent.Empty());
  EXPECT_EQ(nlohmann::json::parse(h.PriceSnapshot.Text())["total"], 10000);
}

TEST_P(ChangeTest, SplitStaysKeepTheirSegmentsFittedToTheNewStay) {
  auto created = Create(Request(spots_[0], "2026-07-01", "2026-07-03"));
  const auto id = created.Booking.ID;
  auto split = Lines({OnSpot(spots_[0])});
  // The two segments meet without a gap and cover 1 to 3 July exactly, as a split must.
  split.Lines[0].Segments = {{spots_[0], D("2026-07-01"), D("2026-07-02")}, {spots_[1], D("2026-07-03"), D("2026-07-03")}};
  const auto line = Update(id, std::nullopt, split).Detail.Lines.at(0).ID;
  using Days_ = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Days(id), (Days_{{spots_[0], "2026-07-01"}, {spots_[0], "2026-07-02"}, {spots_[1], "2026-07-03"}}));

  // Only the end date is sent, so the stored split is fitted to the new stay: the second spot's
  // segment, 3 July alone, becomes 3-5 July.
  PatchInput longer;
  longer.EndsOn = D("2026-07-05");
  Update(id, std::nullopt, longer);
  EXPECT_EQ(Days(id), (Days_{{spots_[0], "2026-07-01"},
                             {spots_[0], "2026-07-02"},
                             {spots_[1], "2026-07-03"},
                             {spots_[1], "2026-07-04"},
                             {spots_[1], "2026-07-05"}}))
      << "the last segment stretches";

  PatchInput later;
  // The first segment ends on 2 July, before the new start, so it goes; the second starts on the
  // 3rd and needs no cutting.
  later.StartsOn = D("2026-07-03");
  auto res = Update(id, std::nullopt, later);
  EXPECT_EQ(Days(id), (Days_{{spots_[1], "2026-07-03"}, {spots_[1], "2026-07-04"}, {spots_[1], "2026-07-05"}}))
      << "the first segment is dropped";
  // Date changes keep the line and its id, even when one of its segments disappears.
  EXPECT_EQ(res.Detail.Lines.at(0).ID, line);
}

TEST_P(ChangeTest, ExtrasAndCustomerAreRecordedOnlyWhenTheyChange) {
  auto created = Create(Request(spots_[0]));
  const auto id = created.Booking.ID;
  PatchInput in;
  in.CustomerID = customer_;
  // Marks the extras as sent although the list is empty, which replaces them with none and records
  // a count of 0.
  in.ExtrasSet = true;
  auto diff = LastDiff(Update(id, std::nullopt, in).Detail);
  EXPECT_FALSE(diff.contains("customer_changed")) << "the booking's own customer";
  EXPECT_EQ(diff["extras_replaced"], 0);

  // The same patch is sent again with a different customer, so the customer alone decides whether
  // the change is recorded.
  const auto other = AddCustomer("Verdi");
  in.CustomerID = other;
  auto res = Update(id, std::nullopt, in);
  EXPECT_EQ(res.Detail.Booking.CustomerID, other);
  EXPECT_EQ(LastDiff(res.Detail)["customer_changed"], true);
}

// A line that bought back half-days a season-pass holder released keeps them, and the holder's
// credit, through a change that leaves them on the line; only a change that gives them up
// gives the resale back.
TEST_P(ChangeTest, AChangeGivesBackOnlyTheResalesItReallyDrops) {
  auto pass = StoreBooking("confirmed", {spots_[0]}, "2026-06-01", "2026-09-30");
  auto buyer = Create(Request(spots_[0], "2026-07-10", "2026-07-11"));
  const auto line = buyer.Lines.at(0).ID;
  // Seeded after the buyer's booking, because the resale needs that line's id.
  SeedResold(ctx_, db(), a_, pass.Booking, pass.Lines.at(0), "2026-07-10", "AM", line, created_);

  auto releases = std::make_shared<FakeReleases>();
  auto deps = NewDeps();
  deps.Releases = releases;
  // The service is rebuilt so that later updates report to the fake; the bookings above were made
  // with the fixture's own.
  bookings_ = std::make_unique<Service>(deps);

  PatchInput longer;
  longer.EndsOn = D("2026-07-12");
  // Neither change gives up 10 July AM: the first leaves the stay alone and the second only adds
  // 12 July on the same spot.
  for (auto in : {Notes("x"), longer}) {
    Update(buyer.Booking.ID, std::nullopt, in);
    EXPECT_TRUE(releases->unmarked.empty()) << "the resold half-day is still the line's";
  }
  EXPECT_FALSE(releases->marked.empty()) << "new days may still be resold";

  PatchInput later;
  // Starting on the 11th leaves out the resold 10 July, so the line no longer holds its resale and
  // is unmarked once.
  later.StartsOn = D("2026-07-11");
  Update(buyer.Booking.ID, std::nullopt, later);
  EXPECT_EQ(releases->unmarked, std::vector<std::string>{line}) << "the resold day left the stay";

  // The fake only appends, so the earlier entry must go before the next check. The seeded row is
  // still marked as resold, which lets the replacement find it again.
  releases->unmarked.clear();
  auto moved = Lines({OnSpot(spots_[1])});
  Update(buyer.Booking.ID, std::nullopt, moved);
  EXPECT_EQ(releases->unmarked, std::vector<std::string>{line}) << "replaced lines give their resales back";
}

TEST_P(ChangeTest, PolicyApprovalAndTicketRules) {
  policy::Rules short_stays;
  // Two days is the limit: the booking as created just fits, and the five-day stay breaks it.
  short_stays.Duration = policy::Duration{.MaxDays = 2};
  AddPolicy("brevi", 10, true, short_stays);
  auto created = Create(Request(spots_[0], "2026-07-01", "2026-07-02"));
  const auto id = created.Booking.ID;
  PatchInput longer;
  longer.EndsOn = D("2026-07-05");
  try {
    // Unforced, the violation is thrown and the booking stays at two days, so the forced attempt
    // below starts from the same state.
    Update(id, std::nullopt, longer);
    ADD_FAILURE() << "a violation passed unforced";
  } catch (const policy::ViolationError& e) {
    EXPECT_FALSE(e.Violations().empty());
  }
  longer.Force = true;
  auto diff = LastDiff(Update(id, std::nullopt, longer).Detail);
  // Forcing lets the change through but leaves a trace: the diff holds both the flag and the
  // violations it overrode.
  EXPECT_EQ(diff["forced"], true);
  EXPECT_FALSE(diff["violations"].empty());

  // A pack that needs approval: a confirmed booking takes it only from someone who may approve.
  auto vip = Pack("vip");
  db().Exec(ctx_, "UPDATE packs SET requires_approval = $1 WHERE id = $2", {true, vip.ID});
  // The new pack needs a price rule of its own, or the change could fail on pricing before
  // approval matters.
  BaseRule(vip.ID, 3000);
  auto to_vip = Lines({LineInput{vip.ID, zone_.ID, spots_[0], 1, {}, {}}});
  to_vip.Force = true;  // the stay is still too long; forcing does not stand in for approval
  // The API key may not approve, and the force flag does not help it; the owner's identical patch
  // then passes.
  errors::ExpectIs([&] { Update(id, std::nullopt, to_vip, &api_key_); }, ErrApprovalRequired, "API key");
  auto approved = Update(id, std::nullopt, to_vip);
  EXPECT_EQ(LastDiff(approved.Detail)["approved"], true);
  EXPECT_EQ(approved.Detail.Booking.Status, "confirmed") << "a change never changes the status";

  // Inserted with SQL, as the test needs only a ticket row pointing at the booking. From here on
  // even a notes change is refused.
  db().Exec(ctx_,
            "INSERT INTO tickets (id, establishment_id, booking_id, ticket_date, ticket_number, kind, zone_id, "
            "payment_method, gate_token, created_at, updated_at) VALUES ($1, $2, $3, '2026-07-01', 1, 'entry', $4, "
            "'cash', 'gate-token-of-twenty-chars', $5, $5)",
            {store::NewID(), a_.ID(), id, zone_.ID, created_});
  errors::ExpectIs([&] { Update(id, std::nullopt, Notes("x")); }, ErrTicketOwned, "ticket");

  // Automatic assignment leaves the ticket's lines to the ticket endpoints.
  auto other = StoreBooking("confirmed", {""});
  auto pending = [](std::string booking, std::string line) {
    store::PendingLine l;
    l.BookingID = std::move(booking);
    l.ID = std::move(line);
    return l;
  };
  // Lines of the ticket's booking and of another are interleaved, to show that only the middle one
  // is dropped and the rest keep their order.
  auto kept = ServiceTestPeer::WithoutTicketLines(
      ctx_, db(), a_, {pending(other.Booking.ID, "1"), pending(id, "2"), pending(other.Booking.ID, "3")});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].ID, "1");
  EXPECT_EQ(kept[1].ID, "3");
  // An empty list has no bookings to look up and must come back empty.
  EXPECT_TRUE(ServiceTestPeer::WithoutTicketLines(ctx_, db(), a_, {}).empty());
}

TEST_P(ChangeTest, APromoCodeThatNoLongerAppliesIsDroppedFromThePrice) {
  AddPromo("ESTATE", std::nullopt, 0);
  auto in = Request(spots_[0], "2026-07-01", "2026-07-02");
  in.PromoCode = "ESTATE";
  auto created = Create(in);
  // Two days cost 5000, and the code takes off 500.
  ASSERT_EQ(created.Booking.TotalAmount, 4500) << "ten percent off";
  ASSERT_TRUE(created.Booking.PromoCodeID);

  auto discounted = Update(created.Booking.ID, std::nullopt, Notes("x"));
  EXPECT_EQ(discounted.NewTotal, 4500) << "still valid: still applied";

  // Ends the code's validity before the July stay. The next change prices without it, giving the
  // full 5000 and no error.
  db().Exec(ctx_, "UPDATE promo_codes SET valid_to = '2026-05-31' WHERE id = $1", {*created.Booking.PromoCodeID});
  auto res = Update(created.Booking.ID, std::nullopt, Notes("y"));
  EXPECT_EQ(res.NewTotal, 5000) << "expired";
  // The booking still points at the code although the price no longer uses it.
  EXPECT_EQ(res.Detail.Booking.PromoCodeID, created.Booking.PromoCodeID) << "the reference stays";
}

TEST_P(ChangeTest, ABookingHoldingACodesLastUseKeepsItsDiscount) {
  // Two uses allowed and one already taken, so creating this booking takes the second and fills
  // the cap.
  AddPromo("ULTIMO", 2, 1);
  auto in = Request(spots_[0], "2026-07-01", "2026-07-02");
  in.PromoCode = "ULTIMO";
  auto created = Create(in);
  ASSERT_EQ(created.Booking.TotalAmount, 4500);
  const auto promo = *created.Booking.PromoCodeID;

  // Leaving out the booking's own use, one of two is taken, so the discount still applies.
  EXPECT_EQ(Update(created.Booking.ID, std::nullopt, Notes("x")).NewTotal, 4500) << "its own use is not counted again";
  PatchInput longer;
  longer.EndsOn = D("2026-07-03");
  // Three days cost 7500, less ten percent.
  EXPECT_EQ(Update(created.Booking.ID, std::nullopt, longer).NewTotal, 6750) << "re-priced with the discount";

  auto other = Request(spots_[1], "2026-07-01", "2026-07-02");
  other.PromoCode = "ULTIMO";
  EXPECT_EQ(FieldsOf([&] { Create(other); }), (Fields{{"promo_code", "Codice promozionale esaurito."}}))
      << "a new booking still finds it used up";

  // Over its cap even without this booking's use: no discount, and the change still goes through.
  db().Exec(ctx_, "UPDATE promo_codes SET max_uses = 1 WHERE id = $1", {promo});
  auto res = Update(created.Booking.ID, std::nullopt, Notes("y"));
  EXPECT_EQ(res.NewTotal, 7500);
  EXPECT_EQ(res.Detail.Booking.PromoCodeID, promo);
  // The count is still the 2 reached at creation, after three changes to the booking.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT uses FROM promo_codes WHERE id = $1", {promo}).Get<std::int64_t>(0), 2)
      << "changes count no use";
}

// Repeats the tests above for each store dialect the test helper offers.
INSTANTIATE_TEST_SUITE_P(Dialects, ChangeTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
