// Entry ticket types over HTTP through the assembled server, on every test dialect.
#include <gtest/gtest.h>

#include "http/admin/kit.h"
#include "http/admin/panel_testing.h"
#include "store/ids.h"

namespace velmora::http::admin {
namespace {

using auth::testing::kT0;
using paneltest::json;

// Runs entry ticket types through the whole server and a real database, once per test dialect.
// SetUp replaces the panel's server with the assembled one and inserts a quantity zone and a pack,
// because a type has to refer to both. The tests then create types over HTTP and follow their
// versions, refusals and deletion; bookings are written straight into the tables, as they are only
// background here.
class EntryTypesOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked again here
    // before the database is used.
    if (IsSkipped()) return;
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
    path_ = "/api/admin/v1/establishments/" + sole_.ID() + "/entry-ticket-types";
    zone_ = store::NewID();
    // $3 is used twice, so both timestamps get the same fixed instant. The code 'ingresso', like
    // 'entrata' of the pack below, returns later as a wrong id.
    db().Exec(ctx_,
              "INSERT INTO zones (id, establishment_id, code, assignment_mode, created_at, updated_at) "
              "VALUES ($1, $2, 'ingresso', 'quantity', $3, $3)",
              {zone_, sole_.ID(), kT0});
    pack_ = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO packs (id, establishment_id, code, name, created_at, updated_at) "
              "VALUES ($1, $2, 'entrata', '{\"it\":\"Entrata\"}', $3, $3)",
              {pack_, sole_.ID(), kT0});
  }

  http::testing::Answer Patch(const std::string& id, const std::string& body, const std::string& if_match) {
    // An empty if_match leaves the header out altogether, which is how the 428 below is provoked.
    return Do("PATCH", path_ + "/" + id, owner_, body, if_match.empty() ? "" : IfMatch(if_match));
  }

  std::string path_, zone_, pack_;
};

