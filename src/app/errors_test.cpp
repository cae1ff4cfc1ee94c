// Errors raised by the real services of an assembled server, each through the call that
// produces it, reach the client as the error table says: code, status and members.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/served_testing.h"
#include "core/time.h"
#include "domain/auth/tokens.h"
#include "store/testing.h"

namespace velmora::app {
namespace {

using nlohmann::json;
using testing::SendJSON;

// Runs each test below once per store dialect against an app assembled from real configuration and
// reached over HTTP. A test calls Start first, then, when it needs bookings, ApplyTemplate and
// PriceEverything in that order: each reads what the one before left in addr, staff, at, setup and
// spot. The helpers that assert return void, as the ASSERT macros require, and a failure there
// ends the helper, not the test that called it.
class ServiceErrors : public ::testing::TestWithParam<std::string> {
 protected:
  // Only the postgres parameter gets a database of its own; for any other, db_ stays null and
  // Config passes no DATABASE_URL.
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    if (GetParam() == "postgres") db_ = std::make_unique<store::TestDB>("postgres");
  }
  // Builds a fresh configuration on every call but always from the same folder and database URL,
  // so a second Start within one test meets the data of the first and needs a slug of its own.
  config::Config Config() const {
    std::map<std::string, std::string> extra;
    if (db_) extra["DATABASE_URL"] = db_->url;
    return testing::ServedConfig(dir_.path(), extra);
  }
  // Starts the app on the clock given (the system's when none), signs the owner in and creates
  // the establishment "sole"; at is its administrative path.
  void Start(std::shared_ptr<clock::Clock> clock = nullptr, const std::function<void(config::Config&)>& tweak = {},
             const std::string& slug = "sole") {
    // A second Start replaces a running app. The server wrapper goes before the app because it was
    // built on a reference to it.
    served_.reset();
    app_.reset();
    Options opts;
    opts.Signals = false;
    opts.Log = DiscardLogger();
    opts.Clock = std::move(clock);
    auto cfg = Config();
    // The tweak runs on the finished configuration just before the app is built from it, so it can
    // override whatever Config chose. An empty function tests false and is skipped.
    if (tweak) tweak(cfg);
    app_ = App::New(cfg, opts);
    served_ = std::make_unique<testing::Served>(*app_);
    ASSERT_TRUE(served_->Ready());
    // The address comes from the app itself once it is ready, and everything after it, the sign-in
    // included, is sent there.
    addr = app_->Addr();
    staff = testing::SignIn(addr);
    const std::string est = testing::CreateEstablishment(addr, staff, slug);
    ASSERT_FALSE(est.empty());
    at = "/api/admin/v1/establishments/" + est;
  }

