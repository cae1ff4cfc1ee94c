// Day and entry sales over HTTP through the assembled server, on every test dialect.
#include <gtest/gtest.h>

#include "domain/apikey/service.h"
#include "domain/dailysale/service.h"
#include "domain/pricingcfg/service.h"
#include "http/admin/daily_sale_testing.h"
#include "http/admin/payments_fixture_testing.h"
#include "store/daily_sales.h"

namespace velmora::http::admin {
namespace {

using auth::testing::kT0;
using paneltest::json;

// Sells through a running HTTP server and checks the status, the problem type or field messages,
// and often the row counts left behind. SetUp adds the day-sale service to the panel's
// dependencies and starts a server on them; the helpers build a valid body, post it as the
// operator, or add rules and entry types to the same database. State builds up within a test, so
// order matters: the lead-time rule is added only after the sales that must succeed.
class SalesOverHTTP : public paneltest::PaymentPanel {
 protected:
  void SetUp() override {
    PaymentPanel::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself
    // before using a fixture that was not set up.
    if (IsSkipped()) return;
    // Must come before the server is built, since the server takes its services from deps_. The
    // new server then replaces the one in srv_.
    deps_.DailySale = paneltest::DailySaleOf(deps_, db(), clock_, audit_);
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  // A valid cash sale worth 2500, without tendered amount or expected total. Tests change one
  // member of it to reach one particular refusal.
  json Sale(const std::string& spot) const {
    return {{"date", "2026-07-10"}, {"slots", "FULL"}, {"pack_id", pack_}, {"spot_id", spot},
            {"payment", {{"method", "cash"}}}};
  }
  // Without a key in headers, each post of the same body counts as a new sale; the zone test
  // relies on that to fill four places.
  http::testing::Answer Post(const std::string& path, const json& body, const std::string& headers = "") {
    return Do("POST", Est(path), operator_, body.dump(), headers);
  }

  // A booking rule that the July days of the sales break, the clock standing on 1 June.
  void BookAtMostFiveDaysAhead() {
    const auth::Principal owner = Owner();
    pricingcfg::PolicyInput rule;
    rule.SeasonID = season_;
    rule.Name = "Al massimo 5 giorni prima";
    // Five days from 1 June reach 6 June, while the sales are for 10 July, 39 days ahead.
    rule.Rules.MaxLeadTimeDays = 5;
    deps_.Policies->Create(ctx_, &owner, "", sole_.ID(), rule);
  }

  // An entry ticket type of the pack on a counted gate zone of 7 places; its id.
  std::string EntryType() {
    // Kept in the fixture so that a test can compare it with the zone_id of the ticket.
    gate_ = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO zones (id, establishment_id, code, assignment_mode, price_category, created_at, updated_at) "
              "VALUES ($1, $2, 'ingresso', 'quantity', 'A', $3, $3)",
              {gate_, sole_.ID(), kT0});
    // The capacity of 7 is the number the entry quote reports as remaining before anything is
    // sold.
    db().Exec(ctx_,
              "INSERT INTO pools (id, establishment_id, zone_id, component_code, capacity, system_managed, created_at, "
              "updated_at) VALUES ($1, $2, $3, 'lettino', 7, $4, $5, $5)",
              {store::NewID(), sole_.ID(), gate_, true, kT0});
    store::EntryTicketType type;
    type.ID = store::NewID();
    type.Code = "adulto";
    type.Name = {{"it", "Adulto"}};
    // The type is tied to the same pack as the day sales, and the tests expect the same price:
    // 2500 for one entry, 5000 for two.
    type.PackID = pack_;
    type.ZoneID = gate_;
    type.CreatedAt = type.UpdatedAt = kT0;
    store::InsertEntryTicketType(ctx_, db(), sole_, type);
    return type.ID;
  }

  // A key of the establishment that may sell but not read tickets back.
  std::string SellingKey() {
    auto owner = identity_->AuthenticateSession(
        ctx_, identity_->Login(ctx_, {"owner@example.com", "correct horse battery", "", "127.0.0.1", "test", ""}).Token);
    apikey::Service keys(apikey::Deps{&db(), clock_, audit_, nullptr});
    auto created = keys.Create(ctx_, &owner, sole_.ID(), {"cassa", {"bookings.write", "cash.operate"}, {}, ""});
    // The line carries its own CRLF because Do takes headers as raw text, like the If-Match line
    // in the settings test.
    return "Authorization: Bearer " + created.second + "\r\n";
  }

