/*
 * Drives the ticket assignment endpoints over HTTP and checks the answers against the rows in the
 * store. Tickets are written straight into the store in the waiting state, then assigned, moved or
 * placed by the automatic run through requests of different users. The tests cover version checks
 * by If-Match, the refusals with their error types and field messages, and dry runs compared with
 * real ones. The last one checks that IDs of a sister establishment are refused. Each test runs
 * once per database dialect.
 */
#include <gtest/gtest.h>

#include "http/admin/bookings_fixture_testing.h"
#include "http/admin/kit.h"
#include "store/bookings.h"
#include "store/seed_testing.h"
#include "store/tickets.h"

namespace velmora::http::admin::paneltest {
namespace {

// The booking panel with tickets sold zone first: each a confirmed booking of the day whose line
// waits in "front" with no spot.
class TicketAssignPanel : public BookingPanel {
 protected:
  // Writes the booking first, then its line, then the ticket, because the later rows refer to the
  // booking's ID. The line has a zone but no spot, which is what makes the ticket wait. Nothing
  // goes through the sale service, so the test controls the number and the kind.
  store::Ticket Waiting(std::int64_t number, const char* kind = "sale") {
    store::Booking b;
    b.ID = store::NewID();
    // The code is derived from the ticket number to keep it distinct within a test: number 1 gives
    // SO-2026-101.
    b.Code = "SO-2026-" + std::to_string(100 + number);
    b.CustomerID = customer_;
    b.Channel = "desk";
    b.Status = "confirmed";
    b.StartsOn = b.EndsOn = calendar::Date::Parse("2026-07-10");
    b.Slots = calendar::Slots("FULL");
    b.Formula = "day";
    b.TotalAmount = 2500;
    b.Version = 1;
    b.CreatedAt = b.UpdatedAt = kT0;
    store::InsertBooking(ctx_, db(), sole_, b);
    store::BookingLine l;
    l.ID = store::NewID();
    l.BookingID = b.ID;
    l.PackID = pack_;
    l.ZoneID = zone_;
    l.AssignmentStatus = "pending";
    l.CreatedAt = l.UpdatedAt = kT0;
    std::vector<store::BookingLine> lines{l};
    store::InsertBookingLines(ctx_, db(), sole_, lines);
    store::Ticket t;
    t.ID = store::NewID();
    t.BookingID = b.ID;
    t.TicketDate = b.StartsOn;
    t.TicketNumber = number;
    t.Kind = kind;
    t.ZoneID = zone_;
    // Just a "sale" ticket waits for a spot; an "entry" one never takes one. The string_view is
    // needed because == on two const char* would compare addresses, not text.
    t.NeedsAssignment = std::string_view(kind) == "sale";
    t.PaymentMethod = "cash";
    t.GateToken = store::NewID();
    t.CreatedAt = t.UpdatedAt = kT0;
    store::InsertTicket(ctx_, db(), sole_, t);
    return t;
  }

  std::string Tickets(const std::string& rest) const {
    return "/api/admin/v1/establishments/" + sole_.ID() + "/tickets" + rest;
  }
  // Leaves the version member out unless one is given, so a test can send a version in the body
  // that contradicts the header.
  json Spot(const std::string& spot, std::optional<int> version = std::nullopt) const {
    json j{{"spot_id", spot}};
    if (version) j["version"] = *version;
    return j;
  }
};

TEST_P(TicketAssignPanel, AssignAndMoveAnswerTheTicketWithItsNewVersion) {
  auto t = Waiting(1);
  // The body says version 9 while the header says 1, the ticket's real version. The 200 shows that
  // the header alone decides.
  auto a = Do("POST", Tickets("/" + t.ID + "/assign"), operator_, Spot(spots_[0], 9).dump(), IfMatch("\"1\""));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("ETag"), "\"2\"");
  auto j = JSON(a);
  EXPECT_EQ(j["needs_assignment"], false);
  EXPECT_EQ(j["state"], "assigned");
  EXPECT_EQ(j["spot_id"], spots_[0]);
  EXPECT_EQ(j["spot_label"], "A1");
  EXPECT_EQ(j["version"], 2);

  // With "*" any version matches, so the 409 comes from the ticket already having a spot. Changing
  // the spot is the job of move.
  auto again = Do("POST", Tickets("/" + t.ID + "/assign"), operator_, Spot(spots_[1]).dump(), IfMatch("*"));
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(TypeOf(again), "assignment_conflict");
  // The assignment raised the version to 2, so the "1" that worked before is now out of date.
  auto stale = Do("POST", Tickets("/" + t.ID + "/move"), operator_, Spot(spots_[1]).dump(), IfMatch("\"1\""));
  EXPECT_EQ(TypeOf(stale), "version_conflict") << stale.body;
  // The refused calls in between did not raise the version: the move goes from 2 to 3.
  auto moved = Do("POST", Tickets("/" + t.ID + "/move"), operator_, Spot(spots_[1]).dump(), IfMatch("*"));
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.Header("ETag"), "\"3\"");
  EXPECT_EQ(JSON(moved)["spot_label"], "A2");
}