  // The configuration of the "classic_rows" template for the season of year; spot is its A1.
  void ApplyTemplate(int year) {
    // The whole answer is kept in setup because later steps take their ids from it: season_id for
    // the prices, pack_ids for the bookings, map_id for the lookup just below.
    auto applied = SendJSON(addr, "POST", at + "/setup/apply-template", staff,
                            json{{"template", "classic_rows"}, {"season_year", year}}.dump());
    ASSERT_EQ(applied.status, 201) << applied.body;
    setup = applied.json();
    const auto map = testing::Send(addr, "GET", at + "/maps/" + setup.value("map_id", ""), staff).json();
    // Spots are known by label in the template but by id in requests, so the map is searched for
    // the label A1 and its id is kept for Booking.
    for (const auto& s : map["spots"]) {
      if (s.value("label", "") == "A1") spot = s.value("id", "");
    }
    ASSERT_FALSE(spot.empty()) << map.dump();
  }
  // The same price for every pack, category and rate period of the template.
  void PriceEverything() {
    // Four categories times four periods give 16 rows, so a booking finds a price whatever the
    // category of its spot and the period its date falls in.
    json prices = json::array();
    for (const char* category : {"row1", "row2", "standard", "gazebo"}) {
      for (const char* period : {"low", "mid", "high", "peak"}) {
        prices.push_back({{"amount", 2000}, {"price_category", category}, {"rate_period_code", period}});
      }
    }
    auto priced = SendJSON(addr, "POST", at + "/setup/quick-pricelist", staff,
                           json{{"season_id", setup["season_id"]}, {"prices", prices}}.dump());
    ASSERT_EQ(priced.status, 201) << priced.body;
  }
  // A desk booking of the first pack on spot for the whole of day.
  std::string Booking(const std::string& day, const std::string& status = "") const {
    // Needs ApplyTemplate to have run: this method is const, and the const lookup of pack_ids in a
    // JSON object requires the key to be there. The same day as start and end makes a stay of one
    // day.
    json b{{"formula", "day"}, {"slots", "FULL"}, {"starts_on", day}, {"ends_on", day},
           {"lines", {{{"pack_id", setup["pack_ids"][0]}, {"spot_id", spot}}}},
           {"customer", {{"first_name", "Maria"}, {"last_name", "Rossi"}}}};
    // Without a status the member is left out altogether, so the server picks its default; the
    // hold test passes "held".
    if (!status.empty()) b["status"] = status;
    return b.dump();
  }
  // Stops the server and then the app while the database and the folder still exist, since gtest
  // destroys the fixture only after TearDown. Both resets do nothing when no Start has run.
  void TearDown() override {
    served_.reset();
    app_.reset();
  }
  // staff holds complete header lines, each ended by a line break, which is why tests can append
  // an If-Match line straight to it.
  std::string addr, staff, at, spot;
  json setup;

