// What a body must hold to be taken, through the routes of an assembled server on each
// database: every member its record requires, text a database can store, amounts within the
// bounds of cash and members of the form their type needs. A refused body changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/app_testing.h"
#include "app/beach_testing.h"
#include "store/testing.h"

namespace velmora::app {
namespace {

using apptest::Caller;
using apptest::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

// The expected texts are compared word for word with what the server answers, so a change of its
// Italian wording has to be repeated here. This one and the next are messages of single field
// errors; the third is the detail of a whole bad_request answer.
constexpr char kRequired[] = "Campo obbligatorio.";
constexpr char kNUL[] = "Il testo contiene caratteri non ammessi.";
constexpr char kUnreadable[] = "JSON non valido o campi con formato errato.";

// body with the members of patch replaced.
json Patched(json body, const json& patch) {
  // merge_patch follows the JSON merge patch rules: objects merge member by member, arrays are
  // replaced whole and a null in patch removes the member. The body is taken by value, so a base
  // shared by several cases stays as it was.
  body.merge_patch(patch);
  return body;
}

// The problem's field errors as "field: message" lines, in order.
std::vector<std::string> Fields(const Reply& a) {
  std::vector<std::string> out;
  const json j = a.Json();
  // An answer that is no JSON object gives an empty list, so the comparison in the test fails with
  // a readable difference instead of an exception from value().
  if (!j.is_object()) return out;
  for (const auto& e : j.value("errors", json::array())) out.push_back(e.value("field", "") + ": " + e.value("message", ""));
  return out;
}

// One server is started for each test and each dialect, the test parameter being the dialect's
// name. Set-up leaves a signed-in panel, a beach, its season and a customer, which the bodies in
// the tests refer to by id.
class BodyRules : public apptest::DataFolderTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    // gtest calls TearDown even when set-up ends early, here or at the readiness assertion below.
    // The pointers not yet filled are then null, and resetting them does nothing.
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    std::map<std::string, std::string> env{{"VELMORA_MAIL_DIR", (dir_ / "mail").string()},
                                           {"VELMORA_MAIL_FROM", "noreply@aurora.example"}};
    // The PostgreSQL run gets a database of its own and the server is pointed at it. For another
    // dialect db_ stays null and no DATABASE_URL is passed.
    if (GetParam() == "postgres") {
      db_ = std::make_unique<store::TestDB>("postgres");
      env["DATABASE_URL"] = db_->url;
    }
    Options opts;
    opts.Signals = false;
    opts.Log = DiscardLogger();
    app_ = App::New(apptest::TestConfig(dir_, env), opts);
    joined_ = apptest::Running(*app_, run_);
    // The wait is bounded to ten seconds, so a server that never comes up fails the test instead
    // of hanging it. Since the assertion sits in SetUp, gtest then leaves the test body out.
    ASSERT_TRUE(app_->WaitReady(WithTimeout(Context::Background(), 10s).first));
    panel_ = std::make_unique<Caller>(app_->Addr());
    // Signing in comes first because the beach and the reads after it go through this caller's
    // session.
    panel_->SignIn();
    beach_ = apptest::SetUpBeach(*panel_);
    season_ = Read("/seasons")["items"][0].value("id", "");
    customer_ = Made("/customers", {{"last_name", "Rossi"}});
  }
  void TearDown() override {
    // The reverse of set-up: the client goes first, then the running server is ended through
    // joined_, then the App it ran on is destroyed. The database goes last, as the server uses it
    // until it stops.
    panel_.reset();
    joined_.reset();
    app_.reset();
    db_.reset();
    DataFolderTest::TearDown();
  }

