// The large screens' answers byte for byte: the day board, availability, the planning grid, a
// spot's calendar and the lifeguard list of a seeded beach that uses every member, on every
// dialect, against documents kept in testdata/screens. Ids are written there by name, since the
// database makes new ones on each run. VELMORA_WRITE_SCREENS=1 writes the documents instead.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <regex>
#include <sstream>

#include "http/admin/panel_testing.h"
#include "migrations/runner.h"
#include "store/ids.h"
#include "store/inventory_fixture_testing.h"
#include "store/seed_testing.h"
#include "testing/testdata.h"

namespace velmora::http::admin {
namespace {

using calendar::Date;
Date D(const char* s) { return Date::Parse(s); }

// Builds one beach in the database and keeps in names_ what each id is called, so that answers
// with new ids on each run can be compared with fixed documents. The order in SetUp matters: w_
// needs its database and organisation before Seed, and Seed sets map_, zone_ and pack_ before the
// helpers that read them are called.
class Screens : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    if (IsSkipped()) return;
    base_ = "/api/admin/v1/establishments/" + sole_.ID();
    w_.q = &db();
    w_.org = org_.ID;
    Name(org_.ID, "org");
    Name(sole_.ID(), "establishment");
    Seed();
  }

  // Gives the id back, so an insert can be wrapped in place. Two rows under one name could not be
  // told apart in the documents, so names should stay distinct.
  std::string Name(std::string id, const std::string& name) {
    names_[id] = name;
    return id;
  }

  std::string Spot(const std::string& zone, const std::string& label, const std::string& row, bool active = true) {
    return Name(w_.Spot(sole_, map_, zone, label, row, active), "spot " + label);
  }

  // Without amounts the booking has nothing to pay. The dates are those of the stay alone: a spot
  // is taken only once Put or an insert adds its allocation rows.
  std::string Book(const std::string& code, const std::string& customer, const char* from, const char* to,
                   std::string status = "confirmed", std::int64_t total = 0, std::int64_t paid = 0) {
    return Name(w_.AddBooking(sole_, {.customer = customer, .status = std::move(status), .starts = D(from),
                                      .ends = D(to), .total = total, .paid = paid, .code = code}),
                "booking " + code);
  }

  std::string Line(const std::string& booking, const std::string& zone, const std::string& name) {
    return Name(w_.Line(sole_, booking, pack_, zone), "line " + name);
  }

  // Takes one spot for one slot of one day, so a full day needs two calls.
  void Put(const std::string& spot, const char* day, const char* slot, const std::string& booking,
           const std::string& line, const char* kind = "booking") {
    w_.Allocation(sole_, spot, D(day), slot, kind, booking, line);
  }

  // Every state a spot can be in on 10 July, and the marks of the bookings on them.
  void Seed() {
    w_.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
            "VALUES ($1, $2, 2026, '2026-05-01', '2026-09-30', 'active', $3, $3)",
            {Name(store::NewID(), "season"), sole_.ID(), store::seed::kT0});
    map_ = Name(w_.Map(sole_), "map");
    zone_ = Name(w_.Zone(sole_, map_, "A", 0), "zone A");
    auto zone_b = Name(w_.Zone(sole_, map_, "B", 1), "zone B");
    // QT and ZN get no spots of their own, just a capacity of 20 and 5. ZN has a quota given as a
    // count of 2 and zone B below one of 50 percent, so the answers cover both quota forms and
    // zones without any.
    Name(store::inventorytest::InsertZone(w_, sole_, map_, "QT", "quantity", 20, std::nullopt), "zone QT");
    Name(store::inventorytest::InsertZone(w_, sole_, map_, "ZN", "zone", 5, R"({"type":"count","value":2})"),
         "zone ZN");
    w_.Exec("UPDATE zones SET online_quota = $1 WHERE id = $2", {R"({"type":"percent","value":50})", zone_b});
    pack_ = Name(w_.Pack(sole_, "OMB"), "pack OMB");
    auto rossi = Name(w_.Customer(sole_, "Rossi"), "customer Rossi");
    // The first name is stored with spaces around it, so the documents also fix how the screens
    // write such a name.
    w_.Exec("UPDATE customers SET first_name = ' Mario ', tags = $1 WHERE id = $2", {R"(["vip","fisso"])", rossi});
    auto bianchi = Name(w_.Customer(sole_, "Bianchi"), "customer Bianchi");
    auto hidden = Name(w_.Customer(sole_, "Verdi"), "customer Verdi");
    w_.Exec("UPDATE customers SET anonymized_at = $1 WHERE id = $2", {store::seed::kT0, hidden});
    auto nameless = Name(w_.Customer(sole_, ""), "customer nameless");

