/*
 * Exercises desk, online and API creations against a test database and checks three things
 * together: the returned detail, the rows left in the tables and the events put in the outbox.
 * Requests start from the shared fixture's ready-made one, are edited in place and go through the
 * service, either in a transaction of its own or inside the caller's. Refusals are checked by
 * their error and then by row counts, since a refused creation must leave nothing behind. The
 * suite runs once per database dialect, and the creation tests use the fixture's fixed instant
 * `created_` to compare times exactly.
 */
#include <gtest/gtest.h>

#include "domain/booking/fixture_testing.h"
#include "errors/testing.h"

namespace velmora::booking {
namespace {

using pricingcfg::Fields;
using pricingcfg::FieldsOf;
using testing::BookingTest;
using testing::D;

class CreateTest : public BookingTest {
 protected:
  // A null principal means the owner here, so a test of the unauthenticated refusal has to call
  // the service itself, as AccessChecks does. The input is taken by value, which lets a test edit
  // and resend its own copy after the call.
  Detail Create(CreateInput in, const auth::Principal* p = nullptr) {
    return bookings_->Create(ctx_, p ? p : &owner_, est(), std::move(in));
  }
  // The input is moved into Create inside the callable, so that callable is good for one run.
  Fields FieldsOfCreate(CreateInput in) {
    return FieldsOf([&] { Create(std::move(in)); });
  }
  // Folds the actor columns into the diff as "@actor", for example "user:" followed by the user
  // id, so that one comparison covers both. A null actor id leaves just the type and the colon. A
  // test comparing the whole object has to list this extra key.
  nlohmann::json CreatedDiff(const std::string& booking_id) {
    auto r = db().QueryOne(ctx_, "SELECT diff, actor_type, actor_id FROM audit_log WHERE entity_id = $1 AND action = "
                                 "'booking.created'",
                           {booking_id});
    auto diff = nlohmann::json::parse(r.Get<std::string>(0));
    diff["@actor"] = r.Get<std::string>(1) + ":" + r.Get<std::optional<std::string>>(2).value_or("");
    return diff;
  }
  // A panel hold of the first spot on the day the requests ask for.
  inventory::HoldView PanelHold() {
    inventory::HoldInput h;
    h.StartsOn = h.EndsOn = D("2026-07-10");
    h.Slots = "FULL";
    h.Items = {store::HoldItem{spots_[0], "", "", 1}};
    return inventory_->CreateHold(ctx_, &owner_, est(), h);
  }
  // Rows are per spot, day and half-day, so one spot for one FULL day counts 2. The kind tells a
  // temporary hold from a lasting reservation.
  std::int64_t SpotRows(const std::string& booking_id, const std::string& kind) {
    return db()
        .QueryOne(ctx_, "SELECT COUNT(*) FROM spot_allocations WHERE booking_id = $1 AND kind = $2", {booking_id, kind})
        .Get<std::int64_t>(0);
  }
};

TEST_P(CreateTest, ConfirmedAtTheDesk) {
  auto d = Create(Request(spots_[0]));
  const auto& b = d.Booking;
  EXPECT_EQ(b.Code, "SO-2026-000001");
  EXPECT_EQ(b.Status, "confirmed");
  EXPECT_EQ(b.Channel, "desk");
  EXPECT_EQ(b.TotalAmount, 2500);
  EXPECT_EQ(b.PaidAmount, 0);
  EXPECT_EQ(b.Version, 1);
  EXPECT_EQ(b.SeasonID, season_);
  // prepareCreate reads the clock once and uses that instant for creation, confirmation and hold
  // expiry, so an exact comparison works.
  EXPECT_EQ(b.ConfirmedAt, created_);
  EXPECT_FALSE(b.HoldExpiresAt);
  EXPECT_EQ(b.CreatedByUserID, owner_.UserID);
  EXPECT_FALSE(b.PriceSnapshot.Empty());
  EXPECT_FALSE(b.PolicySnapshot.Empty());
  ASSERT_EQ(d.Lines.size(), 1u);
  EXPECT_EQ(d.Lines[0].SpotID, spots_[0]);
  EXPECT_EQ(d.Lines[0].AssignmentStatus, "assigned");
  EXPECT_EQ(d.Lines[0].LineTotal, 2500);
  EXPECT_EQ(d.SpotAllocations.size(), 2u);  // AM and PM
  EXPECT_EQ(d.SpotLabels.at(spots_[0]), "A1");
  // Two events go out below, but the history holds audit rows, and a creation writes a single one.
  EXPECT_EQ(d.History.size(), 1u);

  auto events = BookingEvents();
  // The order matters to consumers: recordAs queues booking.created first, then emit adds the
  // event of the initial status.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "booking.created");
  EXPECT_EQ(events[1].first, "booking.confirmed");
  for (const auto& [type, data] : events) {
    EXPECT_EQ(data["spot_ids"], nlohmann::json::array({spots_[0]})) << type;
    EXPECT_EQ(data["dates"], nlohmann::json::array({"2026-07-10"})) << type;
    // A creation has no status before it, so the key must be absent, not present and empty.
    EXPECT_FALSE(data.contains("previous_status")) << type;
  }
  auto diff = CreatedDiff(b.ID);
  // The whole object is compared, so a stray "forced", "hold_id" or "season_pass" on a plain
  // creation fails here. The deposit is taken from the booking, which leaves its amount free to
  // follow the fixture's policy.
  EXPECT_EQ(diff, (nlohmann::json{{"code", "SO-2026-000001"}, {"status", "confirmed"}, {"channel", "desk"},
                                  {"starts_on", "2026-07-10"}, {"ends_on", "2026-07-10"}, {"slots", "FULL"},
                                  {"total_amount", 2500}, {"deposit_due", b.DepositDue}, {"lines", 1},
                                  {"@actor", "user:" + owner_.UserID}}));

  // The next stay of the year takes the next number; the half-days taken are refused.
  EXPECT_EQ(Create(Request(spots_[1])).Booking.Code, "SO-2026-000002");
  // Caught by hand because the content of the conflict is checked, not just its type.
  try {
    Create(Request(spots_[0]));
    ADD_FAILURE() << "no conflict";
  } catch (const availability::ConflictError& e) {
    ASSERT_FALSE(e.Conflicts.empty());
    EXPECT_EQ(e.Conflicts[0].SpotID, spots_[0]);
    EXPECT_EQ(e.Conflicts[0].Reason, "spot_unavailable");
  }
  // writeCreate inserts the booking and its lines before it allocates, so a count of 2 shows that
  // the rollback removed the refused third booking.
  EXPECT_EQ(Count("bookings"), 2);
  EXPECT_EQ(Count("booking_lines"), 2);
}

// The approval policy is in force for every case, yet it changes only the ones that would be
// confirmed: an empty status and "confirmed" both end as awaiting_approval, while a draft and a
// held booking stay as asked. The 72 hours of the approval hold exceed the 24-hour cap because
// validateCreate applies that cap to the requested HoldTTL alone. With no requested time, a held
// booking gets the service's default, 10 minutes here.
TEST_P(CreateTest, InitialStatuses) {
  AddPolicy("approval", 1, true, policy::Rules{.ApprovalRequired = true});
  struct Case {
    const char* requested;
    Duration ttl;
    const char* status;
    const char* kind;  // "": nothing reserved
    Duration hold;     // zero: no hold expiry
    std::vector<std::string> events;
  } cases[] = {
      {"draft", {}, "draft", "", {}, {"booking.created"}},
      {"held", {}, "held", "hold", std::chrono::minutes(10), {"booking.created", "booking.held"}},
      {"held", std::chrono::hours(24), "held", "hold", std::chrono::hours(24), {"booking.created", "booking.held"}},
      {"", {}, "awaiting_approval", "hold", std::chrono::hours(72),
       {"booking.created", "booking.approval_requested"}},
      {"confirmed", {}, "awaiting_approval", "hold", std::chrono::hours(72),
       {"booking.created", "booking.approval_requested"}},
  };
  int day = 10;
  for (const auto& c : cases) {
    // Emptied before each case, so that EventTypes returns the events of this creation alone.
    db().Exec(ctx_, "DELETE FROM outbox_events", {});
    // Days run from 10 to 14 July. The holds of earlier cases stay in place, so reusing a day on
    // the same spot would end in a conflict.
    auto date = fmt::format("2026-07-{:02}", day++);
    auto in = Request(spots_[0], date.c_str(), date.c_str());
    in.Status = c.requested;
    in.HoldTTL = c.ttl;
    auto b = Create(in).Booking;
    EXPECT_EQ(b.Status, c.status) << c.requested;
    if (c.hold == Duration::zero()) {
      EXPECT_FALSE(b.HoldExpiresAt) << c.requested;
    } else {
      EXPECT_EQ(b.HoldExpiresAt, created_ + c.hold) << c.requested;
    }
    // Also true for the case that asked for "confirmed": the time is set only when the decided
    // status is confirmed, whatever was requested.
    EXPECT_FALSE(b.ConfirmedAt);
    // A draft has an empty allocation kind, so writeCreate skips the allocation altogether and no
    // row of the spot is taken.
    EXPECT_EQ(SpotRows(b.ID, "hold"), std::string_view(c.kind) == "hold" ? 2 : 0) << c.requested;
    EXPECT_EQ(EventTypes(), c.events) << c.requested;
  }
}

// A season pass is stored as "season" by default and also when "hold" is asked for; an explicit
// "booking" is kept.
TEST_P(CreateTest, SeasonPassKinds) {
  struct Case {
    const char* kind;
    const char* want;
  } cases[] = {{"", "season"}, {"hold", "season"}, {"booking", "booking"}};
  int spot = 0;
  for (const auto& c : cases) {
    // Each case takes its own spot, as all three reserve the same day.
    auto in = Request(spots_[spot++]);
    in.IsSeasonPass = true;
    in.AllocationKind = c.kind;
    auto d = Create(in);
    EXPECT_EQ(SpotRows(d.Booking.ID, c.want), 2) << c.kind;
    EXPECT_EQ(CreatedDiff(d.Booking.ID)["season_pass"], true);
  }
}

TEST_P(CreateTest, APIKeyCreatesOnTheAPIChannel) {
  auto in = Request(spots_[0]);
  // Set on purpose to a wrong value: checkCreate overwrites the channel for an API key before it
  // validates, so the caller's choice has no effect.
  in.Channel = "desk";
  auto b = Create(in, &api_key_).Booking;
  EXPECT_EQ(b.Channel, "api");
  // checkCreate returns a user id for user principals only. The key is still named, as the actor
  // of the audit row.
  EXPECT_FALSE(b.CreatedByUserID);
  EXPECT_EQ(CreatedDiff(b.ID)["@actor"], "api_key:" + api_key_.APIKeyID);
}

// When the request carries new customer data, Create resolves the customer inside the same
// transaction as the booking. That is what lets a refused allocation undo the customer too; an
// existing customer is resolved before the transaction opens.
TEST_P(CreateTest, NewCustomerIsCreatedWithTheBookingOrNotAtAll) {
  auto in = Request(spots_[0]);
  // Exactly one of the id and the data may be given, so the fixture's customer has to go first.
  in.CustomerID.clear();
  in.Customer = customer::Input{.FirstName = "Ugo", .LastName = "Neri"};
  auto d = Create(in);
  EXPECT_EQ(d.Customer.LastName, "Neri");
  // The fixture's own customer and the new one.
  EXPECT_EQ(Count("customers"), 2);
  // The spot is taken now: the refusal takes the new customer with it.
  in.Customer->LastName = "Verdi";
  EXPECT_THROW(Create(in), availability::ConflictError);
  EXPECT_EQ(Count("customers"), 2);
}

TEST_P(CreateTest, PromoCodes) {
  AddPromo("ESTATE", 2, 1);
  AddPromo("FINITO", 1, 1);
  auto in = Request(spots_[0]);
  // Blanks around the code and its letter case must not matter: this still finds ESTATE and takes
  // its last use, bringing the total from 2500 to 2250.
  in.PromoCode = "  estate ";
  auto d = Create(in);
  EXPECT_EQ(d.Booking.TotalAmount, 2250);
  ASSERT_TRUE(d.Booking.PromoCodeID);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT uses FROM promo_codes WHERE id = $1", {*d.Booking.PromoCodeID})
                .Get<std::int64_t>(0),
            2);

