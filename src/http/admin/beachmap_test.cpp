// Zones, pools and maps over HTTP through the assembled server, on every test dialect.
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "http/admin/panel_testing.h"
#include "store/ids.h"
#include "store/mapping.h"
#include "store/seed_testing.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Sends real requests through the assembled server and checks status, ETag, JSON and refusal
// texts, with the whole suite repeated for each store dialect. The fixture puts one empty map
// straight into the store and keeps its id and the establishment's base path, from which the tests
// build their URLs. Most tests create what they need over HTTP, then go through refusals before
// the change that succeeds, so the version reached at the end also proves that the refusals
// changed nothing. Allocations, holds and past bookings are written to the database directly.
class BeachmapOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip inside Panel::SetUp only returns from that function, so without this check the code
    // below would go on to use a database that may not be set up.
    if (IsSkipped()) return;
    base_ = "/api/admin/v1/establishments/" + sole_.ID();
    store::Map m;
    m.ID = store::NewID();
    m.Name = {{"it", "Spiaggia"}};
    m.Width = 1000;
    m.Height = 500;
    m.SeaSide = "bottom";
    // The stored map starts at version 1, which the first saves below rely on when they send
    // If-Match "1".
    store::InsertMap(ctx_, db(), sole_, m);
    map_ = m.ID;
  }

  // Posts as the owner unless told otherwise, and expects each new object to start at version 1.
  // The checks are EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns
  // a value.
  json Create(const std::string& list, const std::string& body, const std::string& who = "") {
    auto a = Do("POST", base_ + list, who.empty() ? owner_ : who, body);
    EXPECT_EQ(a.status, 201) << list << " " << body << ": " << a.body;
    EXPECT_EQ(a.Header("ETag"), "\"1\"");
    return JSON(a);
  }

  // A quantity zone is sent without a map, the other modes with the fixture's. The extra text is
  // pasted in before the closing brace, so it has to begin with a comma.
  std::string ZoneBody(const std::string& code, const std::string& mode, const std::string& extra = "") {
    std::string map = mode == "quantity" ? "" : R"("map_id":")" + map_ + R"(",)";
    return R"({)" + map + R"("code":")" + code + R"(","name":{"it":"Zona"},"assignment_mode":")" + mode +
           R"(","price_category":"std")" + extra + "}";
  }

  std::string base_, map_;
};