    std::vector<std::string> spots;
    // The list counts from 0 and the labels from 1: spots[0] is spot 1 and spots[7] is the
    // inactive 8. Labels 1 to 5 stand in row R1, 6 to 9 in R2.
    for (int i = 1; i <= 9; ++i) spots.push_back(Spot(zone_, std::to_string(i), i <= 5 ? "R1" : "R2", i != 8));
    auto b_spot = Spot(zone_b, "B1", "R3");
    // This is spot 9, in service but kept out of online sale, so the desk and online answers can
    // differ on it.
    w_.Exec("UPDATE spots SET online_excluded = $1 WHERE id = $2", {true, spots[8]});

    // Checked in on 1 in the morning, owing, with notes, extras on the map, badges and a ticket.
    auto partner = Name(w_.Partner(sole_, "Hotel Sole"), "partner");
    auto agreement = Name(w_.Agreement(sole_, "Convenzione"), "agreement");
    w_.Exec("UPDATE agreements SET code = 'CONV', requirement = 'tessera', partner_id = $1 WHERE id = $2",
            {partner, agreement});
    auto b1 = Book("B1", rossi, "2026-07-10", "2026-07-10", "checked_in", 1000, 200);
    w_.Exec("UPDATE bookings SET notes_internal = 'porta ombrellone', group_name = 'Scout', party_adults = 2, "
            "party_children = 1, agreement_id = $1, partner_id = $2 WHERE id = $3",
            {agreement, partner, b1});
    auto l1 = Line(b1, zone_, "B1");
    Put(spots[0], "2026-07-10", "AM", b1, l1);
    auto lettino = Name(w_.Extra(sole_, "lettino"), "extra lettino");
    auto sdraio = Name(w_.Extra(sole_, "sdraio"), "extra sdraio");
    // Both extras are shown on the map, but just this one has a label of its own, so the documents
    // hold the case with a label and the case without.
    w_.Exec("UPDATE extras SET show_on_map = $1, map_label = ' L ' WHERE id = $2", {true, lettino});
    w_.Exec("UPDATE extras SET show_on_map = $1 WHERE id = $2", {true, sdraio});
    // Two lettini belong to the booking's line; the sdraio is added with no line and so belongs to
    // the booking as a whole.
    w_.LineExtra(sole_, b1, l1, lettino, 2, 0);
    w_.LineExtra(sole_, b1, std::nullopt, sdraio, 1, 0);
    w_.Exec("INSERT INTO tickets (id, establishment_id, booking_id, ticket_date, ticket_number, kind, zone_id, "
            "holder_name, payment_method, gate_token, created_at, updated_at) VALUES ($1, $2, $3, $4, 7, 'sale', "
            "$5, 'Luca', 'cash', 'gate-token-long-enough-1', $6, $6)",
            {Name(store::NewID(), "ticket"), sole_.ID(), b1, D("2026-07-10"), zone_, store::seed::kT0});

    // On 2 a held booking in the morning, a three-day stay in the afternoon.
    const Instant later = *ParseRFC3339("2026-06-01T09:30:00Z");
    auto held = Book("H1", bianchi, "2026-07-10", "2026-07-12", "held");
    // Written by hand because Put takes no expiry. The booking runs to 12 July, but its hold takes
    // the spot on the morning of the 10th alone.
    w_.Exec("INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, booking_id, "
            "booking_line_id, expires_at, created_at) VALUES ($1, $2, $3, $4, 'AM', 'hold', $5, $6, $7, $8)",
            {store::NewID(), sole_.ID(), spots[1], D("2026-07-10"), held, Line(held, zone_, "H1"), later,
             store::seed::kT0});
    // Paid 900 on a total of 500, so the documents also cover a booking that has paid more than it
    // owes.
    auto b2 = Book("B2", bianchi, "2026-07-08", "2026-07-10", "confirmed", 500, 900);
    auto l2 = Line(b2, zone_, "B2");
    for (const char* d : {"2026-07-08", "2026-07-09", "2026-07-10"}) Put(spots[1], d, "PM", b2, l2);