 private:
  // Members are destroyed in reverse order, so the folder and the database, declared first,
  // outlive the app that uses them. Keep them above app_ and served_.
  testing::TempFolder dir_;
  std::unique_ptr<store::TestDB> db_;
  std::unique_ptr<App> app_;
  std::unique_ptr<testing::Served> served_;
};

TEST_P(ServiceErrors, ReachTheClientAsTheTableSays) {
  Start();
  // Opens the cash session that the last row of the table then tries to open a second time.
  ASSERT_EQ(testing::SendJSON(addr, "POST", at + "/cash-sessions", staff, R"({"opening_float":0})").status, 201);

  // One request and the answer expected of it; row serves only to label a failure.
  struct Case {
    std::string row;
    std::string method, target, headers, body;
    int status;
    std::string type;
    json members;  // beyond type, title, status, instance and request_id, exactly
  };
  // All rows share one app, and each is refused for a single reason. Fresh UUIDs name bookings
  // that do not exist: reading one gives 404, but cancelling one without If-Match gives 428, so
  // the header is demanded before the booking is looked up. The online settings are still at
  // version 1, so If-Match "9" is refused and the answer carries 1.
  const std::vector<Case> cases = {
      {"37", "POST", "/api/admin/v1/auth/login", "", R"({"email":"owner@example.com","password":"not the password"})",
       401, "invalid_credentials", json::object()},
      {"36", "GET", "/api/admin/v1/auth/me", "", "", 401, "unauthorized", json::object()},
      {"42", "POST", "/api/admin/v1/auth/totp/confirm", staff, R"({"code":"123456"})", 409, "conflict",
       {{"detail", "Avvia prima l'attivazione della verifica in due passaggi."}}},
      {"44", "GET", at + "/bookings/" + NewUUIDv7(), staff, "", 404, "not_found", json::object()},
      {"45", "GET", "/api/admin/v1/establishments?cursor=not-a-cursor", staff, "", 400, "bad_request",
       {{"detail", "Cursore di paginazione non valido."}}},
      {"49", "PUT", at + "/online-settings", staff + "If-Match: \"9\"\r\n",
       R"({"booking_enabled":true,"allowed_embed_origins":[],"theme":{},"flow":{"formulas":[],"slots":[],"promo_codes_enabled":true,"require_phone":false,"show_rate_periods":false}})",
       412, "version_conflict", {{"current_version", 1}}},
      {"47", "POST", "/api/admin/v1/establishments", staff, R"({"slug":"Not A Slug","name":"Bagno"})", 400,
       "validation_failed",
       {{"errors", json::array({{{"field", "slug"},
                                 {"message", "Usa lettere minuscole, cifre e trattini (non all'inizio o alla fine); "
                                             "alcune parole sono riservate."}}})}}},
      {"47", "POST", at + "/seasons", staff, R"({"year":2026,"opens_on":"2026-09-30","closes_on":"2026-05-01"})", 400,
       "validation_failed",
       {{"errors", json::array({{{"field", "closes_on"}, {"message", "La chiusura non può precedere l'apertura."}}})}}},
      {"60", "POST", "/api/admin/v1/establishments", staff, R"({"slug":"sole","name":"Bagno Sole"})", 409, "conflict",
       {{"detail", "config: conflict: lo slug è già usato da un altro stabilimento"}}},
      {"51", "POST", at + "/bookings/" + NewUUIDv7() + "/cancel", staff, R"({})", 428, "precondition_required",
       json::object()},
      {"76", "POST", at + "/cash-sessions", staff, R"({"opening_float":0})", 409, "cash_session_already_open",
       json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("row " + c.row + ": " + c.method + " " + c.target);
    // A row without a body goes out as a plain request, so the JSON sender is used only where
    // there is JSON to send.
    auto got = c.body.empty() ? testing::Send(addr, c.method, c.target, c.headers)
                              : testing::SendJSON(addr, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    auto j = got.json();
    // Stops here on an answer that is not an object, because reading a member from it would throw.
    ASSERT_TRUE(j.is_object()) << got.body;
    EXPECT_EQ(j.value("type", ""), c.type) << got.body;
    // With the common members erased, comparing the rest for equality catches an unexpected extra
    // member as well as a missing one. The type has already been checked by then.
    for (const char* k : {"status", "title", "type", "instance", "request_id"}) j.erase(k);
    EXPECT_EQ(j, c.members);
  }
}

// A desk booking on the configuration a template writes: first without prices, then twice on
// one spot; then a configuration reset while the booking exists.
TEST_P(ServiceErrors, ABookingRaisesThePriceAllocationAndResetRows) {
  // Early summer: the day booked is three weeks ahead, inside the season and the booking window.
  Start(std::make_shared<clock::FakeClock>(*ParseRFC3339("2027-06-20T09:00:00Z")));
  const std::string day = "2027-07-10";
  ApplyTemplate(2027);
  // Built once, after ApplyTemplate has filled in the pack and the spot, and sent three times
  // unchanged: the three different answers come from the state of the server alone.
  const std::string booking = Booking(day);

  auto unpriced = testing::SendJSON(addr, "POST", at + "/bookings", staff, booking);
  EXPECT_EQ(unpriced.status, 422) << unpriced.body;
  EXPECT_EQ(unpriced.json().value("type", ""), "no_price");
  EXPECT_EQ(unpriced.json().value("detail", ""),
            "Nessun prezzo per il pack \"base\" nella categoria di prezzo \"row1\" il 10/07/2027, giornata intera: "
            "aggiungi una regola base o un prezzo fisso in Prezzi.");

  // The booking refused for lack of a price must have left nothing on the spot, or the same
  // request could not succeed now.
  PriceEverything();
  auto first = testing::SendJSON(addr, "POST", at + "/bookings", staff, booking);
  ASSERT_EQ(first.status, 201) << first.body;

  auto taken = testing::SendJSON(addr, "POST", at + "/bookings", staff, booking);
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(taken.json().value("type", ""), "spot_unavailable");
  // A FULL booking clashes in both halves of the day, so one spot on one day gives two conflicts.
  // JSON arrays compare in order, so AM has to come before PM.
  json conflicts = json::array();
  for (const char* slot : {"AM", "PM"}) {
    conflicts.push_back({{"date", day}, {"reason", "spot_unavailable"}, {"slot", slot}, {"spot_id", spot}});
  }
  EXPECT_EQ(taken.json()["conflicts"], conflicts) << taken.body;

  // The booking's status changes: a check-in before the stay, a stale version, a second cancel.
  const std::string id = first.json().value("id", "");
  const std::string version = std::to_string(first.json().value("version", 0));
  // Sent with the right version, so that the period is what refuses it: today is 2027-06-20 by the
  // fixed clock, before the stay starts on 2027-07-10.
  auto early = testing::SendJSON(addr, "POST", at + "/bookings/" + id + "/check-in",
                                 staff + "If-Match: \"" + version + "\"\r\n", "{}");
  EXPECT_EQ(early.status, 422) << early.body;
  EXPECT_EQ(early.json().value("type", ""), "booking_outside_period");
  EXPECT_EQ(early.json()["period"], json({{"today", "2027-06-20"}, {"starts_on", day}, {"ends_on", day}})) << early.body;
  auto stale = testing::SendJSON(addr, "POST", at + "/bookings/" + id + "/cancel", staff + "If-Match: \"99\"\r\n",
                                 R"({"reason":"x"})");
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_EQ(stale.json().value("type", ""), "version_conflict");
  // The current version is still the one from creation, which also shows that the refused check-in
  // did not raise it.
  EXPECT_EQ(stale.json().value("current_version", 0), std::stoi(version)) << stale.body;
  auto cancelled = testing::SendJSON(addr, "POST", at + "/bookings/" + id + "/cancel",
                                     staff + "If-Match: \"" + version + "\"\r\n", R"({"reason":"x"})");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  // Takes the version from a nested booking when the answer has one, otherwise from the top level,
  // and 0 when neither is there.
  const std::string now = std::to_string(cancelled.json().value("booking", json::object()).value("version", cancelled.json().value("version", 0)));
  // Uses the version after the cancellation; the old one would be refused as stale before the
  // transition is judged.
  auto again = testing::SendJSON(addr, "POST", at + "/bookings/" + id + "/cancel", staff + "If-Match: \"" + now + "\"\r\n",
                                 R"({"reason":"x"})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.json().value("type", ""), "invalid_transition");
  EXPECT_EQ(again.json().value("current_status", ""), "cancelled") << again.body;

  // The only booking is cancelled by now, yet it still counts as operational data and blocks a
  // reset limited to the configuration.
  auto reset = testing::SendJSON(addr, "POST", at + "/setup/reset", staff,
                                 R"({"confirm_name":"Bagno Sole","scope":"configuration"})");
  EXPECT_EQ(reset.status, 409) << reset.body;
  EXPECT_EQ(reset.json().value("type", ""), "conflict");
  EXPECT_EQ(reset.json().value("detail", ""),
            "Lo stabilimento ha prenotazioni, incassi o altri dati operativi: per ricominciare va azzerato tutto.");
}

// The hold time reaches the booking service: one that is not positive is 10 minutes.
TEST_P(ServiceErrors, AHeldBookingLastsTheHoldTime) {
  // A configured hold time and the expiry it must lead to, with a slug for each round because both
  // rounds share the same data.
  struct Case {
    std::chrono::nanoseconds ttl;
    std::string slug, expires;
  };
  // The clock stands at 09:00:00, so a hold time of zero falls back to ten minutes and expires at
  // 09:10:00, while three minutes is kept and expires at 09:03:00.
  for (const auto& c : std::vector<Case>{{std::chrono::nanoseconds(0), "sole-a", "2027-06-20T09:10:00Z"},
                                         {std::chrono::minutes(3), "sole-b", "2027-06-20T09:03:00Z"}}) {
    SCOPED_TRACE(c.slug);
    Start(std::make_shared<clock::FakeClock>(*ParseRFC3339("2027-06-20T09:00:00Z")),
          [&](config::Config& cfg) { cfg.HoldTTL = c.ttl; }, c.slug);
    // Template and prices belong to one establishment, so each round sets them up again for the
    // one Start has just created.
    ApplyTemplate(2027);
    PriceEverything();
    auto held = SendJSON(addr, "POST", at + "/bookings", staff, Booking("2027-07-10", "held"));
    ASSERT_EQ(held.status, 201) << held.body;
    EXPECT_EQ(held.json().value("status", ""), "held");
    EXPECT_EQ(held.json().value("hold_expires_at", ""), c.expires) << held.body;
  }
}

// Entry tickets sold at the desk on a beach counted by quantity: a total that changed, more
// entries than the zone holds, and a ticket voided twice.
TEST_P(ServiceErrors, AnEntrySaleRaisesThePriceAndTicketRows) {
  // The clock is set to the day of the sale itself, 2027-07-10.
  Start(std::make_shared<clock::FakeClock>(*ParseRFC3339("2027-07-10T09:00:00Z")));
  auto applied = SendJSON(addr, "POST", at + "/setup/apply-template", staff,
                          json{{"template", "quantity_beach"}, {"season_year", 2027}}.dump());
  ASSERT_EQ(applied.status, 201) << applied.body;
  setup = applied.json();
  // Only the standard category is priced here, in all four periods, in place of the 16 rows of
  // PriceEverything.
  json prices = json::array();
  for (const char* period : {"low", "mid", "high", "peak"}) {
    prices.push_back({{"amount", 2000}, {"price_category", "standard"}, {"rate_period_code", period}});
  }
  ASSERT_EQ(SendJSON(addr, "POST", at + "/setup/quick-pricelist", staff,
                     json{{"season_id", setup["season_id"]}, {"prices", prices}}.dump())
                .status,
            201);
  auto cash = SendJSON(addr, "POST", at + "/cash-sessions", staff, R"({"opening_float":0})");
  ASSERT_EQ(cash.status, 201) << cash.body;
  auto type = SendJSON(addr, "POST", at + "/entry-ticket-types", staff,
                       json{{"code", "day"}, {"name", {{"it", "Giorno"}}}, {"pack_id", setup["pack_ids"][0]},
                            {"zone_id", setup["zone_ids"][0]}}
                           .dump());
  ASSERT_EQ(type.status, 201) << type.body;
  // Sells the given number of entries for cash into the session opened above. expected_total is
  // sent only when given, so a plain sale makes no claim about the price.
  auto sale = [&](int entries, std::optional<int> expected_total = std::nullopt) {
    json in{{"date", "2027-07-10"},
            {"slots", "FULL"},
            {"items", {{{"entry_ticket_type_id", type.json().value("id", "")}, {"quantity", entries}}}},
            {"payment", {{"method", "cash"}, {"cash_session_id", cash.json().value("id", "")}}}};
    if (expected_total) in["expected_total"] = *expected_total;
    return SendJSON(addr, "POST", at + "/entry-sales", staff, in.dump());
  };
  auto sold = sale(1);
  ASSERT_EQ(sold.status, 201) << sold.body;

  // The client claims a total of 1 where the price list says 2000, so the sale is refused instead
  // of charging a sum the client did not expect.
  auto changed = sale(1, 1);
  EXPECT_EQ(changed.status, 409) << changed.body;
  EXPECT_EQ(changed.json().value("type", ""), "price_changed");

  // The zone's 80 umbrellas: an exhausted zone answers the booking's own refusal.
  auto full = sale(90);
  EXPECT_EQ(full.status, 409) << full.body;
  EXPECT_EQ(full.json().value("type", ""), "pool_exhausted");
  const auto conflicts = full.json()["conflicts"];
  // The count is asserted first because the loop below would pass on an empty list.
  ASSERT_EQ(conflicts.size(), 2u) << full.body;
  for (const auto& c : conflicts) EXPECT_EQ(c.value("reason", ""), "pool_exhausted");

  const std::string ticket = at + "/tickets/" + sold.json()["ticket"].value("id", "") + "/void";
  auto voided = SendJSON(addr, "POST", ticket, staff + "If-Match: \"1\"\r\n", R"({"reason":"x","refund":"none"})");
  ASSERT_EQ(voided.status, 200) << voided.body;
  // Voiding moved the ticket from version 1 to 2. Sending 2 gets past the version check, so the
  // refusal comes from the ticket being void already.
  auto again = SendJSON(addr, "POST", ticket, staff + "If-Match: \"2\"\r\n", R"({"reason":"x","refund":"none"})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.json().value("type", ""), "ticket_voided");
}

// Two-step verification: once it is on, a second enrolment, a sign-in without the code and one
// with a wrong code are refused; repeated wrong passwords meet the throttle.
TEST_P(ServiceErrors, SignInRaisesTheVerificationAndThrottleRows) {
  // No clock is given, so the app runs on the system clock, the same one the test reads below to
  // compute its codes.
  Start();
  auto enrol = SendJSON(addr, "POST", "/api/admin/v1/auth/totp/enroll", staff, "{}");
  ASSERT_EQ(enrol.status, 200) << enrol.body;
  const std::string secret = enrol.json().value("secret", "");
  // A code depends on the number of whole 30-second steps since the epoch: second 59 is in step 1,
  // second 60 in step 2.
  const auto step = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock::System()->Now().time_since_epoch()).count() / 30);
  ASSERT_EQ(SendJSON(addr, "POST", "/api/admin/v1/auth/totp/confirm", staff,
                     json{{"code", auth::TOTPCode(secret, step)}}.dump())
                .status,
            204);
  struct Case {
    std::string row, target, headers, body;
    int status;
    std::string type;
  };
  const std::string login = "/api/admin/v1/auth/login";
  // A code that none of the steps around now would accept.
  std::string wrong_code = "000000";
  // Tries 000000, then 111111 and so on, until one matches none of the five steps from two before
  // to two after now. Five steps rule out at most five candidates and the loop can check nine, so
  // it always ends on a free one.
  for (char d = '1'; d <= '9'; ++d) {
    bool taken = false;
    for (std::uint64_t s = step - 2; s <= step + 2; ++s) taken = taken || auth::TOTPCode(secret, s) == wrong_code;
    if (!taken) break;
    wrong_code = std::string(6, d);
  }
  // Both sign-ins carry the right password, so what refuses them is the second step: first no code
  // at all, then the wrong one.
  for (const auto& c : std::vector<Case>{
           {"41", "/api/admin/v1/auth/totp/enroll", staff, "{}", 409, "totp_already_enabled"},
           {"38", login, "", R"({"email":"owner@example.com","password":"a very long password"})", 401, "totp_required"},
           {"39", login, "",
            json{{"email", "owner@example.com"}, {"password", "a very long password"}, {"totp_code", wrong_code}}.dump(),
            401, "invalid_totp"}}) {
    SCOPED_TRACE("row " + c.row);
    auto got = SendJSON(addr, "POST", c.target, c.headers, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.json().value("type", ""), c.type) << got.body;
  }

  testing::Answer limited;
  // The exact limit is not fixed here: the loop stops at the first 429 and gives up after 50
  // attempts. It comes last, after all the sign-ins whose own refusals are checked, and uses
  // another address than the owner's.
  for (int i = 0; i < 50 && limited.status != 429; ++i) {
    limited = SendJSON(addr, "POST", login, "", R"({"email":"someone@example.com","password":"not the password"})");
  }
  ASSERT_EQ(limited.status, 429) << limited.body;
  EXPECT_EQ(limited.json().value("type", ""), "rate_limited");
  EXPECT_GE(limited.json().value("retry_after", 0), 1) << limited.body;
  // The wait is given twice, in the header and in the body, and the two must agree.
  EXPECT_EQ(http::server::testing::Client::HeaderOf(limited.head, "Retry-After"),
            std::to_string(limited.json().value("retry_after", 0)));
}

// Creates one run of every test above for each dialect listed; SetUp then decides whether that
// dialect is skipped.
INSTANTIATE_TEST_SUITE_P(Dialects, ServiceErrors, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::app
