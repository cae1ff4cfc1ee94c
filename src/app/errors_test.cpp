// Errors raised by the real services of an assembled server, each through the call that
// produces it, reach the client as the error table says: code, status and members.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/served_test.h"
#include "store/testing.h"

namespace velmora::app {
namespace {

using nlohmann::json;

class ServiceErrors : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    if (GetParam() == "postgres") db_ = std::make_unique<store::TestDB>("postgres");
  }
  config::Config Config() const {
    std::map<std::string, std::string> extra;
    if (db_) extra["DATABASE_URL"] = db_->url;
    return testing::ServedConfig(dir_.path(), extra);
  }
  testing::TempFolder dir_;
  std::unique_ptr<store::TestDB> db_;
};

TEST_P(ServiceErrors, ReachTheClientAsTheTableSays) {
  Options opts;
  opts.Signals = false;
  opts.Log = DiscardLogger();
  auto a = App::New(Config(), opts);
  testing::Served served(*a);
  ASSERT_TRUE(served.Ready());
  const std::string addr = a->Addr();
  const std::string staff = testing::SignIn(addr);
  const std::string est = testing::CreateEstablishment(addr, staff);
  ASSERT_FALSE(est.empty());
  const std::string at = "/api/admin/v1/establishments/" + est;
  ASSERT_EQ(testing::SendJSON(addr, "POST", at + "/cash-sessions", staff, R"({"opening_float":0})").status, 201);

  struct Case {
    std::string row;
    std::string method, target, headers, body;
    int status;
    std::string type;
    json members;  // beyond type, title, status, instance and request_id, exactly
  };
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
       R"({"booking_enabled":true,"allowed_embed_origins":[],"theme":{},"flow":{"formulas":[],"slots":[],"promo_codes_enabled":true}})",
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
    auto got = c.body.empty() ? testing::Send(addr, c.method, c.target, c.headers)
                              : testing::SendJSON(addr, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    auto j = got.json();
    ASSERT_TRUE(j.is_object()) << got.body;
    EXPECT_EQ(j.value("type", ""), c.type) << got.body;
    for (const char* k : {"status", "title", "type", "instance", "request_id"}) j.erase(k);
    EXPECT_EQ(j, c.members);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, ServiceErrors, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::app