    // A stay split over 3 and 4, of an anonymised customer.
    auto b3 = Book("B3", hidden, "2026-07-09", "2026-07-12", "confirmed", 400, 0);
    auto l3 = Line(b3, zone_, "B3");
    for (const char* d : {"2026-07-09", "2026-07-10", "2026-07-11", "2026-07-12"})
      for (const char* s : {"AM", "PM"}) Put(std::string(d) <= "2026-07-10" ? spots[2] : spots[3], d, s, b3, l3);

    // A panel hold on 5, a block on 6, a season pass on 7 released in the morning.
    auto hold = Name(w_.Hold(sole_, D("2026-07-10")), "hold");
    w_.Exec("INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, hold_id, expires_at, "
            "created_at) VALUES ($1, $2, $3, $4, 'PM', 'hold', $5, $6, $7)",
            {store::NewID(), sole_.ID(), spots[4], D("2026-07-10"), hold, later, store::seed::kT0});
    auto block = Name(w_.Block(sole_, spots[5], D("2026-07-10")), "block");
    // The angle brackets are characters that a JSON writer may or may not escape; comparing bytes
    // fixes which it is.
    w_.Exec("UPDATE spot_blocks SET reason = 'rotto <3>' WHERE id = $1", {block});
    // The block is one row, but each slot it closes needs an allocation of its own.
    w_.Allocation(sole_, spots[5], D("2026-07-10"), "AM", "block", std::nullopt, std::nullopt, std::nullopt, block);
    w_.Allocation(sole_, spots[5], D("2026-07-10"), "PM", "block", std::nullopt, std::nullopt, std::nullopt, block);
    auto pass = Book("P1", nameless, "2026-05-01", "2026-09-30", "confirmed", 30000, 30000);
    w_.Exec("UPDATE bookings SET is_season_pass = $1 WHERE id = $2", {true, pass});
    auto pass_line = Line(pass, zone_, "P1");
    Name(w_.Release(sole_, pass, pass_line, spots[6], D("2026-07-10"), "AM"), "release");
    for (const char* d : {"2026-07-09", "2026-07-10", "2026-07-11"})
      for (const char* s : {"AM", "PM"})
        if (!(std::string(d) == "2026-07-10" && std::string(s) == "AM")) Put(spots[6], d, s, pass, pass_line, "season");

    // The inactive 8 keeps a booking row; a test booking on B1; a line still waiting for a spot.
    auto b4 = Book("B4", rossi, "2026-07-10", "2026-07-11", "confirmed", 300, 0);
    Put(spots[7], "2026-07-10", "AM", b4, Line(b4, zone_, "B4"));
    auto test = Book("T1", bianchi, "2026-07-10", "2026-07-10", "confirmed", 700, 0);
    w_.Exec("UPDATE bookings SET test = $1 WHERE id = $2", {true, test});
    Put(b_spot, "2026-07-10", "PM", test, Line(test, zone_b, "T1"));
    auto waiting = Book("W1", rossi, "2026-07-10", "2026-07-10");
    // This booking gets no allocation: it asks for the morning alone, and its pending line marks
    // it as still waiting for a spot.
    w_.Exec("UPDATE bookings SET slots = 'AM' WHERE id = $1", {waiting});
    auto wl = Line(waiting, zone_, "W1");
    w_.Exec("UPDATE booking_lines SET assignment_status = 'pending' WHERE id = $1", {wl});