TEST_P(TicketAssignPanel, RefusalsOfAPlacement) {
  auto t = Waiting(1);
  auto entry = Waiting(2, "entry");
  // Books the third spot beforehand, so the "taken spot" case has something to collide with.
  Create(Body(spots_[2]));
  const auto assign = Tickets("/" + t.ID + "/assign");
  struct Case {
    const char* name;
    std::string target, who, body, headers;
    int status;
    std::string type;
    std::vector<std::string> fields;
  };
  // Each case starts from a valid assignment and spoils one thing, so the expected error can have
  // a single cause. A missing If-Match gives 428, while a blank or malformed one gives 400.
  const Case cases[] = {
      {"no If-Match", assign, operator_, Spot(spots_[0]).dump(), "", 428, "precondition_required", {}},
      {"blank If-Match", assign, operator_, Spot(spots_[0]).dump(), IfMatch(" "), 400, "bad_request", {}},
      {"bad If-Match", assign, operator_, Spot(spots_[0]).dump(), IfMatch("\"x\""), 400, "validation_failed",
       {"If-Match: " + std::string(kBadIfMatch)}},
      {"unreadable body", assign, operator_, "{", IfMatch("*"), 400, "bad_request", {}},
      {"spot id", assign, operator_, Spot("A1").dump(), IfMatch("*"), 400, "validation_failed",
       {"spot_id: Postazione non valida."}},
      {"taken spot", assign, operator_, Spot(spots_[2]).dump(), IfMatch("*"), 409, "spot_unavailable", {}},
      {"viewer", assign, viewer_, Spot(spots_[0]).dump(), IfMatch("*"), 403, "forbidden", {}},
      {"unknown ticket", Tickets("/" + store::NewID() + "/move"), operator_, Spot(spots_[0]).dump(), IfMatch("*"),
       404, "not_found", {}},
      {"entry ticket", Tickets("/" + entry.ID + "/move"), operator_, Spot(spots_[0]).dump(), IfMatch("*"), 400,
       "validation_failed", {"ticket_id: Un biglietto d'ingresso non occupa una postazione."}},
  };
  for (const auto& c : cases) {
    auto a = Do("POST", c.target, c.who, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(TypeOf(a), c.type) << c.name;
    // Field messages are compared just for the cases that list them; the others are told apart by
    // status and type.
    if (!c.fields.empty()) {
      EXPECT_EQ(Fields(a), c.fields) << c.name;
    }
  }
  // After all the refusals the ticket must still be waiting, which shows that none of them placed
  // it halfway.
  EXPECT_TRUE(store::GetTicket(ctx_, db(), sole_, t.ID).NeedsAssignment);
}

TEST_P(TicketAssignPanel, TheWaitingListAndTheAutomaticAssignment) {
  // Takes the caller as a parameter and asks again each time, so the same list can be compared
  // before and after a run.
  auto list = [&](const std::string& who) {
    return Do("GET", Tickets("/unassigned?date=2026-07-10"), who);
  };
  auto empty = list(viewer_);
  ASSERT_EQ(empty.status, 200) << empty.body;
  // An empty day answers an empty array, not a missing member or null.
  EXPECT_EQ(JSON(empty), (json{{"items", json::array()}}));
  // A real run with nothing to place is still a success and reports applied as true with two empty
  // lists.
  auto nothing = Do("POST", Tickets("/auto-assign"), operator_, R"({"date":"2026-07-10"})");
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  EXPECT_EQ(JSON(nothing), (json{{"applied", true}, {"assigned", json::array()}, {"unassigned", json::array()}}));

  auto t1 = Waiting(1);
  auto t2 = Waiting(2);
  auto items = JSON(list(viewer_))["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], t1.ID);
  EXPECT_EQ(items[0]["state"], "unassigned");
  EXPECT_EQ(Fields(Do("GET", Tickets("/unassigned?date=2026-07-10&zone_id=x"), viewer_)),
            std::vector<std::string>{"zone_id: Zona non valida."});
  // A viewer may read the waiting list but not start the assignment.
  EXPECT_EQ(Do("POST", Tickets("/auto-assign"), viewer_, R"({"date":"2026-07-10"})").status, 403);

  // The dry run must come before the real one: it has to leave both tickets waiting, so that the
  // second call starts from the same state and can be held to the same plan.
  auto dry = Do("POST", Tickets("/auto-assign"), operator_, R"({"date":"2026-07-10","dry_run":true})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.Header("ETag"), "");
  // The tickets are served in number order and the spots in label order, so ticket 1 gets A1 and
  // ticket 2 gets A2.
  auto plan = json{{"applied", false},
                   {"assigned",
                    {{{"ticket_id", t1.ID}, {"ticket_number", 1}, {"spot_id", spots_[0]}, {"spot_label", "A1"}},
                     {{"ticket_id", t2.ID}, {"ticket_number", 2}, {"spot_id", spots_[1]}, {"spot_label", "A2"}}}},
                   {"unassigned", json::array()}};
  EXPECT_EQ(JSON(dry), plan);
  EXPECT_EQ(JSON(list(viewer_))["items"].size(), 2u) << "a dry run changes nothing";

  auto real = Do("POST", Tickets("/auto-assign"), operator_, R"({"date":"2026-07-10"})");
  ASSERT_EQ(real.status, 200) << real.body;
  // Apart from the applied flag, the real run must answer exactly what the dry run promised.
  plan["applied"] = true;
  EXPECT_EQ(JSON(real), plan);
  EXPECT_EQ(JSON(list(viewer_)), (json{{"items", json::array()}}));
  // Looks past the answer into the store: the spot must have reached the booking's line, not just
  // the ticket.
  EXPECT_EQ(store::ListBookingLines(ctx_, db(), sole_, {t2.BookingID}).at(0).SpotID, spots_[1]);
}

// The owner reaches both establishments of the organisation, yet a zone, customer or agreement
// of the other one named in a body here is no row of this one: refused on its field, never
// answered as a plan over nothing or a search with unpriced proposals.
TEST_P(TicketAssignPanel, BodyIdsOfTheOrganisationsOtherEstablishmentAreRefused) {
  const auto waiting = Waiting(1);
  // Seeds rows directly for a second establishment of the same organisation, using this test's
  // database and organisation ID, so the IDs below exist but belong elsewhere.
  store::seed::World luna_rows;
  luna_rows.q = &db();
  luna_rows.org = org_.ID;
  const auto luna = Est(org_, "luna");
  const auto luna_zone = luna_rows.Zone(luna, luna_rows.Map(luna), "front");
  const auto luna_customer = luna_rows.Customer(luna, "Bianchi");
  const auto luna_agreement = luna_rows.Agreement(luna, "Circolo");
  const json stay = {{"starts_on", "2026-07-10"}, {"ends_on", "2026-07-10"}, {"slots", "FULL"}};
  // Takes the body by value and returns the changed copy, so stay is never altered and calls can
  // be nested to add two members.
  const auto with = [&](json body, const char* member, json value) {
    body[member] = std::move(value);
    return body;
  };
  struct Case {
    std::string path;
    json body;
    std::string field;
  } const cases[] = {
      {"/assignments/auto", {{"from", "2026-07-10"}, {"to", "2026-07-10"}, {"zone_id", luna_zone}},
       "zone_id: Zona inesistente."},
      {"/assignments/auto", {{"from", "2026-07-10"}, {"to", "2026-07-10"}, {"zone_id", luna_zone}, {"dry_run", true}},
       "zone_id: Zona inesistente."},
      {"/tickets/auto-assign", {{"date", "2026-07-10"}, {"zone_id", luna_zone}}, "zone_id: Zona inesistente."},
      {"/tickets/auto-assign", {{"date", "2026-07-10"}, {"zone_id", luna_zone}, {"dry_run", true}},
       "zone_id: Zona inesistente."},
      {"/find-spot", with(stay, "customer_id", luna_customer), "customer_id: Cliente inesistente."},
      {"/find-spot", with(with(stay, "pack_id", pack_), "agreement_id", luna_agreement),
       "agreement_id: Convenzione inesistente."},
  };
  for (const auto& c : cases) {
    // Sent as the owner, who may act in both establishments, so the 400 cannot be mistaken for a
    // lack of rights.
    auto a = Do("POST", "/api/admin/v1/establishments/" + sole_.ID() + c.path, owner_, c.body.dump());
    EXPECT_EQ(a.status, 400) << c.path << " " << c.body << ": " << a.body;
    EXPECT_EQ(Fields(a), std::vector<std::string>{c.field}) << c.path << " " << c.body;
  }
  // The ticket waiting since the start of the test proves that no refused call fell back to
  // assigning the whole day.
  EXPECT_TRUE(store::GetTicket(ctx_, db(), sole_, waiting.ID).NeedsAssignment);
}

INSTANTIATE_TEST_SUITE_P(Dialects, TicketAssignPanel, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin::paneltest
