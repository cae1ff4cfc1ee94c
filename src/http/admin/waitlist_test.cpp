// The waitlist at the desk over HTTP on every test dialect, through the real inventory and
// customer services.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "crypto/keyring.h"
#include "domain/notify/service.h"
#include "domain/waitlist/adapters.h"
#include "domain/waitlist/service.h"
#include "http/admin/bookings_fixture_testing.h"
#include "store/holds.h"
#include "store/waitlist.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;
using ::testing::ElementsAre;

// Drives the waitlist handlers through a real test server and checks replies, headers and stored
// rows together. SetUp extends the booking fixture with a waitlist service that shares its
// database, clock, audit and outbox, then builds a server that knows the service. Base and Entry
// produce the path and a valid body, and Add posts one and returns the created entry. The tests
// lean on the order of their requests: ids, ETags and holds from earlier replies feed the later
// ones.
class WaitlistOverHTTP : public paneltest::BookingPanel {
 protected:
  void SetUp() override {
    BookingPanel::SetUp();
    // A skip inside the base SetUp returns from that function alone, so without this check the
    // code below would run on a fixture that was not fully built.
    if (IsSkipped()) return;
    waitlist::Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Audit = audit_;
    d.Outbox = outbox_;
    d.Holds = waitlist::HoldsFrom(deps_.Inventory);
    d.Customers = waitlist::CustomersFrom(deps_.Customers);
    notify::Deps nd{.DB = &db(), .Clock = clock_, .Audit = audit_, .Outbox = outbox_};
    nd.Keys = std::make_shared<crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')}));
    d.Notify = waitlist::NotifierFrom(std::make_shared<notify::Service>(std::move(nd)));
    d.BaseURL = "https://spiaggia.example";
    // Gives the customer an address, since the offer test later looks for the e-mail queued for an
    // offer.
    db().Exec(ctx_, "UPDATE customers SET email = 'anna@example.com' WHERE id = $1", {customer_});
    deps_.Waitlist = waitlist::NewService(d);
    // The server is built from deps_, so this has to come after Waitlist is set; with a null
    // service the handlers answer notImplemented.
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }
  // rest is appended as it is, so it has to bring its own slash or question mark, as in /reorder
  // or ?limit=201.
  std::string Base(const std::string& rest = "") const {
    return "/api/admin/v1/establishments/" + sole_.ID() + "/waitlist" + rest;
  }
  // quantity and channel are left out on purpose of the defaults: the first test expects 1 and
  // desk to come back. An empty customer means the fixture's own.
  json Entry(const std::string& customer = "") const {
    return {{"customer_id", customer.empty() ? customer_ : customer},
            {"starts_on", "2026-07-10"},
            {"ends_on", "2026-07-12"},
            {"slots", "FULL"},
            {"pack_id", pack_},
            {"zone_id", zone_}};
  }
  json Add(const json& body) {
    auto a = Do("POST", Base(), owner_, body.dump());
    // EXPECT and not ASSERT, because the fatal form needs a function returning void. For the same
    // reason the parse below does not throw: a body that is no JSON gives a discarded value and
    // the test goes on to report.
    EXPECT_EQ(a.status, 201) << a.body;
    return json::parse(a.body, nullptr, false);
  }
};

