/*
 * Drives the admin API over HTTP to check moves, swaps, group moves, undo, duplication, automatic
 * assignment and the two summary endpoints. The tests create bookings through the panel fixture,
 * send requests as different users or with an API key, and compare status, ETag and JSON. Where a
 * dry run is followed by the real request, the second also proves that the first changed nothing.
 * Steps within a test build on each other, so their order matters: a swap, for instance, decides
 * where the bookings stand for the group move after it. The suite is run once for each database
 * dialect.
 */
#include <gtest/gtest.h>

#include <thread>

#include "domain/apikey/service.h"
#include "http/admin/bookings_fixture_testing.h"

namespace velmora::http::admin {
namespace {

using nlohmann::json;

// Adds to the booking panel what these tests need: request paths, a zone whose bookings wait for a
// spot, the move request and an API key. Tests that use Waiting or the sand spots must call
// SandZone first, because it fills both fields below.
class BookingMovesOverHTTP : public paneltest::BookingPanel {
 protected:
  // The body is taken by value, so the caller's JSON stays without the flag and can be sent again
  // as the real request.
  static json DryRun(json body) {
    body["dry_run"] = true;
    return body;
  }
  std::string Path(const std::string& rest) const { return "/api/admin/v1/establishments/" + sole_.ID() + rest; }

  // A zone sold by zone (ten umbrellas of stock) with spots S1 and S2; a booking there waits for a spot.
  void SandZone() {
    store::Zone z;
    z.ID = store::NewID();
    z.Code = "sand";
    z.AssignmentMode = "zone";
    z.PriceCategory = "A";
    z.CreatedAt = z.UpdatedAt = paneltest::kT0;
    store::InsertZone(ctx_, db(), sole_, z);
    sand_ = z.ID;
    // The pool goes in by plain SQL, with ten umbrellas of capacity against only two spots. The
    // last parameter serves both timestamps, which is why five values fill more columns.
    db().Exec(ctx_,
              "INSERT INTO pools (id, establishment_id, zone_id, component_code, capacity, capacity_overrides, "
              "system_managed, created_at, updated_at) VALUES ($1, $2, $3, 'umbrella', 10, '[]', $4, $5, $5)",
              {store::NewID(), sole_.ID(), sand_, true, paneltest::kT0});
    // The insertion order fixes the indexes: sand_spots_[0] is S1 and sand_spots_[1] is S2, and
    // the assignment test relies on the first.
    for (const char* label : {"S1", "S2"}) {
      auto id = store::NewID();
      db().Exec(ctx_,
                "INSERT INTO spots (id, establishment_id, map_id, zone_id, label, active, created_at, updated_at) "
                "VALUES ($1, $2, $3, $4, $5, $6, $7, $7)",
                {id, sole_.ID(), map_, sand_, label, true, paneltest::kT0});
      sand_spots_.push_back(id);
    }
  }
  json Waiting(const std::string& day) {
    auto body = Body("", day);
    // Replaces the line built by Body with one that names a zone and no spot, which is what leaves
    // the booking pending. The outer braces make an array holding one object.
    body["lines"] = {{{"pack_id", pack_}, {"zone_id", sand_}}};
    return Create(body);
  }

  // The line's move onto the spot; headers as given (If-Match and the like).
  http::testing::Answer MoveLine(const json& booking, const std::string& spot, const std::string& headers,
                                 json extra = json::object()) {
    json body = {{"line_id", booking["lines"][0]["id"]}, {"spot_id", spot}};
    // The extra keys are merged last, so they can add dry_run or override the line and spot set
    // above.
    body.update(extra);
    return Do("POST", Bookings("/" + booking["id"].get<std::string>() + "/move"), operator_, body.dump(), headers);
  }
  // Puts the version in the quoted form shared by ETag and If-Match: version 3 becomes a 3 between
  // double quotes.
  static std::string Version(const json& booking) { return "\"" + std::to_string(booking["version"].get<int>()) + "\""; }

