// Components, extras and packs over HTTP through the assembled server, on every test dialect.
#include <gtest/gtest.h>

#include "http/admin/panel_testing.h"
#include "store/ids.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Sends requests as owner, manager, viewer and stranger and checks the statuses, ETags, conflict
// texts and omitted members that come back. SetUp fixes the path of one establishment, Create
// posts a row and expects it at version 1, and each test carries on from the returned JSON. The
// steps inside a test depend on their order: packs are composed of a component created before
// them, and later requests count on the version that earlier ones left. The last test also writes
// sales rows straight into the database, because it needs references that the catalog endpoints do
// not create.
class CatalogOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip raised in Panel::SetUp only returns from that function, so it has to be checked again
    // here before sole_ is used.
    if (IsSkipped()) return;
    base_ = "/api/admin/v1/establishments/" + sole_.ID();
  }

  // Posts body to the given list and returns the parsed answer; an empty who means the owner. The
  // checks are EXPECT, so a refused creation is reported and the test still goes on with whatever
  // JSON came back.
  json Create(const std::string& list, const std::string& body, const std::string& who = "") {
    auto a = Do("POST", base_ + list, who.empty() ? owner_ : who, body);
    EXPECT_EQ(a.status, 201) << list << " " << body << ": " << a.body;
    EXPECT_EQ(a.Header("ETag"), "\"1\"");
    return JSON(a);
  }

  // Has no trailing slash, so the lists are appended as "/components", "/packs" and "/extras".
  std::string base_;
};

// Leaves out every optional member the tests look for, such as image and allowed_zone_ids. Its
// composition names ombrellone, so that component is created first.
constexpr const char* kPack =
    R"({"code":"std","name":{"it":"Standard"},"composition":{"ombrellone":1},"allowed_formulas":["day"],"channels":["desk"]})";

TEST_P(CatalogOverHTTP, ComponentsAnswersAndPermissions) {
  // The blanks around the code are deliberate: the answer must hold the trimmed "ombrellone", and
  // the duplicate check further down relies on it.
  auto c = Create("/components", R"({"code":" ombrellone ","name":{"it":"Ombrellone"},"tracked":false})");
  EXPECT_EQ(c["code"], "ombrellone");
  EXPECT_FALSE(c.contains("pool_id"));
  EXPECT_EQ(c["version"], 1);
  const std::string path = base_ + "/components/" + c["id"].get<std::string>();

  auto got = Do("GET", path, viewer_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Header("ETag"), "\"1\"");
  // A stranger gets 404, as for a missing component, whereas a viewer who may read but not write
  // gets 403 below.
  EXPECT_EQ(Do("GET", path, stranger_).status, 404);
  EXPECT_EQ(Do("POST", base_ + "/components", viewer_, R"({"code":"x","name":{"it":"X"},"tracked":false})").status,
            403);

  // Only the code is the same as before and the name differs, which shows that the code alone
  // makes the conflict.
  auto taken = Do("POST", base_ + "/components", owner_, R"({"code":"ombrellone","name":{"it":"Altro"},"tracked":false})");
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(TypeOf(taken), "conflict");
  EXPECT_EQ(JSON(taken)["detail"], "config: conflict: codice già usato da un altro elemento dello stabilimento");

  // Carries three faults at once: a capital and a space in the code, a blank Italian name, and
  // tracking without a pool. They must be reported together and in this order.
  auto bad = Do("POST", base_ + "/components", owner_, R"({"code":"Bad Code","name":{"it":" "},"tracked":true})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Fields(bad),
            (std::vector<std::string>{
                "code: Usa solo lettere minuscole, cifre, \"_\" e \"-\" (es. sunbed, pack-front).",
                "name.it: Il testo nella lingua predefinita dello stabilimento è obbligatorio.",
                "pool_id: Un componente tracciato richiede il pool da cui consumare."}));

  // From here on the component is referenced, so its deletion is refused and the detail names the
  // pack by its code, std.
  Create("/packs", kPack);
  auto in_use = Do("DELETE", path, owner_);
  EXPECT_EQ(in_use.status, 409) << in_use.body;
  EXPECT_EQ(JSON(in_use)["detail"], "config: conflict: componente usato da pack, extra o pool (pack std)");

  // The refused deletion left the component at version 1, so "7" does not match, and the 412 tells
  // the client the current version.
  auto stale = Do("PUT", path, manager_, R"({"code":"ombrellone","name":{"it":"Ombrellone grande"},"tracked":false})",
                  IfMatch("\"7\""));
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(JSON(stale)["current_version"], 1);
  // The weak form W/"1" has to match version 1 just as "1" would; the update then moves the ETag
  // to "2".
  auto renamed = Do("PUT", path, manager_, R"({"code":"ombrellone","name":{"it":"Ombrellone grande"},"tracked":false})",
                    IfMatch("W/\"1\""));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.Header("ETag"), "\"2\"");
  EXPECT_EQ(Do("PUT", path, owner_, "{not json", IfMatch("zero")).status, 400) << "If-Match before the body";

  // The values lie just outside both ends of the accepted range from 1 to 200.
  for (const char* limit : {"0", "201"}) {
    auto a = Do("GET", base_ + "/components?limit=" + std::string(limit), owner_);
    EXPECT_EQ(a.status, 400) << limit;
    EXPECT_EQ(Fields(a), std::vector<std::string>{"limit: Deve essere tra 1 e 200."});
  }
  // The upper bound itself is accepted. One component fits in the page, so there is no
  // next_cursor.
  auto page = Do("GET", base_ + "/components?limit=200", owner_);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(JSON(page)["items"].size(), 1u);
  EXPECT_FALSE(JSON(page).contains("next_cursor"));
  auto cursor = Do("GET", base_ + "/components?cursor=nope", owner_);
  EXPECT_EQ(cursor.status, 400);
  EXPECT_EQ(JSON(cursor)["detail"], "Cursore di paginazione non valido.");
}