  std::string gate_;
};

TEST_P(SalesOverHTTP, ASaleIsSoldOnceAndAnsweredWithItsTicket) {
  auto body = Sale(spots_[0]);
  // 4000 handed over for a total of 2500 leaves the 1500 of change expected below.
  body["payment"]["tendered_amount"] = 4000;
  // Only a last name is sent, so the holder's name must come out as that name alone, with no
  // leading space.
  body["holder"] = {{"last_name", "Rossi"}};
  auto a = Post("/daily-sales", body, Key("desk-sale-0001"));
  ASSERT_EQ(a.status, 201) << a.body;
  auto j = JSON(a);
  EXPECT_EQ(j["change_amount"], 1500);
  EXPECT_FALSE(j["payment_id"].get<std::string>().empty());
  const auto& t = j["ticket"];
  EXPECT_EQ(t["number_label"], "#001");
  EXPECT_EQ(t["state"], "assigned");
  EXPECT_EQ(t["kind"], "sale");
  EXPECT_EQ(t["holder_name"], "Rossi");
  EXPECT_EQ(t["spot_label"], "A1");
  EXPECT_EQ(t["total_amount"], 2500);
  EXPECT_EQ(t["payment_method"], "cash");
  // The body names no cash session, yet the ticket must carry the panel's session.
  EXPECT_EQ(t["cash_session_id"], session_);
  EXPECT_FALSE(t["booking_code"].get<std::string>().empty());

  // Same key and same body: the stored answer comes back byte for byte, and the counts below show
  // that neither a second ticket nor a second payment was written.
  auto again = Post("/daily-sales", body, Key("desk-sale-0001"));
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(again.body, a.body);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM tickets", {}), 1);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM payments", {}), 1);

  // A card sale gives no change.
  auto card = Sale(spots_[1]);
  card["payment"]["method"] = "card";
  auto c = Post("/daily-sales", card, Key("desk-sale-0002"));
  ASSERT_EQ(c.status, 201) << c.body;
  EXPECT_FALSE(JSON(c).contains("change_amount"));
  // Number 2 also shows that the replayed request used up no ticket number.
  EXPECT_EQ(JSON(c)["ticket"]["number_label"], "#002");
}

TEST_P(SalesOverHTTP, AFailedReadBackStillAnswersTheCommittedSale) {
  const auto key = SellingKey();
  // Each call sends the same idempotency key, so the second one is a retry of the first.
  auto sell = [&] { return Do("POST", Est("/daily-sales"), key, Sale(spots_[0]).dump(), Key("desk-sale-0001")); };
  auto a = sell();
  ASSERT_EQ(a.status, 201) << a.body;
  auto j = JSON(a);
  // The selling key cannot read the ticket, so these values come from the catch branch of
  // writeSaleResult. They must match what a normal read would show for the same sale.
  EXPECT_EQ(j["ticket"]["number_label"], "#001");
  EXPECT_EQ(j["ticket"]["booking_id"], j["booking_id"]);
  EXPECT_EQ(j["ticket"]["state"], "assigned");
  EXPECT_EQ(j["ticket"]["total_amount"], 2500);
  EXPECT_EQ(j["ticket"]["slots"], "FULL");
  EXPECT_EQ(j["ticket"]["formula"], "day");
  // The retry is replayed, not sold again.
  auto again = sell();
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(again.body, a.body);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM tickets", {}), 1);
}