  // The header line of a new API key of the establishment that may read and write bookings.
  std::string APIKey() {
    auto owner = identity_->AuthenticateSession(
        ctx_, identity_->Login(ctx_, {"owner@example.com", "correct horse battery", "", "127.0.0.1", "test", ""}).Token);
    // Shares the panel's database, clock and audit, so the server under test accepts the key after
    // this local service is gone.
    apikey::Service keys(apikey::Deps{&db(), clock_, audit_, nullptr});
    auto created = keys.Create(ctx_, &owner, sole_.ID(), {"cassa", {"bookings.read", "bookings.write"}, {}, ""});
    // The result is a complete header line with its line ending, so it can be passed to Do where
    // the other tests pass operator_.
    return "Authorization: Bearer " + created.second + "\r\n";
  }

  std::string sand_;
  std::vector<std::string> sand_spots_;
};

// Walks one booking from A1 to A2 and back: refused without a version, refused with a stale one,
// previewed, moved, undone, and then refused a second undo.
TEST_P(BookingMovesOverHTTP, MoveReadsIfMatchByTheDryRunAndCanBeUndoneOnce) {
  auto b = Create(Body(spots_[0]));
  auto bare = MoveLine(b, spots_[1], "");
  EXPECT_EQ(bare.status, 428) << bare.body;
  EXPECT_EQ(TypeOf(bare), "precondition_required");
  auto stale = MoveLine(b, spots_[1], IfMatch("\"9\""));
  // A booking just created is not at version 9, so a well-formed but wrong version gives 412,
  // unlike the absent header above, which gives 428.
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(TypeOf(stale), "version_conflict");

  auto preview = MoveLine(b, spots_[1], "", {{"dry_run", true}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The booking as the move would leave it, and its version as the service gave it.
  EXPECT_EQ(preview.Header("ETag"), Version(JSON(preview)["booking"]));
  EXPECT_EQ(JSON(preview)["applied"], false);
  EXPECT_FALSE(JSON(preview).contains("undo"));
  EXPECT_EQ(JSON(preview)["booking"]["lines"][0]["spot_label"], "A2");

  // Uses the version from before the preview. Its success shows that the dry run left the stored
  // booking as it was.
  auto moved = MoveLine(b, spots_[1], IfMatch(Version(b)));
  ASSERT_EQ(moved.status, 200) << moved.body;
  auto res = JSON(moved);
  EXPECT_EQ(res["applied"], true);
  EXPECT_EQ(moved.Header("ETag"), Version(res["booking"]));
  EXPECT_NE(moved.Header("ETag"), Version(b));
  EXPECT_EQ(res["booking"]["lines"][0]["spot_label"], "A2");
  ASSERT_TRUE(res.contains("undo")) << res;
  EXPECT_EQ(res["undo"]["kind"], "move");
  const std::string move_id = res["undo"]["move_id"];

  auto last = Do("GET", Path("/moves/last"), operator_);
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(JSON(last)["move"]["move_id"], move_id);
  EXPECT_EQ(JSON(Do("GET", Path("/moves/last"), manager_)), json::object()) << "another user's move";
  // Another user's move is answered as not found rather than forbidden. The attempt must also
  // leave the undo unspent, since the operator uses it next.
  EXPECT_EQ(Do("POST", Path("/moves/" + move_id + "/undo"), manager_).status, 404);

  auto undone = Do("POST", Path("/moves/" + move_id + "/undo"), operator_);
  ASSERT_EQ(undone.status, 200) << undone.body;
  EXPECT_EQ(JSON(undone)["undone"], true);
  ASSERT_EQ(JSON(undone)["bookings"].size(), 1u);
  EXPECT_EQ(JSON(undone)["bookings"][0]["lines"][0]["spot_label"], "A1");
  // The move was already undone, so the same id now meets a conflict, and the last move below is
  // empty again.
  auto again = Do("POST", Path("/moves/" + move_id + "/undo"), operator_);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(TypeOf(again), "move_undo_conflict");
  EXPECT_EQ(JSON(Do("GET", Path("/moves/last"), operator_)), json::object());
}

TEST_P(BookingMovesOverHTTP, UndoWindowCloses) {
  auto b = Create(Body(spots_[0]));
  // The asterisk matches whatever version the booking has, so the move needs no exact number.
  auto moved = MoveLine(b, spots_[1], IfMatch("*"));
  ASSERT_EQ(moved.status, 200) << moved.body;
  const std::string move_id = JSON(moved)["undo"]["move_id"];
  // Moves the test clock instead of sleeping. After 301 seconds the move is no longer offered as
  // the last one, and undoing it gives 410, distinct from the 409 for a move already undone.
  clock_->Advance(std::chrono::seconds(301));
  EXPECT_EQ(JSON(Do("GET", Path("/moves/last"), operator_)), json::object());
  auto late = Do("POST", Path("/moves/" + move_id + "/undo"), operator_);
  EXPECT_EQ(late.status, 410) << late.body;
  EXPECT_EQ(TypeOf(late), "move_undo_expired");
}

TEST_P(BookingMovesOverHTTP, SwapAndGroupMove) {
  auto a = Create(Body(spots_[0]));
  auto b = Create(Body(spots_[1]));
  // Leaves out expected_version, which is optional: the swap below goes through without it.
  auto side = [](const json& bk) { return json{{"booking_id", bk["id"]}, {"line_id", bk["lines"][0]["id"]}}; };

  // Both sides name the same line. The error is reported on side b, as the one that repeats a.
  auto same = Do("POST", Path("/bookings/swap"), operator_,
                 json{{"a", side(a)}, {"b", side(a)}, {"from", "2026-07-10"}}.dump());
  EXPECT_EQ(Fields(same), std::vector<std::string>{"b.line_id: Scegli due righe diverse."}) << same.body;

  auto swapped = Do("POST", Path("/bookings/swap"), operator_,
                    json{{"a", side(a)}, {"b", side(b)}, {"from", "2026-07-10"}}.dump());
  ASSERT_EQ(swapped.status, 200) << swapped.body;
  EXPECT_EQ(swapped.Header("ETag"), "");
  auto sw = JSON(swapped);
  EXPECT_EQ(sw["applied"], true);
  EXPECT_EQ(sw["from"], "2026-07-10");
  // The request gives no end date; the service fills it in, and for these one-day bookings it
  // equals the start.
  EXPECT_EQ(sw["to"], "2026-07-10");
  EXPECT_EQ(sw["a"]["from_spot_id"], spots_[0]);
  EXPECT_EQ(sw["a"]["to_spot_id"], spots_[1]);
  EXPECT_EQ(sw["a"]["price_difference"], 0);
  EXPECT_EQ(sw["b"]["booking"]["lines"][0]["spot_label"], "A1");
  EXPECT_EQ(sw["conflicts"], json::array());
  EXPECT_EQ(sw["undo"]["kind"], "swap");
  // The version a side read before the swap no longer holds.
  auto stale_side = side(a);
  // The JSON in a was read before the swap, which has since raised the stored version, so this
  // side must be refused with 412.
  stale_side["expected_version"] = a["version"];
  auto stale = Do("POST", Path("/bookings/swap"), operator_,
                  json{{"a", stale_side}, {"b", side(b)}, {"from", "2026-07-10"}}.dump());
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(TypeOf(stale), "version_conflict");

  json moves = json::array();
  // One item more than the 50 allowed. The line ids are made up, yet the only error expected is
  // the one about the count.
  for (int i = 0; i < 51; ++i) moves.push_back({{"booking_id", a["id"]}, {"line_id", store::NewID()}, {"spot_id", spots_[2]}});
  auto many = Do("POST", Path("/bookings/group-move"), operator_, json{{"moves", moves}}.dump());
  EXPECT_EQ(Fields(many), std::vector<std::string>{"moves: Al massimo 50 spostamenti."}) << many.body;

  // After the swap a stands on A2 and b on A1; the group move takes them to the free spots A3 and
  // A4.
  moves = json::array({{{"booking_id", a["id"]}, {"line_id", a["lines"][0]["id"]}, {"spot_id", spots_[2]}},
                       {{"booking_id", b["id"]}, {"line_id", b["lines"][0]["id"]}, {"spot_id", spots_[3]}}});
  // The same moves are sent twice, first as a dry run. The real request can succeed only if the
  // first left A3 and A4 free.
  auto dry = JSON(Do("POST", Path("/bookings/group-move"), operator_, json{{"moves", moves}, {"dry_run", true}}.dump()));
  EXPECT_EQ(dry["applied"], false);
  EXPECT_FALSE(dry.contains("undo"));
  auto group = Do("POST", Path("/bookings/group-move"), operator_, json{{"moves", moves}}.dump());
  ASSERT_EQ(group.status, 200) << group.body;
  auto g = JSON(group);
  EXPECT_EQ(g["applied"], true);
  ASSERT_EQ(g["results"].size(), 2u);
  // Results come back in the order of the request: the first belongs to a and the second to b.
  EXPECT_EQ(g["results"][0]["booking"]["lines"][0]["spot_label"], "A3");
  EXPECT_EQ(g["results"][1]["booking"]["lines"][0]["spot_label"], "A4");
  EXPECT_EQ(g["undo"]["kind"], "group");
  EXPECT_EQ(Do("POST", Path("/bookings/group-move"), operator_, "").status, 400);
}

// Nothing an API key moves can be undone.
TEST_P(BookingMovesOverHTTP, APIKeyMovesRecordNoUndo) {
  auto b = Create(Body(spots_[0]));
  const auto key = APIKey();
  json moves = json::array({{{"booking_id", b["id"]}, {"line_id", b["lines"][0]["id"]}, {"spot_id", spots_[2]}}});
  auto group = Do("POST", Path("/bookings/group-move"), key, json{{"moves", moves}}.dump());
  ASSERT_EQ(group.status, 200) << group.body;
  EXPECT_EQ(JSON(group)["applied"], true);
  EXPECT_FALSE(JSON(group).contains("undo"));
  // Asking with the key is not refused: the answer is 200 with an empty object.
  auto last = Do("GET", Path("/moves/last"), key);
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(JSON(last), json::object());
}

// Several desks move different bookings onto one free spot at once: one wins, every other gets
// a conflict, nobody a server error, and the spot holds one booking.
TEST_P(BookingMovesOverHTTP, ConcurrentMovesIntoOneSpot) {
  // The bookings start on A1, A2 and A3, and all three aim at A4.
  std::vector<json> bookings;
  for (int i = 0; i < 3; ++i) bookings.push_back(Create(Body(spots_[static_cast<std::size_t>(i)])));
  // Sized before the threads start, so each one writes only its own element and the vector never
  // reallocates under them.
  std::vector<http::testing::Answer> answers(bookings.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < bookings.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run; the rest is
    // captured by reference and outlives them, thanks to the joins below.
    threads.emplace_back([&, i] { answers[i] = MoveLine(bookings[i], spots_[3], IfMatch(Version(bookings[i]))); });
  }
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& a : answers) {
    if (a.status == 200) {
      ++won;
      continue;
    }
    EXPECT_EQ(a.status, 409) << a.body;
  }
  EXPECT_EQ(won, 1);
  // Counts distinct bookings, not rows, because one booking holds more than one allocation row on
  // its spot.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(DISTINCT booking_id) FROM spot_allocations WHERE spot_id = $1",
                          {spots_[3]})
                .Get<std::int64_t>(0),
            1);
  // Three bookings with two rows each make 6. A loser stripped of its old spot would leave 4, and
  // a winner that kept its old spot as well would leave 8.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM spot_allocations").Get<std::int64_t>(0), 3 * 2);
}

// The same two-day copy is first quoted and then made. Only the quote carries a price breakdown,
// only the creation carries a booking and an ETag, and both give a total of 5000.
TEST_P(BookingMovesOverHTTP, DuplicateQuotesThenCreates) {
  const std::string id = Create(Body(spots_[0]))["id"];
  const json onto = {{"starts_on", "2026-07-20"}, {"ends_on", "2026-07-21"}};

  auto dry = Do("POST", Bookings("/" + id + "/duplicate"), operator_, DryRun(onto).dump());
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.Header("ETag"), "");
  auto quoted = JSON(dry);
  EXPECT_EQ(quoted["applied"], false);
  EXPECT_EQ(quoted["total"], 5000);
  EXPECT_EQ(quoted["price"]["total"], 5000);
  EXPECT_EQ(quoted["conflicts"], json::array());
  EXPECT_FALSE(quoted.contains("booking"));