  // A request on a path of the establishment; extra header lines after the session's.
  Reply Do(const std::string& method, const std::string& path, const json& body = nullptr,
           const std::string& extra = "") {
    // Paths in the tests are relative to the establishment, "/extras" for example, and beach_.api
    // is put in front here. The extra text is passed on as raw header lines, so it must end with
    // its own line break.
    return panel_->Do(method, beach_.api + path, body, extra);
  }
  json Read(const std::string& path) {
    auto a = Do("GET", path);
    // An expectation rather than an assertion, because gtest's fatal assertions cannot be used in
    // a function that returns a value. After a failed read the test goes on with whatever the
    // answer held.
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return a.Json();
  }
  // The id of what a creation made.
  std::string Made(const std::string& path, const json& body) {
    auto a = Do("POST", path, body);
    EXPECT_EQ(a.status, 201) << path << ": " << a.body;
    // When a creation fails, the id may come back empty. The failure recorded above is then the
    // one to look at, not those that follow from paths built with the empty id.
    return a.Json().value("id", "");
  }
  std::string Pass() {
    // The answer holds the new pass under "pass" instead of at the top, which is why this does not
    // go through Made.
    auto a = Do("POST", "/season-passes",
                {{"customer_id", customer_}, {"season_id", season_}, {"spot_id", beach_.spot}, {"pack_id", beach_.pack}});
    EXPECT_EQ(a.status, 201) << a.body;
    return a.Json()["pass"].value("id", "");
  }
  // If-Match with the version path is read at, for the operations that take one.
  std::string Version(const std::string& path) {
    // The path is read anew at each call, because an accepted replacement changes the version.
    // Callers therefore build this header right before the request that carries it.
    return "If-Match: " + Do("GET", path).Header("ETag") + "\r\n";
  }

  std::unique_ptr<store::TestDB> db_;
  std::unique_ptr<App> app_;
  // Running is handed this thread. A std::thread destroyed while still joinable ends the whole
  // program, so joined_ has to be released before the fixture goes.
  std::thread run_;
  std::shared_ptr<void> joined_;
  std::unique_ptr<Caller> panel_;
  apptest::Beach beach_;
  std::string season_, customer_;
};