    // Closed on the afternoon of 11 July and all of 12 August.
    w_.Exec("INSERT INTO closure_days (id, establishment_id, date, slots, created_at, updated_at) "
            "VALUES ($1, $2, $3, $4, $5, $5)",
            {store::NewID(), sole_.ID(), D("2026-07-11"), R"(["PM"])", store::seed::kT0});
    w_.Exec("INSERT INTO closure_days (id, establishment_id, date, slots, created_at, updated_at) "
            "VALUES ($1, $2, $3, $4, $5, $5)",
            {store::NewID(), sole_.ID(), D("2026-08-12"), R"(["AM","PM"])", store::seed::kT0});
    // Spot 1 holds the checked-in booking and spot 4 the second half of the split stay; the tests
    // read their calendars and change their rows.
    first_spot_ = spots[0];
    split_spot_ = spots[3];
  }

  // The answer with every id of the fixture written as its name, any other in order of meeting.
  std::string Named(const std::string& body) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    // Numbering starts again with each answer, so a document does not depend on which other
    // answers were read before it.
    std::map<std::string, std::string> others;
    std::string out;
    auto last = body.cbegin();
    for (std::sregex_iterator it(body.begin(), body.end(), uuid), end; it != end; ++it) {
      out.append(last, body.cbegin() + it->position());
      auto id = it->str();
      if (auto n = names_.find(id); n != names_.end()) {
        out += "<" + n->second + ">";
      } else {
        // The size is read before the insert, so the first unknown id becomes "<other 1>" and the
        // next new one "<other 2>"; an id met again keeps the number it has, which shows where two
        // members point at the same row.
        auto [o, fresh] = others.try_emplace(id, "<other " + std::to_string(others.size() + 1) + ">");
        out += o->second;
      }
      last = body.cbegin() + it->position() + it->length();
    }
    out.append(last, body.cend());
    return out;
  }

  // A failed assertion returns from this function alone, so the loop that calls it still goes on
  // to the remaining documents.
  void Expect(const std::string& file, const std::string& target, const std::string& who) {
    auto a = Do("GET", base_ + target, who);
    ASSERT_EQ(a.status, 200) << target << ": " << a.body;
    const auto got = Named(a.body);
    const std::string path = std::string(VELMORA_TESTDATA "/screens/") + file;
    // In this mode the answer is stored and the comparison skipped, so such a run says nothing
    // about whether the answers were right. Each dialect writes to the same file.
    if (const char* w = std::getenv("VELMORA_WRITE_SCREENS"); w && std::string(w) == "1") {
      std::ofstream(path, std::ios::binary) << got;
      return;
    }
    // Binary mode keeps line endings as they are, without which the comparison would not be byte
    // for byte.
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str()) << target;
  }

  std::string base_, map_, zone_, pack_, first_spot_, split_spot_;
  std::map<std::string, std::string> names_;
  store::seed::World w_;
};

TEST_P(Screens, AnswersAreTheKeptDocuments) {
  struct Case {
    const char* file;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"day.json", "/operations/day?date=2026-07-10"},
      {"day_am.json", "/operations/day?date=2026-07-10&slot=AM"},
      {"day_pm_map.json", "/operations/day?date=2026-07-11&slot=PM&map_id=" + map_},
      {"availability.json", "/availability?from=2026-07-09&to=2026-07-12"},
      {"availability_online.json", "/availability?from=2026-07-10&to=2026-07-10&channel=online&slots=AM"},
      {"planning.json", "/planning?from=2026-07-06&to=2026-07-12"},
      {"planning_zone.json", "/planning?from=2026-07-10&to=2026-07-11&zone_id=" + zone_},
      {"calendar.json", "/spots/" + first_spot_ + "/calendar"},
      {"calendar_split.json", "/spots/" + split_spot_ + "/calendar"},
      {"lifeguard.json", "/operations/lifeguard-list?date=2026-07-10"},
  };
  for (const auto& c : cases) Expect(c.file, c.target, owner_);
}

// An answer kept for the desks that reload it is the answer a fresh read gives: each change to a
// row the screen shows, whichever way it is written, and a hold lapsing, shows at once.
TEST_P(Screens, KeptAnswersFollowEveryChange) {
  // The cases hold pointers to these strings, so they must outlive the list below.
  const std::string day = base_ + "/operations/day?date=2026-07-10";
  const std::string week = base_ + "/planning?from=2026-07-06&to=2026-07-12";
  const std::string free = base_ + "/availability?from=2026-07-09&to=2026-07-12";
  const std::string lifeguard = base_ + "/operations/lifeguard-list?date=2026-07-10";
  auto get = [&](const std::string& target) {
    auto a = Do("GET", target, owner_);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body;
    return a.body;
  };
  struct Case {
    const char* what;
    const std::string* target;
    std::function<void()> change;
  };
  // The cases run in order on one database and their changes add up: the spot must go out of
  // service before it can come back, and the clock moves last. Each case pairs a change with a
  // screen that shows it, since the loop demands a different answer afterwards.
  const std::vector<Case> cases = {
      {"a customer renamed", &day, [&] { w_.Exec("UPDATE customers SET last_name = 'Neri' WHERE last_name = 'Rossi'", {}); }},
      {"a spot relabelled", &week, [&] { w_.Exec("UPDATE spots SET label = '99' WHERE id = $1", {first_spot_}); }},
      {"a day closed", &free, [&] {
         w_.Exec("INSERT INTO closure_days (id, establishment_id, date, slots, created_at, updated_at) "
                 "VALUES ($1, $2, $3, $4, $5, $5)",
                 {store::NewID(), sole_.ID(), D("2026-07-09"), R"(["AM"])", store::seed::kT0});
       }},
      {"a spot row freed", &day, [&] { w_.Exec("DELETE FROM spot_allocations WHERE spot_id = $1", {split_spot_}); }},
      {"a booking paid", &day, [&] { w_.Exec("UPDATE bookings SET paid_amount = 1000 WHERE code = 'B1'", {}); }},
      {"a group named", &lifeguard, [&] { w_.Exec("UPDATE bookings SET group_name = 'Vela' WHERE code = 'B1'", {}); }},
      {"a ticket voided", &day, [&] { w_.Exec("DELETE FROM tickets WHERE establishment_id = $1", {sole_.ID()}); }},
      {"a spot out of service", &free, [&] { w_.Exec("UPDATE spots SET active = $1 WHERE id = $2", {false, first_spot_}); }},
      {"a spot back in service", &day, [&] { w_.Exec("UPDATE spots SET active = $1 WHERE id = $2", {true, first_spot_}); }},
      {"holds lapsing", &day, [&] { clock_->Set(*ParseRFC3339("2026-06-01T09:30:00Z")); }},
  };
  for (const auto& c : cases) {
    const auto before = get(*c.target);
    // The second read may come from the kept answer and has to equal the first.
    EXPECT_EQ(get(*c.target), before) << c.what;
    c.change();
    const auto after = get(*c.target);
    // Without this a change that the screen does not show would pass the comparison below and
    // prove nothing.
    EXPECT_NE(after, before) << c.what;
    // What a fresh read gives, from a server that has kept nothing.
    auto deps = deps_;
    // A new inventory service on the same database and clock: it sees the same rows and time but
    // shares no kept answers with the server under test.
    deps.Inventory = std::make_shared<inventory::Service>(inventory::Deps{&db(), clock_, nullptr, nullptr, nullptr, {}});
    http::testing::TestServer fresh(httpserver::New(deps));
    EXPECT_EQ(after, fresh.Do("GET", *c.target, owner_, "").body) << c.what;
  }
}