  // Used up: refused, also for a draft, and nothing is stored.
  for (const char* status : {"", "draft"}) {
    auto again = Request(spots_[1]);
    again.PromoCode = "ESTATE";
    again.Status = status;
    EXPECT_EQ(FieldsOfCreate(again), (Fields{{"promo_code", "Codice promozionale esaurito."}})) << status;
  }
  auto unknown = Request(spots_[1]);
  unknown.PromoCode = "NESSUNO";
  EXPECT_EQ(FieldsOfCreate(unknown), (Fields{{"promo_code", "Codice promozionale inesistente."}}));
  // After the three refusals only the first booking is left, with its AM and PM rows.
  EXPECT_EQ(Count("bookings"), 1);
  EXPECT_EQ(Count("spot_allocations"), 2);
}

// The two checks run in a fixed order in prepareCreate: violations first, then the expected total.
// Without Force the first one throws; with Force it is passed over, and 2400 against a quote of
// 2500 still fails. Force never excuses a changed total.
TEST_P(CreateTest, RulesAndExpectedTotal) {
  AddPolicy("short lead", 1, true, policy::Rules{.MaxLeadTimeDays = 1});
  auto in = Request(spots_[0]);
  EXPECT_THROW(Create(in), policy::ViolationError);
  in.ExpectedTotal = 2400;
  in.Force = true;
  errors::ExpectIs([&] { Create(in); }, ErrTotalChanged);
  // Both refusals come before the write transaction starts, since this request names an existing
  // customer.
  EXPECT_EQ(Count("bookings"), 0);

  in.ExpectedTotal = 2500;
  auto b = Create(in).Booking;
  auto diff = CreatedDiff(b.ID);
  // Recorded only when Force actually overrode something, along with the violations it overrode.
  EXPECT_EQ(diff["forced"], true);
  ASSERT_TRUE(diff["violations"].is_array());
  EXPECT_FALSE(diff["violations"].empty());
}

// Prices come from the rules as committed, whoever commits them: a rule changed by another
// handle on the database prices the next booking, and a change rolled back prices nothing after
// it (though it prices what runs inside its transaction).
TEST_P(CreateTest, PricesFollowTheRulesAsCommitted) {
  EXPECT_EQ(Create(Request(spots_[0])).Booking.TotalAmount, 2500);
  // Edits the stored action as text, replacing the first occurrence of the old amount. The lambda
  // returns nothing because ASSERT_NE needs a void function; on failure it leaves before the
  // update.
  auto setAmount = [&](store::Querier& q, const std::string& from, const std::string& to) {
    auto action = q.QueryOne(ctx_, "SELECT action FROM price_rules WHERE establishment_id = $1", {est()})
                      .Get<std::string>(0);
    auto at = action.find(from);
    ASSERT_NE(at, std::string::npos) << action;
    action.replace(at, from.size(), to);
    q.Exec(ctx_, "UPDATE price_rules SET action = $1 WHERE establishment_id = $2", {action, est()});
  };
  // Without a URL there is nothing for a second handle to open, so the change goes through the
  // service's own handle.
  auto other = t_->url.empty() ? nullptr : store::Open(ctx_, t_->url, "", false);
  setAmount(other ? *other : db(), "2500", "3100");
  EXPECT_EQ(Create(Request(spots_[1])).Booking.TotalAmount, 3100);

  EXPECT_THROW(store::RunInTx(ctx_, db(),
                              [&](store::Tx& tx) {
                                setAmount(tx, "3100", "4200");
                                // CreateInTx reads its prices through the caller's transaction, so
                                // it sees the uncommitted 4200.
                                auto inside = bookings_->CreateInTx(ctx_, tx, &owner_, a_, Request(spots_[2]));
                                EXPECT_EQ(inside.Booking.TotalAmount, 4200);
                                throw std::runtime_error("undone");
                              }),
               std::runtime_error);
  // The same spot is free again because the rollback removed the inner booking, and the price is
  // back to 3100. A rule kept from inside the transaction would show up here as 4200.
  EXPECT_EQ(Create(Request(spots_[2])).Booking.TotalAmount, 3100);
}

// What a desk creation sends to the database once its statements are prepared and its reference
// data is kept, on PostgreSQL, where each one is a round trip. A change that adds one fails here.
TEST_P(CreateTest, ADeskCreationsRoundTrips) {
  if (GetParam() != "postgres") GTEST_SKIP() << "round trips are PostgreSQL's";
  // With a smaller cache, statements could be evicted and prepared again, which would upset the
  // counts below.
  if (store::TestDB::TestOptions().statementCache < store::OpenOptions{}.statementCache) {
    GTEST_SKIP() << "counted with the whole statement cache";
  }
  // This one prepares the statements and fills the reference data; only the second creation is
  // measured.
  Create(Request(spots_[0]));
  auto before = db().Counted();
  Create(Request(spots_[1]));
  auto after = db().Counted();
  EXPECT_EQ(after.prepares, before.prepares) << "a statement prepared again";
  EXPECT_LE(after.roundTrips - before.roundTrips, 9u);
  // BEGIN travels with the first statement, the booking row with its lines, the numbering lock
  // with the read of the last code, and the audit row, the events (one statement for both) and
  // the code given last with COMMIT. The spots read for the pricing serve the allocation, and the
  // allocation's reference data (pools, components, quota agreements) costs one version read.
  EXPECT_LE(after.statements - before.statements, 15u);
}

// The detail as an answer shows it: JSON columns by value, not by their stored text.
nlohmann::json Shown(const Detail& d) {
  // Parsing removes differences of spacing and key order between the text that was written and the
  // text the database returns. An empty column becomes null.
  auto js = [](const store::JSON& j) { return j.Empty() ? nlohmann::json() : nlohmann::json::parse(j.Text()); };
  // Microseconds are the precision that createdDetail truncates to, so both sides can be compared
  // as text.
  auto at = [](std::optional<Instant> t) { return t ? FormatRFC3339Micros(*t) : std::string("-"); };
  const auto& b = d.Booking;
  nlohmann::json out;
  out["booking"] = {b.ID, b.EstablishmentID, b.Code, b.CustomerID, b.Channel, b.Status, b.StartsOn.String(),
                    b.EndsOn.String(), b.Slots.String(), b.Formula, b.SeasonID.value_or("-"), b.IsSeasonPass,
                    js(b.PriceSnapshot), js(b.PriceCurrent), b.TotalAmount, b.PaidAmount, b.DepositDue,
                    js(b.PolicySnapshot), b.PromoCodeID.value_or("-"), b.AgreementID.value_or("-"), at(b.HoldExpiresAt),
                    b.HoldID.value_or("-"), b.NotesCustomer, b.NotesInternal, b.CreatedByUserID.value_or("-"),
                    at(b.ConfirmedAt), b.Test, b.PartnerID.value_or("-"), b.GroupName, b.Version, at(b.CreatedAt),
                    at(b.UpdatedAt)};
  out["customer"] = {d.Customer.ID, d.Customer.LastName, d.Customer.Version};
  // Added in the order the detail gives them, so the comparison covers sorting too: lines by sort
  // order then id, allocations by date, slot and spot.
  for (const auto& l : d.Lines) {
    out["lines"].push_back({l.ID, l.EstablishmentID, l.BookingID, l.PackID, l.ZoneID, l.SpotID.value_or("-"),
                            l.AssignmentStatus, l.Quantity, l.PriceCategory, l.LineTotal, l.SortOrder, at(l.CreatedAt),
                            at(l.UpdatedAt)});
  }
  for (const auto& a : d.SpotAllocations) {
    out["spots"].push_back({a.ID, a.EstablishmentID, a.SpotID, a.Date.String(), a.Slot, a.Kind,
                            a.BookingID.value_or("-"), a.BookingLineID.value_or("-"), a.HoldID.value_or("-"),
                            at(a.ExpiresAt), at(a.CreatedAt)});
  }
  // Compared by number only, as are the extras, payments and refund requests.
  out["pools"] = d.PoolAllocations.size();
  out["extras"] = d.Extras.size();
  for (const auto& h : d.History) {
    out["history"].push_back({h.ID, h.EstablishmentID, h.ActorType, h.ActorID, h.Action, h.EntityType, h.EntityID,
                              js(h.Diff), h.IP, at(h.CreatedAt)});
  }
  out["payments"] = d.Payments.size();
  out["refunds"] = d.RefundRequests.size();
  out["labels"] = d.SpotLabels;
  out["packs"] = d.PackCodes;
  out["extra_codes"] = d.ExtraCodes;
  out["moved"] = d.LastMove.has_value();
  out["agreement"] = d.Affiliation.Agreement ? d.Affiliation.Agreement->ID : "-";
  out["verified"] = d.Affiliation.Verification.has_value();
  return out;
}

// A creation answers from what it wrote; a read afterwards must give the same detail, whatever
// kind of creation it was.
TEST_P(CreateTest, TheAnswerIsWhatAReadGivesAfterwards) {
  // The cases cover both ways of answering. The new customer and the split stay set readBack, so
  // their detail is loaded from the database, while the others are assembled from the rows in
  // memory.
  auto agreement = AddAgreement({});
  struct Case {
    const char* name;
    std::function<void(CreateInput&)> change;
  } cases[] = {
      {"one day", [](CreateInput&) {}},
      {"held for three days",
       [&](CreateInput& in) {
         in = Request(spots_[1], "2026-07-12", "2026-07-14");
         in.Status = "held";
       }},
      {"a draft", [](CreateInput& in) { in.Status = "draft"; }},
      {"with notes and an agreement",
       [&](CreateInput& in) {
         // prepareCreate trims the notes before building the row, so the answer and the stored row
         // must both lack the outer blanks.
         in.NotesCustomer = "  ombrellone vicino al mare ";
         in.AgreementID = agreement;
       }},
      {"a new customer",
       [](CreateInput& in) {
         in.CustomerID.clear();
         in.Customer = customer::Input{.FirstName = "Ugo", .LastName = "Neri"};
       }},
      {"a split stay",
       [&](CreateInput& in) {
         in = Request(spots_[2], "2026-07-20", "2026-07-22");
         // A split line names its spots in the segments, so its own spot is cleared.
         in.Lines[0].SpotID.clear();
         in.Lines[0].Segments = {{spots_[2], D("2026-07-20"), D("2026-07-21")},
                                 {spots_[0], D("2026-07-22"), D("2026-07-22")}};
       }},
  };
  int day = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each on a day of its own, so that every spot is free.
    auto in = Request(spots_[0]);
    in.StartsOn = in.EndsOn = D("2026-07-01").AddDays(day++);
    c.change(in);
    auto made = Create(in);
    auto read = bookings_->Get(ctx_, &owner_, est(), made.Booking.ID);
    EXPECT_EQ(Shown(made).dump(1), Shown(read).dump(1));
  }
}