// Each operation refuses a body that leaves out a member its record requires, or sends it as
// null, naming it and changing nothing; the same body with the member is taken.
TEST_P(BodyRules, ARequiredMemberLeftOutOrNullIsRefusedAndNothingIsStored) {
  const json extra{{"attach_to", "booking"}, {"channels", {"desk"}}, {"code", "telo"}, {"name", {{"it", "Telo"}}},
                   {"pricing_unit", "per_booking"}};
  const json policy{{"name", "Alta stagione"}, {"rules", {{"max_spots_per_booking", 3}}}, {"scope", json::object()},
                    {"season_id", season_}};
  const json fixed{{"amount", 45000}, {"formula", "week"}, {"pack_id", beach_.pack}, {"price_category", "std"},
                   {"season_id", season_}};
  const json texts{{"subject", "Conferma"}, {"opening", "Ciao {nome}"}, {"closing", "A presto"}, {"signature", "Lido"}};
  // The PUT cases need rows that exist already. Because "telo" is now taken as an extra's code,
  // the case that creates an extra is patched to "ombra"; its complete body must be accepted in
  // the end.
  const std::string extra_id = Made("/extras", extra), policy_id = Made("/policies", policy),
                    fixed_id = Made("/fixed-prices", fixed);
  const std::string pass = Pass();
  // The waiting list starts from known settings, switched on and with a hold of 60 minutes. The
  // last case replaces them with a hold of 90, and its refused bodies must leave what was read
  // before untouched.
  ASSERT_EQ(panel_->Replace(beach_.api + "/waitlist-settings",
                            {{"enabled", true}, {"public_join", false}, {"auto_offer", false}, {"offer_hold_minutes", 60}})
                .status,
            200);
  // The settings as read, as the bodies that replace them.
  const json sale_settings = Read("/daily-sale-settings"), mail = Read("/email-settings"),
             online = Read("/online-settings"), payment = Read("/payment-settings");
  // The members are picked out one by one instead of sending the read answer back whole. With the
  // values just read, the member that is taken away is the one thing wrong with the body.
  const json sale_body{{"auto_print", sale_settings["auto_print"]}, {"footer_text", sale_settings["footer_text"]},
                       {"print_format", sale_settings["print_format"]},
                       {"zone_first_enabled", sale_settings["zone_first_enabled"]}};
  const json mail_body{{"customer_notifications", mail["customer_notifications"]},
                       {"manager_notifications", mail["manager_notifications"]}, {"sender_name", "Lido Aurora"}};
  const json online_body{{"allowed_embed_origins", online["allowed_embed_origins"]},
                         {"booking_enabled", online["booking_enabled"]}, {"flow", online["flow"]},
                         {"theme", online["theme"]}};
  const std::string tmpl = "/email-templates/booking_confirmed/it";

  struct Case {
    std::string method, path;
    json body;
    std::string member;  // a JSON pointer into body
    std::string read;    // what must read the same after a refusal
    bool versioned;      // sent with If-Match of read
  };
  // The cases share one server and run in this order, and the complete body of each is accepted at
  // its end. Later cases thus start from what earlier ones stored, such as two replacements of the
  // same policy in a row.
  const Case cases[] = {
      {"POST", "/extras", Patched(extra, {{"code", "ombra"}}), "/attach_to", "/extras", false},
      {"PUT", "/extras/" + extra_id, extra, "/attach_to", "/extras/" + extra_id, true},
      {"POST", "/policies", policy, "/rules", "/policies", false},
      {"POST", "/policies", policy, "/scope", "/policies", false},
      {"PUT", "/policies/" + policy_id, policy, "/rules", "/policies/" + policy_id, true},
      {"PUT", "/policies/" + policy_id, policy, "/scope", "/policies/" + policy_id, true},
      {"POST", "/waitlist",
       {{"customer_id", customer_}, {"pack_id", beach_.pack}, {"starts_on", beach_.day}, {"ends_on", beach_.day},
        {"slots", "FULL"}},
       "/slots", "/waitlist", false},
      {"PUT", tmpl, texts, "/opening", tmpl, false},
      {"PUT", tmpl, texts, "/closing", tmpl, false},
      {"PUT", tmpl, texts, "/signature", tmpl, false},
      {"POST", tmpl + "/preview", texts, "/opening", tmpl, false},
      {"POST", tmpl + "/test", texts, "/signature", tmpl, false},
      {"PUT", "/season-passes/" + pass + "/price-override", {{"amount", 30000}, {"reason", "Sconto fedeltà"}},
       "/amount", "/season-passes/" + pass, true},
      {"PUT", "/fixed-prices/" + fixed_id, fixed, "/amount", "/fixed-prices/" + fixed_id, true},
      {"PUT", "/daily-sale-settings", sale_body, "/print_format", "/daily-sale-settings", true},
      {"PUT", "/daily-sale-settings", sale_body, "/zone_first_enabled", "/daily-sale-settings", true},
      {"PUT", "/email-settings", mail_body, "/sender_name", "/email-settings", true},
      {"PUT", "/email-settings", mail_body, "/customer_notifications/refund", "/email-settings", true},
      {"PUT", "/online-settings", online_body, "/allowed_embed_origins", "/online-settings", true},
      {"PUT", "/online-settings", online_body, "/flow/require_phone", "/online-settings", true},
      {"PUT", "/payment-settings", {{"mode", payment["mode"]}, {"provider", payment["provider"]}}, "/mode",
       "/payment-settings", true},
      {"PUT", "/print-routes", {{"items", json::array()}}, "/items", "/print-routes", true},
      {"PUT", "/waitlist-settings", {{"enabled", true}, {"offer_hold_minutes", 90}}, "/offer_hold_minutes",
       "/waitlist-settings", true},
  };
  for (const auto& c : cases) {
    // The pointer serves for editing the body and, without its first slash, for the field's name.
    // "/customer_notifications/refund" becomes "customer_notifications/refund" here and
    // "customer_notifications.refund" in the expected error.
    const json::json_pointer at(c.member);
    const std::string field = c.member.substr(1);
    SCOPED_TRACE(c.method + " " + c.path + " without " + field);
    const json before = Read(c.read);
    json absent = c.body, null = c.body;
    // A member is erased through its parent: for "/flow/require_phone" the key require_phone is
    // removed from flow. For a top-level member such as "/rules" the parent pointer is empty and
    // stands for the whole body.
    absent[at.parent_pointer()].erase(at.back());
    null[at] = nullptr;
    for (const json& body : {absent, null}) {
      auto a = Do(c.method, c.path, body, c.versioned ? Version(c.read) : "");
      EXPECT_EQ(a.status, 400) << body.dump() << "\n" << a.body;
      EXPECT_EQ(a.Json().value("type", ""), "validation_failed") << a.body;
      std::string name = field;
      std::replace(name.begin(), name.end(), '/', '.');
      // The whole list is compared, so a second error, or the right message on another field,
      // fails as well.
      EXPECT_EQ(Fields(a), std::vector<std::string>{name + ": " + kRequired});
    }
    EXPECT_EQ(Read(c.read), before);
    // The complete body shows that the missing member was the reason for the two refusals, and not
    // something else in the case. Any status below 300 will do, since the cases mix creations,
    // replacements and template actions.
    auto whole = Do(c.method, c.path, c.body, c.versioned ? Version(c.read) : "");
    EXPECT_LT(whole.status, 300) << whole.body;
  }
}