// The public site's availability, as the checkout reads it: each zone's and spot's count.
std::string Counts(const inventory::AvailabilityResult& r) {
  std::string out;
  for (const auto& z : r.Zones) {
    out += z.ZoneID + "=" + std::to_string(z.Available) + ";";
    // A zone may come without a spot list, which counts as an empty one here. A plus marks an
    // available spot, a minus one that is not.
    for (const auto& s : z.Spots.value_or(std::vector<inventory::SpotAvailability>{}))
      out += s.SpotID + (s.Available ? "+" : "-");
    for (const auto& d : z.Daily) out += d.Date.String() + ":" + std::to_string(d.Available) + ",";
  }
  return out;
}

TEST_P(Screens, KeptPublicAvailabilityFollowsEveryChange) {
  // Shared by both passes, but each asks it a different query and just once, after the change, so
  // it has no earlier answer to that query to give.
  inventory::Service fresh(inventory::Deps{&db(), clock_, nullptr, nullptr, nullptr, {}});
  for (bool daily : {false, true}) {
    inventory::AvailabilityQuery q{D("2026-07-09"), D(daily ? "2026-07-31" : "2026-07-12"), {}, "", "", "", "", daily};
    const auto before = Counts(deps_.Inventory->PublicAvailability(ctx_, sole_, q));
    EXPECT_EQ(Counts(deps_.Inventory->PublicAvailability(ctx_, sole_, q)), before);
    w_.Exec("DELETE FROM spot_allocations WHERE spot_id = $1 AND date = $2", {daily ? split_spot_ : first_spot_, D("2026-07-11")});
    // The passes swap the two spots so that the second still has something to change: spot 4
    // leaves online sale in the first pass, spot 1 in the second.
    w_.Exec("UPDATE spots SET online_excluded = $1 WHERE id = $2", {true, daily ? first_spot_ : split_spot_});
    const auto after = Counts(deps_.Inventory->PublicAvailability(ctx_, sole_, q));
    EXPECT_NE(after, before) << daily;
    EXPECT_EQ(after, Counts(fresh.PublicAvailability(ctx_, sole_, q))) << daily;
  }
}

// The tables each SQLite connection of this binary reads while recording is on.
std::atomic<bool> g_recording{false};
// Guards g_read, because requests may prepare statements on server threads while the test thread
// waits for the answer.
std::mutex g_read_mu;
std::set<std::string> g_read;

// SQLite calls this while it compiles a statement, once for each column read, and passes the table
// name first. The set removes the repeats and copies the name. Returning SQLITE_OK lets the
// statement go on unchanged.
int RecordRead(void*, int action, const char* table, const char*, const char*, const char*) {
  if (action == SQLITE_READ && table && g_recording.load()) {
    std::lock_guard lock(g_read_mu);
    g_read.insert(table);
  }
  return SQLITE_OK;
}