TEST_P(BeachmapOverHTTP, ZonesDefaultsSystemPoolsAndRefusals) {
  auto seat = Create("/zones", ZoneBody("front", "seat", R"(,"online_quota":{"type":"percent","value":30})"));
  // Neither flag was sent: these are the defaults that ZoneFromAPI fills in.
  EXPECT_EQ(seat["online_visible"], true);
  EXPECT_EQ(seat["auto_assign"], false);
  EXPECT_EQ(seat["online_quota"], (json{{"type", "percent"}, {"value", 30}}));
  EXPECT_EQ(seat["spot_count"], 0);
  EXPECT_FALSE(seat.contains("pool_id"));
  const std::string seat_path = base_ + "/zones/" + seat["id"].get<std::string>();

  auto zone = Create("/zones", ZoneBody("middle", "zone", R"(,"auto_assign":true)"), manager_);
  ASSERT_TRUE(zone.contains("pool_id")) << zone.dump();
  auto pool_path = base_ + "/pools/" + zone["pool_id"].get<std::string>();
  auto sys = Do("GET", pool_path, viewer_);
  ASSERT_EQ(sys.status, 200) << sys.body;
  EXPECT_EQ(JSON(sys)["system_managed"], true);
  // The zone has no spots yet, and its system pool starts at 0.
  EXPECT_EQ(JSON(sys)["capacity"], 0);
  // Both calls send "*", so a version mismatch cannot be the cause and the 409 comes from the pool
  // being system managed.
  for (const char* method : {"PUT", "DELETE"}) {
    auto a = Do(method, pool_path, owner_,
                std::string(method) == "PUT" ? R"({"component_code":"spot","name":{"it":"x"},"capacity":1})" : "",
                IfMatch("*"));
    EXPECT_EQ(a.status, 409) << method << a.body;
    EXPECT_EQ(JSON(a)["detail"], "mapping: " + std::string(method == std::string("PUT") ? "update" : "delete") +
                                     " pool: config: conflict: system managed pools are read-only");
  }

  auto qty = Create("/zones", ZoneBody("back", "quantity"));
  EXPECT_FALSE(qty.contains("map_id"));
  // August is sent before July, and the answer is expected to list July first: overrides come back
  // ordered by their start.
  auto pool = Create("/pools", R"({"zone_id":")" + qty["id"].get<std::string>() +
                                   R"(","component_code":"lettino","name":{"it":"Lettini"},"capacity":40,)"
                                   R"("capacity_overrides":[{"from":"2026-08-01","to":"2026-08-31","capacity":60},)"
                                   R"({"from":"2026-07-01","to":"2026-07-31","capacity":50}]})");
  ASSERT_EQ(pool["capacity_overrides"].size(), 2u);
  EXPECT_EQ(pool["capacity_overrides"][0]["from"], "2026-07-01");
  // An empty zone_id is accepted as "no zone", and the answer then omits the member.
  auto unbound = Create("/pools", R"({"zone_id":"","component_code":"sdraio","name":{"it":"Sdraio"},"capacity":0})");
  EXPECT_FALSE(unbound.contains("zone_id"));
  EXPECT_EQ(unbound["capacity_overrides"], json::array());

  // Ranges include both ends, so sharing the single day 2026-06-30 is already an overlap.
  auto bad = Do("POST", base_ + "/pools", owner_,
                R"({"component_code":"lettino","name":{"it":"L"},"capacity":1,"capacity_overrides":[)"
                R"({"from":"2026-06-01","to":"2026-06-30","capacity":1},{"from":"2026-06-30","to":"2026-07-15","capacity":1}]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Fields(bad), std::vector<std::string>{"capacity_overrides: Gli intervalli 2026-06-01\u20132026-06-30 e "
                                                  "2026-06-30\u20132026-07-15 si sovrappongono."});
  auto seat_pool = Do("POST", base_ + "/pools", owner_,
                      R"({"zone_id":")" + seat["id"].get<std::string>() +
                          R"(","component_code":"lettino","name":{"it":"L"},"capacity":1})");
  EXPECT_EQ(Fields(seat_pool), std::vector<std::string>{"zone_id: Un pool si può legare solo a una zona a quantità."});

  auto listed = Do("GET", base_ + "/pools?zone_id=" + qty["id"].get<std::string>(), viewer_);
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(JSON(listed)["items"].size(), 1u);
  // The refused pool above was not stored, so the seat zone's list is empty.
  EXPECT_EQ(JSON(Do("GET", base_ + "/pools?zone_id=" + seat["id"].get<std::string>(), viewer_))["items"], json::array());

  auto zones = Do("GET", base_ + "/zones?map_id=" + map_, viewer_);
  ASSERT_EQ(zones.status, 200);
  // The two are "front" and "middle"; "back" is a quantity zone and belongs to no map.
  EXPECT_EQ(JSON(zones)["items"].size(), 2u);
  EXPECT_EQ(Fields(Do("GET", base_ + "/zones?limit=0", viewer_)),
            std::vector<std::string>{"limit: Deve essere tra 1 e 200."});

  // The message counts one pool, as the "sdraio" pool was created without a zone.
  auto has_pool = Do("DELETE", base_ + "/zones/" + qty["id"].get<std::string>(), owner_);
  EXPECT_EQ(has_pool.status, 409);
  EXPECT_EQ(JSON(has_pool)["detail"],
            "mapping: delete zone: config: conflict: the zone has bound pools: zone back: delete or unbind its 1 "
            "pools first");
  // The body names a valid map, so what stands in the way is the pool still bound to the zone: it
  // cannot stop being a quantity zone before that pool is gone.
  auto leave = Do("PUT", base_ + "/zones/" + qty["id"].get<std::string>(), owner_, ZoneBody("back", "zone"));
  EXPECT_EQ(leave.status, 409) << leave.body;

  auto taken = Do("POST", base_ + "/zones", owner_, ZoneBody("front", "seat"));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(JSON(taken)["detail"], "mapping: create zone: config: conflict: zone code already used in this establishment");
  // Both faults are reported in a single answer, so validation does not stop at the first.
  auto invalid = Do("POST", base_ + "/zones", owner_,
                    R"({"code":"x","name":{"it":"X"},"assignment_mode":"seat","price_category":""})");
  EXPECT_EQ(Fields(invalid),
            (std::vector<std::string>{"map_id: Obbligatoria per le zone con postazioni (seat, zone).",
                                      "price_category: Formato non valido (minuscole, cifre, - e _; massimo 32)."}));

  // An update without online_visible makes the zone visible again; a stale If-Match is 412.
  auto hidden = Do("PUT", seat_path, owner_, ZoneBody("front", "seat", R"(,"online_visible":false)"), IfMatch("\"1\""));
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_EQ(hidden.Header("ETag"), "\"2\"");
  EXPECT_EQ(JSON(hidden)["online_visible"], false);
  // The zone is at version 2 by now. The next line sends the same body without If-Match and
  // succeeds, which shows the header is optional for zones.
  EXPECT_EQ(Do("PUT", seat_path, owner_, ZoneBody("front", "seat"), IfMatch("\"1\"")).status, 412);
  EXPECT_EQ(JSON(Do("PUT", seat_path, owner_, ZoneBody("front", "seat")))["online_visible"], true);

  EXPECT_EQ(Do("POST", base_ + "/zones", viewer_, ZoneBody("v", "seat")).status, 403);
  // A user with no access gets 404 and not 403, so the answer does not reveal that the zone
  // exists. The viewer, who can see it, gets 403 for a change.
  EXPECT_EQ(Do("GET", seat_path, stranger_).status, 404);
  EXPECT_EQ(Do("GET", "/api/admin/v1/establishments/" + far_.ID() + "/zones", owner_).status, 404);
  // After two updates the zone is at version 3. A number that is too high is refused as well: the
  // versions must be equal.
  EXPECT_EQ(Do("DELETE", seat_path, owner_, "", IfMatch("\"9\"")).status, 412);
  EXPECT_EQ(Do("DELETE", seat_path, owner_, "", IfMatch("*")).status, 204);
  EXPECT_EQ(Do("GET", seat_path, owner_).status, 404);
}