TEST_P(SalesOverHTTP, QuotesAndRefusals) {
  json quote = {{"date", "2026-07-10"}, {"slots", "FULL"}, {"pack_id", pack_}, {"spot_id", spots_[0]}};
  // The null case stands for a body without the extras member; it is never sent as a JSON null.
  // Both forms must give the same quote.
  for (auto extras : {json(nullptr), json::array()}) {
    auto q = quote;
    if (!extras.is_null()) q["extras"] = extras;
    auto a = Post("/daily-sales/quote", q);
    ASSERT_EQ(a.status, 200) << a.body;
    auto j = JSON(a);
    EXPECT_EQ(j["total"], 2500);
    EXPECT_EQ(j["breakdown"]["total"], 2500);
    EXPECT_EQ(j["available"], true);
    EXPECT_EQ(j["conflicts"], json::array());
    EXPECT_FALSE(j.contains("zone_free"));
  }
  quote.erase("spot_id");
  quote["zone_id"] = zone_;
  // With a zone in place of a spot, the quote also counts the free places. The loop further down
  // sells exactly these four.
  EXPECT_EQ(JSON(Post("/daily-sales/quote", quote))["zone_free"], 4);

  auto past = Sale(spots_[0]);
  // The day before the one on which the test clock stands.
  past["date"] = "2026-05-31";
  EXPECT_EQ(Fields(Post("/daily-sales", past)),
            std::vector<std::string>{"date: Non si vendono biglietti per un giorno passato."});
  auto off = Sale(spots_[0]);
  off["expected_total"] = 2400;
  auto changed = Post("/daily-sales", off);
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(TypeOf(changed), "price_changed");
  auto short_cash = Sale(spots_[0]);
  short_cash["payment"]["tendered_amount"] = 1000;
  EXPECT_EQ(Fields(Post("/daily-sales", short_cash)),
            std::vector<std::string>{"payment.tendered_amount: Il contante ricevuto non copre il totale."});
  // No change beyond what any amount may be: the cash taken has the ceiling of every amount.
  for (const std::int64_t tendered : {std::int64_t{100'000'001}, INT64_MAX}) {
    auto lavish = Sale(spots_[0]);
    lavish["payment"]["tendered_amount"] = tendered;
    EXPECT_EQ(Fields(Post("/daily-sales", lavish)),
              std::vector<std::string>{"payment.tendered_amount: Importo troppo alto: al massimo 100000000 centesimi (1.000.000,00)."})
        << tendered;
  }
  auto zone_sale = Sale("");
  // The empty spot_id is removed altogether, so the body names only the zone.
  zone_sale.erase("spot_id");
  zone_sale["zone_id"] = zone_;
  // All four must succeed, which also shows that the refused sales above took no place. The fifth
  // finds the zone full.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Post("/daily-sales", zone_sale).status, 201);
  auto full = Post("/daily-sales", zone_sale);
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(TypeOf(full), "zone_full");
  EXPECT_EQ(Do("POST", Est("/daily-sales"), viewer_, Sale(spots_[0]).dump()).status, 403);
  EXPECT_EQ(Post("/daily-sales", json::array()).status, 400);
  // Only the four zone sales left a ticket.
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM tickets", {}), 4);

  // A booking rule the day breaks refuses its quote and its sale alike: a sale is never forced.
  BookAtMostFiveDaysAhead();
  quote.erase("zone_id");
  quote["spot_id"] = spots_[1];
  for (const auto& [path, body] : {std::pair{"/daily-sales/quote", quote}, std::pair{"/daily-sales", Sale(spots_[1])}}) {
    auto a = Post(path, body);
    EXPECT_EQ(a.status, 422) << path << " " << a.body;
    EXPECT_EQ(TypeOf(a), "policy_violation") << path;
  }
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM tickets", {}), 4);
}

TEST_P(SalesOverHTTP, BodyIdsOutsideTheEstablishmentAreRefused) {
  // The cash desk's own answer for a session that is not one of the establishment's.
  const auto session = [](json& b, std::string id) { b["payment"]["cash_session_id"] = std::move(id); };
  // Each case spoils one id of an otherwise valid sale. An id that is no id at all and one that is
  // well formed but unknown must get the same problem type.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    const char* type;
  } cases[] = {
      {"cash session no id", [&](json& b) { session(b, "cassa-1"); }, "not_found"},
      {"unknown cash session", [&](json& b) { session(b, store::NewID()); }, "not_found"},
      {"pack no id", [](json& b) { b["pack_id"] = "std"; }, "validation_failed"},
      {"unknown pack", [](json& b) { b["pack_id"] = store::NewID(); }, "validation_failed"},
      {"extra no id", [](json& b) { b["extras"] = json::array({{{"extra_id", "ombrellone"}, {"quantity", 1}}}); },
       "validation_failed"},
      {"zone no id",
       [](json& b) {
         b.erase("spot_id");
         b["zone_id"] = "front";
       },
       "validation_failed"},
  };
  // The cases share one database and one spot, so a sale that slipped through would disturb the
  // cases after it; the booking count at the end must be 0.
  for (auto& c : cases) {
    auto body = Sale(spots_[0]);
    c.edit(body);
    EXPECT_EQ(TypeOf(Post("/daily-sales", body)), c.type) << c.name;
  }
  // A type's code where its id belongs. The message must name the position in the list.
  auto items = json::array({{{"entry_ticket_type_id", "adulto"}, {"quantity", 1}}});
  EXPECT_EQ(Fields(Post("/entry-sales/quote", {{"date", "2026-07-10"}, {"slots", "FULL"}, {"items", items}})),
            std::vector<std::string>{"items[0].entry_ticket_type_id: Tipo di biglietto inesistente o disattivato."});
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM bookings", {}), 0);
}

