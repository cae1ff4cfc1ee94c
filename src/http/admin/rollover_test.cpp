/*
 * Runs the rollover endpoints through a test server on each database dialect: preview, apply,
 * repeat, refusals, the list and two applies at once. The fixture seeds a 2025 season and posts to
 * its rollover path; the tests check the JSON answers and, where storage matters, the row counts
 * too, so a wrong write shows even behind a right answer. The server takes its services when it is
 * built, so a test that swaps the rollover service goes through Serve.
 */
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "domain/rollover/service.h"
#include "http/admin/panel_testing.h"
#include "store/ids.h"
#include "store/seasons.h"

namespace velmora::http::admin {
namespace {

using calendar::Date;
using paneltest::json;

class RolloverHandlers : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip inside Panel::SetUp ends that function but not this one, so without the return the
    // lines below would go on to use a panel that was not set up.
    if (IsSkipped()) return;
    service_ = std::make_shared<rollover::Service>(
        rollover::Deps{&db(), clock_, audit_, outbox_, nullptr, rollover::PricingCopier(deps_.Pricing)});
    Serve(service_);
    source_ = AddSeason(2025);
    path_ = Base() + "/seasons/" + source_ + "/rollover";
  }
  void Serve(std::shared_ptr<rollover::Service> s) {
    // The service goes into deps_ first because the new server is built from it; a null service is
    // allowed and makes the handlers answer not_implemented.
    deps_.Rollover = std::move(s);
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  std::string Base() const { return "/api/admin/v1/establishments/" + sole_.ID(); }
  std::string AddSeason(int year) {
    auto y = std::to_string(year);
    store::Season s{store::NewID(), "", year, Date::Parse(y + "-05-01"), Date::Parse(y + "-09-30"), "draft", 1,
                    auth::testing::kT0, auth::testing::kT0};
    store::InsertSeason(ctx_, db(), sole_, s);
    return s.ID;
  }
  void Closed(const char* day) {
    store::InsertClosureDay(ctx_, db(), sole_,
                            store::ClosureDay{store::NewID(), "", Date::Parse(day), {"AM", "PM"}, "", 1,
                                              auth::testing::kT0, auth::testing::kT0});
  }
  // An empty who stands for the owner here, so a request from nobody has to call Do directly, as
  // the refusal cases below do.
  http::testing::Answer Post(const std::string& body, const std::string& who = "") {
    return Do("POST", path_, who.empty() ? owner_ : who, body);
  }

  std::shared_ptr<rollover::Service> service_;
  std::string source_, path_;
};

TEST_P(RolloverHandlers, DryRunByDefaultThenAppliedOnceThenTheRecord) {
  // Both closed days map to the same day of 2026, so one is counted and the later one is reported
  // as a duplicate.
  Closed("2025-08-16");
  Closed("2025-08-17");  // lands on 2026-08-16 as well

  auto dry = Post(R"({"target_year":2026})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  auto d = JSON(dry);
  EXPECT_EQ(d["dry_run"], true);
  EXPECT_EQ(d["already_applied"], false);
  EXPECT_FALSE(d.contains("rollover_id"));
  EXPECT_FALSE(d.contains("season"));
  EXPECT_EQ(d["source_season_id"], source_);
  EXPECT_EQ(d["target_year"], 2026);
  EXPECT_EQ(d["opens_on"], "2026-05-01");
  EXPECT_EQ(d["closes_on"], "2026-09-30");
  EXPECT_EQ(d["season_passes"], 0);
  EXPECT_EQ(d["counts"], json::parse(R"({"rate_periods":0,"closure_days":1,"price_rules":0,"fixed_prices":0,
                                         "policies":0})"));
  EXPECT_EQ(d["warnings"],
            json::parse(R"([{"code":"closure_duplicate","date":"2025-08-17","target_date":"2026-08-16"}])"));
  // The source season is still the only one: the preview stored nothing.
  EXPECT_EQ(Count("seasons"), 1);

  // With closure days left out there is nothing to collide, and the warnings come back as an empty
  // array, not as a missing member.
  auto none = JSON(Post(R"({"target_year":2026,"include_closure_days":false})"));
  EXPECT_EQ(none["warnings"], json::array());
  EXPECT_EQ(none["counts"]["closure_days"], 0);

  auto applied = Post(R"({"target_year":2026,"dry_run":false})");
  ASSERT_EQ(applied.status, 201) << applied.body;
  auto a = JSON(applied);
  EXPECT_EQ(a["dry_run"], false);
  EXPECT_EQ(a["already_applied"], false);
  ASSERT_TRUE(a.contains("rollover_id"));
  EXPECT_EQ(a["season"]["year"], 2026);
  EXPECT_EQ(a["season"]["status"], "draft");
  // The preview has to promise exactly what the apply then does.
  EXPECT_EQ(a["counts"], d["counts"]);
  EXPECT_EQ(applied.headers.count("etag"), 0u);

  // The second body leaves dry_run out and so asks for a preview, yet both get the recorded
  // rollover with dry_run false: once applied, the record wins over the preview.
  for (const char* again : {R"({"target_year":2026,"dry_run":false})", R"({"target_year":2026})"}) {
    auto repeat = Post(again);
    ASSERT_EQ(repeat.status, 200) << repeat.body;
    auto r = JSON(repeat);
    EXPECT_EQ(r["already_applied"], true);
    EXPECT_EQ(r["dry_run"], false);
    EXPECT_EQ(r["rollover_id"], a["rollover_id"]);
    EXPECT_EQ(r["season"]["id"], a["season"]["id"]);
    EXPECT_EQ(r["counts"], a["counts"]);
    EXPECT_EQ(r["warnings"], a["warnings"]);
  }
}

TEST_P(RolloverHandlers, ACopyWarningCarriesItsText) {
  // The period starts on 1 May, before the new opening of 10 May asked for below, and that
  // mismatch is what brings the copy warning.
  store::RatePeriod p{store::NewID(), "", source_, "bassa", {{"it", "Bassa"}}, "",
                      {{Date::Parse("2025-05-01"), Date::Parse("2025-05-31")}}, 0, 1, auth::testing::kT0,
                      auth::testing::kT0};
  store::InsertRatePeriod(ctx_, db(), sole_, p);
  auto r = JSON(Post(R"({"target_year":2026,"opens_on":"2026-05-10"})"));
  ASSERT_EQ(r["warnings"].size(), 1u) << r.dump();
  EXPECT_EQ(r["warnings"][0]["code"], "season_copy");
  EXPECT_TRUE(r["warnings"][0]["text"].is_string());
  EXPECT_FALSE(r["warnings"][0].contains("date"));
  EXPECT_FALSE(r["warnings"][0].contains("target_date"));
}

TEST_P(RolloverHandlers, RefusalsAnswerTheirProblems) {
  // A 2027 season that no rollover made, so rolling over to 2027 is a conflict and not a repeat.
  AddSeason(2027);
  struct Case {
    const char* name;
    std::string target, who, body;
    int status;
    std::string type;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"nobody", path_, "", R"({"target_year":2026})", 401, "unauthorized", {}},
      {"viewer", path_, viewer_, R"({"target_year":2026})", 403, "forbidden", {}},
      {"other organisation", path_, stranger_, R"({"target_year":2026})", 404, "not_found", {}},
      {"unknown season", Base() + "/seasons/" + store::NewID() + "/rollover", owner_, R"({"target_year":2026})", 404,
       "not_found", {}},
      {"no year", path_, owner_, R"({})", 400, "validation_failed", {"target_year: Campo obbligatorio."}},
      {"own year", path_, owner_, R"({"target_year":2025})", 400, "validation_failed",
       {"target_year: Deve essere diverso dall'anno della stagione di origine."}},
      {"opening elsewhere", path_, owner_, R"({"target_year":2026,"opens_on":"2027-05-01","closes_on":"2026-09-30"})",
       400, "validation_failed",
       {"opens_on: Deve cadere nell'anno di destinazione.", "closes_on: Deve essere successiva o uguale a opens_on."}},
      {"unreadable body", path_, owner_, "{", 400, "bad_request", {}},
      {"unreadable day", path_, owner_, R"({"target_year":2026,"opens_on":"2026-13-01"})", 400, "bad_request",
       {"opens_on: Serve una data esistente nella forma AAAA-MM-GG."}},
      {"year taken, dry run", path_, owner_, R"({"target_year":2027})", 409, "season_rollover_conflict", {}},
      {"year taken", path_, owner_, R"({"target_year":2027,"dry_run":false})", 409, "season_rollover_conflict", {}},
      {"list limit 0", Base() + "/season-rollovers?limit=0", owner_, "", 400, "validation_failed",
       {"limit: Deve essere tra 1 e 200."}},
      {"list limit 201", Base() + "/season-rollovers?limit=201", owner_, "", 400, "validation_failed",
       {"limit: Deve essere tra 1 e 200."}},
      {"list viewer", Base() + "/season-rollovers", viewer_, "", 403, "forbidden", {}},
  };
  for (const auto& c : cases) {
    // The method follows from the path: the list cases end in "/season-rollovers" or a query, so
    // they do not match and are sent as GET.
    const bool post = c.target.ends_with("/rollover");
    auto ans = Do(post ? "POST" : "GET", c.target, c.who, c.body);
    EXPECT_EQ(ans.status, c.status) << c.name << ": " << ans.body;
    EXPECT_EQ(TypeOf(ans), c.type) << c.name;
    EXPECT_EQ(Fields(ans), c.fields) << c.name;
  }
  // No refusal, not even the applying one for a taken year, left a record behind.
  EXPECT_EQ(Count("season_rollovers"), 0);
}

TEST_P(RolloverHandlers, WithoutTheServiceOrItsCopierNotImplemented) {
  // The last dependency is the pricing copier; with it null the service exists, so the refusal
  // comes from inside it and not from the handler's null check.
  Serve(std::make_shared<rollover::Service>(rollover::Deps{&db(), clock_, audit_, outbox_, nullptr, nullptr}));
  EXPECT_EQ(TypeOf(Post(R"({"target_year":2026,"dry_run":false})")), "not_implemented");
  Serve(nullptr);
  EXPECT_EQ(TypeOf(Post(R"({"target_year":2026})")), "not_implemented");
  EXPECT_EQ(TypeOf(Do("GET", Base() + "/season-rollovers", owner_)), "not_implemented");
}

TEST_P(RolloverHandlers, ListsNewestFirstAndNamesOnlyUsers) {
  ASSERT_EQ(Post(R"({"target_year":2026,"dry_run":false})").status, 201);
  auth::Principal key;
  // A key has no user behind it. It is tied to this establishment and holds the scope that this
  // rollover runs under.
  key.Kind = std::string(auth::KindAPIKey);
  key.APIKeyID = store::NewID();
  key.APIKeyEstablishmentID = sole_.ID();
  key.APIKeyOrganizationID = org_.ID;
  key.Scopes = {"establishment.configure"};
  rollover::Input in;
  // DryRun is left at its default, and the assertion below shows that this default applies the
  // rollover, unlike an API body without dry_run.
  in.TargetYear = 2027;
  auto [by_key, applied] = service_->Rollover(ctx_, &key, sole_.ID(), source_, in);
  ASSERT_TRUE(applied);

  // A limit of 1 with two rollovers stored forces a second page; the later one, made by the key
  // for 2027, comes first.
  auto first = Do("GET", Base() + "/season-rollovers?limit=1", manager_);
  ASSERT_EQ(first.status, 200) << first.body;
  auto f = JSON(first);
  ASSERT_EQ(f["items"].size(), 1u);
  EXPECT_EQ(f["items"][0]["id"], by_key.RolloverID);
  EXPECT_EQ(f["items"][0]["target_year"], 2027);
  EXPECT_EQ(f["items"][0]["source_season_id"], source_);
  // The rollover made by a key has no user to name, so the member is left out; the owner's one on
  // the next page has it.
  EXPECT_FALSE(f["items"][0].contains("created_by_user_id"));
  ASSERT_TRUE(f.contains("next_cursor"));

  auto s = JSON(Do("GET", Base() + "/season-rollovers?limit=1&cursor=" + f["next_cursor"].get<std::string>(), owner_));
  ASSERT_EQ(s["items"].size(), 1u);
  EXPECT_EQ(s["items"][0]["target_year"], 2026);
  EXPECT_TRUE(s["items"][0]["created_by_user_id"].is_string());
  EXPECT_EQ(s["items"][0]["counts"],
            json::parse(R"({"rate_periods":0,"closure_days":0,"price_rules":0,"fixed_prices":0,"policies":0})"));
  // The last page gives no cursor, which tells the caller to stop.
  EXPECT_FALSE(s.contains("next_cursor"));
}

TEST_P(RolloverHandlers, TwoRacingAppliesMakeOneRollover) {
  std::vector<int> statuses(2);
  std::vector<std::thread> threads;
  // Each thread writes its own element, so the vector needs no lock, and the joins come before it
  // is read.
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { statuses[i] = Post(R"({"target_year":2026,"dry_run":false})").status; });
  for (auto& t : threads) t.join();
  // Either thread may win, so the statuses are sorted before they are compared: one made the
  // rollover, the other found it made.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 201}));
  EXPECT_EQ(Count("season_rollovers"), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RolloverHandlers, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
