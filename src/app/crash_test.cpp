// A `velmora serve` killed between the commit of a creation and the keeping of its answer: the
// creation repeated with its Idempotency-Key on the restarted server is answered with what was
// stored, at once, and nothing is made twice; what a repeat is given goes to a caller who may make
// the creation today. SQLite always; PostgreSQL when a test database is set.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/beach_testing.h"
#include "app/servers_testing.h"
#include "core/uuid.h"
#include "crypto/hash.h"
#include "http/api/contract/server.h"
#include "http/httpserver/created.h"
#include "store/idempotency.h"
#include "store/testing.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using apptest::Beach;
using apptest::Caller;
using apptest::Reply;

class CrashedCreation : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    dir_ = fs::temp_directory_path() / ("velmora-crash-" + NewUUIDv7());
    fs::create_directories(dir_ / "data");
    if (GetParam() == "postgres") pg_ = std::make_unique<store::TestDB>("postgres");
  }
  void TearDown() override {
    server_.reset();
    db_.reset();
    pg_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  void Start() {
    std::map<std::string, std::string> extra;
    // A name of its own on the server's connections, so that only they are ended afterwards: the
    // test database is shared by the tests that run beside this one.
    if (pg_) extra["DATABASE_URL"] = pg_->url + "&application_name=" + App();
    server_ = std::make_unique<apptest::ServerProcess>(testing::ServedEnv(dir_ / "data", extra), dir_);
    server_->addr = server_->WaitListening();
    ASSERT_FALSE(server_->addr.empty()) << server_->Err();
    // The same owner, signed in anew on the server's own port.
    panel_ = std::make_unique<Caller>(server_->addr);
    panel_->SignIn();
  }
  void Kill() {
    server_->Signal(SIGKILL);
    server_->Wait();
    server_.reset();
  }

  std::string App() const { return dir_.filename().string(); }

  // The test's own handle on the server's database.
  store::DB& DB() {
    if (pg_) return *pg_->db;
    if (!db_) db_ = store::Open(Context::Background(), "", (dir_ / "data" / "velmora.db").string(), false);
    return *db_;
  }
  // Keeping an answer (never claiming a key, nor naming an effect on it) stalls until the server dies.
  void StallKeptAnswers() {
    if (pg_) {
      DB().ExecScript(Context::Background(),
                      "CREATE OR REPLACE FUNCTION stall_answer() RETURNS trigger LANGUAGE plpgsql AS "
                      "$$ BEGIN PERFORM pg_sleep(600); RETURN NEW; END $$; "
                      "CREATE TRIGGER stall_answer BEFORE UPDATE ON idempotency_keys FOR EACH ROW "
                      "WHEN (NEW.response_status >= 100) EXECUTE FUNCTION stall_answer();");
      return;
    }
    DB().ExecScript(Context::Background(),
                    "CREATE TABLE IF NOT EXISTS stall (n INTEGER); DELETE FROM stall; "
                    "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 1000) "
                    "INSERT INTO stall SELECT n FROM s; "
                    "CREATE TRIGGER stall_answer AFTER UPDATE ON idempotency_keys "
                    "WHEN NEW.response_status >= 100 BEGIN "
                    "SELECT count(*) FROM stall a, stall b, stall c, stall d; END;");
  }
  // Keeping an answer fails, as when the database goes away right after the creation's commit.
  void RefuseKeptAnswers() {
    if (pg_) {
      DB().ExecScript(Context::Background(),
                      "CREATE OR REPLACE FUNCTION refuse_answer() RETURNS trigger LANGUAGE plpgsql AS "
                      "$$ BEGIN RAISE EXCEPTION 'answer lost'; END $$; "
                      "CREATE TRIGGER refuse_answer BEFORE UPDATE ON idempotency_keys FOR EACH ROW "
                      "WHEN (NEW.response_status >= 100) EXECUTE FUNCTION refuse_answer();");
      return;
    }
    DB().ExecScript(Context::Background(),
                    "CREATE TRIGGER refuse_answer BEFORE UPDATE ON idempotency_keys "
                    "WHEN NEW.response_status >= 100 BEGIN SELECT RAISE(ABORT, 'answer lost'); END;");
  }
  void AcceptKeptAnswers() {
    DB().ExecScript(Context::Background(),
                    pg_ ? "DROP TRIGGER refuse_answer ON idempotency_keys" : "DROP TRIGGER refuse_answer");
  }
  void Unstall() {
    if (pg_) {
      // The dead server's session may still sleep in the trigger, holding the key's row.
      DB().Exec(Context::Background(),
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1", {App()});
      DB().ExecScript(Context::Background(), "DROP TRIGGER stall_answer ON idempotency_keys");
      return;
    }
    DB().ExecScript(Context::Background(), "DROP TRIGGER stall_answer");
  }
  // A body of another type than JSON, with the panel's sign-in.
  Reply Send(const std::string& target, const std::string& text, const std::string& type, const std::string& extra) {
    http::server::testing::Client c(server_->addr);
    c.Send("POST " + target + " HTTP/1.1\r\nHost: x\r\n" + panel_->Headers() + extra + "Content-Type: " + type +
           "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
    const auto answer = c.ReadAnswer(false);
    const auto cut = answer.find("\r\n\r\n");
    if (cut == std::string::npos || answer.size() < 12) return {};
    return Reply{std::stoi(answer.substr(9, 3)), answer.substr(0, cut + 4), answer.substr(cut + 4)};
  }
  // A confirmed desk booking on the beach, the desk's cash session open; its id.
  std::string BookedAtAnOpenDesk(const Beach& b, const std::string& last_name) {
    EXPECT_STATUS(panel_->Do("POST", b.api + "/cash-sessions", {{"opening_float", 0}}), 201);
    auto booked = panel_->Do("POST", b.api + "/bookings", apptest::DeskBooking(b, last_name));
    EXPECT_STATUS(booked, 201);
    return booked.Json().value("id", "");
  }
  std::int64_t Count(const std::string& sql, const std::string& arg) {
    return DB().QueryOne(Context::Background(), sql, {arg}).Get<std::int64_t>(0);
  }

  // The creation sent with the key while the server dies once its effect is committed (rows is
  // how many there are of it); then the same creation to the restarted server.
  Reply CreateAcrossACrash(const std::string& target, const nlohmann::json& body,
                           const std::function<std::int64_t()>& rows) {
    const std::string key = "Idempotency-Key: crash-" + NewUUIDv7() + "\r\n";
    StallKeptAnswers();
    auto lost = std::async(std::launch::async, [&] {
      http::server::testing::Client c(server_->addr);
      c.ReadTimeout(120s);
      const std::string text = body.dump();
      c.Send("POST " + target + " HTTP/1.1\r\nHost: x\r\n" + panel_->Headers() + key +
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
      try {
        return c.ReadAll();
      } catch (...) {
        return std::string();
      }
    });
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (rows() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rows(), 1);
    std::this_thread::sleep_for(1s);  // past the commit, into the keeping of the answer
    Kill();
    lost.get();
    Unstall();
    Start();
    return panel_->Do("POST", target, body, key);
  }

  fs::path dir_;
  std::unique_ptr<store::TestDB> pg_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<apptest::ServerProcess> server_;
  std::unique_ptr<Caller> panel_;
};

TEST_P(CrashedCreation, TheRepeatedCreationAnswersWhatWasStored) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Beach b = SetUpBeach(*panel_);
  ASSERT_FALSE(b.spot.empty());

  auto customers = [&] { return Count("SELECT count(*) FROM customers WHERE last_name = $1", "Crash"); };
  const nlohmann::json customer = {{"first_name", "Anna"}, {"last_name", "Crash"}};
  auto made = CreateAcrossACrash(b.api + "/customers", customer, customers);
  ASSERT_STATUS(made, 201);
  EXPECT_EQ(customers(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM customers WHERE id = $1", made.Json().value("id", "")), 1) << made.body;
  EXPECT_EQ(made.Header("Idempotent-Replayed"), "true");

  // A confirmed desk booking: its spot is taken, so running it again could never succeed.
  auto bookings = [&] {
    return Count("SELECT count(*) FROM bookings bk JOIN customers c ON c.id = bk.customer_id WHERE c.last_name = $1",
                 "Booked");
  };
  const nlohmann::json booking = apptest::DeskBooking(b, "Booked");
  auto booked = CreateAcrossACrash(b.api + "/bookings", booking, bookings);
  ASSERT_STATUS(booked, 201);
  EXPECT_EQ(bookings(), 1);
  const auto id = booked.Json().value("id", "");
  EXPECT_EQ(Count("SELECT count(*) FROM bookings WHERE id = $1", id), 1) << booked.body;
  EXPECT_FALSE(booked.Json().value("code", "").empty()) << booked.body;
  EXPECT_EQ(booked.Header("ETag"), "\"" + std::to_string(booked.Json().value("version", 0)) + "\"");
}

// The money a desk records, each kept on the key in its own commit: an answer that could not be
// kept is answered from what was stored, and the sum is counted once.
TEST_P(CrashedCreation, AMovementOfMoneyWhoseAnswerWasLostIsRecordedOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Caller& panel = *panel_;
  const Beach b = SetUpBeach(panel);
  ASSERT_FALSE(b.est.empty());
  auto customer = panel.Do("POST", b.api + "/customers", {{"first_name", "Anna"}, {"last_name", "Credit"}});
  ASSERT_STATUS(customer, 201);
  auto partner = panel.Do("POST", b.api + "/partners", {{"kind", "azienda"}, {"name", "Hotel Mare"}});
  ASSERT_STATUS(partner, 201);
  auto session = panel.Do("POST", b.api + "/cash-sessions", {{"opening_float", 0}});
  ASSERT_STATUS(session, 201);
  const auto customer_id = customer.Json().value("id", ""), partner_id = partner.Json().value("id", "");
  const auto session_id = session.Json().value("id", "");

  struct Case {
    std::string target;
    nlohmann::json body;
    std::string rows, of;
  };
  for (const Case& c : {
           Case{b.api + "/customers/" + customer_id + "/credits", {{"amount", 500}, {"source", "goodwill"}},
                "SELECT count(*) FROM customer_credits WHERE customer_id = $1", customer_id},
           Case{b.api + "/partners/" + partner_id + "/payments",
                {{"amount", 12000}, {"method", "bank_transfer"}, {"received_on", b.day}},
                "SELECT count(*) FROM partner_payments WHERE partner_id = $1", partner_id},
           Case{b.api + "/cash-sessions/" + session_id + "/movements",
                {{"kind", "in"}, {"amount", 2000}, {"reason", "Fondo cassa"}},
                "SELECT count(*) FROM cash_movements WHERE cash_session_id = $1", session_id},
       }) {
    const std::string key = "Idempotency-Key: lost-" + NewUUIDv7() + "\r\n";
    RefuseKeptAnswers();
    auto first = panel.Do("POST", c.target, c.body, key);
    AcceptKeptAnswers();
    EXPECT_STATUS(first, 201);
    auto again = panel.Do("POST", c.target, c.body, key);
    EXPECT_STATUS(again, 201);
    EXPECT_EQ(again.Json().value("id", ""), first.Json().value("id", "")) << c.target;
    EXPECT_EQ(again.Json().value("amount", 0), first.Json().value("amount", 0)) << c.target;
    EXPECT_EQ(again.Header("Idempotent-Replayed"), "true") << c.target;
    EXPECT_EQ(Count(c.rows, c.of), 1) << c.target;
    // Its answer is kept now.
    EXPECT_EQ(panel.Do("POST", c.target, c.body, key).body, again.body) << c.target;
  }
}

// A creation's answer gives its times as the clock read them, a later read as they were stored.
nlohmann::json WithoutTimes(nlohmann::json j) {
  if (j.is_array()) {
    for (auto& e : j) e = WithoutTimes(e);
    return j;
  }
  if (!j.is_object()) return j;
  for (auto it = j.begin(); it != j.end();) {
    if (it.key().ends_with("_at")) {
      it = j.erase(it);
    } else {
      it.value() = WithoutTimes(it.value());
      ++it;
    }
  }
  return j;
}

constexpr std::string_view kEstablishments = "/api/admin/v1/establishments";

constexpr const char* kRenewalsElsewhere =
    "a campaign needs the passes of a past season; the renewal service's tests repeat it after a lost answer";

// Every operation that takes an Idempotency-Key is in one of these two tables, so that a new one
// must choose: it names on the key, in the commit that makes it, what it made (an effect an
// operation answers itself, or the collection whose row is read back), or running it twice makes
// nothing twice, for the reason given.
constexpr std::pair<std::string_view, std::string_view> kNamesWhatItMade[] = {
    {"CreateEstablishment", "establishments"}, {"CreateMap", "maps"}, {"CreateZone", "zones"}, {"CreatePool", "pools"},
    {"CreateBooking", "booking"}, {"DuplicateBooking", "booking"},
    {"AddBookingNote", "booking_change"}, {"RecordBookingPayment", "payment"}, {"RecordBookingRefund", "payment"},
    {"CreateCustomer", "customer"}, {"CreateCustomerCredit", "customer_credit"},
    {"VerifyCustomerRequirement", "requirement_verification"}, {"CreateCustomerCategory", "customer-categories"},
    {"CreatePartner", "partners"}, {"RecordPartnerPayment", "partner_payment"}, {"BookFindSpotProposal", "booking"},
    {"CreateHold", "holds"}, {"CreateSpotBlock", "spot_blocks"}, {"CreateSeasonPass", "season_pass"},
    {"BulkRenewalProposals", "renewal_bulk"}, {"SendRenewalProposal", "renewal_send"},
    {"CreateWaitlistEntry", "waitlist_entry"}, {"PublishTermsVersion", "terms_version"},
    {"RecordCounterSale", "payment"}, {"CreateCashRegister", "cash-registers"}, {"OpenCashSession", "cash_session"},
    {"AddCashMovement", "cash_movement"}, {"CreatePriceRule", "price-rules"}, {"CreateFixedPrice", "fixed-prices"},
    {"CreatePromoCode", "promo-codes"}, {"CreateAgreement", "agreements"}, {"CreatePolicy", "policies"},
    {"CreatePrinter", "printers"}, {"CreatePrintJob", "print_job"}, {"CreateImportJob", "imports"},
    {"CreateDailySale", "ticket_sale"}, {"CreateSeason", "seasons"}, {"CopySeason", "season_copy"},
    {"CreateRatePeriod", "rate-periods"}, {"CreateClosureDay", "closure-days"}, {"CreateComponent", "components"},
    {"CreatePack", "packs"}, {"CreateExtra", "extras"}, {"CreateEntryTicketType", "entry-ticket-types"},
    {"ApplySetupTemplate", "setup_template"},
    {"CreateQuickPricelist", "quick_pricelist"},
};

// Named as above, by a route another operation shares with them, so proven by its case there.
constexpr std::pair<std::string_view, std::string_view> kNamesWhatItMadeAsAnother[] = {
    {"TestPrinter", "print_job"},       // the print job of CreatePrintJob
    {"CreateEntrySale", "ticket_sale"},  // the sale of CreateDailySale
    {"ApplyManagedCredit", "payment"},   // the credit payment, kept on its row with its key as a desk payment is
    {"CheckInBooking", "booking_change"},  // the change of AddBookingNote: every change of a booking names it
};

constexpr std::pair<std::string_view, std::string_view> kHarmlessTwice[] = {
    {"CreateTeamMember", "its answer may show a generated password once and is never kept; a second run finds the "
                         "member and is refused with conflict"},
    {"CreateSeasonPassReleases", "a second run finds the half-days released, under the pass's lock, and is refused"},
    {"CreateRenewalCampaign", "one campaign per pair of seasons, kept by a unique key: a second run is refused"},
    {"AcceptRenewalProposal", "a second run finds the proposal answered, under its lock, and answers it as it is "
                              "or is refused"},
    {"OfferWaitlistEntry", "a second run finds the entry offered (its version moved on) and is refused"},
    {"CheckInEntryTicket", "a second run finds the ticket entered and answers already_entered"},
    {"VoidTicket", "under If-Match: a second run finds the ticket voided and its version moved on"},
    {"RolloverSeason", "a second run finds the first's record, under the source season's lock, and answers it"},
    {"CreatePublicBooking", "its answer shows the checkout's token once and is never kept: each run is a checkout "
                            "of its own, within the address's open checkouts"},
    {"PayPublicBooking", "each run is one more attempt at the checkout's one payment, counted and bounded; the "
                         "guest pays on the provider's page once"},
    {"PayManagedBookingBalance", "refused while an earlier attempt of the booking is still open"},
    {"AcceptManagedRenewal", "a second run finds the proposal answered, under its lock; its credit is charged "
                             "once, by the key it keeps on the credit row"},
    {"JoinWaitlist", "answered 202 with no body, and a second run finds the open request of the same address, "
                     "pack and days"},
    {"AcceptWaitlistOffer", "its answer shows the checkout's token once and is never kept; a second run finds the "
                            "offer closed and is refused"},
};

const http::api::OperationInfo* OperationNamed(std::string_view name) {
  const auto found = std::ranges::find(http::api::kOperations, name, &http::api::OperationInfo::name);
  return found == http::api::kOperations.end() ? nullptr : &*found;
}

TEST(KeyedOperations, EachNamesWhatItMadeOrSaysWhyTwiceIsHarmless) {
  std::map<std::string_view, int> listed;
  for (const auto& [name, _] : kNamesWhatItMade) ++listed[name];
  for (const auto& [name, _] : kNamesWhatItMadeAsAnother) ++listed[name];
  for (const auto& [name, _] : kHarmlessTwice) ++listed[name];
  for (const auto& op : http::api::kOperations) {
    if (op.method != "POST" || !http::httpserver::TakesIdempotencyKey(op.path)) continue;
    EXPECT_EQ(listed[op.name], 1) << op.name << " takes an Idempotency-Key: name what it makes on the key, or say "
                                                "why running it twice is harmless";
    listed.erase(op.name);
  }
  for (const auto& [name, n] : listed) ADD_FAILURE() << name << " is listed but takes no Idempotency-Key";
  // The kinds named are those the store knows.
  const auto known = [](std::string_view kind) {
    return std::ranges::any_of(store::effect::kKinds, [&](const auto& k) { return k.name == kind; }) ||
           std::ranges::any_of(http::httpserver::kCreatedCollections, [&](const auto& c) { return c.name == kind; });
  };
  for (const auto& [name, kind] : kNamesWhatItMade) EXPECT_TRUE(known(kind)) << name << ": " << kind;
  for (const auto& [name, kind] : kNamesWhatItMadeAsAnother) EXPECT_TRUE(known(kind)) << name << ": " << kind;
}

std::string_view LastSegment(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The server's route table, every operation unimplemented.
std::shared_ptr<http::api::Router> RouteTable() {
  auto router = std::make_shared<http::api::Router>();
  http::api::RouterOptions o;
  o.BaseRouter = router;
  http::api::HandlerWithOptions({}, o);
  return router;
}

// Every creation a repeat answers: those the router's table has as read back, and for each kind
// of effect an operation answers itself, its creations. A creation whose answer was lost is
// answered on its repetition with what it made, as that reads now, and none is made twice (where
// a code, a filled season or an open session is unique, running it again would have been refused).
TEST_P(CrashedCreation, EveryCreationARepeatAnswersIsAnsweredWithWhatItMade) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Caller& panel = *panel_;
  const Beach b = SetUpBeach(panel);
  ASSERT_FALSE(b.est.empty());
  const auto of_beach = [&](const std::string& sql) {
    return DB().QueryOne(Context::Background(), sql, {b.est}).Get<std::string>(0);
  };
  const auto season_id = of_beach("SELECT id FROM seasons WHERE establishment_id = $1");
  const auto map_id = of_beach("SELECT id FROM maps WHERE establishment_id = $1");
  const int next_year = std::stoi(b.day.substr(0, 4)) + 1;
  auto made = [&](const std::string& target, const nlohmann::json& body) {
    auto r = panel.Do("POST", b.api + target, body);
    EXPECT_STATUS(r, 201);
    return r.Json().value("id", "");
  };
  const auto category = made("/customer-categories", {{"code", "nonni"}, {"name", "Nonni"}, {"requirement", "Documento"}});
  const auto guest = made("/customers", {{"first_name", "Anna"}, {"last_name", "Verified"}});
  const auto partner = made("/partners", {{"kind", "azienda"}, {"name", "Hotel Mare"}});
  const auto gate = made("/zones", {{"code", "ingresso"}, {"name", {{"it", "Ingresso"}}}, {"assignment_mode", "quantity"},
                                    {"price_category", "std"}});
  const auto session = made("/cash-sessions", {{"opening_float", 0}});
  const auto booking = [&](int day, const std::string& status) {
    const auto on = apptest::DayFromToday(day);
    return nlohmann::json{{"customer_id", guest}, {"starts_on", on}, {"ends_on", on}, {"slots", "FULL"},
                          {"formula", "day"}, {"lines", {{{"pack_id", b.pack}, {"spot_id", b.spot}}}},
                          {"status", status}};
  };
  const auto noted = made("/bookings", booking(9, "confirmed"));
  const nlohmann::json percent_off = {{"type", "percent_off"}, {"percent", "10"}};

  struct Case {
    std::string route;  // the router's pattern, under the establishment's path unless it begins with "/"
    std::string target;
    nlohmann::json body;
    std::string rows;  // counted by establishment ($1); a table's name counts its establishment_id
    std::string id = "/id";
    int status = 201;
    std::string kind;  // the effect an operation answers itself; empty: the row read back
    std::string skip;  // why the creation cannot be made on this server
    std::function<void()> first = nullptr;  // what must be so before it
  };
  const std::string est = "/api/admin/v1/establishments/{establishmentId}/";
  const std::vector<Case> cases = {
      {"/api/admin/v1/establishments", "/api/admin/v1/establishments", {{"name", "Lido Sole"}, {"slug", "sole"}},
       "SELECT count(*) FROM establishments WHERE organization_id = "
       "(SELECT organization_id FROM establishments WHERE id = $1)"},
      {"seasons", "seasons",
       {{"year", next_year}, {"opens_on", std::to_string(next_year) + "-05-01"},
        {"closes_on", std::to_string(next_year) + "-09-30"}},
       "seasons"},
      {"maps", "maps", {{"name", {{"it", "Pineta"}}}, {"width", 400}, {"height", 200}, {"grid_size", 10}, {"sea_side", "top"}},
       "maps", "/map/id"},
      {"zones", "zones",
       {{"map_id", map_id}, {"code", "back"}, {"name", {{"it", "Retro"}}}, {"assignment_mode", "seat"},
        {"price_category", "std"}},
       "zones"},
      {"pools", "pools",
       {{"zone_id", gate}, {"component_code", "ombrellone"}, {"name", {{"it", "Ombrelloni"}}}, {"capacity", 40}}, "pools"},
      {"components", "components", {{"code", "lettino"}, {"name", {{"it", "Lettino"}}}, {"tracked", false}}, "components"},
      {"packs", "packs",
       {{"code", "duo"}, {"name", {{"it", "Due lettini"}}}, {"composition", {{"ombrellone", 1}}},
        {"allowed_formulas", {"day"}}, {"channels", {"desk"}}, {"vat_rate_bp", 2200}},
       "packs"},
      {"extras", "extras",
       {{"code", "telo"}, {"name", {{"it", "Telo"}}}, {"pricing_unit", "per_day"}, {"attach_to", "line"},
        {"channels", {"desk"}}, {"allowed_pack_ids", {b.pack}}},
       "extras"},
      {"rate-periods", "rate-periods",
       {{"season_id", season_id}, {"code", "alta"}, {"name", {{"it", "Alta"}}},
        {"ranges", {{{"from", b.day}, {"to", b.day}}}}},
       "rate_periods"},
      {"closure-days", "closure-days", {{"date", apptest::DayFromToday(20)}, {"slots", {"AM", "PM"}}, {"reason", "Maltempo"}},
       "closure_days"},
      {"price-rules", "price-rules",
       {{"season_id", season_id}, {"name", "Agosto"}, {"target_type", "pack"}, {"target_ids", {b.pack}},
        {"stage", "base"}, {"conditions", nlohmann::json::object()}, {"action", {{"type", "set"}, {"amount", 3000}}}},
       "price_rules"},
      {"fixed-prices", "fixed-prices",
       {{"season_id", season_id}, {"pack_id", b.pack}, {"formula", "week"}, {"price_category", "std"}, {"amount", 15000}},
       "fixed_duration_prices"},
      {"promo-codes", "promo-codes", {{"code", "estate"}, {"action", percent_off}}, "promo_codes"},
      {"agreements", "agreements", {{"name", "Hotel"}, {"action", percent_off}}, "agreements"},
      {"policies", "policies", {{"season_id", season_id}, {"name", "Estate"}, {"scope", nlohmann::json::object()},
                                {"rules", nlohmann::json::object()}},
       "booking_policies"},
      {"partners", "partners", {{"kind", "azienda"}, {"name", "Hotel Sole"}}, "partners"},
      {"customer-categories", "customer-categories", {{"code", "res"}, {"name", "Residenti"}}, "customer_categories"},
      {"entry-ticket-types", "entry-ticket-types",
       {{"code", "adulto"}, {"name", {{"it", "Adulto"}}}, {"pack_id", b.pack}, {"zone_id", gate}}, "entry_ticket_types"},
      {"holds", "holds",
       {{"starts_on", apptest::DayFromToday(10)}, {"ends_on", apptest::DayFromToday(10)}, {"slots", "FULL"},
        {"items", {{{"spot_id", b.spot}}}}},
       "holds"},
      {"cash-registers", "cash-registers", {{"name", "Bar"}}, "cash_registers"},
      {"printers", "printers", nullptr, "printers", "/id", 201, "", "the server edition prints nothing"},
      {"imports", "imports?kind=customers&filename=clienti.csv", "cognome\nMori\n", "import_jobs"},
      {"customers", "customers", {{"first_name", "Anna"}, {"last_name", "Lost"}}, "customers", "/id", 201, "customer"},
      {"bookings", "bookings", booking(8, "confirmed"), "bookings", "/id", 201, "booking"},
      {"bookings/{bookingId}/duplicate", "bookings/" + noted + "/duplicate",
       {{"starts_on", apptest::DayFromToday(15)}, {"ends_on", apptest::DayFromToday(15)}}, "bookings", "/booking/id",
       201, "booking"},
      {"find-spot/book", "find-spot/book", {{"booking", booking(16, "confirmed")}}, "bookings", "/id", 201, "booking"},
      {"bookings/{bookingId}/notes", "bookings/" + noted + "/notes", {{"text", "Chiamare alle 9"}},
       "SELECT count(*) FROM bookings WHERE establishment_id = $1 AND notes_internal = 'Chiamare alle 9'", "/id", 200,
       "booking_change"},
      {"season-passes", "season-passes",
       {{"customer_id", guest}, {"season_id", season_id}, {"spot_id", b.spot}, {"pack_id", b.pack},
        {"starts_on", apptest::DayFromToday(12)}, {"ends_on", apptest::DayFromToday(13)}},
       "SELECT count(*) FROM bookings WHERE establishment_id = $1 AND is_season_pass", "/id", 201, "season_pass"},
      {"spot-blocks", "spot-blocks",
       {{"spot_ids", {b.spot}}, {"starts_on", apptest::DayFromToday(11)}, {"ends_on", apptest::DayFromToday(11)},
        {"slots", "PM"}},
       "spot_blocks", "/items/0/id", 201, "spot_blocks"},
      {"waitlist", "waitlist",
       {{"customer_id", guest}, {"pack_id", b.pack}, {"spot_id", b.spot}, {"starts_on", apptest::DayFromToday(9)},
        {"ends_on", apptest::DayFromToday(9)}, {"slots", "FULL"}},
       "waitlist_entries", "/id", 201, "waitlist_entry"},
      {"terms-versions", "terms-versions", {{"version", "v1"}, {"texts", {{"it", {{"terms", "Condizioni"}, {"privacy", "Privacy"}}}}}},
       "terms_versions", "/id", 201, "terms_version"},
      {"customers/{customerId}/credits", "customers/" + guest + "/credits", {{"amount", 500}, {"source", "goodwill"}},
       "customer_credits", "/id", 201, "customer_credit"},
      {"partners/{partnerId}/payments", "partners/" + partner + "/payments",
       {{"amount", 12000}, {"method", "bank_transfer"}, {"received_on", b.day}}, "partner_payments", "/id", 201,
       "partner_payment"},
      {"seasons/{seasonId}/copy", "seasons/" + season_id + "/copy", {{"target_year", next_year + 1}}, "seasons",
       "/season/id", 201, "season_copy"},
      {"customers/{customerId}/requirement-verifications", "customers/" + guest + "/requirement-verifications",
       {{"customer_category_id", category}}, "requirement_verifications", "/id", 201, "requirement_verification"},
      {"cash-sessions/{cashSessionId}/movements", "cash-sessions/" + session + "/movements",
       {{"kind", "in"}, {"amount", 2000}, {"reason", "Fondo cassa"}}, "cash_movements", "/id", 201, "cash_movement"},
      // The money rows that keep the key themselves, as a print job does.
      {"bookings/{bookingId}/payments", "bookings/" + noted + "/payments", {{"amount", 500}, {"method", "cash"}},
       "payments", "/id", 201, "payment"},
      {"bookings/{bookingId}/refunds", "bookings/" + noted + "/refunds", {{"amount", 500}, {"method", "cash"}},
       "payments", "/id", 201, "payment"},
      {"payments", "payments", {{"amount", 300}, {"method", "cash"}, {"description", "Gelato"}}, "payments", "/id", 201,
       "payment"},
      {"bookings/{bookingId}/refunds", "bookings/" + noted + "/refunds",
       {{"amount", 500}, {"method", "card"}, {"via_provider", true}}, "payment_intents", "/id", 201, "payment_intent",
       "no card payment to refund on this server"},
      {"print-jobs", "print-jobs", nullptr, "print_jobs", "/id", 202, "print_job", "the server edition prints nothing"},
      {"daily-sales", "daily-sales",
       {{"date", b.day}, {"slots", "FULL"}, {"pack_id", b.pack}, {"spot_id", b.spot},
        {"payment", {{"method", "cash"}, {"tendered_amount", 4000}}}},
       "tickets", "/ticket/id", 201, "ticket_sale"},
      {"setup/apply-template", "setup/apply-template", {{"template", "empty"}, {"season_year", next_year + 2}},
       "seasons", "/season_id", 201, "setup_template"},
      // Priced in the rate period made above.
      {"setup/quick-pricelist", "setup/quick-pricelist",
       {{"season_id", season_id}, {"prices", {{{"price_category", "std"}, {"rate_period_code", "alta"}, {"amount", 3000}}}}},
       "price_rules", "/rules/0/id", 201, "quick_pricelist"},
      {"renewal-campaigns/{campaignId}/proposals/bulk", "", nullptr, "renewal_proposals", "/succeeded", 200,
       "renewal_bulk", kRenewalsElsewhere},
      {"renewal-proposals/{proposalId}/send", "", nullptr, "renewal_proposals", "/id", 200, "renewal_send",
       kRenewalsElsewhere},
      // One session open at a time: the desk's is closed first.
      {"cash-sessions", "cash-sessions", {{"opening_float", 5000}}, "cash_sessions", "/id", 201, "cash_session", "",
       [&] {
         EXPECT_STATUS(panel.Do("POST", b.api + "/cash-sessions/" + session + "/close",
                                {{"counted_totals", {{"cash", 6000}}}}),
                       200);
       }},
  };

  // The table holds every creation the router reads back, every kind an operation answers, and
  // every operation that names what it made.
  const auto pattern = [&](const Case& c) { return c.route.starts_with("/") ? c.route : est + c.route; };
  for (const auto& [name, kind] : kNamesWhatItMade) {
    const auto* op = OperationNamed(name);
    ASSERT_NE(op, nullptr) << name;
    EXPECT_TRUE(std::ranges::any_of(cases, [&](const Case& c) {
      return pattern(c) == op->path && (c.kind.empty() ? LastSegment(op->path) : std::string_view(c.kind)) == kind;
    })) << "no case for " << name;
  }
  const auto router = RouteTable();
  for (const auto& r : router->Routes()) {
    if (r.method != "POST" || std::ranges::none_of(http::httpserver::kCreatedCollections,
                                                   [&](const auto& c) { return c.name == LastSegment(r.pattern); })) {
      continue;
    }
    const auto& route = r.pattern;
    EXPECT_TRUE(std::ranges::any_of(cases, [&](const Case& c) { return pattern(c) == route && c.kind.empty(); }))
        << "no case for POST " << route;
  }
  for (const auto& kind : store::effect::kKinds) {
    EXPECT_TRUE(std::ranges::any_of(cases, [&](const Case& c) { return c.kind == kind.name; }))
        << "no case for the effect " << kind.name;
  }
  for (const Case& c : cases) {
    EXPECT_TRUE(std::ranges::any_of(router->Routes(), [&](const auto& r) {
      return r.method == "POST" && r.pattern == pattern(c);
    })) << "no route POST " << pattern(c);
  }
  ASSERT_FALSE(HasFailure());

  for (const Case& c : cases) {
    if (!c.skip.empty()) continue;
    SCOPED_TRACE(c.route);
    if (c.first) c.first();
    const std::string target = c.target.starts_with("/") ? c.target : b.api + "/" + c.target;
    const std::string rows = c.rows.starts_with("SELECT") ? c.rows
                                                          : "SELECT count(*) FROM " + c.rows + " WHERE establishment_id = $1";
    const auto before = Count(rows, b.est);
    const std::string key = "Idempotency-Key: lost-" + NewUUIDv7() + "\r\n";
    auto post = [&] {
      if (c.body.is_string()) return Send(target, c.body.get<std::string>(), "text/csv", key);
      return panel.Do("POST", target, c.body, key);
    };
    RefuseKeptAnswers();
    auto first = post();
    AcceptKeptAnswers();
    ASSERT_STATUS(first, c.status);
    const nlohmann::json::json_pointer id(c.id);
    auto again = post();
    EXPECT_STATUS(again, c.status);
    EXPECT_EQ(again.Json().value(id, ""), first.Json().value(id, ""));
    // What the first answer said, the repetition says (a read may tell more, as a partner's balance).
    const auto said = WithoutTimes(again.Json()), asked = WithoutTimes(first.Json());
    for (const auto& [name, value] : asked.items()) EXPECT_EQ(said.value(name, nlohmann::json()), value) << name;
    EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
    EXPECT_EQ(again.Header("ETag"), first.Header("ETag"));
    EXPECT_EQ(Count(rows, b.est), before + 1);
    // Its answer is kept now.
    EXPECT_EQ(post().body, again.body);
  }
}

// An API key that may configure the establishment but not read it: the zone and the partner it
// created are its repeat's answer all the same, read with the read permission of their collection
// and no other (a partner's balance needs the reports).
TEST_P(CrashedCreation, ARepeatIsAnsweredUnderThePermissionOfItsCreation) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Beach b = SetUpBeach(*panel_);
  ASSERT_FALSE(b.est.empty());
  auto made = panel_->Do("POST", b.api + "/api-keys", {{"name", "Configurazione"}, {"scopes", {"establishment.configure"}}});
  ASSERT_STATUS(made, 201);
  const std::string bearer = "Authorization: Bearer " + made.Json().value("secret", "") + "\r\n";
  const auto map_id =
      DB().QueryOne(Context::Background(), "SELECT id FROM maps WHERE establishment_id = $1", {b.est}).Get<std::string>(0);
  struct Case {
    std::string collection;
    nlohmann::json body;
    std::string rows;
  };
  Caller key(server_->addr);
  for (const Case& c : {Case{"zones",
                             {{"map_id", map_id}, {"code", "back"}, {"name", {{"it", "Retro"}}},
                              {"assignment_mode", "seat"}, {"price_category", "std"}},
                             "SELECT count(*) FROM zones WHERE establishment_id = $1 AND code = 'back'"},
                        Case{"partners", {{"kind", "azienda"}, {"name", "Hotel Mare"}},
                             "SELECT count(*) FROM partners WHERE establishment_id = $1 AND name = 'Hotel Mare'"}}) {
    SCOPED_TRACE(c.collection);
    const std::string idem = "Idempotency-Key: scoped-" + NewUUIDv7() + "\r\n";
    RefuseKeptAnswers();
    auto first = key.Do("POST", b.api + "/" + c.collection, c.body, bearer + idem);
    AcceptKeptAnswers();
    ASSERT_STATUS(first, 201);
    EXPECT_STATUS(key.Do("GET", b.api + "/" + c.collection + "/" + first.Json().value("id", ""), nullptr, bearer), 403);
    auto again = key.Do("POST", b.api + "/" + c.collection, c.body, bearer + idem);
    EXPECT_STATUS(again, 201);
    EXPECT_EQ(again.Json().value("id", ""), first.Json().value("id", ""));
    EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
    const auto said = again.Json(), asked = first.Json();
    for (const auto& [name, value] : said.items()) EXPECT_TRUE(asked.contains(name)) << name;
    EXPECT_EQ(Count(c.rows, b.est), 1);
  }
}

// What a repeat is given, a kept answer or the creation of a run that kept none, goes only to a
// caller who may make the creation today: an API key whose scopes were cut and a manager made a
// viewer are refused with none of it, until they may again; the creation is made once.
TEST_P(CrashedCreation, ARepeatIsGivenOnlyToACallerWhoMayMakeItToday) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Beach b = SetUpBeach(*panel_);
  ASSERT_FALSE(b.est.empty());
  auto made = panel_->Do("POST", b.api + "/api-keys", {{"name", "Desk"}, {"scopes", {"bookings.write", "bookings.read"}}});
  ASSERT_STATUS(made, 201);
  const std::string key_path = b.api + "/api-keys/" + made.Json()["api_key"].value("id", "");
  Caller key(server_->addr);
  key.UseHeaders("Authorization: Bearer " + made.Json().value("secret", "") + "\r\n");
  const std::string password = "a manager's long password";
  auto member = panel_->Do("POST", b.api + "/team",
                           {{"email", "manager@example.com"}, {"name", "Marco"}, {"role", "manager"}, {"password", password}});
  ASSERT_STATUS(member, 201);
  const std::string member_path = b.api + "/team/" + member.Json()["member"].value("user_id", "");
  Caller manager(server_->addr);
  manager.SignIn("manager@example.com", password);

  struct Case {
    std::string who;
    Caller* as;
    nlohmann::json cut, restored;  // sent to path by the owner
    std::string path;
  };
  const Case cases[] = {
      {"api key", &key, {{"scopes", {"reports.read"}}}, {{"scopes", {"bookings.write", "bookings.read"}}}, key_path},
      {"manager", &manager, {{"role", "viewer"}}, {{"role", "manager"}}, member_path},
  };
  for (const Case& c : cases) {
    for (const bool lost : {false, true}) {
      SCOPED_TRACE(c.who + (lost ? ", answer lost" : ", answer kept"));
      const std::string last = "Permesso" + std::to_string(&c - cases) + (lost ? "L" : "K");
      const std::string email = last + "@example.com";
      const nlohmann::json customer = {{"first_name", "Anna"}, {"last_name", last}, {"email", email}};
      const std::string idem = "Idempotency-Key: today-" + NewUUIDv7() + "\r\n";
      if (lost) RefuseKeptAnswers();
      auto first = c.as->Do("POST", b.api + "/customers", customer, idem);
      if (lost) AcceptKeptAnswers();
      ASSERT_STATUS(first, 201);

      ASSERT_STATUS(panel_->Do("PATCH", c.path, c.cut), 200);
      auto refused = c.as->Do("POST", b.api + "/customers", customer, idem);
      EXPECT_STATUS(refused, 403);
      EXPECT_EQ(refused.Json().value("type", ""), "forbidden");
      EXPECT_EQ(refused.body.find(email), std::string::npos) << refused.body;
      EXPECT_EQ(refused.Header("Idempotent-Replayed"), "");

      ASSERT_STATUS(panel_->Do("PATCH", c.path, c.restored), 200);
      auto again = c.as->Do("POST", b.api + "/customers", customer, idem);
      EXPECT_STATUS(again, 201);
      EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
      EXPECT_EQ(again.Json().value("id", ""), first.Json().value("id", ""));
      EXPECT_EQ(Count("SELECT count(*) FROM customers WHERE last_name = $1", last), 1);
    }
  }
}

// A desk payment keeps its key on its own row: another member who sends the owner's payment with
// its key is answered that payment as the replay it is, never as a new one, and another payment
// under the key is refused; the money is counted once.
TEST_P(CrashedCreation, AnotherCallersRepeatOfAKeyKeptOnItsRowIsAReplay) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Beach b = SetUpBeach(*panel_);
  ASSERT_FALSE(b.est.empty());
  const auto booking = BookedAtAnOpenDesk(b, "Shared");
  ASSERT_FALSE(booking.empty());
  const std::string target = b.api + "/bookings/" + booking + "/payments";
  const auto member = [&](const std::string& email) {
    const std::string password = "a cashier's long password";
    EXPECT_STATUS(panel_->Do("POST", b.api + "/team",
                             {{"email", email}, {"name", "Carla"}, {"role", "cashier"}, {"password", password}}),
                  201);
    auto c = std::make_unique<Caller>(server_->addr);
    c->SignIn(email, password);
    return c;
  };
  const auto cashier = member("cashier@example.com"), other_desk = member("desk@example.com");
  const std::string idem = "Idempotency-Key: shared-" + NewUUIDv7() + "\r\n";
  const nlohmann::json pay = {{"amount", 500}, {"method", "cash"}};

  auto first = panel_->Do("POST", target, pay, idem);
  ASSERT_STATUS(first, 201);
  EXPECT_EQ(first.Header("Idempotent-Replayed"), "");
  for (int i = 0; i < 2; ++i) {  // run, then kept
    auto again = cashier->Do("POST", target, pay, idem);
    EXPECT_STATUS(again, 201);
    EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
    EXPECT_EQ(again.Json().value("id", ""), first.Json().value("id", ""));
  }
  auto other = other_desk->Do("POST", target, {{"amount", 700}, {"method", "cash"}}, idem);
  EXPECT_STATUS(other, 409);
  EXPECT_EQ(other.Json().value("type", ""), "conflict");
  EXPECT_EQ(Count("SELECT count(*) FROM payments WHERE booking_id = $1", booking), 1);
}

// A desk payment keeps its key on its own row and names it on the key in the same commit: its
// server killed after that commit, the repeat on the restarted server is answered with the stored
// payment at once, marked replayed, and the money is counted once.
TEST_P(CrashedCreation, ADeskPaymentWhoseServerDiedIsAnsweredAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Beach b = SetUpBeach(*panel_);
  ASSERT_FALSE(b.est.empty());
  const auto booking = BookedAtAnOpenDesk(b, "Paid");
  ASSERT_FALSE(booking.empty());
  auto payments = [&] { return Count("SELECT count(*) FROM payments WHERE booking_id = $1", booking); };
  auto paid = CreateAcrossACrash(b.api + "/bookings/" + booking + "/payments", {{"amount", 500}, {"method", "cash"}},
                                 payments);
  ASSERT_STATUS(paid, 201);
  EXPECT_EQ(paid.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(payments(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM payments WHERE id = $1", paid.Json().value("id", "")), 1) << paid.body;
  EXPECT_EQ(paid.Json().value("amount", 0), 500);
}

// An operation that takes no Idempotency-Key (an API key's creation) ignores the header: the claim
// a dead run left on the key holds it up in nothing, and it leaves none of its own, while a
// creation that takes the key waits for that claim.
TEST_P(CrashedCreation, AnOperationThatTakesNoKeyIsNeverClaimed) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Beach b = SetUpBeach(*panel_);
  ASSERT_FALSE(b.est.empty());
  const auto owner =
      DB().QueryOne(Context::Background(), "SELECT id FROM users WHERE email = $1", {"owner@example.com"})
          .Get<std::string>(0);
  struct Case {
    std::string collection;
    nlohmann::json body;
    int status;
  };
  for (const Case& c : {Case{"api-keys", {{"name", "Cassa"}, {"scopes", {"cash.operate"}}}, 201},
                        Case{"customers", {{"first_name", "Anna"}, {"last_name", "Held"}}, 409}}) {
    SCOPED_TRACE(c.collection);
    const std::string target = b.api + "/" + c.collection, key = "dead-" + NewUUIDv7();
    store::IdempotencyKey dead;
    dead.Scope = "user:" + owner;
    dead.Key = key;
    dead.RequestHash = crypto::Sha256Hex("POST " + target + "?\n\n" + c.body.dump());
    dead.CreatedAt = std::chrono::system_clock::now();
    dead.ExpiresAt = dead.CreatedAt + 24h;
    ASSERT_TRUE(store::ClaimIdempotencyKey(Context::Background(), DB(), dead).claimed);
    auto a = panel_->Do("POST", target, c.body, "Idempotency-Key: " + key + "\r\n");
    EXPECT_STATUS(a, c.status);
    if (c.status == 409) {
      EXPECT_EQ(a.Json().value("type", ""), "idempotency_in_progress");
    }
  }
  const std::string fresh = "fresh-" + NewUUIDv7();
  ASSERT_STATUS(panel_->Do("POST", b.api + "/api-keys", {{"name", "Bar"}, {"scopes", {"cash.operate"}}},
                           "Idempotency-Key: " + fresh + "\r\n"),
                201);
  EXPECT_EQ(Count("SELECT count(*) FROM idempotency_keys WHERE key = $1", fresh), 0);
}

// What a first run made and its repeat can no longer read (a season copy's kept figures spoilt, a
// requirement check deleted since) is answered as a conflict naming it, never made a second time.
TEST_P(CrashedCreation, AnEffectThatCannotBeReadBackIsAConflictNotASecondEffect) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Caller& panel = *panel_;
  const Beach b = SetUpBeach(panel);
  ASSERT_FALSE(b.est.empty());
  const auto season_id =
      DB().QueryOne(Context::Background(), "SELECT id FROM seasons WHERE establishment_id = $1", {b.est}).Get<std::string>(0);
  auto category = panel.Do("POST", b.api + "/customer-categories",
                           {{"code", "nonni"}, {"name", "Nonni"}, {"requirement", "Documento"}});
  auto guest = panel.Do("POST", b.api + "/customers", {{"first_name", "Anna"}, {"last_name", "Verified"}});
  ASSERT_STATUS(guest, 201);
  const auto next_year = std::stoi(b.day.substr(0, 4)) + 1;
  // The id the key names as its effect.
  const auto effect_of = [&](const std::string& key) {
    const auto text = DB().QueryOne(Context::Background(), "SELECT effect FROM idempotency_keys WHERE key = $1", {key})
                          .Get<std::string>(0);
    return text.substr(text.find(':') + 1);
  };
  struct Case {
    std::string target;
    nlohmann::json body;
    std::string rows;
    std::function<void(const std::string& key)> spoil;  // what becomes of the effect after the first run
  };
  for (const Case& c : {
           Case{"seasons/" + season_id + "/copy", {{"target_year", next_year}},
                "SELECT count(*) FROM seasons WHERE establishment_id = $1",
                [&](const std::string& key) {
                  const std::string spoilt = "season_copy:{\"rate_periods\":";
                  DB().Exec(Context::Background(), "UPDATE idempotency_keys SET effect = $1 WHERE key = $2",
                            {spoilt, key});
                }},
           Case{"customers/" + guest.Json().value("id", "") + "/requirement-verifications",
                {{"customer_category_id", category.Json().value("id", "")}},
                "SELECT count(*) FROM requirement_verifications WHERE establishment_id = $1",
                [&](const std::string& key) {
                  DB().Exec(Context::Background(), "DELETE FROM requirement_verifications WHERE id = $1",
                            {effect_of(key)});
                }},
       }) {
    SCOPED_TRACE(c.target);
    const std::string key = "spoilt-" + NewUUIDv7();
    RefuseKeptAnswers();
    auto first = panel.Do("POST", b.api + "/" + c.target, c.body, "Idempotency-Key: " + key + "\r\n");
    AcceptKeptAnswers();
    ASSERT_STATUS(first, 201);
    c.spoil(key);
    const auto left = Count(c.rows, b.est);
    for (int i = 0; i < 2; ++i) {
      auto again = panel.Do("POST", b.api + "/" + c.target, c.body, "Idempotency-Key: " + key + "\r\n");
      EXPECT_STATUS(again, 409);
      EXPECT_EQ(again.Json().value("type", ""), "conflict") << again.body;
      EXPECT_NE(again.Json().value("detail", "").find(c.target.starts_with("seasons") ? "season_copy" : "requirement_verification"),
                std::string::npos)
          << again.body;
    }
    EXPECT_EQ(Count(c.rows, b.est), left);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, CrashedCreation, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::app