// Where the server means a default, a body may leave the member out.
TEST_P(BodyRules, AMemberWithADefaultMayBeLeftOut) {
  // Test mode is switched on first, so that the false read after the empty body can only come from
  // the default and not from a state that was never touched.
  ASSERT_EQ(panel_->Replace(beach_.api + "/test-mode", {{"enabled", true}}).status, 200);
  auto off = panel_->Replace(beach_.api + "/test-mode", json::object());
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.Json()["enabled"], false);
  // The hold minutes have to be there, as the test of required members shows; the three switches
  // are left out and read as false.
  auto waitlist = panel_->Replace(beach_.api + "/waitlist-settings", {{"offer_hold_minutes", 30}});
  ASSERT_EQ(waitlist.status, 200) << waitlist.body;
  EXPECT_EQ(waitlist.Json()["enabled"], false);
  EXPECT_EQ(waitlist.Json()["public_join"], false);
  EXPECT_EQ(waitlist.Json()["auto_offer"], false);
}

// A NUL in any text is refused before it reaches a database, named, on each database alike.
TEST_P(BodyRules, TextHoldingANULIsRefused) {
  const json fixed{{"amount", 45000}, {"formula", "week"}, {"pack_id", beach_.pack}, {"price_category", "std"},
                   {"season_id", season_}};
  // A desk booking has the text members nested in an object and in an array that two of the cases
  // below spoil.
  json booking = apptest::DeskBooking(beach_);
  struct Case {
    std::string path;
    json body;
    std::string member;  // a JSON pointer into body
    // Written out instead of derived from the pointer, because the server names array elements in
    // brackets: "/lines/0/pack_id" is reported as "lines[0].pack_id".
    std::string field;
    std::string read;
  };
  const Case cases[] = {
      {"/fixed-prices", fixed, "/price_category", "price_category", "/fixed-prices"},
      {"/customers", {{"last_name", "Rossi"}, {"notes", "x"}}, "/notes", "notes", "/customers"},
      {"/bookings", booking, "/customer/first_name", "customer.first_name", "/bookings"},
      {"/bookings", booking, "/lines/0/pack_id", "lines[0].pack_id", "/bookings"},
      {"/extras",
       {{"attach_to", "line"}, {"channels", {"desk"}}, {"code", "telo"}, {"name", {{"it", "Telo"}}},
        {"pricing_unit", "per_day"}},
       "/name/it", "name.it", "/extras"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.field);
    const json before = Read(c.read);
    json body = c.body;
    const json::json_pointer at(c.member);
    // The length has to be given: built from the literal alone, the string would end at the NUL
    // and be empty. The notes "x" become three characters, x, NUL and x, so a check that stopped
    // at the NUL would see just the harmless first one.
    body[at] = body[at].get<std::string>() + std::string("\0", 1) + "x";
    auto a = Do("POST", c.path, body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.Json().value("type", ""), "validation_failed") << a.body;
    EXPECT_EQ(Fields(a), std::vector<std::string>{c.field + ": " + kNUL});
    EXPECT_EQ(Read(c.read), before);
  }
}

