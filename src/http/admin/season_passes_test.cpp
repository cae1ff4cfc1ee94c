/*
 * Drives the season-pass endpoints through a real test server and checks status, headers, JSON and
 * the exact Italian messages. Each test sells its passes over HTTP first and then works on the ids
 * and versions that came back. Where a state is awkward to reach by request, such as a payment or
 * a resold day, the test writes it straight into the same database and reads it back over HTTP.
 * The roles differ on purpose: the viewer reads, the operator sells and releases, the owner sets
 * prices. The steps inside a test depend on each other, because versions and release counts add up
 * from one to the next.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/pass/adapters.h"
#include "domain/pass/service.h"
#include "http/admin/bookings_fixture_testing.h"
#include "store/bookings.h"
#include "store/season_releases.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;
using ::testing::ElementsAre;

// Adds the pass service to the booking panel, along with short builders for paths, sale bodies and
// version headers.
class SeasonPassesOverHTTP : public paneltest::BookingPanel {
 protected:
  void SetUp() override {
    BookingPanel::SetUp();
    // A skip in the base SetUp does not stop this function, so it has to leave by itself.
    if (IsSkipped()) return;
    pass::Deps pd;
    pd.DB = &db();
    pd.Clock = clock_;
    pd.Audit = audit_;
    pd.Outbox = outbox_;
    pd.Bookings = pass::BookingsPort(deps_.Bookings);
    pd.Inventory = pass::InventoryPort(deps_.Inventory);
    pd.Credits = pass::CreditsPort(deps_.Customers);
    // Must come before the server is built, which takes the service from deps_.
    deps_.Passes = pass::NewService(pd);
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  std::string Passes(const std::string& rest = "") const {
    return "/api/admin/v1/establishments/" + sole_.ID() + "/season-passes" + rest;
  }
  // The smallest valid sale: no slots, dates or extras, so the tests that use it unchanged also
  // cover the defaults.
  json Sale(const std::string& spot) const {
    return {{"customer_id", customer_}, {"season_id", season_}, {"spot_id", spot}, {"pack_id", pack_}};
  }
  // A pass sold at the desk: its detail.
  json Sell(const json& body) {
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After a failed sale the caller goes on with the error body.
    auto a = Do("POST", Passes(), operator_, body.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return JSON(a);
  }
  // An ETag carries its quotes: version 3 becomes "3" with the quotation marks included.
  static std::string Quoted(std::int64_t v) { return "\"" + std::to_string(v) + "\""; }
};

TEST_P(SeasonPassesOverHTTP, SaleReadAndTheCustomersView) {
  // Posted directly instead of through Sell, because the ETag header is needed as well as the
  // body.
  auto created = Do("POST", Passes(), operator_, Sale(spots_[0]).dump());
  ASSERT_EQ(created.status, 201) << created.body;
  auto d = JSON(created);
  // A reference into d, so d must stay alive and unchanged while p is in use.
  const auto& p = d["pass"];
  EXPECT_EQ(created.Header("ETag"), Quoted(p["version"]));
  // The body named neither slots nor dates: the full day and the whole season, 1 June to 30
  // September, are filled in.
  EXPECT_EQ(p["slots"], "FULL");
  EXPECT_EQ(p["starts_on"], "2026-06-01");
  EXPECT_EQ(p["ends_on"], "2026-09-30");
  EXPECT_EQ(p["season_id"], season_);
  EXPECT_EQ(p["spot_id"], spots_[0]);
  EXPECT_EQ(p["spot_label"], "A1");
  EXPECT_EQ(p["pack_id"], pack_);
  EXPECT_EQ(p["customer_display_name"], "Rossi Anna");
  EXPECT_EQ(p["released_days"], 0);
  // Nothing has been paid yet, so the whole total is due.
  EXPECT_EQ(p["balance_due"], p["total_amount"]);
  // Optional fields are left out altogether, not sent as null or false.
  EXPECT_FALSE(p.contains("price_override"));
  EXPECT_FALSE(p.contains("test"));
  EXPECT_EQ(d["releases"], json::array());

  const std::string id = p["id"];
  auto got = Do("GET", Passes("/" + id), viewer_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Header("ETag"), Quoted(p["version"]));
  // Reading the pass gives exactly the document that the sale answered with, releases included.
  EXPECT_EQ(JSON(got), d);
  // The same pass in the customer's view.
  auto customer = JSON(Do("GET", "/api/admin/v1/establishments/" + sole_.ID() + "/customers/" + customer_, viewer_));
  ASSERT_EQ(customer["season_passes"].size(), 1U);
  // Comparing whole objects keeps the two views in step: a field added to only one of them fails
  // here.
  EXPECT_EQ(customer["season_passes"][0], p);

  // A booking that is no pass, an unknown id and another organisation's caller see nothing.
  const std::string ordinary = Create(Body(spots_[1]))["id"];
  for (const auto& [who, target] : std::vector<std::pair<std::string, std::string>>{
           {viewer_, Passes("/" + ordinary)}, {viewer_, Passes("/" + store::NewID())}, {stranger_, Passes("/" + id)}}) {
    auto a = Do("GET", target, who);
    // The outsider gets 404 and not 403, so the answer does not reveal that the pass exists.
    EXPECT_EQ(a.status, 404) << target << ": " << a.body;
  }
  EXPECT_EQ(Do("POST", Passes(), viewer_, Sale(spots_[2]).dump()).status, 403);
}

TEST_P(SeasonPassesOverHTTP, SaleRefusals) {
  // Three mistakes in one body, to show that they are gathered into one answer: an empty customer,
  // an unknown slot and a season id that matches no row.
  auto bad = Sale(spots_[0]);
  bad["customer_id"] = "";
  bad["slots"] = "SERA";
  bad["season_id"] = store::NewID();
  auto a = Do("POST", Passes(), operator_, bad.dump());
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(TypeOf(a), "validation_failed");
  EXPECT_THAT(Fields(a), ElementsAre("customer_id: Il cliente è obbligatorio.", "slots: Fascia non valida (AM, PM o FULL).",
                                     "season_id: Stagione inesistente in questo stabilimento."));
  // A number where a string belongs fails while the JSON is read, so the answer has one general
  // detail and no field errors.
  auto unreadable = Do("POST", Passes(), operator_, R"({"customer_id": 5})");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(JSON(unreadable)["detail"], "JSON non valido o campi con formato errato.");
  // The dates are checked once every row was found.
  auto other = Sale(spots_[0]);
  // The end lies one day before the start; everything else in the body is valid, so this is the
  // only error.
  other["starts_on"] = "2026-07-01";
  other["ends_on"] = "2026-06-30";
  EXPECT_THAT(Fields(Do("POST", Passes(), operator_, other.dump())),
              ElementsAre("ends_on: La data di fine non può precedere quella di inizio."));
  // None of the refused sales may leave a row behind.
  EXPECT_EQ(JSON(Do("GET", Passes(), viewer_))["items"], json::array());
}

TEST_P(SeasonPassesOverHTTP, ListRules) {
  const auto first = Sell(Sale(spots_[0]))["pass"];
  auto morning = Sale(spots_[1]);
  // The second pass differs from the first in spot, slots and dates, and sends an empty extras
  // array, which is accepted like a missing one.
  morning["slots"] = "AM";
  morning["starts_on"] = "2026-07-01";
  morning["ends_on"] = "2026-07-31";
  morning["extras"] = json::array();
  const auto second = Sell(morning)["pass"];
  // Pays 100 more than the total, directly in the store. The balance expected below is 0 and not
  // -100.
  store::ApplyBookingPayment(ctx_, db(), sole_, second["id"].get<std::string>(), second["total_amount"].get<money::Cents>() + 100,
                             clock_->Now());

  auto all = JSON(Do("GET", Passes(), viewer_));
  ASSERT_EQ(all["items"].size(), 2U);
  EXPECT_EQ(all["items"][0]["id"], first["id"]);
  EXPECT_EQ(all["items"][1]["balance_due"], 0) << "overpaid";
  // Both passes fit on the page, so no cursor is offered.
  EXPECT_FALSE(all.contains("next_cursor"));
  // A page of one out of two must bring a cursor; the next request uses it with another page size,
  // which is allowed, and 200 is the largest size accepted.
  auto page = JSON(Do("GET", Passes("?limit=1"), viewer_));
  ASSERT_EQ(page["items"].size(), 1U);
  auto next = JSON(Do("GET", Passes("?limit=200&cursor=" + page["next_cursor"].get<std::string>()), viewer_));
  EXPECT_EQ(next["items"][0]["id"], second["id"]);
  EXPECT_EQ(JSON(Do("GET", Passes("?spot_id=" + spots_[1]), viewer_))["items"].size(), 1U);
  auto unknown_status = Do("GET", Passes("?status=boh"), viewer_);
  EXPECT_EQ(unknown_status.status, 200) << "passed on unchecked";
  EXPECT_EQ(JSON(unknown_status)["items"], json::array());
  // The values just outside the two bounds.
  for (const char* limit : {"0", "201"}) {
    auto a = Do("GET", Passes(std::string("?limit=") + limit), viewer_);
    EXPECT_EQ(a.status, 400);
    EXPECT_THAT(Fields(a), ElementsAre("limit: Deve essere tra 1 e 200.")) << limit;
  }
  auto cursor = Do("GET", Passes("?cursor=bad!"), viewer_);
  EXPECT_EQ(cursor.status, 400);
  EXPECT_EQ(JSON(cursor)["detail"], "Cursore di paginazione non valido.");
}

TEST_P(SeasonPassesOverHTTP, NotesUnderTheirVersion) {
  auto p = Sell(Sale(spots_[0]))["pass"];
  const std::string path = Passes("/" + p["id"].get<std::string>());
  // The starting version; each successful change below adds one, and the checks count from here.
  const std::int64_t v = p["version"];
  auto first = Do("PATCH", path, operator_, R"({"notes_customer":"benvenuti","notes_internal":"chiavi"})",
                  IfMatch(Quoted(v)));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("ETag"), Quoted(v + 1));
  // Only the internal notes cleared.
  auto cleared = Do("PATCH", path, operator_, R"({"notes_internal":""})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // Read from the store because the API's pass does not carry the notes. The customer's note must
  // survive a request that did not mention it.
  auto stored = store::GetBooking(ctx_, db(), sole_, p["id"].get<std::string>());
  EXPECT_EQ(stored.NotesCustomer, "benvenuti");
  EXPECT_EQ(stored.NotesInternal, "");

  // The caller still holds v while the pass is at v + 2: the change is refused, and the answer
  // tells which version is current.
  auto stale = Do("PATCH", path, operator_, R"({"notes_internal":"x"})", IfMatch(Quoted(v)));
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(JSON(stale)["current_version"], v + 2);
  // A malformed version is refused before the body is read.
  auto malformed = Do("PATCH", path, operator_, "{", IfMatch("abc"));
  EXPECT_EQ(malformed.status, 400);
  EXPECT_THAT(Fields(malformed), ElementsAre("If-Match: Versione non valida: usa il valore dell'header ETag."));
  auto long_note = Do("PATCH", path, operator_, json{{"notes_customer", std::string(4001, 'a')}}.dump());
  EXPECT_THAT(Fields(long_note), ElementsAre("notes_internal: Le note possono avere al massimo 4000 caratteri."));
}

TEST_P(SeasonPassesOverHTTP, ManualPrice) {
  auto p = Sell(Sale(spots_[0]))["pass"];
  const std::string id = p["id"];
  const std::string path = Passes("/" + id + "/price-override");
  // The computed price, kept to compare with engine_amount and with the total once the manual
  // price is gone.
  const std::int64_t engine = p["total_amount"];
  const json body = {{"amount", 9000}, {"reason", "accordo stagionale"}};

  // The header is judged first, whatever the body.
  auto missing = Do("PUT", path, owner_, "{");
  EXPECT_EQ(missing.status, 428) << missing.body;
  EXPECT_EQ(TypeOf(missing), "precondition_required");
  auto malformed = Do("PUT", path, owner_, "{", IfMatch("W/x"));
  EXPECT_THAT(Fields(malformed), ElementsAre("If-Match: Versione non valida: usa il valore dell'header ETag."));
  // Removal demands the header too.
  EXPECT_EQ(Do("DELETE", path, owner_).status, 428);

  // "*" accepts whatever version the pass has, so no earlier read is needed.
  auto set = Do("PUT", path, owner_, body.dump(), IfMatch("*"));
  ASSERT_EQ(set.status, 200) << set.body;
  auto after = JSON(set)["pass"];
  EXPECT_EQ(set.Header("ETag"), Quoted(after["version"]));
  // The manual amount replaces the total, while the computed price stays beside it for the way
  // back.
  EXPECT_EQ(after["total_amount"], 9000);
  EXPECT_EQ(after["price_override"]["amount"], 9000);
  EXPECT_EQ(after["price_override"]["engine_amount"], engine);
  EXPECT_EQ(after["price_override"]["reason"], "accordo stagionale");
  EXPECT_TRUE(after["price_override"].contains("set_at"));
  EXPECT_TRUE(after["price_override"].contains("set_by_user_id"));

  // p was read before the price was set, so its version is now out of date.
  auto stale = Do("PUT", path, owner_, body.dump(), IfMatch(Quoted(p["version"])));
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(JSON(stale)["current_version"], after["version"]);
  // Only the reason is refused, as one character is below the minimum of three: an amount of 0 is
  // a valid price.
  auto invalid = Do("PUT", path, owner_, json{{"amount", 0}, {"reason", "x"}}.dump(), IfMatch("*"));
  EXPECT_THAT(Fields(invalid), ElementsAre("reason: Il motivo è obbligatorio (da 3 a 500 caratteri)."));
  // Amounts are held to their bounds as the body is read.
  auto negative = Do("PUT", path, owner_, json{{"amount", -1}, {"reason", "x"}}.dump(), IfMatch("*"));
  EXPECT_THAT(Fields(negative), ElementsAre("amount: Importo non valido: non può essere negativo."));
  // With 9500 paid, setting 9000 again would put the price below what was received, hence the 409.
  store::ApplyBookingPayment(ctx_, db(), sole_, id, 9500, clock_->Now());
  auto below = Do("PUT", path, owner_, body.dump(), IfMatch("*"));
  EXPECT_EQ(below.status, 409) << below.body;
  EXPECT_EQ(JSON(below)["detail"],
            "config: conflict: il nuovo prezzo è inferiore a quanto già pagato: registra prima un rimborso");
  EXPECT_EQ(Do("PUT", path, operator_, body.dump(), IfMatch("*")).status, 403) << "the desk cannot set prices";

  // Read afresh, because the version from the earlier answer may no longer hold after the payment.
  auto current = store::GetBooking(ctx_, db(), sole_, id).Version;
  auto cleared = Do("DELETE", path, owner_, "", IfMatch(Quoted(current)));
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(JSON(cleared)["pass"]["total_amount"], engine);
  EXPECT_FALSE(JSON(cleared)["pass"].contains("price_override"));
  // With no manual price left, a second removal is an error and not a silent success; "*" rules
  // out the version as the cause.
  auto again = Do("DELETE", path, owner_, "", IfMatch("*"));
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(JSON(again)["detail"], "config: validation failed: l'abbonamento non ha un prezzo manuale");
}

TEST_P(SeasonPassesOverHTTP, ReleasesAsListed) {
  auto p = Sell(Sale(spots_[0]))["pass"];
  const std::string id = p["id"];
  // An ordinary booking whose line plays the buyer of the released days.
  auto buyer = Create(Body(spots_[1]));
  const std::string buyer_line = buyer["lines"][0]["id"];
  // The releases must point to a real line of the pass; at(0) throws if the pass has none.
  const auto line = store::ListBookingLines(ctx_, db(), sole_, {id}).at(0).ID;
  // Builds a plain open release on the pass; the cases below then set only the marks that make
  // them differ.
  auto row = [&](const char* day, const char* slot) {
    store::SeasonRelease r;
    r.ID = store::NewID();
    r.BookingID = id;
    r.BookingLineID = line;
    r.SpotID = spots_[0];
    r.Date = calendar::Date::Parse(day);
    r.Slot = slot;
    r.CreatedAt = r.UpdatedAt = clock_->Now();
    return r;
  };
  // Carries both marks on purpose: revoked must win over resold in the status.
  auto revoked = row("2026-07-01", "AM");
  revoked.RevokedAt = clock_->Now();
  revoked.ResoldBookingLineID = buyer_line;
  auto resold = row("2026-07-02", "PM");
  resold.ResoldBookingLineID = buyer_line;
  resold.CreditAmount = 500;
  auto open = row("2026-07-03", "AM");
  open.Note = "ferie";
  store::InsertSeasonReleases(ctx_, db(), sole_, {revoked, resold, open});

  auto a = Do("GET", Passes("/" + id + "/releases"), viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.Header("ETag").empty());
  auto items = JSON(a)["items"];
  ASSERT_EQ(items.size(), 3U);
  EXPECT_EQ(items[0]["status"], "revoked");
  EXPECT_TRUE(items[0].contains("revoked_at"));
  EXPECT_EQ(items[1]["status"], "resold");
  EXPECT_EQ(items[1]["resold_booking_id"], buyer["id"]);
  EXPECT_EQ(items[1]["credit_amount"], 500);
  EXPECT_EQ(items[1]["pass_id"], id);
  EXPECT_FALSE(items[1].contains("note"));
  // Compared as a whole, so an unexpected key such as revoked_at or resold_booking_id fails the
  // test. created_at is copied from the answer and thus not really checked.
  EXPECT_EQ(items[2], (json{{"id", open.ID},
                            {"pass_id", id},
                            {"date", "2026-07-03"},
                            {"slot", "AM"},
                            {"status", "released"},
                            {"credit_amount", 0},
                            {"note", "ferie"},
                            {"created_at", JSON(a)["items"][2]["created_at"]}}));
  auto d = JSON(Do("GET", Passes("/" + id), viewer_));
  EXPECT_EQ(d["releases"], items);
  // The resold and the open day count, the revoked one does not: 3 rows, 2 days. The credit of 500
  // comes from the resold row, the only one given an amount.
  EXPECT_EQ(d["pass"]["released_days"], 2);
  EXPECT_EQ(d["pass"]["credit_amount"], 500);
  // The buyer's booking exists but is no pass, so it has no releases to list.
  EXPECT_EQ(Do("GET", Passes("/" + buyer["id"].get<std::string>() + "/releases"), viewer_).status, 404);
}

TEST_P(SeasonPassesOverHTTP, ReleaseAndRevokeDays) {
  const std::string id = Sell(Sale(spots_[0]))["pass"]["id"];
  const std::string releases = Passes("/" + id + "/releases");
  // The dates are sent out of order and come back sorted; the note loses its outer spaces.
  auto made = Do("POST", releases, operator_, R"({"dates":["2026-07-03","2026-07-01"],"slots":"AM","note":" ferie "})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_TRUE(made.Header("ETag").empty());
  auto items = JSON(made)["items"];
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0]["date"], "2026-07-01");
  EXPECT_EQ(items[1]["date"], "2026-07-03");
  for (const auto& i : items) {
    EXPECT_EQ(i["slot"], "AM");
    EXPECT_EQ(i["status"], "released");
    EXPECT_EQ(i["note"], "ferie");
    EXPECT_EQ(i["pass_id"], id);
    EXPECT_FALSE(i.contains("resold_booking_id"));
  }
  // The same day again names it; a range over two weeks keeps the weekend days it still holds.
  auto again = Do("POST", releases, operator_, R"({"dates":["2026-07-01"],"slots":"AM"})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(JSON(again)["detail"], "config: conflict: alcuni giorni sono già stati rilasciati (2026-07-01)");
  // 6 July 2026 is a Monday, so these 14 days hold two weekends: 11 and 12, 18 and 19. Four rows
  // result.
  auto weekends = Do("POST", releases, operator_, R"({"from":"2026-07-06","to":"2026-07-19","weekdays":[6,7],"slots":"PM"})");
  ASSERT_EQ(weekends.status, 201) << weekends.body;
  std::vector<std::string> days;
  // Copied into a variable first: looping over a member of the temporary that JSON returns would
  // leave the loop with a dangling reference.
  const auto weekend_rows = JSON(weekends)["items"];
  for (const auto& i : weekend_rows) days.push_back(i["date"]);
  EXPECT_THAT(days, ElementsAre("2026-07-11", "2026-07-12", "2026-07-18", "2026-07-19"));
  // Weekdays alone still make a range, with both ends missing.
  auto ends = Do("POST", releases, operator_, R"({"weekdays":[1]})");
  EXPECT_THAT(Fields(ends), ElementsAre("from: Indica il primo giorno dell'intervallo.",
                                        "to: Indica l'ultimo giorno dell'intervallo."));
  EXPECT_EQ(Do("POST", releases, viewer_, R"({"dates":["2026-07-02"]})").status, 403);

  // The release of 1 July, since the rows are sorted by date.
  const std::string first = items[0]["id"];
  auto revoked = Do("DELETE", releases + "/" + first, operator_);
  EXPECT_EQ(revoked.status, 204) << revoked.body;
  EXPECT_TRUE(revoked.body.empty());
  auto twice = Do("DELETE", releases + "/" + first, operator_);
  EXPECT_EQ(twice.status, 409) << twice.body;
  EXPECT_EQ(JSON(twice)["detail"], "config: conflict: rilascio già revocato");
  // The release is still open, so the 404 comes from naming the wrong pass and not from its state.
  const std::string other = Sell(Sale(spots_[1]))["pass"]["id"];
  EXPECT_EQ(Do("DELETE", Passes("/" + other + "/releases/" + items[1]["id"].get<std::string>()), operator_).status,
            404);
  auto listed = JSON(Do("GET", releases, viewer_))["items"];
  // Two single days and four weekend days; the refused requests added nothing and the revoked row
  // is still listed. Of these 6, the 5 not revoked count as released days.
  ASSERT_EQ(listed.size(), 6U);
  EXPECT_EQ(listed[0]["status"], "revoked");
  EXPECT_EQ(JSON(Do("GET", Passes("/" + id), viewer_))["pass"]["released_days"], 5);
}

// Every test runs once for each database dialect that the store offers for testing.
INSTANTIATE_TEST_SUITE_P(Dialects, SeasonPassesOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