TEST_P(CatalogOverHTTP, ExtrasAndPacksOmitEmptyMembersAndArchive) {
  Create("/components", R"({"code":"ombrellone","name":{"it":"Ombrellone"},"tracked":false})");
  auto pack = Create("/packs", kPack);
  // Lists left empty are missing from the JSON, whereas description, checked below, is present as
  // an empty object.
  EXPECT_FALSE(pack.contains("allowed_zone_ids"));
  EXPECT_FALSE(pack.contains("requires_spot_kind"));
  EXPECT_FALSE(pack.contains("image"));
  EXPECT_EQ(pack["description"], json::object());
  EXPECT_TRUE(pack["active"]);

  // The body is pieced together because it needs the id of the pack just created; that reference
  // is what later turns the deletion of the pack into archiving.
  auto extra = Create("/extras", R"({"code":"towel","name":{"it":"Telo"},"pricing_unit":"per_day","attach_to":"line",)"
                                 R"("channels":["online","desk"],"allowed_pack_ids":[")" +
                                     pack["id"].get<std::string>() + R"("]})");
  // Sent as online, desk and returned as desk, online: the answer has its own order and does not
  // echo the request.
  EXPECT_EQ(extra["channels"], json::array({"desk", "online"}));
  EXPECT_EQ(extra["show_on_map"], false);
  EXPECT_FALSE(extra.contains("map_label"));
  EXPECT_EQ(extra["allowed_pack_ids"].size(), 1u);

  // The extra allows the pack: deleting the pack archives it, twice alike.
  const std::string pack_path = base_ + "/packs/" + pack["id"].get<std::string>();
  EXPECT_EQ(Do("DELETE", pack_path, owner_).status, 204);
  auto archived = JSON(Do("GET", pack_path, owner_));
  EXPECT_FALSE(archived["active"]);
  // Archiving counts as a change and raises the version from 1 to 2. The second deletion finds the
  // pack already archived, so it answers 204 again and the version stays at 2.
  EXPECT_EQ(archived["version"], 2);
  EXPECT_EQ(Do("DELETE", pack_path, owner_).status, 204);
  EXPECT_EQ(JSON(Do("GET", pack_path, owner_))["version"], 2);
  // The two filters together show that the archived pack is still listed, but only among the
  // inactive ones.
  EXPECT_EQ(JSON(Do("GET", base_ + "/packs?active=false", owner_))["items"].size(), 1u);
  EXPECT_EQ(JSON(Do("GET", base_ + "/packs?active=true", owner_))["items"].size(), 0u);

  // Unreferenced: gone.
  const std::string extra_path = base_ + "/extras/" + extra["id"].get<std::string>();
  EXPECT_EQ(Do("DELETE", extra_path, owner_).status, 204);
  EXPECT_EQ(Do("GET", extra_path, owner_).status, 404);

  // The owner has no access to this other establishment, and the answer is 404 instead of 403.
  auto foreign = Do("GET", "/api/admin/v1/establishments/" + far_.ID() + "/packs", owner_);
  EXPECT_EQ(foreign.status, 404) << foreign.body;
}