TEST_P(WaitlistOverHTTP, EntriesAreCreatedListedAndReordered) {
  auto created = Do("POST", Base(), owner_, Entry().dump());
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Header("ETag"), "\"1\"");
  EXPECT_EQ(created.Header("Cache-Control"), "no-store");
  const auto a = JSON(created);
  EXPECT_EQ(a["quantity"], 1);
  EXPECT_EQ(a["channel"], "desk");
  EXPECT_EQ(a["position"], 1);
  EXPECT_EQ(a["customer_display_name"], "Rossi Anna");
  EXPECT_FALSE(a.contains("note"));
  EXPECT_FALSE(a.contains("active_offer"));
  const auto b = Add(Entry());
  const auto c = Add(Entry());

  // The last entry is moved to the front, so the new order cannot be mistaken for the order of
  // creation.
  auto reordered = Do("POST", Base("/reorder"), owner_, json{{"entry_ids", {c["id"], a["id"], b["id"]}}}.dump());
  ASSERT_EQ(reordered.status, 204) << reordered.body;
  auto list = Do("GET", Base(), viewer_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Header("Cache-Control"), "no-store");
  const auto items = JSON(list)["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"], c["id"]);
  EXPECT_EQ(items[0]["priority"], 10);
  EXPECT_EQ(items[1]["id"], a["id"]);
  EXPECT_EQ(items[2]["priority"], 30);
  EXPECT_FALSE(JSON(list).contains("next_cursor"));
  // 201 is the first value past the upper bound of 200.
  EXPECT_THAT(Fields(Do("GET", Base("?limit=201"), viewer_)), ElementsAre("limit: Deve essere tra 1 e 200."));
  // The viewer may read the list but not add to it and gets 403, while the stranger gets 404 even
  // for reading.
  EXPECT_EQ(Do("POST", Base(), viewer_, Entry().dump()).status, 403);
  EXPECT_EQ(Do("GET", Base(), stranger_).status, 404);
}

TEST_P(WaitlistOverHTTP, BadBodiesAndForeignIdsWriteNothing) {
  auto body = Entry();
  // Two faults in one body: 21 is just above the limit of 20, and the end date falls before the
  // start of 2026-07-10. Both must come back in a single reply.
  body["quantity"] = 21;
  body["ends_on"] = "2026-05-01";
  EXPECT_THAT(Fields(Do("POST", Base(), owner_, body.dump())),
              ElementsAre("ends_on: La data finale non può precedere quella iniziale.", "quantity: Quantità tra 1 e 20."));
  // A customer of the other establishment is no customer here.
  const auto far_customer = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO customers (id, establishment_id, first_name, last_name, search_text, created_at, updated_at) "
            "VALUES ($1, $2, 'Bea', 'Verdi', 'bea verdi', $3, $3)",
            {far_customer, far_.ID(), paneltest::kT0});
  EXPECT_THAT(Fields(Do("POST", Base(), owner_, Entry(far_customer).dump())),
              ElementsAre("customer_id: Cliente inesistente."));
  EXPECT_EQ(TypeOf(Do("POST", Base(), owner_, "{")), "bad_request");
  // Counts rows after all three refused posts, so a write made before any of the refusals would
  // show up here.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM waitlist_entries").Get<std::int64_t>(0), 0);
}