// The request names no agreement, so prepareCreate falls back to the customer's. It then prices
// the stay, 2000 in place of 2500, and is stored on the booking.
TEST_P(CreateTest, TheCustomersAgreementPrices) {
  auto agreement = AddAgreement({});
  customer_ = AddCustomer("Bianchi", agreement);
  auto b = Create(Request(spots_[0])).Booking;
  EXPECT_EQ(b.AgreementID, agreement);
  EXPECT_EQ(b.TotalAmount, 2000);
}

// The panel hold already occupies the half-days that the request wants. Naming it makes
// writeCreate convert the hold instead of allocating afresh, so its two rows end up under the
// booking.
TEST_P(CreateTest, ConvertsAPanelHold) {
  auto hold = PanelHold();

  auto in = Request(spots_[0]);
  in.HoldID = hold.ID;
  in.Status = "held";
  auto d = Create(in);
  EXPECT_EQ(d.Booking.HoldID, hold.ID);
  EXPECT_EQ(SpotRows(d.Booking.ID, "hold"), 2);
  EXPECT_EQ(CreatedDiff(d.Booking.ID)["hold_id"], hold.ID);
  EXPECT_EQ(inventory_->GetHold(ctx_, &owner_, est(), hold.ID).Status, "converted");
}

// A hold that does not exist is not found before the booking is written; one that was released
// is a conflict. Either way nothing stays behind.
TEST_P(CreateTest, AHoldThatIsNoLongerThereWritesNothing) {
  auto released = PanelHold();
  inventory_->ReleaseHold(ctx_, &owner_, est(), released.ID, "");

  struct Case {
    const char* name;
    std::string hold_id;
    const errors::Sentinel& want;
  } cases[] = {
      {"unknown id", store::NewID(), store::ErrNotFound},
      {"no id at all", "not-a-hold", store::ErrNotFound},
      {"released", released.ID, inventory::ErrHoldNotActive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Request(spots_[0]);
    in.HoldID = c.hold_id;
    in.Status = "held";
    // The released hold still exists, so it passes the early lookup and is refused at conversion,
    // after the booking and its lines were inserted. For that case the zero counts prove the
    // rollback.
    errors::ExpectIs([&] { Create(in); }, c.want);
    EXPECT_EQ(Count("bookings"), 0);
    EXPECT_EQ(Count("booking_lines"), 0);
  }
}

// The refusals come from successive stages: validateCreate collects its errors together, the
// customer rule is looked at only once those pass, and status and agreement fail later, in
// prepareCreate. The stay limit counts the days between the dates, so a one-day stay is 0, 366 is
// accepted and 367 is refused.
TEST_P(CreateTest, RequestRules) {
  auto base = Request(spots_[0]);
  struct Case {
    std::string name;
    std::function<void(CreateInput&)> edit;
    Fields want;
  } cases[] = {
      {"unknown channel", [](CreateInput& in) { in.Channel = "fax"; }, {{"channel", "Canale sconosciuto."}}},
      {"no days",
       [](CreateInput& in) { in.StartsOn = in.EndsOn = {}; },
       {{"starts_on", "Campo obbligatorio."}, {"ends_on", "Campo obbligatorio."}}},
      {"ends before", [](CreateInput& in) { in.EndsOn = D("2026-07-09"); },
       {{"ends_on", "Deve essere successiva o uguale a starts_on."}}},
      {"367 days", [](CreateInput& in) { in.EndsOn = in.StartsOn.AddDays(367); },
       {{"ends_on", "Durata massima un anno."}}},
      {"several at once, in rule order",
       [](CreateInput& in) {
         in.Slots = calendar::Slots("full");
         in.Formula.clear();
         in.Lines.clear();
         // One nanosecond over the limit: exactly 24 hours is still accepted.
         in.HoldTTL = std::chrono::hours(24) + std::chrono::nanoseconds(1);
       },
       {{"slots", "Usa AM, PM o FULL."},
        {"formula", "Campo obbligatorio."},
        {"lines", "Almeno una riga."},
        {"hold_ttl_seconds", "Durata dell'hold non valida (massimo 24 ore)."}}},
      {"negative hold", [](CreateInput& in) { in.HoldTTL = -std::chrono::seconds(1); },
       {{"hold_ttl_seconds", "Durata dell'hold non valida (massimo 24 ore)."}}},
      {"no customer", [](CreateInput& in) { in.CustomerID.clear(); },
       {{"customer_id", "Indica il cliente o i suoi dati."}}},
      {"initial status", [](CreateInput& in) { in.Status = "pending_payment"; },
       {{"status", "Stato iniziale non ammesso: usa draft, held o confirmed."}}},
      {"both customers", [](CreateInput& in) { in.Customer = customer::Input{.FirstName = "Ugo", .LastName = "Neri"}; },
       {{"customer", "Indica il cliente esistente oppure i dati di un nuovo cliente, non entrambi."}}},
      {"unknown agreement", [](CreateInput& in) { in.AgreementID = store::NewID(); },
       {{"agreement_id", "Convenzione inesistente."}}},
      {"agreement that is no id", [](CreateInput& in) { in.AgreementID = "not-an-agreement"; },
       {{"agreement_id", "Convenzione inesistente."}}},
  };
  for (const auto& c : cases) {
    auto in = base;
    c.edit(in);
    EXPECT_EQ(FieldsOfCreate(in), c.want) << c.name;
  }
  EXPECT_EQ(Count("bookings"), 0);
  EXPECT_EQ(Count("customers"), 1);
}

TEST_P(CreateTest, AccessChecks) {
  errors::ExpectIs([&] { bookings_->Create(ctx_, nullptr, est(), Request(spots_[0])); }, auth::ErrUnauthenticated);
  errors::ExpectIs([&] { bookings_->Create(ctx_, &viewer_, est(), Request(spots_[0])); }, auth::ErrForbidden);
  // Inside a caller's transaction the same checks hold.
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    // ExpectIs catches the refusal inside the callback, so the transaction itself goes on and ends
    // normally.
    errors::ExpectIs([&] { bookings_->CreateInTx(ctx_, tx, nullptr, a_, Request(spots_[0])); },
                     auth::ErrUnauthenticated);
    errors::ExpectIs([&] { bookings_->CreateInTx(ctx_, tx, &viewer_, a_, Request(spots_[0])); }, auth::ErrForbidden);
  });
}