TEST_P(EntryTypesOverHTTP, CreateReadChangeAndDelete) {
  auto empty = Do("GET", path_, viewer_);
  ASSERT_EQ(empty.status, 200) << empty.body;
  // With no types the list is an empty array, not null and not absent.
  EXPECT_EQ(JSON(empty), json::parse(R"({"items":[]})"));

  auto created = Do("POST", path_, owner_,
                    json{{"code", "adulto"}, {"name", {{"it", "Adulto"}}}, {"pack_id", pack_}, {"zone_id", zone_}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Header("ETag"), "\"1\"");
  auto t = JSON(created);
  const std::string id = t["id"];
  // These values were not in the request: they show the defaults for active and sort order, and
  // that a description left out is read back as an empty object.
  EXPECT_EQ(t["active"], true);
  EXPECT_EQ(t["sort_order"], 0);
  EXPECT_EQ(t["description"], json::object());
  EXPECT_EQ(t["version"], 1);

  auto got = Do("GET", path_ + "/" + id, viewer_);
  EXPECT_EQ(got.Header("ETag"), "\"1\"");
  // Compares the whole record, so reading has to give exactly what creation answered.
  EXPECT_EQ(JSON(got), t);
  EXPECT_EQ(JSON(Do("GET", path_, viewer_))["items"], json::array({t}));

  // The order matters from here: no header is refused, "*" passes and takes the version from 1 to
  // 2, then "1" is stale and "2" is current.
  EXPECT_EQ(Patch(id, R"({"active":false})", "").status, 428);
  auto off = Patch(id, R"({"active":false})", "*");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.Header("ETag"), "\"2\"");
  // The expected record is the created one with three members altered, so a change to anything
  // else would fail. updated_at is taken from the answer because its value cannot be known
  // beforehand.
  auto want = t;
  want["active"] = false;
  want["version"] = 2;
  want["updated_at"] = JSON(off)["updated_at"];
  EXPECT_EQ(JSON(off), want);
  EXPECT_EQ(Patch(id, "{}", "\"1\"").status, 412);
  auto same = Patch(id, "{}", "\"2\"");
  ASSERT_EQ(same.status, 200) << same.body;
  // An empty patch keeps the name and the inactive state, which shows that members left out are
  // not reset to the defaults of creation.
  EXPECT_EQ(JSON(same)["name"], json({{"it", "Adulto"}}));
  EXPECT_EQ(JSON(same)["active"], false);
  EXPECT_EQ(Fields(Patch(id, "{}", "due")), std::vector<std::string>{"If-Match: " + std::string(kBadIfMatch)});

  // Only the code repeats; the name differs and the rest is valid, so the conflict can only come
  // from the code.
  auto dup = Do("POST", path_, owner_,
                json{{"code", "adulto"}, {"name", {{"it", "Altro"}}}, {"pack_id", pack_}, {"zone_id", zone_}}.dump());
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(TypeOf(dup), "conflict");
  // The body is valid, so the refusal comes from the viewer's rights and not from a field.
  EXPECT_EQ(Do("POST", path_, viewer_,
               json{{"code", "x"}, {"name", {{"it", "X"}}}, {"pack_id", pack_}, {"zone_id", zone_}}.dump())
                .status,
            403);
  // Members that are missing altogether stop the request at decoding, so the bad code and the
  // empty name are not reported yet. The next request sends the two ids as empty texts, gets past
  // decoding, and has all four fields named together.
  EXPECT_EQ(Fields(Do("POST", path_, owner_, json{{"code", "Bad Code"}, {"name", json::object()}}.dump())),
            (std::vector<std::string>{"pack_id: Campo obbligatorio.", "zone_id: Campo obbligatorio."}));
  EXPECT_EQ(Fields(Do("POST", path_, owner_,
                      json{{"code", "Bad Code"}, {"name", json::object()}, {"pack_id", ""}, {"zone_id", ""}}.dump())),
            (std::vector<std::string>{"code: Minuscole, cifre, - e _ (massimo 40 caratteri).",
                                      "name: Indica il nome (almeno in italiano).", "pack_id: Campo obbligatorio.",
                                      "zone_id: Campo obbligatorio."}));

  // The codes of the existing pack and zone are sent where ids belong; they are not looked up as
  // codes.
  EXPECT_EQ(Fields(Do("POST", path_, owner_,
                      json{{"code", "bimbo"}, {"name", {{"it", "Bimbo"}}}, {"pack_id", "entrata"}, {"zone_id", "ingresso"}}
                          .dump())),
            (std::vector<std::string>{"pack_id: Pack inesistente.", "zone_id: Zona inesistente."}));

  // No If-Match is sent and none is needed, although the type has been changed since it was
  // created.
  auto gone = Do("DELETE", path_ + "/" + id, owner_);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(Do("GET", path_ + "/" + id, viewer_).status, 404);
}

TEST_P(EntryTypesOverHTTP, ASoldTypeIsNotDeleted) {
  auto created = Do("POST", path_, owner_,
                    json{{"code", "adulto"}, {"name", {{"it", "Adulto"}}}, {"pack_id", pack_}, {"zone_id", zone_}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  auto customer = store::NewID(), booking = store::NewID();
  // The rows go in by dependency: the booking names the customer, and the line names the booking.
  db().Exec(ctx_,
            "INSERT INTO customers (id, establishment_id, last_name, created_at, updated_at) "
            "VALUES ($1, $2, 'Rossi', $3, $3)",
            {customer, sole_.ID(), kT0});
  db().Exec(ctx_,
            "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, "
            "formula, created_at, updated_at) VALUES ($1, $2, 'SO-1', $3, 'desk', 'confirmed', '2026-07-10', "
            "'2026-07-10', 'FULL', 'day', $4, $4)",
            {booking, sole_.ID(), customer, kT0});
  // The line does not name the ticket type. What ties the sale to it is the same pack and zone, so
  // both must match those the type was created with.
  db().Exec(ctx_,
            "INSERT INTO booking_lines (id, establishment_id, booking_id, pack_id, zone_id, assignment_status, "
            "quantity, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 'not_applicable', 2, $6, $6)",
            {store::NewID(), sole_.ID(), booking, pack_, zone_, kT0});
  auto refused = Do("DELETE", path_ + "/" + JSON(created)["id"].get<std::string>(), owner_);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(TypeOf(refused), "conflict");
}

INSTANTIATE_TEST_SUITE_P(Dialects, EntryTypesOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