TEST_P(BeachmapOverHTTP, MapsCreateSaveAndDelete) {
  auto created = Create("/maps", R"({"name":{"it":"Lido"},"width":800,"height":400,"grid_size":10,"sea_side":"top",)"
                                 R"("background":{"type":"image","url":"/media/lido.png","opacity":0.5}})");
  EXPECT_EQ(created["map"]["spot_count"], 0);
  // The background has gone through both conversions, in by MapFromAPI and out by MapToAPI, and
  // must come back unchanged.
  EXPECT_EQ(created["map"]["background"], (json{{"type", "image"}, {"url", "/media/lido.png"}, {"opacity", 0.5}}));
  EXPECT_EQ(created["spots"], json::array());
  EXPECT_EQ(created["decorations"], json::array());
  const auto id = created["map"]["id"].get<std::string>();
  const auto path = base_ + "/maps/" + id;
  auto zone = Create("/zones", R"({"map_id":")" + id + R"(","code":"front","name":{"it":"Fronte"},)"
                               R"("assignment_mode":"seat","price_category":"std"})");
  const auto zone_id = zone["id"].get<std::string>();
  const std::string doc = R"({"map":{"name":{"it":"Lido"},"width":800,"height":400,"grid_size":10,"sea_side":"top"},)"
                          R"("spots":[{"zone_id":")" + zone_id + R"(","label":"A1","kind":"umbrella","x":10,"y":10,)"
                          R"("shape":{"type":"circle","w":20,"h":20},"online_bookable":false}],"decorations":[]})";

  // Three refusals with their own causes: no header, no permission, wrong version. None of them
  // may raise the version, which the save further down checks by expecting "2".
  EXPECT_EQ(Do("PUT", path, owner_, doc).status, 428);
  EXPECT_EQ(Do("PUT", path, viewer_, doc, IfMatch("*")).status, 403);
  EXPECT_EQ(Do("PUT", path, owner_, doc, IfMatch("\"5\"")).status, 412);
  // The URL starts with a slash, but two slashes lead to another host, so it does not count as a
  // local path.
  auto bad_bg = Do("POST", base_ + "/maps", owner_,
                   R"({"name":{"it":"X"},"width":10,"height":10,"grid_size":1,"sea_side":"top",)"
                   R"("background":{"type":"image","url":"//evil.example/x.png"}})");
  EXPECT_EQ(Fields(bad_bg), std::vector<std::string>{"background.url: Usa un URL http(s) o un percorso che inizia con /."});

  // "*" is resolved to the current version 1, and the save raises it to 2.
  auto saved = Do("PUT", path, manager_, doc, IfMatch("*"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.Header("ETag"), "\"2\"");
  auto spot = JSON(saved)["spots"][0];
  EXPECT_EQ(spot["online_bookable"], false);
  // Fields the spot did not send: collections come back empty, whereas an unset asset is missing
  // altogether.
  EXPECT_EQ(spot["capacity"], json::object());
  EXPECT_EQ(spot["attributes"], json::array());
  EXPECT_FALSE(spot.contains("asset"));

  auto got = Do("GET", path, viewer_);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("ETag"), "\"2\"");
  EXPECT_EQ(Do("GET", path, stranger_).status, 404);
  auto list = Do("GET", base_ + "/maps", viewer_);
  ASSERT_EQ(list.status, 200);
  bool counted = false;
  // Copied into a named value on purpose. Looping directly over JSON(list)["items"] would keep a
  // reference into a temporary that is destroyed before the loop body runs.
  const auto items = JSON(list)["items"];
  // The fixture's map is in the list too, so the new one is looked up by id and not by position.
  for (const auto& m : items)
    if (m["id"] == id) counted = m["spot_count"] == 1;
  EXPECT_TRUE(counted) << list.body;

  // A spot booked today cannot go: 409 naming it.
  const auto spot_id = spot["id"].get<std::string>();
  auto block = store::NewID();
  // The date lies far ahead, so it counts as future whatever the clock says. The block row goes in
  // first because the allocation names its id.
  db().Exec(ctx_,
            "INSERT INTO spot_blocks (id, establishment_id, spot_id, starts_on, ends_on, slots, created_at, updated_at) "
            "VALUES ($1, $2, $3, '2099-06-01', '2099-06-01', 'FULL', $4, $4)",
            {block, sole_.ID(), spot_id, clock_->Now()});
  db().Exec(ctx_,
            "INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, block_id, created_at) "
            "VALUES ($1, $2, $3, '2099-06-01', 'PM', 'block', $4, $5)",
            {store::NewID(), sole_.ID(), spot_id, block, clock_->Now()});
  const std::string empty = R"({"map":{"name":{"it":"Lido"},"width":800,"height":400,"grid_size":10,"sea_side":"top"},)"
                            R"("spots":[],"decorations":[]})";
  // The version sent is the current one, so the 409 comes from the booked spot that the empty
  // document would remove.
  auto refused = Do("PUT", path, owner_, empty, IfMatch("\"2\""));
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(TypeOf(refused), "spot_has_future_allocations");
  EXPECT_EQ(JSON(refused)["spot_ids"], json::array({spot_id})) << refused.body;
  EXPECT_EQ(Do("DELETE", path, owner_).status, 428);
  // "*" waives only the version; the future allocation still prevents the delete.
  EXPECT_EQ(Do("DELETE", path, owner_, "", IfMatch("*")).status, 409);

  // Only the allocation is removed and the block row stays, yet the delete now succeeds:
  // allocations are what the check looks at.
  db().Exec(ctx_, "DELETE FROM spot_allocations WHERE spot_id = $1", {spot_id});
  // Version "2" is still right, since the refused save and delete left the map as it was.
  EXPECT_EQ(Do("DELETE", path, owner_, "", IfMatch("\"2\"")).status, 204);
  EXPECT_EQ(Do("GET", path, owner_).status, 404);
  // The map's zones are deleted along with it.
  EXPECT_EQ(Do("GET", base_ + "/zones/" + zone_id, owner_).status, 404);
}

// A zone only a past booking names and a pool a hold uses are conflicts, not server errors.
TEST_P(BeachmapOverHTTP, ZonesAndPoolsInUseAreConflicts) {
  store::seed::World w{ctx_, &db()};
  auto zone = Create("/zones", ZoneBody("back", "quantity"));
  const std::string zone_id = zone["id"];
  auto pool = Create("/pools", R"({"zone_id":")" + zone_id + R"(","component_code":"lettino","name":{"it":"L"},)"
                                   R"("capacity":4})");
  const std::string pool_id = pool["id"];
  const auto hold = w.Hold(sole_, calendar::Date::Parse("2026-07-01"));
  // $5 fills both expires_at and created_at, so this hold expires at the very moment it is made.
  // The pool still cannot be deleted while the row exists.
  db().Exec(ctx_,
            "INSERT INTO pool_allocations (id, establishment_id, pool_id, date, slot, kind, quantity, hold_id, "
            "expires_at, created_at) VALUES ($1, $2, $3, '2026-07-01', 'AM', 'hold', 1, $4, $5, $5)",
            {store::NewID(), sole_.ID(), pool_id, hold, clock_->Now()});
  auto used = Do("DELETE", base_ + "/pools/" + pool_id, owner_, "", IfMatch("*"));
  EXPECT_EQ(used.status, 409) << used.body;
  EXPECT_EQ(TypeOf(used), "conflict");

  // Without its pool the zone is named only by a line of a booking of last summer.
  db().Exec(ctx_, "DELETE FROM pool_allocations WHERE pool_id = $1", {pool_id});
  ASSERT_EQ(Do("DELETE", base_ + "/pools/" + pool_id, owner_, "", IfMatch("*")).status, 204);
  // The booking lies a year before the hold, so no current or future use is left. The line naming
  // the zone is enough to keep it.
  const auto past = w.AddBooking(sole_, {.customer = w.Customer(sole_, "Rossi"),
                                         .starts = calendar::Date::Parse("2025-07-01"),
                                         .ends = calendar::Date::Parse("2025-07-01")});
  w.Line(sole_, past, w.Pack(sole_, "old"), zone_id);
  auto named = Do("DELETE", base_ + "/zones/" + zone_id, owner_, "", IfMatch("*"));
  EXPECT_EQ(named.status, 409) << named.body;
  EXPECT_EQ(TypeOf(named), "conflict");
  // The refused delete must leave the zone readable.
  EXPECT_EQ(Do("GET", base_ + "/zones/" + zone_id, viewer_).status, 200);
}

// A document of the fixture's map (1000 x 500, sea at the bottom) with the given spots.
std::string Doc(const std::string& spots) {
  return R"({"map":{"name":{"it":"Spiaggia"},"width":1000,"height":500,"grid_size":10,"sea_side":"bottom"},)"
         R"("spots":[)" + spots + R"(],"decorations":[]})";
}

// Only zone, label and x vary. The fixed y of 10 is what the reorient test works its expected
// positions from.
std::string SpotJSON(const std::string& zone, const std::string& label, int x) {
  return R"({"zone_id":")" + zone + R"(","label":")" + label + R"(","kind":"umbrella","x":)" + std::to_string(x) +
         R"(,"y":10,"shape":{"type":"circle","w":20,"h":20}})";
}

TEST_P(BeachmapOverHTTP, GenerateRowsPreviewAndApply) {
  auto zone = Create("/zones", ZoneBody("front", "zone"))["id"].get<std::string>();
  const auto path = base_ + "/maps/" + map_;
  // Puts an A2 on the map for the generated rows to clash with, and brings the map to version 2.
  ASSERT_EQ(Do("PUT", path, owner_, Doc(SpotJSON(zone, "A2", 300)), IfMatch("\"1\"")).status, 200);
  const auto gen = base_ + "/maps/" + map_ + "/generate-rows";
  // Left without its closing brace, so that each call can add members before closing it.
  const std::string rows = R"({"zone_id":")" + zone + R"(","rows":2,"spots_per_row":3,"origin_x":10,"origin_y":40,)"
                           R"("spacing_x":20,"spacing_y":30)";

  auto preview = Do("POST", gen, owner_, rows + "}");
  ASSERT_EQ(preview.status, 200) << preview.body;
  // No document is returned, so there is no version to announce.
  EXPECT_EQ(preview.Header("ETag"), "");
  auto body = JSON(preview);
  EXPECT_EQ(body["applied"], false);
  EXPECT_FALSE(body.contains("document"));
  // Two rows of three give A1 to A3 and B1 to B3. Only A2 exists already, and the preview still
  // lists all six.
  EXPECT_EQ(body["conflicting_labels"], json::array({"A2"}));
  ASSERT_EQ(body["spots"].size(), 6u);
  // Spots come row by row, so index 4 is the second spot of the second row: 3 + 1. Its x is 10 + 1
  // * 20 = 30. The sea is at the bottom, so the second row lies further up: y is 40 - 30 = 10. The
  // shape was not sent, and the size of 16 is the generator's own choice.
  EXPECT_EQ(body["spots"][4], (json{{"zone_id", zone}, {"label", "B2"}, {"row_label", "B"}, {"number", 2},
                                    {"kind", "umbrella"}, {"x", 30.0}, {"y", 10.0}, {"rotation", 0.0},
                                    {"shape", {{"type", "circle"}, {"w", 16.0}, {"h", 16.0}}},
                                    {"capacity", json::object()}, {"max_extra", json::object()},
                                    {"attributes", json::array()}, {"active", true}, {"online_bookable", true}}));

  EXPECT_EQ(Do("POST", gen, viewer_, rows + "}").status, 403) << "a preview is a change's first step";
  EXPECT_EQ(Do("POST", "/api/admin/v1/establishments/" + far_.ID() + "/maps/" + map_ + "/generate-rows", stranger_,
               rows + "}")
                .status,
            404);
  EXPECT_EQ(Fields(Do("POST", gen, owner_, R"({"zone_id":")" + zone + R"(","rows":0,"spots_per_row":3,)"
                                           R"("spacing_x":20,"spacing_y":30})")),
            std::vector<std::string>{"rows: Deve essere tra 1 e 52."});

  EXPECT_EQ(Do("POST", gen, owner_, rows + R"(,"apply":true})").status, 428);
  // The version is current here, so the label clash is what gets reported.
  auto clash = Do("POST", gen, owner_, rows + R"(,"apply":true})", IfMatch("\"2\""));
  EXPECT_EQ(clash.status, 409) << clash.body;
  EXPECT_EQ(JSON(clash)["detail"],
            "mapping: generate rows: config: conflict: generated labels already exist on the map: [A2]");
  // Starting at row C removes the clash, which leaves the stale version as the only cause.
  EXPECT_EQ(Do("POST", gen, owner_, rows + R"(,"first_row_label":"C","apply":true})", IfMatch("\"1\"")).status, 412);

  auto applied = Do("POST", gen, manager_, rows + R"(,"first_row_label":"C","apply":true})", IfMatch("*"));
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.Header("ETag"), "\"3\"");
  auto done = JSON(applied);
  EXPECT_EQ(done["applied"], true);
  EXPECT_EQ(done["conflicting_labels"], json::array());
  // Six generated spots plus the A2 saved earlier.
  EXPECT_EQ(done["document"]["map"]["spot_count"], 7);
  EXPECT_EQ(done["document"]["map"]["version"], 3);
  EXPECT_EQ(Do("GET", path, viewer_).Header("ETag"), "\"3\"");
}