TEST_P(CreateTest, SplitStay) {
  auto in = Request(spots_[0], "2026-07-10", "2026-07-12");
  in.Lines[0].SpotID.clear();
  in.Lines[0].Segments = {{spots_[0], D("2026-07-10"), D("2026-07-11")}, {spots_[1], D("2026-07-12"), D("2026-07-12")}};
  auto gap = in;
  // Moves the second segment to 13 July, which leaves the 12th uncovered and runs past the end of
  // the stay.
  gap.Lines[0].Segments[1].StartsOn = gap.Lines[0].Segments[1].EndsOn = D("2026-07-13");
  auto fields = FieldsOfCreate(gap);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].Field, "lines[0].segments");

  auto d = Create(in);
  std::map<std::string, int> rows;
  for (const auto& a : d.SpotAllocations) ++rows[a.SpotID];
  // Two days on the first spot and one on the second, at two half-days each: 4 and 2.
  EXPECT_EQ(rows, (std::map<std::string, int>{{spots_[0], 4}, {spots_[1], 2}}));
  auto events = BookingEvents();
  ASSERT_EQ(events.size(), 2u);
  // The event lists the days of both segments as one run.
  EXPECT_EQ(events[1].second["dates"], nlohmann::json::array({"2026-07-10", "2026-07-11", "2026-07-12"}));
}