  auto made = Do("POST", Bookings("/" + id + "/duplicate"), operator_, onto.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  auto copy = JSON(made);
  EXPECT_EQ(copy["applied"], true);
  EXPECT_EQ(copy["total"], 5000);
  EXPECT_EQ(copy["conflicts"], json::array());
  EXPECT_FALSE(copy.contains("price"));
  EXPECT_EQ(made.Header("ETag"), "\"" + std::to_string(copy["booking"]["version"].get<int>()) + "\"");
  EXPECT_EQ(copy["booking"]["status"], "confirmed");
  EXPECT_EQ(copy["booking"]["formula"], "multi_day");
  // The copy keeps the spot of the original, which is free on the new dates.
  EXPECT_EQ(copy["booking"]["lines"][0]["spot_label"], "A1");
  EXPECT_NE(copy["booking"]["id"], id);

  // Onto its own day: refused as a creation is, or listed by a dry run.
  const json same = {{"starts_on", "2026-07-10"}, {"ends_on", "2026-07-10"}};
  auto taken = Do("POST", Bookings("/" + id + "/duplicate"), operator_, same.dump());
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(JSON(taken)["type"], "spot_unavailable");
  auto listed = JSON(Do("POST", Bookings("/" + id + "/duplicate"), operator_, DryRun(same).dump()));
  // One line on one day lists two conflicts, so the count does not follow the number of lines.
  EXPECT_EQ(listed["conflicts"].size(), 2u);

  struct Case {
    std::string path, body;
    int status;
  };
  // The cases are an empty body, an end date before the start date, and a booking id that does not
  // exist.
  for (const auto& c : std::vector<Case>{
           {"/" + id + "/duplicate", "", 400},  // a body is required
           {"/" + id + "/duplicate", R"({"starts_on":"2026-07-22","ends_on":"2026-07-21"})", 400},
           {"/" + store::NewID() + "/duplicate", onto.dump(), 404},
       }) {
    auto a = Do("POST", Bookings(c.path), operator_, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << " " << a.body;
  }
  // The body is the one that worked for the operator, so the 403 comes from the viewer's rights
  // alone.
  EXPECT_EQ(Do("POST", Bookings("/" + id + "/duplicate"), viewer_, onto.dump()).status, 403);
}

TEST_P(BookingMovesOverHTTP, AutoAssignDryRunListsThePlan) {
  // Has to run before Waiting, which puts the zone's id into the booking line.
  SandZone();
  auto waiting = Waiting("2026-07-15");
  ASSERT_EQ(waiting["lines"][0]["assignment_status"], "pending") << waiting;
  auto a = Do("POST", Path("/assignments/auto"), operator_,
              json{{"from", "2026-07-15"}, {"to", "2026-07-15"}, {"dry_run", true}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("ETag"), "");
  // The whole object is compared, so an extra field would fail as well. With both spots free, the
  // plan takes S1.
  EXPECT_EQ(JSON(a), (json{{"applied", false},
                           {"assigned",
                            {{{"booking_id", waiting["id"]},
                              {"line_id", waiting["lines"][0]["id"]},
                              {"spot_id", sand_spots_[0]},
                              {"spot_label", "S1"}}}},
                           {"unassigned", json::array()}}));

  // No booking waits on these dates. Without dry_run the answer still says applied, with both
  // lists empty.
  auto none = Do("POST", Path("/assignments/auto"), operator_, json{{"from", "2026-08-01"}, {"to", "2026-08-02"}}.dump());
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(JSON(none), (json{{"applied", true}, {"assigned", json::array()}, {"unassigned", json::array()}}));

  // Counting both ends, 31 days of July, 31 of August and 1 of September make 63, one over the
  // limit.
  auto wide = Do("POST", Path("/assignments/auto"), operator_, json{{"from", "2026-07-01"}, {"to", "2026-09-01"}}.dump());
  EXPECT_EQ(JSON(wide)["errors"], json({{{"field", "to"}, {"message", "Intervallo massimo 62 giorni."}}})) << wide.body;
  EXPECT_EQ(Do("POST", Path("/assignments/auto"), operator_, "").status, 400);
}

// The panel runs without a notification service, so both summary endpoints answer 501 even for a
// booking that exists. The share answer must be marked no-store all the same.
TEST_P(BookingMovesOverHTTP, ShareSummaryWaitsForNotifications) {
  const std::string id = Create(Body(spots_[0]))["id"];
  auto share = Do("POST", Bookings("/" + id + "/share-summary"), operator_);
  EXPECT_EQ(share.status, 501) << share.body;
  EXPECT_EQ(share.Header("Cache-Control"), "no-store");
  EXPECT_EQ(Do("GET", Bookings("/" + id + "/summary-print"), operator_).status, 501);
}

// Repeats each test above for every dialect that TestDialects returns, so the SQL written here
// must work in all of them.
INSTANTIATE_TEST_SUITE_P(Dialects, BookingMovesOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