TEST_P(SalesOverHTTP, EntrySale) {
  // Called first because it also sets gate_, which is copied on the next line.
  const auto type = EntryType();
  const auto gate = gate_;

  json items = json::array({{{"entry_ticket_type_id", type}, {"quantity", 2}}});
  auto q = Post("/entry-sales/quote", {{"date", "2026-07-10"}, {"slots", "FULL"}, {"items", items}});
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(JSON(q)["total"], 5000);
  // Counted before this sale: the two places asked for are not subtracted from the 7.
  EXPECT_EQ(JSON(q)["remaining"], 7);
  EXPECT_EQ(JSON(q)["conflicts"], json::array());

  auto a = Post("/entry-sales", {{"date", "2026-07-10"}, {"slots", "FULL"}, {"items", items},
                                 {"payment", {{"method", "cash"}, {"tendered_amount", 5000}}}, {"expected_total", 5000}});
  ASSERT_EQ(a.status, 201) << a.body;
  // Exact cash gives a change of 0 that is present in the answer, unlike a card sale, where the
  // member is missing.
  EXPECT_EQ(JSON(a)["change_amount"], 0);
  EXPECT_EQ(JSON(a)["ticket"]["kind"], "entry");
  // An entry ticket is issued, whereas the ticket of a spot sale is assigned.
  EXPECT_EQ(JSON(a)["ticket"]["state"], "issued");
  EXPECT_EQ(JSON(a)["ticket"]["zone_id"], gate);

  // The list is empty and the method is unknown as well, but only the items are reported.
  auto bad = Post("/entry-sales", {{"date", "2026-07-10"}, {"slots", "FULL"}, {"items", json::array()},
                                   {"payment", {{"method", "assegno"}}}});
  EXPECT_EQ(Fields(bad), std::vector<std::string>{"items: Da 1 a 20 tipi di biglietto."});

  // Added after the sale above, which the rule would have refused.
  BookAtMostFiveDaysAhead();
  auto refused = Post("/entry-sales", {{"date", "2026-07-10"}, {"slots", "FULL"}, {"items", items},
                                       {"payment", {{"method", "card"}}}});
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(TypeOf(refused), "policy_violation");
}

// Past the same-day cut-off (13:00 in the establishment's zone, afternoons still sold) a full
// day is refused by the rules: the day and entry sales answer the problem their description
// declares, and the entry quote does not promise what the sale then refuses.
TEST_P(SalesOverHTTP, AfterTheSameDayCutOffTheRulesRefuseAndTheQuotesSaySo) {
  const auto type = EntryType();
  clock_->Set(*ParseRFC3339("2026-06-01T12:00:00Z"));  // 14:00 in Rome
  const json day_sale = {{"date", "2026-06-01"}, {"slots", "FULL"}, {"pack_id", pack_}, {"spot_id", spots_[0]}};
  const json entry = {{"date", "2026-06-01"},
                      {"slots", "FULL"},
                      {"items", json::array({{{"entry_ticket_type_id", type}, {"quantity", 1}}})}};
  const json cash = {{"method", "cash"}};
  // Takes the body by value, so the version without payment stays usable for the quotes.
  const auto with_cash = [&](json b) {
    b["payment"] = cash;
    return b;
  };
  struct Case {
    const char* path;
    json body;
  } const refused[] = {
      {"/daily-sales/quote", day_sale},
      {"/daily-sales", with_cash(day_sale)},
      {"/entry-sales", with_cash(entry)},
  };
  for (const auto& c : refused) {
    auto a = Post(c.path, c.body);
    EXPECT_EQ(a.status, 422) << c.path << ": " << a.body;
    EXPECT_EQ(TypeOf(a), "policy_violation") << c.path;
    // The code tells the cut-off apart from other rules that also answer policy_violation, such as
    // the lead-time one.
    EXPECT_EQ(JSON(a)["violations"][0]["code"], "same_day_closed") << c.path;
  }
  auto q = Post("/entry-sales/quote", entry);
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(JSON(q)["available"], false);
  // The price is still given although the day cannot be sold.
  EXPECT_EQ(JSON(q)["total"], 2500);
  // Counted before the afternoon sale, which does succeed and adds a booking.
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM bookings", {}), 0);

  // The afternoon is still sold, and its quote says so.
  auto afternoon = entry;
  afternoon["slots"] = "PM";
  EXPECT_EQ(JSON(Post("/entry-sales/quote", afternoon))["available"], true);
  EXPECT_EQ(Post("/entry-sales", with_cash(afternoon)).status, 201);
}

// Runs every test above once for each dialect that TestDialects returns; without this line none of
// them would run.
INSTANTIATE_TEST_SUITE_P(Dialects, SalesOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
