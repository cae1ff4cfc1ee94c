// A `velmora serve` killed between the commit of a creation and the keeping of its answer: the
// creation repeated with its Idempotency-Key on the restarted server is answered with what was
// stored, at once, and nothing is made twice. SQLite always; PostgreSQL when a test database is set.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/beach_testing.h"
#include "app/servers_testing.h"
#include "core/uuid.h"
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

// The configuration, a season's copy, a requirement check, the cash desk and the day's sales: a
// creation whose answer was lost is answered on its repetition with the row it made, as that row
// reads now, and none is made twice (where a code, a filled season or an open session is unique,
// running it again would have been refused).
TEST_P(CrashedCreation, ACreationWhoseAnswerWasLostIsAnsweredWithItsRow) {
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
  auto category = panel.Do("POST", b.api + "/customer-categories",
                           {{"code", "nonni"}, {"name", "Nonni"}, {"requirement", "Documento"}});
  ASSERT_STATUS(category, 201);
  auto guest = panel.Do("POST", b.api + "/customers", {{"first_name", "Anna"}, {"last_name", "Verified"}});
  ASSERT_STATUS(guest, 201);

  struct Case {
    std::string collection;
    nlohmann::json body;
    std::string table, id = "/id";
  };
  for (const Case& c : {
           Case{"seasons",
                {{"year", next_year},
                 {"opens_on", std::to_string(next_year) + "-05-01"},
                 {"closes_on", std::to_string(next_year) + "-09-30"}},
                "seasons"},
           Case{"maps", {{"name", {{"it", "Pineta"}}}, {"width", 400}, {"height", 200}, {"grid_size", 10}, {"sea_side", "top"}},
                "maps", "/map/id"},
           Case{"zones",
                {{"map_id", map_id}, {"code", "back"}, {"name", {{"it", "Retro"}}}, {"assignment_mode", "seat"},
                 {"price_category", "std"}},
                "zones"},
           Case{"components", {{"code", "lettino"}, {"name", {{"it", "Lettino"}}}, {"tracked", false}}, "components"},
           Case{"packs",
                {{"code", "duo"}, {"name", {{"it", "Due lettini"}}}, {"composition", {{"ombrellone", 1}}},
                 {"allowed_formulas", {"day"}}, {"channels", {"desk"}}, {"vat_rate_bp", 2200}},
                "packs"},
           Case{"price-rules",
                {{"season_id", season_id}, {"name", "Agosto"}, {"target_type", "pack"}, {"target_ids", {b.pack}},
                 {"stage", "base"}, {"conditions", nlohmann::json::object()},
                 {"action", {{"type", "set"}, {"amount", 3000}}}},
                "price_rules"},
           Case{"partners", {{"kind", "azienda"}, {"name", "Hotel Sole"}}, "partners"},
           Case{"customer-categories", {{"code", "res"}, {"name", "Residenti"}}, "customer_categories"},
           Case{"seasons/" + season_id + "/copy", {{"target_year", next_year + 1}}, "seasons", "/season/id"},
           Case{"customers/" + guest.Json().value("id", "") + "/requirement-verifications",
                {{"customer_category_id", category.Json().value("id", "")}}, "requirement_verifications"},
           Case{"cash-sessions", {{"opening_float", 5000}}, "cash_sessions"},
           Case{"cash-registers", {{"name", "Bar"}}, "cash_registers"},
           Case{"daily-sales",
                {{"date", b.day}, {"slots", "FULL"}, {"pack_id", b.pack}, {"spot_id", b.spot},
                 {"payment", {{"method", "cash"}, {"tendered_amount", 4000}}}},
                "tickets", "/ticket/id"},
       }) {
    const std::string target = b.api + "/" + c.collection;
    const std::string rows = "SELECT count(*) FROM " + c.table + " WHERE establishment_id = $1";
    const auto before = Count(rows, b.est);
    const std::string key = "Idempotency-Key: lost-" + NewUUIDv7() + "\r\n";
    RefuseKeptAnswers();
    auto first = panel.Do("POST", target, c.body, key);
    AcceptKeptAnswers();
    ASSERT_STATUS(first, 201);
    const nlohmann::json::json_pointer id(c.id);
    auto again = panel.Do("POST", target, c.body, key);
    EXPECT_STATUS(again, 201);
    EXPECT_EQ(again.Json().value(id, ""), first.Json().value(id, "")) << c.collection;
    // What the first answer said, the repetition says (a read may tell more, as a partner's balance).
    const auto said = WithoutTimes(again.Json()), asked = WithoutTimes(first.Json());
    for (const auto& [name, value] : asked.items()) {
      EXPECT_EQ(said.value(name, nlohmann::json()), value) << c.collection << " " << name;
    }
    EXPECT_EQ(again.Header("Idempotent-Replayed"), "true") << c.collection;
    EXPECT_EQ(again.Header("ETag"), first.Header("ETag")) << c.collection;
    EXPECT_EQ(Count(rows, b.est), before + 1) << c.collection;
    // Its answer is kept now.
    EXPECT_EQ(panel.Do("POST", target, c.body, key).body, again.body) << c.collection;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, CrashedCreation, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::app