TEST_P(BeachmapOverHTTP, ReorientDryRunApplyAndAllocations) {
  auto zone = Create("/zones", ZoneBody("front", "seat"))["id"].get<std::string>();
  const auto path = base_ + "/maps/" + map_;
  auto saved = Do("PUT", path, owner_, Doc(SpotJSON(zone, "A1", 300)), IfMatch("\"1\""));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto spot = JSON(saved)["spots"][0]["id"].get<std::string>();
  const auto turn = path + "/reorient";

  // A dry run writes nothing but needs the header all the same.
  EXPECT_EQ(Do("POST", turn, owner_, R"({"sea_side":"top","dry_run":true})").status, 428);
  EXPECT_EQ(Do("POST", turn, viewer_, R"({"sea_side":"top","dry_run":true})", IfMatch("*")).status, 403);
  EXPECT_EQ(Do("POST", "/api/admin/v1/establishments/" + far_.ID() + "/maps/" + map_ + "/reorient", stranger_,
               R"({"sea_side":"top","dry_run":true})", IfMatch("*"))
                .status,
            404);
  EXPECT_EQ(Do("POST", turn, owner_, R"({"sea_side":"north"})", IfMatch("*")).status, 400);

  auto dry = Do("POST", turn, owner_, R"({"sea_side":"top","dry_run":true})", IfMatch("*"));
  ASSERT_EQ(dry.status, 200) << dry.body;
  // The stored version, although the document in the body is already turned.
  EXPECT_EQ(dry.Header("ETag"), "\"2\"");
  auto d = JSON(dry);
  EXPECT_EQ(d["applied"], false);
  EXPECT_EQ(d["transform"], "mirror_y");
  EXPECT_EQ(d["from_sea_side"], "bottom");
  EXPECT_EQ(d["to_sea_side"], "top");
  EXPECT_EQ(d["document"]["map"]["sea_side"], "top");
  // Mirrored in the map's height of 500: 500 - 10 = 490.
  EXPECT_EQ(d["document"]["spots"][0]["y"], 490.0);

  // Not a dry run, yet turning to the side the map already faces changes nothing, so the version
  // stays at 2.
  auto same = Do("POST", turn, owner_, R"({"sea_side":"bottom"})", IfMatch("\"2\""));
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(JSON(same)["transform"], "none");
  EXPECT_EQ(JSON(same)["applied"], false);
  EXPECT_EQ(same.Header("ETag"), "\"2\"");

  // A block from today on: the apply wants it acknowledged.
  auto block = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO spot_blocks (id, establishment_id, spot_id, starts_on, ends_on, slots, created_at, updated_at) "
            "VALUES ($1, $2, $3, '2099-06-01', '2099-06-01', 'FULL', $4, $4)",
            {block, sole_.ID(), spot, clock_->Now()});
  db().Exec(ctx_,
            "INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, block_id, created_at) "
            "VALUES ($1, $2, $3, '2099-06-01', 'AM', 'block', $4, $5)",
            {store::NewID(), sole_.ID(), spot, block, clock_->Now()});
  // The version is current, so the refusal is due to the missing acknowledgement.
  auto refused = Do("POST", turn, owner_, R"({"sea_side":"left"})", IfMatch("\"2\""));
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(TypeOf(refused), "spot_has_future_allocations");
  EXPECT_EQ(JSON(refused)["spot_ids"], json::array({spot}));
  // Acknowledging the allocations does not excuse a stale version.
  EXPECT_EQ(Do("POST", turn, owner_, R"({"sea_side":"left","acknowledge_future_allocations":true})",
               IfMatch("\"1\""))
                .status,
            412);

  auto turned = Do("POST", turn, owner_, R"({"sea_side":"left","acknowledge_future_allocations":true})",
                   IfMatch("\"2\""));
  ASSERT_EQ(turned.status, 200) << turned.body;
  EXPECT_EQ(turned.Header("ETag"), "\"3\"");
  auto t = JSON(turned);
  EXPECT_EQ(t["applied"], true);
  EXPECT_EQ(t["transform"], "rotate_cw");
  EXPECT_EQ(t["future_allocations"], 1);
  EXPECT_EQ(t["spots_with_future_allocations"], 1);
  // A quarter turn swaps the sides: 1000 x 500 becomes 500 x 1000.
  EXPECT_EQ(t["document"]["map"]["width"], 500);
  EXPECT_EQ(t["document"]["map"]["height"], 1000);
  EXPECT_EQ(t["document"]["spots"][0]["id"], spot) << "the booked spot keeps its id";
  // The spot was at (300, 10). Turned clockwise, its new x is the old height minus the old y, 500
  // - 10 = 490, and its new y is the old x, 300. The dry run before has left the stored position
  // alone.
  EXPECT_EQ(t["document"]["spots"][0]["x"], 490.0);
  EXPECT_EQ(t["document"]["spots"][0]["y"], 300.0);
}