// A new customer, its booking and all the booking's rows go when the booking's event cannot be written.
TEST_P(CreateTest, AFailedEventLeavesNothing) {
  if (db().IsPostgres()) {
    db().ExecScript(ctx_, "CREATE FUNCTION fail_booking_event() RETURNS trigger AS $$ BEGIN IF NEW.type = "
                          "'booking.created' THEN RAISE EXCEPTION 'injected failure'; END IF; RETURN NEW; END $$ "
                          "LANGUAGE plpgsql; CREATE TRIGGER fail_booking_event BEFORE INSERT ON outbox_events FOR EACH "
                          "ROW EXECUTE FUNCTION fail_booking_event();");
  } else {
    db().ExecScript(ctx_, "CREATE TRIGGER fail_booking_event BEFORE INSERT ON outbox_events WHEN NEW.type = "
                          "'booking.created' BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  }
  auto in = Request(spots_[0]);
  in.CustomerID.clear();
  // A new customer puts one more row in the transaction that has to be undone.
  in.Customer = customer::Input{.FirstName = "Ugo", .LastName = "Neri"};
  try {
    Create(in);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    // On PostgreSQL the event travels with the commit, which fails with the database's own text.
    std::string_view what = e.what();
    EXPECT_TRUE(what.starts_with("booking: outbox booking.created: ") ||
                (db().IsPostgres() && what.find("injected failure") != std::string_view::npos))
        << what;
  }
  for (const char* table : {"bookings", "booking_lines", "spot_allocations", "audit_log WHERE entity_type = 'booking'"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
  EXPECT_EQ(Count("customers"), 1);
}

// An online creation refused at the zone's online quota leaves nothing, and the next goes through.
TEST_P(CreateTest, AnOnlineCreationOverTheQuotaIsRefusedWhole) {
  // One online place in the zone: the two-spot request exceeds it, while a single spot fits,
  // provided the refused attempt left nothing that counts against it.
  db().Exec(ctx_, "UPDATE zones SET online_quota = $1 WHERE id = $2", {R"({"type":"count","value":1})", zone_.ID});
  auto two = Request(spots_[0]);
  two.Channel = "online";
  two.Lines.push_back(LineInput{pack_.ID, zone_.ID, spots_[1], 1, {}, {}});
  errors::ExpectIs([&] { Create(two); }, availability::ErrOnlineQuotaExceeded);
  EXPECT_EQ(Count("spot_allocations"), 0);
  auto one = Request(spots_[0]);
  one.Channel = "online";
  EXPECT_EQ(Create(one).SpotAllocations.size(), 2u);
}

// Inside a caller's transaction the detail shows that transaction's rows, and the caller's
// rollback takes everything with it.
TEST_P(CreateTest, InTheCallersTransaction) {
  EXPECT_THROW(store::RunInTx(ctx_, db(),
                              [&](store::Tx& tx) {
                                auto d = bookings_->CreateInTx(ctx_, tx, &owner_, a_, Request(spots_[0]));
                                EXPECT_EQ(d.Booking.Status, "confirmed");
                                EXPECT_EQ(d.Lines.size(), 1u);
                                EXPECT_EQ(d.SpotAllocations.size(), 2u);
                                EXPECT_EQ(d.History.size(), 1u);
                                // Read through the same transaction, the booking must already show
                                // its code and both half-days before any commit.
                                auto again = bookings_->DetailInTx(ctx_, tx, a_, d.Booking.ID);
                                EXPECT_EQ(again.Booking.Code, d.Booking.Code);
                                EXPECT_EQ(again.SpotAllocations.size(), 2u);
                                errors::ExpectIs([&] { bookings_->DetailInTx(ctx_, tx, a_, store::NewID()); },
                                                 ErrBookingNotFound);
                                // Throwing out of the callback is how the caller makes RunInTx
                                // roll back.
                                throw std::runtime_error("caller gives up");
                              }),
               std::runtime_error);
  for (const char* table : {"bookings", "booking_lines", "spot_allocations", "audit_log WHERE entity_type = 'booking'"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
  EXPECT_TRUE(EventTypes().empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, CreateTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
