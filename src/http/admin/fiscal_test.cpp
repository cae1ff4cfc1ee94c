// The fiscal documents' list over HTTP, on every test dialect.
#include <gtest/gtest.h>

#include "domain/fiscal/service.h"
#include "http/admin/panel_testing.h"
#include "store/fiscal_documents.h"
#include "store/ids.h"
#include "store/payments.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

class FiscalPanel : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    if (IsSkipped()) return;
    cashier_ = SignIn("cashier@example.com", org_.ID, sole_.ID(), "cashier");
    deps_.Fiscal = std::make_shared<fiscal::Service>(fiscal::Deps{&db(), clock_, audit_, outbox_, nullptr, nullptr});
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  // A payment's document as a driver left it.
  store::FiscalDocument Doc(std::string status, std::string day, std::optional<std::string> number,
                            std::optional<std::string> error = std::nullopt) {
    store::Payment p;
    p.ID = store::NewID();
    p.Provider = "manual";
    p.Method = "cash";
    p.Direction = "in";
    p.Amount = 1000;
    p.Status = "succeeded";
    p.BusinessDate = calendar::Date::Parse(day);
    p.CreatedAt = p.UpdatedAt = clock_->Now();
    store::InsertPayment(ctx_, db(), sole_, p);
    store::FiscalDocument d;
    d.ID = store::NewID();
    d.PaymentID = p.ID;
    d.Driver = "bridge";
    d.Status = std::move(status);
    d.DocumentNumber = std::move(number);
    d.Error = std::move(error);
    d.BusinessDate = p.BusinessDate;
    d.CreatedAt = d.UpdatedAt = clock_->Now();
    store::InsertFiscalDocument(ctx_, db(), sole_, d);
    return d;
  }

  std::string Path(const std::string& est, const std::string& query = "") {
    return "/api/admin/v1/establishments/" + est + "/fiscal/documents" + query;
  }

  std::string cashier_;
};

TEST_P(FiscalPanel, ListsDocumentsNewestFirstWithFiltersAndPages) {
  auto issued = Doc("issued", "2026-07-01", "20260701-0001");
  auto failed = Doc("failed", "2026-07-02", std::nullopt, "bridge: paper out");
  auto pending = Doc("pending", "2026-07-03", std::nullopt);

  auto all = Do("GET", Path(sole_.ID()), viewer_);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_FALSE(all.Has("ETag"));
  auto body = JSON(all);
  ASSERT_EQ(body["items"].size(), 3u);
  EXPECT_FALSE(body.contains("next_cursor"));
  EXPECT_EQ(body["items"][0], (json{{"id", pending.ID},
                                    {"payment_id", pending.PaymentID},
                                    {"driver", "bridge"},
                                    {"status", "pending"},
                                    {"business_date", "2026-07-03"},
                                    {"created_at", FormatRFC3339(pending.CreatedAt)}}))
      << "a pending document has no number";
  EXPECT_EQ(body["items"][1]["error"], "bridge: paper out");
  EXPECT_EQ(body["items"][2]["document_number"], "20260701-0001");
  EXPECT_FALSE(body["items"][2].contains("error"));

  auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    auto a = Do("GET", Path(sole_.ID(), query), owner_);
    EXPECT_EQ(a.status, 200) << query << ": " << a.body;
    auto body = JSON(a);
    for (const auto& item : body["items"]) out.push_back(item["id"]);
    return out;
  };
  EXPECT_EQ(ids("?status=issued"), std::vector<std::string>{issued.ID});
  EXPECT_EQ(ids("?from=2026-07-02&to=2026-07-02"), std::vector<std::string>{failed.ID});
  EXPECT_EQ(ids("?from=2026-07-02"), (std::vector<std::string>{pending.ID, failed.ID}));

  auto first = JSON(Do("GET", Path(sole_.ID(), "?limit=2"), owner_));
  ASSERT_EQ(first["items"].size(), 2u);
  auto next = JSON(Do("GET", Path(sole_.ID(), "?limit=2&cursor=" + first["next_cursor"].get<std::string>()), owner_));
  ASSERT_EQ(next["items"].size(), 1u);
  EXPECT_EQ(next["items"][0]["id"], issued.ID);
  EXPECT_FALSE(next.contains("next_cursor"));
}

TEST_P(FiscalPanel, RefusesBadQueriesAndCallersWithoutReports) {
  Doc("issued", "2026-07-01", "20260701-0001");
  struct Case {
    const char* name;
    std::string query;
    std::string* who;
    int status;
    std::string type;
    std::vector<std::string> fields;
  } cases[] = {
      {"limit", "?limit=0", &owner_, 400, "validation_failed", {"limit: Deve essere tra 1 e 200."}},
      {"limit above", "?limit=201", &owner_, 400, "validation_failed", {"limit: Deve essere tra 1 e 200."}},
      {"status", "?status=cancelled", &owner_, 400, "validation_failed", {"status: Stato non valido."}},
      {"cursor", "?cursor=bad!", &owner_, 400, "bad_request", {}},
      {"no reports.read", "", &cashier_, 403, "forbidden", {}},
      {"other organisation", "", &stranger_, 404, "not_found", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Do("GET", Path(sole_.ID(), c.query), *c.who);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(TypeOf(a), c.type);
    EXPECT_EQ(Fields(a), c.fields);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, FiscalPanel, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