TEST_P(BeachmapOverHTTP, ConcurrentSavesWithOneIfMatch) {
  auto zone = Create("/zones", ZoneBody("front", "seat"))["id"].get<std::string>();
  const auto path = base_ + "/maps/" + map_;
  // Each thread waits until the other has arrived, so the two saves start as close together as
  // possible.
  std::latch start(2);
  // Each thread writes only its own element, and both are read after the joins, so no lock is
  // needed.
  int status[2] = {0, 0};
  auto save = [&](int i, std::string label) {
    start.arrive_and_wait();
    status[i] = Do("PUT", path, owner_, Doc(SpotJSON(zone, label, 100)), IfMatch("\"1\"")).status;
  };
  std::thread a(save, 0, "A1"), b(save, 1, "B1");
  a.join();
  b.join();
  // Either thread may win, so the statuses are compared without regard to order.
  EXPECT_EQ(std::multiset<int>(std::begin(status), std::end(status)), (std::multiset<int>{200, 412}));
  auto got = Do("GET", path, viewer_);
  // One step from version 1: exactly one save was stored.
  EXPECT_EQ(got.Header("ETag"), "\"2\"");
  EXPECT_EQ(JSON(got)["spots"].size(), 1u) << "the loser left nothing behind";
}

// Runs every test above once per dialect that store::TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, BeachmapOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