// Every amount keeps to the ceiling of cash, and to zero where it cannot be negative.
TEST_P(BodyRules, AmountsBeyondTheBoundsOfCashAreRefused) {
  const std::string pass = Pass();
  // The ceiling itself is a price.
  const json fixed{{"amount", 100000000}, {"formula", "week"}, {"pack_id", beach_.pack}, {"price_category", "std"},
                   {"season_id", season_}};
  // The exact ceiling is accepted here and one cent more is refused below, which pins the bound
  // from both sides. The refused prices use the formula "month", so they do not repeat the "week"
  // price stored here.
  Made("/fixed-prices", fixed);
  // Amounts are in cents, so 100000000 is 1.000.000,00. There are two lower bounds: zero where an
  // amount cannot be negative, and minus the ceiling where it can.
  const std::string kHigh = "Importo troppo alto: al massimo 100000000 centesimi (1.000.000,00).";
  const std::string kNegative = "Importo non valido: non può essere negativo.";
  const std::string kLow = "Importo troppo basso: almeno -100000000 centesimi (-1.000.000,00).";
  struct Case {
    std::string method, path;
    json body;
    std::string field, message, read;
  };
  // The tendered amount is the largest signed 64-bit number. It still has to be refused for its
  // size, with the same message as a price one cent too high. The two credits differ in source:
  // the adjustment may go below zero, so its refusal names the lower bound of -100000000.
  const Case cases[] = {
      {"POST", "/fixed-prices", Patched(fixed, {{"amount", 100000001}, {"formula", "month"}}), "amount", kHigh,
       "/fixed-prices"},
      {"POST", "/fixed-prices", Patched(fixed, {{"amount", -1}, {"formula", "month"}}), "amount", kNegative,
       "/fixed-prices"},
      {"PUT", "/season-passes/" + pass + "/price-override", {{"amount", 100000001}, {"reason", "x"}}, "amount", kHigh,
       "/season-passes/" + pass},
      {"POST", "/daily-sales",
       {{"date", beach_.day}, {"pack_id", beach_.pack}, {"spot_id", beach_.spot}, {"slots", "FULL"},
        {"payment", {{"method", "cash"}, {"tendered_amount", INT64_MAX}}}},
       "payment.tendered_amount", kHigh, "/bookings"},
      {"POST", "/price-rules",
       {{"season_id", season_}, {"name", "Sconto"}, {"target_type", "pack"}, {"target_ids", {beach_.pack}},
        {"stage", "modifier"}, {"conditions", json::object()}, {"action", {{"type", "add"}, {"amount", -100000001}}}},
       "action.amount", kLow, "/price-rules"},
      // add may take a negative amount, a price set may not
      {"POST", "/price-rules",
       {{"season_id", season_}, {"name", "Base"}, {"target_type", "pack"}, {"target_ids", {beach_.pack}},
        {"stage", "base"}, {"conditions", json::object()}, {"action", {{"type", "set"}, {"amount", -1}}}},
       "action.amount", kNegative, "/price-rules"},
      {"POST", "/customers/" + customer_ + "/credits", {{"amount", 100000001}, {"source", "manual"}}, "amount", kHigh,
       "/customers/" + customer_ + "/credits"},
      {"POST", "/customers/" + customer_ + "/credits", {{"amount", -100000001}, {"source", "adjustment"}}, "amount",
       kLow, "/customers/" + customer_ + "/credits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
    const json before = Read(c.read);
    // For the PUT case the path read for the comparison is also the path whose version is sent;
    // creations carry no If-Match.
    auto a = Do(c.method, c.path, c.body, c.method == "PUT" ? Version(c.read) : "");
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.Json().value("type", ""), "validation_failed") << a.body;
    EXPECT_EQ(Fields(a), std::vector<std::string>{c.field + ": " + c.message});
    EXPECT_EQ(Read(c.read), before);
  }
}

