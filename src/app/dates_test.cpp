// Every day a query parameter takes, on an assembled server over each test database: the first
// and the last accepted day reach the operation and are answered, never failed for a day the
// operation works out beyond them; a day outside is refused before the operation runs, as a
// malformed day is.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/routes_testing.h"
#include "app/served_testing.h"
#include "calendar/date.h"
#include "http/api/contract/server.h"
#include "store/testing.h"

namespace velmora::app {
namespace {

using http::api::OperationInfo;
using http::api::ParamInfo;
using nlohmann::json;

class QueryDays : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    served_ = std::make_unique<testing::ServedOn>(GetParam(), dir_.path());
    ASSERT_TRUE(served_->Ready());
    addr_ = served_->Addr();
    staff_ = testing::SignIn(addr_);
    est_ = testing::CreateEstablishment(addr_, staff_);
    ASSERT_FALSE(est_.empty());
    // Maps, zones, spots, prices and a season, so that the boards and lists have rows to walk.
    auto applied = testing::SendJSON(addr_, "POST", "/api/admin/v1/establishments/" + est_ + "/setup/apply-template",
                                     staff_, json{{"template", "classic_rows"}, {"season_year", 2026}}.dump());
    ASSERT_EQ(applied.status, 201) << applied.body;
  }

  // The operation's request with each of its days given: those named in days, the others on a
  // day inside.
  testing::Answer Call(const OperationInfo& op, const std::map<std::string, std::string>& days) const {
    std::map<std::string, std::string> known{
        {"establishmentId", est_}, {"slug", "sole"}, {"list", "bookings"}, {"provider", "stripe"}};
    std::vector<std::string> optional;
    for (const ParamInfo& p : op.params) {
      if (!IsDay(p)) continue;
      auto it = days.find(std::string(p.name));
      const std::string value = it == days.end() ? "2026-07-01" : it->second;
      known[std::string(p.name)] = value;
      // The route builder leaves optional parameters out.
      if (!p.bound_required) optional.push_back(std::string(p.name) + "=" + value);
    }
    testing::Route r = testing::Build(op, known);
    for (const auto& pair : optional) r.target += (r.target.find('?') == std::string::npos ? "?" : "&") + pair;
    return testing::Send(addr_, r.method, r.target, r.headers + staff_, r.content_type, r.body);
  }

  static bool IsDay(const ParamInfo& p) { return p.in == "query" && p.format == "date"; }

  testing::TempFolder dir_;
  std::unique_ptr<testing::ServedOn> served_;
  std::string addr_, staff_, est_;
};

TEST_P(QueryDays, TheEdgesAreAnsweredAndDaysOutsideRefused) {
  const auto& accepted = calendar::kAcceptedDays;
  int walked = 0;
  for (const OperationInfo& op : http::api::kOperations) {
    std::vector<const ParamInfo*> days;
    for (const ParamInfo& p : op.params) {
      if (IsDay(p)) days.push_back(&p);
    }
    if (days.empty()) continue;
    ++walked;
    SCOPED_TRACE(std::string(op.name) + " " + std::string(op.path));
    for (calendar::Date edge : {accepted.First, accepted.Last}) {
      std::map<std::string, std::string> all;
      for (const ParamInfo* p : days) all[std::string(p->name)] = edge.String();
      const auto a = Call(op, all);
      EXPECT_NE(a.status, 0) << edge << ": no answer";
      EXPECT_NE(a.status, 500) << edge << ": " << a.body;
    }
    for (const ParamInfo* p : days) {
      for (const char* outside : {"1899-12-31", "2201-01-01", "0000-01-01", "9999-12-31"}) {
        SCOPED_TRACE(std::string(p->name) + "=" + outside);
        const auto a = Call(op, {{std::string(p->name), outside}});
        ASSERT_EQ(a.status, 400) << a.body;
        const json problem = a.json();
        if (p->type == "date") {
          EXPECT_EQ(problem.value("type", ""), "bad_request");
          EXPECT_EQ(problem.value("detail", ""),
                    "Formato non valido per il parametro " + std::string(p->name) + ": \"" + outside +
                        "\" è fuori dall'intervallo ammesso, dal 1900-01-01 al 2200-12-31.");
        } else {  // bound as text, checked by the operation with its own field message
          EXPECT_EQ(problem.value("type", ""), "validation_failed");
          EXPECT_EQ(problem["errors"][0].value("field", ""), std::string(p->name)) << a.body;
        }
      }
    }
  }
  EXPECT_GT(walked, 0) << "no operation takes a day";
}

INSTANTIATE_TEST_SUITE_P(Dialects, QueryDays, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::app