int InstallRecorder(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_set_authorizer(db, RecordRead, nullptr);
  return SQLITE_OK;
}

// Runs before main, so connections the tests open later get the recorder. SQLite takes a plain
// function pointer and calls it with the extension entry signature, hence the cast. The constant
// exists just to make the call happen.
[[maybe_unused]] const int kRecorder = sqlite3_auto_extension(reinterpret_cast<void (*)()>(InstallRecorder));

// The tables whose inserts, updates and deletes each give the establishment a new inventory token.
std::set<std::string> VersionedTables(const Context& ctx, store::Querier& q) {
  std::set<std::string> out;
  auto rows = q.Query(ctx, q.IsPostgres()
                               ? "SELECT c.relname FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
                                 "JOIN pg_proc p ON p.oid = t.tgfoid WHERE p.proname = 'inventory_version_bump' "
                                 "AND c.relnamespace = current_schema()::regnamespace GROUP BY c.relname "
                                 "HAVING bool_or(t.tgtype & 4 <> 0) AND bool_or(t.tgtype & 8 <> 0) "
                                 "AND bool_or(t.tgtype & 16 <> 0)"
                               : "SELECT tbl_name FROM sqlite_master WHERE type = 'trigger' "
                                 "AND sql LIKE '%INSERT INTO inventory_versions%' GROUP BY tbl_name "
                                 "HAVING sum(sql LIKE '%AFTER INSERT%') > 0 AND sum(sql LIKE '%AFTER UPDATE%') > 0 "
                                 "AND sum(sql LIKE '%AFTER DELETE%') > 0");
  while (auto r = rows.Next()) out.insert(r->Get<std::string>(0));
  return out;
}

// Every table a kept answer is read from gives a new token when it changes: a table the screens
// come to read without one would leave desks looking at an old answer.
TEST_P(Screens, KeptAnswersReadOnlyVersionedTables) {
  if (db().IsPostgres()) {
    // The reads are recorded on SQLite; here both dialects must watch the same tables.
    store::TestDB lite("sqlite");
    // The new SQLite database has to be migrated before it has any triggers to compare.
    migrations::Runner(*lite.db, migrations::Embedded("sqlite")).Up(ctx_);
    EXPECT_EQ(VersionedTables(ctx_, db()), VersionedTables(ctx_, *lite.db));
    return;
  }
  // Who asks is checked on every request, before any answer is looked up.
  const std::set<std::string> outside = {"sessions", "users", "memberships", "access_versions", "inventory_versions"};
  const std::vector<std::string> targets = {
      "/operations/day?date=2026-07-10",
      "/operations/day?date=2026-07-11&slot=PM&map_id=" + map_,
      "/availability?from=2026-07-09&to=2026-07-12",
      "/availability?from=2026-07-10&to=2026-07-10&channel=online&slots=AM",
      "/availability?from=2026-07-10&to=2026-07-10&pack_id=" + pack_,
      "/planning?from=2026-07-06&to=2026-07-12",
      "/planning?from=2026-07-10&to=2026-07-11&zone_id=" + zone_,
      "/operations/lifeguard-list?date=2026-07-10",
  };
  // Cleared before recording starts, so reads made by other tests or by the seeding do not count.
  g_read.clear();
  g_recording = true;
  for (const auto& t : targets) EXPECT_EQ(Do("GET", base_ + t, owner_).status, 200) << t;
  // The public site's availability, kept by the inventory, is read on by the checkout.
  for (bool daily : {false, true}) {
    inventory::AvailabilityQuery q{D("2026-07-01"), D(daily ? "2026-07-31" : "2026-07-10"), {}, "", "", "", "", daily};
    deps_.Inventory->PublicAvailability(ctx_, sole_, q);
  }
  // Switched off before the trigger query, whose own read of sqlite_master would otherwise be
  // recorded and then fail as a table without a trigger.
  g_recording = false;
  const auto versioned = VersionedTables(ctx_, db());
  // With an empty set the loop below would check nothing and pass, so a table the screens surely
  // read has to be in it.
  EXPECT_TRUE(g_read.contains("bookings")) << "nothing was recorded";
  for (const auto& t : g_read) {
    if (!outside.contains(t)) {
      EXPECT_TRUE(versioned.contains(t)) << t << " is read without a token trigger";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Screens, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