// A member of the wrong form, a day outside those the server takes among them, keeps the
// unreadable body's refusal, and names the member with the form it needs; a body that is no JSON
// at all names none.
TEST_P(BodyRules, AMemberOfTheWrongFormIsNamedWithTheFormItNeeds) {
  const json fixed{{"amount", 45000}, {"formula", "week"}, {"pack_id", beach_.pack}, {"price_category", "std"},
                   {"season_id", season_}};
  const std::string kInteger = "Serve un numero intero.";
  const std::string kDate = "Serve una data esistente nella forma AAAA-MM-GG.";
  const std::string kEmail = "Serve un solo indirizzo e-mail valido.";
  const std::string kDay = "Serve una data dal 1900-01-01 al 2200-12-31.";
  const std::string season = "/seasons/" + season_;
  // Bodies are kept as text because one of them is cut off in the middle and could not be held as
  // a JSON value. Paths are complete because one route lies outside the establishment's API.
  struct Case {
    std::string method, path;
    std::string body;
    std::string detail;
    std::vector<std::string> fields;
  };
  // The dates fail in two ways. "2027-02-30" has the right form but no such day exists, while
  // "0000-01-01" and "9999-12-31" lie outside the accepted range and get the message with its
  // limits. The public route answers with a detail of its own, and the cut-off body names no
  // field.
  const Case cases[] = {
      {"POST", beach_.api + "/fixed-prices", Patched(fixed, {{"amount", "1000"}}).dump(), kUnreadable,
       {"amount: " + kInteger}},
      {"POST", beach_.api + "/fixed-prices", Patched(fixed, {{"amount", 10.5}}).dump(), kUnreadable,
       {"amount: " + kInteger}},
      {"PUT", beach_.api + season, R"({"year":2027,"opens_on":"2027-02-30","closes_on":"2027-09-30"})", kUnreadable,
       {"opens_on: " + kDate}},
      {"POST", beach_.api + "/partners", R"({"kind":"hotel","name":"Hotel Mare","email":"not-mail"})", kUnreadable,
       {"email: " + kEmail}},
      {"POST", beach_.api + "/email-settings/test", R"({"to":"not-mail"})", kUnreadable, {"to: " + kEmail}},
      {"POST", beach_.api + "/daily-sales",
       json{{"date", "2027-02-30"}, {"pack_id", beach_.pack}, {"slots", "FULL"}, {"payment", {{"method", "cash"}}}}.dump(),
       kUnreadable, {"date: " + kDate}},
      {"PUT", beach_.api + season, R"({"year":2027,"opens_on":"0000-01-01","closes_on":"2027-09-30"})", kUnreadable,
       {"opens_on: " + kDay}},
      {"POST", beach_.api + "/daily-sales",
       json{{"date", "9999-12-31"}, {"pack_id", beach_.pack}, {"slots", "FULL"}, {"payment", {{"method", "cash"}}}}.dump(),
       kUnreadable, {"date: " + kDay}},
      {"POST", "/api/public/v1/aurora/manage-links", R"({"code":"X","email":"not-mail"})", "Corpo JSON non valido.",
       {"email: " + kEmail}},
      {"POST", beach_.api + "/fixed-prices", "{\"amount\":", kUnreadable, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    // Cuts the establishment's prefix off, since Read and Version put it back in front: the
    // season's full path becomes "/seasons/" and its id.
    const std::string read = c.path.find("/api/public/") == 0 ? "/fixed-prices" : c.path.substr(beach_.api.size());
    const std::string list = c.method == "PUT" ? read : "/fixed-prices";
    const json before = Read(list);
    // Sent through a raw client with the panel's headers, because the caller's Do takes a JSON
    // value and could not send the broken text as it stands.
    http::server::testing::Client client(app_->Addr());
    const std::string extra = c.method == "PUT" ? Version(read) : "";
    auto [head, text] = apptest::Call(client, c.method, c.path, panel_->Headers() + extra, c.body);
    const json a = json::parse(text, nullptr, false);
    EXPECT_NE(head.find(" 400 "), std::string::npos) << head << text;
    // The type sets these refusals apart from those of the other tests: a body that cannot be read
    // is a bad_request, one that can be read but breaks a rule is validation_failed.
    EXPECT_EQ(a.value("type", ""), "bad_request") << text;
    EXPECT_EQ(a.value("detail", ""), c.detail) << text;
    EXPECT_EQ(Fields(Reply{400, head, text}), c.fields) << text;
    EXPECT_EQ(Read(list), before);
  }
}

// Runs the whole suite once for each name TestDialects returns, which reaches the fixture as
// GetParam.
INSTANTIATE_TEST_SUITE_P(Dialects, BodyRules, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::app