TEST_P(WaitlistOverHTTP, OffersWithOrWithoutABodyAndRevokeUnderTheRightEntry) {
  const auto a = Add(Entry());
  const auto b = Add(Entry());
  // An empty body and one of blanks must both count as no body. Each round ends with a revoke, so
  // no offer is pending on the entry when the next one is made.
  for (const char* body : {"", "   "}) {
    auto offered = Do("POST", Base("/" + a["id"].get<std::string>() + "/offer"), owner_, body);
    ASSERT_EQ(offered.status, 201) << offered.body;
    const auto o = JSON(offered);
    EXPECT_EQ(o["status"], "pending");
    EXPECT_EQ(o["cause"], "manual");
    EXPECT_EQ(o["spot_label"], "A1");
    EXPECT_TRUE(o["expires_at"].get<std::string>().ends_with("Z"));
    EXPECT_FALSE(offered.Has("ETag"));
    const auto id = o["id"].get<std::string>();
    // The offer is a's: reached through b's path it is not found, and stays pending.
    EXPECT_EQ(TypeOf(Do("POST", Base("/" + b["id"].get<std::string>() + "/offers/" + id + "/revoke"), owner_)),
              "not_found");
    auto revoked = Do("POST", Base("/" + a["id"].get<std::string>() + "/offers/" + id + "/revoke"), owner_);
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(JSON(revoked)["status"], "revoked");
  }
  auto timed = Do("POST", Base("/" + a["id"].get<std::string>() + "/offer"), owner_, R"({"hold_minutes":30})");
  ASSERT_EQ(timed.status, 201) << timed.body;
  // Each offer queued its e-mail with the notification service, keyed by the offer.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM message_log WHERE dedupe_key = $1",
                          {"waitlist_offer:" + JSON(timed)["id"].get<std::string>()})
                .Get<std::int64_t>(0),
            1);
  // The hold's expiry is compared with the fixture's clock, which shows that hold_minutes from the
  // body reached the stored hold.
  const auto hold = store::GetHold(ctx_, db(), sole_, JSON(timed)["hold_id"].get<std::string>());
  EXPECT_EQ(hold.ExpiresAt, clock_->Now() + std::chrono::minutes(30));
  auto detail = Do("GET", Base("/" + a["id"].get<std::string>()), viewer_);
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(detail.Header("Cache-Control"), "no-store");
  // Two offers from the loop, since revoked, and the timed one make three; the timed one alone is
  // active.
  EXPECT_EQ(JSON(detail)["offers"].size(), 3u);
  EXPECT_EQ(JSON(detail)["entry"]["offer_count"], 3);
  EXPECT_EQ(JSON(detail)["entry"]["active_offer"]["id"], JSON(timed)["id"]);
  // The stay is locked while the offer is pending; the note is not.
  const auto path = Base("/" + a["id"].get<std::string>());
  EXPECT_EQ(TypeOf(Do("PATCH", path, owner_, R"({"ends_on":"2026-07-20"})")), "conflict");
  // The ETag read before the refused change still matches, so the conflict did not raise the
  // entry's version.
  auto noted = Do("PATCH", path, owner_, R"({"note":"al telefono"})", IfMatch(detail.Header("ETag")));
  ASSERT_EQ(noted.status, 200) << noted.body;
  EXPECT_EQ(JSON(noted)["note"], "al telefono");
  EXPECT_THAT(Fields(Do("DELETE", path, owner_, "", IfMatch("uno"))),
              ElementsAre("If-Match: Versione non valida: usa il valore dell'header ETag."));
  EXPECT_EQ(Do("DELETE", path, owner_).status, 204);
  // Removing the entry must also free the spot held by its pending offer.
  EXPECT_TRUE(store::GetHold(ctx_, db(), sole_, hold.ID).ReleasedAt);
}

TEST_P(WaitlistOverHTTP, SettingsReplaceAllFourSwitches) {
  const auto path = "/api/admin/v1/establishments/" + sole_.ID() + "/waitlist-settings";
  auto got = Do("GET", path, viewer_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Header("ETag"), "\"1\"");
  EXPECT_EQ(JSON(got), json::parse(R"({"enabled":true,"public_join":false,"auto_offer":true,
                                       "offer_hold_minutes":120,"version":1})"));
  // offer_hold_minutes is the one field reported as missing; the absent switches are not errors.
  EXPECT_THAT(Fields(Do("PUT", path, owner_, R"({"enabled":true})")), ElementsAre("offer_hold_minutes: Campo obbligatorio."));
  // The upper bound of 10080 minutes is seven days, 7 × 24 × 60.
  EXPECT_THAT(Fields(Do("PUT", path, owner_, R"({"enabled":true,"offer_hold_minutes":0})")),
              ElementsAre("offer_hold_minutes: Tra 5 e 10080 minuti."));
  // The version is still 1 here because the two refused PUTs saved nothing. auto_offer was true
  // and is not sent, so its turning false shows that a PUT replaces and does not merge.
  auto saved = Do("PUT", path, owner_, R"({"enabled":false,"public_join":true,"offer_hold_minutes":30})",
                  IfMatch("\"1\""));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.Header("ETag"), "\"2\"");
  EXPECT_EQ(JSON(saved)["auto_offer"], false);
  // Version 1 is stale after the save above. The settings therefore stay disabled, which the next
  // request relies on.
  EXPECT_EQ(TypeOf(Do("PUT", path, owner_, R"({"offer_hold_minutes":30})", IfMatch("\"1\""))), "version_conflict");
  EXPECT_EQ(TypeOf(Do("POST", Base(), owner_, Entry().dump())), "waitlist_disabled");
}

// Runs the whole suite once per database dialect that the store offers for tests.
INSTANTIATE_TEST_SUITE_P(Dialects, WaitlistOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