// The database keeps a pack or extra that sales still name; the answer is a conflict and nothing changes.
TEST_P(CatalogOverHTTP, APackOrExtraStillSoldIsAConflictNotAServerError) {
  Create("/components", R"({"code":"ombrellone","name":{"it":"Ombrellone"},"tracked":false})");
  auto t = clock_->Now();
  // The ids are made up front because the rows below refer to one another: a booking needs its
  // customer, a spot its map and zone, a campaign its two seasons. The inserts follow that order.
  auto customer = store::NewID(), booking = store::NewID(), zone = store::NewID(), map = store::NewID(),
       spot = store::NewID(), from = store::NewID(), to = store::NewID(), campaign = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO customers (id, establishment_id, last_name, created_at, updated_at) VALUES ($1, $2, 'Rossi', "
            "$3, $3)",
            {customer, sole_.ID(), t});
  db().Exec(ctx_,
            "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, "
            "slots, formula, created_at, updated_at) VALUES ($1, $2, 'B-1', $3, 'desk', 'confirmed', '2026-07-01', "
            "'2026-07-01', 'FULL', 'day', $4, $4)",
            {booking, sole_.ID(), customer, t});
  db().Exec(ctx_,
            "INSERT INTO zones (id, establishment_id, code, assignment_mode, created_at, updated_at) VALUES ($1, $2, "
            "'A', 'zone', $3, $3)",
            {zone, sole_.ID(), t});
  db().Exec(ctx_,
            "INSERT INTO maps (id, establishment_id, width, height, created_at, updated_at) VALUES ($1, $2, 10, 10, $3, "
            "$3)",
            {map, sole_.ID(), t});
  db().Exec(ctx_,
            "INSERT INTO spots (id, establishment_id, map_id, zone_id, label, created_at, updated_at) VALUES ($1, $2, "
            "$3, $4, 'A1', $5, $5)",
            {spot, sole_.ID(), map, zone, t});
  // Gives the campaign a source and a target season: from becomes 2025, open from 2025-05-01 to
  // 2025-09-30, and to becomes 2026 with the same days.
  for (const auto& [id, year] : {std::pair{from, 2025}, std::pair{to, 2026}}) {
    db().Exec(ctx_,
              "INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
              "VALUES ($1, $2, $3, $4, $5, 'draft', $6, $6)",
              {id, sole_.ID(), year, std::to_string(year) + "-05-01", std::to_string(year) + "-09-30", t});
  }
  db().Exec(ctx_,
            "INSERT INTO renewal_campaigns (id, establishment_id, name, source_season_id, target_season_id, "
            "deadline_at, created_at, updated_at) VALUES ($1, $2, 'Rinnovi', $3, $4, $5, $5, $5)",
            {campaign, sole_.ID(), from, to, t});

  const std::string pack_sold = "config: conflict: pack usato da prenotazioni o vendite: disattivalo invece di eliminarlo";
  const std::string extra_sold = "config: conflict: extra usato da prenotazioni: disattivalo invece di eliminarlo";
  // One way of selling a pack or an extra. The flag extra picks which of the two is created, which
  // path is deleted and which conflict text is expected.
  struct Case {
    std::string name;
    bool extra;
    std::string sql;                // $1 the row's id, $2 a new id, $3 the establishment, $4 the time, then refs
    std::vector<std::string> refs;  // $5 onwards
  };
  // Each entry adds a reference from a different table. In the first one refs supplies $5 as the
  // booking and $6 as the zone, so the order of refs must follow the numbering in its SQL.
  const Case cases[] = {
      {"booking line", false,
       "INSERT INTO booking_lines (id, establishment_id, booking_id, pack_id, zone_id, assignment_status, created_at, "
       "updated_at) VALUES ($2, $3, $5, $1, $6, 'pending', $4, $4)",
       {booking, zone}},
      {"booking extra", true,
       "INSERT INTO booking_line_extras (id, establishment_id, booking_id, extra_id, quantity, created_at, "
       "updated_at) VALUES ($2, $3, $5, $1, 1, $4, $4)",
       {booking}},
      {"renewal proposal", false,
       "INSERT INTO renewal_proposals (id, establishment_id, campaign_id, source_booking_id, booking_id, customer_id, "
       "spot_id, pack_id, deadline_at, created_at, updated_at) VALUES ($2, $3, $5, $6, $6, $7, $8, $1, $4, $4, $4)",
       {campaign, booking, customer, spot}},
      {"waitlist entry", false,
       "INSERT INTO waitlist_entries (id, establishment_id, customer_id, starts_on, ends_on, slots, pack_id, "
       "created_at, updated_at) VALUES ($2, $3, $5, '2026-07-01', '2026-07-02', 'FULL', $1, $4, $4)",
       {customer}},
      {"entry ticket type", false,
       "INSERT INTO entry_ticket_types (id, establishment_id, code, pack_id, zone_id, created_at, updated_at) VALUES "
       "($2, $3, 'ingresso', $1, $5, $4, $4)",
       {zone}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Codes must differ within the establishment, so the counter gives sold-1 to sold-5. A fresh
    // row per case also means that only the insert under test refers to it.
    const std::string code = "sold-" + std::to_string(++n);
    auto row = c.extra ? Create("/extras", R"({"code":")" + code +
                                               R"(","name":{"it":"Telo"},"pricing_unit":"per_day","attach_to":"line","channels":["desk"]})")
                       : Create("/packs", R"({"code":")" + code +
                                              R"(","name":{"it":"P"},"composition":{"ombrellone":1},)"
                                              R"("allowed_formulas":["day"],"channels":["desk"]})");
    const auto id = row["id"].get<std::string>();
    // These four fill $1 to $4 in the order the SQL of the cases expects, and appending refs
    // afterwards makes them start at $5.
    store::Args args{id, store::NewID(), sole_.ID(), t};
    args.insert(args.end(), c.refs.begin(), c.refs.end());
    // Has to run before the deletion, since without this row the pack or extra would be
    // unreferenced and simply removed.
    db().Exec(ctx_, c.sql, args);
    const std::string path = base_ + (c.extra ? "/extras/" : "/packs/") + id;
    auto a = Do("DELETE", path, owner_);
    EXPECT_EQ(a.status, 409) << c.name << ": " << a.body;
    EXPECT_EQ(TypeOf(a), "conflict") << c.name;
    EXPECT_EQ(JSON(a)["detail"], c.extra ? extra_sold : pack_sold) << c.name;
    auto still = Do("GET", path, owner_);
    EXPECT_EQ(still.status, 200) << c.name;
    // Version 1 proves that the row was not archived either, because archiving would have raised
    // it to 2.
    EXPECT_EQ(JSON(still)["version"], 1) << c.name;
  }
}

// A parameterised suite runs only once it is instantiated; this repeats each test for every
// dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, CatalogOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
