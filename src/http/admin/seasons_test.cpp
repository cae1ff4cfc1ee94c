// Seasons, rate periods and closure days over HTTP through the assembled server, on every test
// dialect: binding, status codes, versions, pages, problems, permissions and the live stream.
#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "http/admin/seasons_handlers.h"
#include "http/admin/kit_testing.h"
#include "http/admin/panel_testing.h"
#include "http/server/testing.h"
#include "store/ids.h"
#include "store/page.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Runs once for each test dialect. The helpers build their rows through the API itself and not the
// store, so every row a test starts from has passed the same checks as a client's.
class CalendarOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip inside the base SetUp leaves only that function, not this one. Without this line the
    // code below would go on with an establishment that may not have been set up.
    if (IsSkipped()) return;
    base_ = "/api/admin/v1/establishments/" + sole_.ID();
  }

  // Posts as the owner and returns the parsed row. It checks with EXPECT and not ASSERT because a
  // fatal assertion needs a function that returns void. A new row has version 1, hence the quoted
  // "1" in the ETag.
  json Create(const std::string& list, const std::string& body) {
    auto a = Do("POST", base_ + list, owner_, body);
    EXPECT_EQ(a.status, 201) << list << " " << body << ": " << a.body;
    EXPECT_EQ(a.Header("ETag"), "\"1\"");
    return JSON(a);
  }
  // The year fills three places, so Season(2026) runs from 2026-05-01 to 2026-09-30. Text in extra
  // goes in just before the closing brace and must start with its own comma. Doubled braces are
  // literal ones for fmt.
  json Season(int year, const std::string& extra = "") {
    return Create("/seasons", fmt::format(R"({{"year":{0},"opens_on":"{0}-05-01","closes_on":"{0}-09-30"{1}}})", year,
                                          extra));
  }
  // Makes a period with a single range. The code also ends up in the Italian name, so "alta" is
  // named "Periodo alta".
  json Period(const json& season, const std::string& code, const std::string& from, const std::string& to) {
    return Create("/rate-periods",
                  fmt::format(R"({{"season_id":"{}","code":"{}","name":{{"it":"Periodo {}"}},"ranges":[{{"from":"{}","to":"{}"}}]}})",
                              season["id"].get<std::string>(), code, code, from, to));
  }
  // The slots are raw JSON, which lets a test send duplicates or an odd order. The date must lie
  // in a season created earlier in the test.
  json Closure(const std::string& date, const std::string& slots = R"(["AM","PM"])") {
    return Create("/closure-days", fmt::format(R"({{"date":"{}","slots":{}}})", date, slots));
  }

  // A creation refused: its status, its field errors in order and, when given, its detail.
  struct Refusal {
    // Shown in the trace when the case fails.
    const char* name;
    std::string body;
    int status;
    // Each entry is "field: message". An empty list asserts that the answer has no field errors,
    // as with the conflicts.
    std::vector<std::string> fields;
    // Empty means that the detail is not compared, not that it must be empty.
    const char* detail = "";
  };
  void ExpectRefused(const std::string& list, const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto a = Do("POST", base_ + list, owner_, c.body);
      EXPECT_EQ(a.status, c.status) << a.body;
      // Compares the whole list, so an extra, a missing or a reordered error fails the case.
      EXPECT_EQ(Fields(a), c.fields);
      if (*c.detail) {
        EXPECT_EQ(JSON(a)["detail"], c.detail);
      }
    }
  }

  // Path of the establishment the tests work on, with no slash at the end; the list names add
  // theirs.
  std::string base_;
};

// ---- Seasons ------------------------------------------------------------------------------

TEST_P(CalendarOverHTTP, SeasonLifecycle) {
  auto s = Season(2026);
  EXPECT_EQ(s["status"], "draft");
  EXPECT_EQ(s["establishment_id"], sole_.ID());
  EXPECT_EQ(s["opens_on"], "2026-05-01");
  EXPECT_EQ(s["version"], 1);
  // The test clock stands still at this instant until a test moves it on, so times can be compared
  // exactly.
  EXPECT_EQ(s["created_at"], "2026-06-01T08:00:00Z");
  const std::string path = base_ + "/seasons/" + s["id"].get<std::string>();

  auto got = Do("GET", path, viewer_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Header("ETag"), "\"1\"");
  // Reading the row back gives the very record the creation answered with, though another user
  // asks.
  EXPECT_EQ(JSON(got), s);

  // The body replaces the row; a status left out keeps the current one.
  auto active = Do("PUT", path, owner_, R"({"year":2026,"opens_on":"2026-05-01","closes_on":"2026-09-30","status":"active"})",
                   IfMatch("W/\"1\""));
  ASSERT_EQ(active.status, 200) << active.body;
  // The update was sent with the weak form W/"1", so a weak tag is accepted as well as a strong
  // one.
  EXPECT_EQ(active.Header("ETag"), "\"2\"");
  EXPECT_EQ(JSON(active)["status"], "active");
  // The cases depend on their order, as each success raises the version: no header takes 2 to 3,
  // "*" takes 3 to 4, and only then does the strong "4" match and give 5. After that "2" is stale,
  // and 0 is no version at all.
  struct Case {
    const char* name;
    std::string if_match;
    int status;
  } cases[] = {
      {"no header", "", 200},
      {"any", IfMatch("*"), 200},
      {"current, strong", IfMatch("\"4\""), 200},
      {"stale", IfMatch("\"2\""), 412},
      {"zero", IfMatch("0"), 400},
  };
  // Follows the row's real version. It grows only when a case succeeds, so the 412 case can
  // compare it with current_version.
  std::int64_t version = 2;
  // Separates updated_at from created_at; with the clock left alone both would read 08:00 and a
  // missed update would go unseen.
  clock_->Advance(std::chrono::hours(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Do("PUT", path, owner_, R"({"year":2026,"opens_on":"2026-05-02","closes_on":"2026-09-30"})", c.if_match);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      auto j = JSON(a);
      EXPECT_EQ(j["version"], ++version);
      // The body of these cases has no status, which proves that the one set earlier is kept.
      EXPECT_EQ(j["status"], "active");
      EXPECT_EQ(j["updated_at"], "2026-06-01T09:00:00Z");
    } else if (c.status == 412) {
      EXPECT_EQ(TypeOf(a), "version_conflict");
      // The refusal tells the client which version is current, 5 at this point.
      EXPECT_EQ(JSON(a)["current_version"], version);
    } else {
      EXPECT_EQ(Fields(a), std::vector<std::string>{"If-Match: Versione non valida: usa il valore dell'header ETag."});
    }
  }

  // Status rules and the draft-only deletion are conflicts with the service's sentence.
  auto closed_to_draft = Do("PUT", path, owner_, R"({"year":2026,"opens_on":"2026-05-02","closes_on":"2026-09-30","status":"closed"})");
  // This step takes the season from active to closed, which is allowed; the next one tries the way
  // back to draft.
  ASSERT_EQ(closed_to_draft.status, 200) << closed_to_draft.body;
  auto refused = Do("PUT", path, owner_, R"({"year":2026,"opens_on":"2026-05-02","closes_on":"2026-09-30","status":"draft"})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(JSON(refused)["detail"], "config: conflict: cambio di stato non consentito");
  // The season is closed by now, so the deletion fails on its status and not on a version.
  auto not_draft = Do("DELETE", path, owner_);
  EXPECT_EQ(not_draft.status, 409) << not_draft.body;
  EXPECT_EQ(JSON(not_draft)["detail"], "config: conflict: si possono eliminare solo le stagioni in bozza");

  auto draft = Season(2027);
  const std::string draft_path = base_ + "/seasons/" + draft["id"].get<std::string>();
  // The stale version is refused first and must leave the row in place, or the deletion after it
  // could not answer 204.
  EXPECT_EQ(Do("DELETE", draft_path, owner_, "", IfMatch("\"9\"")).status, 412);
  auto deleted = Do("DELETE", draft_path, owner_, "", IfMatch("\"1\""));
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(deleted.body, "");
  // The row is really gone: deleting and reading it both find nothing.
  EXPECT_EQ(TypeOf(Do("DELETE", draft_path, owner_)), "not_found");
  EXPECT_EQ(Do("GET", draft_path, owner_).status, 404);
}

TEST_P(CalendarOverHTTP, SeasonWritesRefused) {
  Season(2026);
  // Counted after the first season was created, so that the comparison below measures the refused
  // writes alone.
  const auto audits = Count("audit_log");
  // The cases reach different layers: wrong JSON types and malformed days carry the general detail
  // about the format, broken rules carry field errors, and the repeated year is a conflict with no
  // field error.
  ExpectRefused("/seasons", {
      {"empty object", "{}", 400,
       {"closes_on: Campo obbligatorio.", "opens_on: Campo obbligatorio.", "year: Campo obbligatorio."}, ""},
      {"closing before opening", R"({"year":2030,"opens_on":"2030-05-01","closes_on":"2030-04-30"})", 400,
       {"closes_on: La chiusura non può precedere l'apertura."}, ""},
      {"unknown status", R"({"year":2030,"opens_on":"2030-05-01","closes_on":"2030-09-30","status":"open"})", 400,
       {"status: Valori ammessi: draft, active, closed."}, ""},
      {"a day without its zeros", R"({"year":2030,"opens_on":"2030-5-1","closes_on":"2030-09-30"})", 400,
       {"opens_on: Serve una data esistente nella forma AAAA-MM-GG."}, "JSON non valido o campi con formato errato."},
      {"year as text", R"({"year":"2030","opens_on":"2030-05-01","closes_on":"2030-09-30"})", 400,
       {"year: Serve un numero intero."}, "JSON non valido o campi con formato errato."},
      {"same year again", R"({"year":2026,"opens_on":"2026-06-01","closes_on":"2026-08-31"})", 409, {},
       "config: conflict: esiste già una stagione per questo anno"},
  });
  // A refused write leaves no audit record behind.
  EXPECT_EQ(Count("audit_log"), audits);
  EXPECT_EQ(JSON(Do("GET", base_ + "/seasons", owner_))["items"].size(), 1u);
}

TEST_P(CalendarOverHTTP, DeleteKeptByAnotherTableIsAConflict) {
  auto s = Season(2026);
  auto t = Season(2027);
  // Put in directly with SQL to give the season a row that refers to it. The same instant, $5,
  // fills the deadline and both timestamps.
  db().Exec(ctx_,
            "INSERT INTO renewal_campaigns (id, establishment_id, name, source_season_id, target_season_id, "
            "deadline_at, created_at, updated_at) VALUES ($1, $2, 'rinnovi', $3, $4, $5, $5, $5)",
            {store::NewID(), sole_.ID(), s["id"].get<std::string>(), t["id"].get<std::string>(), auth::testing::kT0});
  // Taken after both seasons exist, since creating them adds events of its own.
  const auto events = Count("outbox_events");
  auto a = Do("DELETE", base_ + "/seasons/" + s["id"].get<std::string>(), owner_);
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(TypeOf(a), "conflict");
  EXPECT_EQ(JSON(a)["detail"],
            "config: conflict: la stagione è ancora usata da altri dati (ad esempio una campagna di rinnovo)");
  EXPECT_EQ(Do("GET", base_ + "/seasons/" + s["id"].get<std::string>(), owner_).status, 200);
  // The failed deletion must not announce a change: no event may remain from it.
  EXPECT_EQ(Count("outbox_events"), events);
}

// ---- Rate periods -------------------------------------------------------------------------

TEST_P(CalendarOverHTTP, RatePeriodsStayInsideTheirSeasonWithoutOverlaps) {
  auto s = Season(2026);
  const std::string sid = s["id"];
  // Sent on purpose with the August range before the July one and with an upper-case colour. The
  // answer has the ranges sorted by day and the colour in lower case.
  auto alta = Create("/rate-periods", R"({"season_id":")" + sid + R"(","code":"alta","name":{"it":"Alta","en":"High"},
                       "color":"#F2B134","ranges":[{"from":"2026-08-01","to":"2026-08-31"},{"from":"2026-07-01","to":"2026-07-15"}]})");
  EXPECT_EQ(alta["season_id"], sid);
  EXPECT_EQ(alta["color"], "#f2b134");
  EXPECT_EQ(alta["sort_order"], 0);
  EXPECT_EQ(alta["name"], json::parse(R"({"it":"Alta","en":"High"})"));
  EXPECT_EQ(alta["ranges"], json::parse(R"([{"from":"2026-07-01","to":"2026-07-15"},{"from":"2026-08-01","to":"2026-08-31"}])"));
  EXPECT_FALSE(alta.contains("establishment_id"));
  // Ends on 2026-06-30, the day before the other period begins, so neighbouring periods are
  // allowed. No order is sent and it gets 1, after the first period's 0.
  auto bassa = Period(s, "bassa", "2026-05-01", "2026-06-30");
  EXPECT_EQ(bassa["color"], "");
  EXPECT_EQ(bassa["sort_order"], 1);  // last

  // An unfinished body: each case adds its list of ranges and the closing brace.
  const std::string period = R"({"season_id":")" + sid + R"(","code":"media","name":{"it":"Media"},"ranges":)";
  // Ranges include both their ends, so sharing a single day is an overlap: 2026-08-31 is the last
  // day of "alta", and 2026-09-10 ends one range and starts the next. The index in an error counts
  // the sorted ranges: 2026-08-31 is sent second but reported as ranges[0].
  ExpectRefused("/rate-periods", {
      {"outside the season", period + R"([{"from":"2026-09-15","to":"2026-10-15"}]})", 400,
       {"ranges[0]: L'intervallo deve rientrare nella stagione (2026-05-01 – 2026-09-30)."}},
      {"over another period", period + R"([{"from":"2026-09-01","to":"2026-09-30"},{"from":"2026-08-31","to":"2026-08-31"}]})",
       400, {"ranges[0]: Si sovrappone al periodo \"alta\" (2026-08-01 – 2026-08-31)."}},
      {"over itself", period + R"([{"from":"2026-09-01","to":"2026-09-10"},{"from":"2026-09-10","to":"2026-09-20"}]})", 400,
       {"ranges: Gli intervalli 2026-09-01 – 2026-09-10 e 2026-09-10 – 2026-09-20 si sovrappongono."}},
      {"unknown season", R"({"season_id":")" + store::NewID() + R"(","code":"media","name":{"it":"Media"},"ranges":[{"from":"2026-09-01","to":"2026-09-10"}]})",
       400, {"season_id: Stagione sconosciuta."}},
      {"code taken", R"({"season_id":")" + sid + R"(","code":"alta","name":{"it":"Media"},"ranges":[{"from":"2026-09-01","to":"2026-09-10"}]})",
       409, {}},
      {"range day not a day", period + R"([{"from":"2026-09-31","to":"2026-09-30"}]})", 400,
       {"ranges[0].from: Serve una data esistente nella forma AAAA-MM-GG."}},
  });

  // A period changed in place keeps its order; one moved to another season comes last there.
  const std::string alta_path = base_ + "/rate-periods/" + alta["id"].get<std::string>();
  auto changed = Do("PUT", alta_path, owner_,
                    R"({"season_id":")" + sid + R"(","code":"alta","name":{"it":"Altissima"},"ranges":[{"from":"2026-08-01","to":"2026-08-20"}]})",
                    IfMatch("\"1\""));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.Header("ETag"), "\"2\"");
  EXPECT_EQ(JSON(changed)["sort_order"], 0);
  EXPECT_EQ(JSON(changed)["color"], "");  // left out: no colour
  // The new season gets a period of its own first, so that "comes last" gives 1 and can be told
  // apart from a default of 0.
  auto next = Season(2027);
  Period(next, "primo", "2027-05-01", "2027-05-31");
  auto moved = Do("PUT", alta_path, owner_,
                  R"({"season_id":")" + next["id"].get<std::string>() + R"(","code":"alta","name":{"it":"Alta"},"ranges":[{"from":"2027-08-01","to":"2027-08-20"}]})");
  // Sent without If-Match, so it passes at version 2 and leaves the row at 3.
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(JSON(moved)["sort_order"], 1);
  // The "2" that was current before the move is stale now, and the refusal reports 3.
  EXPECT_EQ(JSON(Do("PUT", alta_path, owner_, R"({"season_id":")" + sid + R"(","code":"alta","name":{"it":"Alta"},"ranges":[{"from":"2026-08-01","to":"2026-08-20"}]})",
                    IfMatch("\"2\"")))["current_version"],
            3);

  // Only that season's periods when asked; the season cannot shrink past its periods.
  auto only = JSON(Do("GET", base_ + "/rate-periods?season_id=" + sid, viewer_))["items"];
  // "alta" now belongs to 2027, which leaves one period in 2026.
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]["code"], "bassa");
  // Without the filter both seasons count: "bassa" in 2026, "primo" and "alta" in 2027.
  EXPECT_EQ(JSON(Do("GET", base_ + "/rate-periods", viewer_))["items"].size(), 3u);
  // Opening on 2026-06-01 would leave out the first month of "bassa", which starts on 2026-05-01.
  // The error names the period and its days.
  auto shrink = Do("PUT", base_ + "/seasons/" + sid, owner_, R"({"year":2026,"opens_on":"2026-06-01","closes_on":"2026-09-30"})");
  EXPECT_EQ(shrink.status, 400) << shrink.body;
  EXPECT_EQ(Fields(shrink), std::vector<std::string>{
                                "opens_on: Alcuni periodi tariffari uscirebbero dalla stagione: bassa (2026-05-01 – 2026-06-30)."});

  // "*" matches whatever version the row has.
  auto gone = Do("DELETE", base_ + "/rate-periods/" + bassa["id"].get<std::string>(), owner_, "", IfMatch("*"));
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(Do("DELETE", base_ + "/rate-periods/" + bassa["id"].get<std::string>(), owner_).status, 404);
}

// The row goes in through the store, since the API is not used to make a period without a name. It
// covers rows that were not written by this panel.
TEST_P(CalendarOverHTTP, RatePeriodRecordOfAStoredRowWithoutNames) {
  auto s = Season(2026);
  store::RatePeriod row;
  row.ID = store::NewID();
  row.EstablishmentID = sole_.ID();
  row.SeasonID = s["id"];
  row.Code = "muta";
  row.Ranges = {{calendar::Date::Parse("2026-06-01"), calendar::Date::Parse("2026-06-02")}};
  row.Version = 1;
  row.CreatedAt = row.UpdatedAt = auth::testing::kT0;
  store::InsertRatePeriod(ctx_, db(), sole_, row);
  auto a = Do("GET", base_ + "/rate-periods/" + row.ID, owner_);
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = JSON(a);
  // A missing name has to come out as an empty object and not as null, so clients can look up a
  // language without a special case.
  EXPECT_EQ(j["name"], json::object());
  EXPECT_EQ(j["color"], "");
  EXPECT_EQ(j["ranges"], json::parse(R"([{"from":"2026-06-01","to":"2026-06-02"}])"));
}

// ---- Closure days -------------------------------------------------------------------------

TEST_P(CalendarOverHTTP, ClosureDaysInsideASeason) {
  Season(2026);
  // Sent with a duplicate and in the wrong order; the answer has each slot once, AM first.
  auto c = Closure("2026-07-10", R"(["PM","AM","PM"])");
  EXPECT_EQ(c["slots"], json::parse(R"(["AM","PM"])"));
  EXPECT_EQ(c["reason"], "");
  EXPECT_FALSE(c.contains("establishment_id"));
  // The date in the "same date" case is free of field errors and clashes only with the row above,
  // so it is a 409 while the others are 400.
  ExpectRefused("/closure-days", {
      {"outside every season", R"({"date":"2026-12-24","slots":["AM"]})", 400,
       {"date: La data non rientra in nessuna stagione dello stabilimento."}},
      {"unknown slot", R"({"date":"2026-07-11","slots":["AM","sera"]})", 400, {"slots[1]: Fascia non valida (AM o PM)."}},
      {"no slot", R"({"date":"2026-07-11","slots":[]})", 400, {"slots: Seleziona almeno una fascia."}},
      {"same date", R"({"date":"2026-07-10","slots":["AM"]})", 409, {}},
      {"not a day", R"({"date":"10/07/2026","slots":["AM"]})", 400,
       {"date: Serve una data esistente nella forma AAAA-MM-GG."}},
  });

  const std::string path = base_ + "/closure-days/" + c["id"].get<std::string>();
  auto changed = Do("PUT", path, owner_, R"({"date":"2026-07-12","slots":["AM"],"reason":" Mareggiata "})", IfMatch("\"1\""));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.Header("ETag"), "\"2\"");
  // Spaces around the reason are trimmed.
  EXPECT_EQ(JSON(changed)["reason"], "Mareggiata");
  EXPECT_EQ(JSON(Do("GET", path, viewer_))["date"], "2026-07-12");
  // The update raised the version to 2, so "1" no longer matches; the next call sends no version
  // and goes through.
  EXPECT_EQ(Do("DELETE", path, owner_, "", IfMatch("\"1\"")).status, 412);
  EXPECT_EQ(Do("DELETE", path, owner_).status, 204);
}

TEST_P(CalendarOverHTTP, ClosureDayListBounds) {
  Season(2026);
  for (const char* d : {"2026-06-10", "2026-07-10", "2026-08-10"}) Closure(d);
  // The single-day query shows that both bounds are inclusive. 2024-02-30 has the right form but
  // is no real day, and gets the same message as a malformed one. Errors come as from and then to,
  // even where the query has them the other way round, and a wrong limit is reported before the
  // bounds are looked at.
  struct Case {
    const char* query;
    int status;
    std::vector<std::string> want;  // dates, or field errors
  } cases[] = {
      {"?from=2026-07-01", 200, {"2026-07-10", "2026-08-10"}},
      {"?to=2026-07-10", 200, {"2026-06-10", "2026-07-10"}},
      {"?from=2026-07-10&to=2026-07-10", 200, {"2026-07-10"}},
      {"?from=2025-6-1", 400, {"from: Data non valida (AAAA-MM-GG)."}},
      {"?from=2024-02-30", 400, {"from: Data non valida (AAAA-MM-GG)."}},
      {"?to=ieri&from=domani", 400, {"from: Data non valida (AAAA-MM-GG).", "to: Data non valida (AAAA-MM-GG)."}},
      {"?from=2026-08-01&to=2026-07-01", 400, {"to: La data finale non può precedere quella iniziale."}},
      {"?limit=0&from=nope", 400, {"limit: Deve essere tra 1 e 200."}},
      {"?from=1900-01-01&to=2200-12-31", 200, {"2026-06-10", "2026-07-10", "2026-08-10"}},
      {"?from=0000-01-01&to=9999-12-31", 400,
       {"from: Data fuori dall'intervallo ammesso, dal 1900-01-01 al 2200-12-31.",
        "to: Data fuori dall'intervallo ammesso, dal 1900-01-01 al 2200-12-31."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = Do("GET", base_ + "/closure-days" + c.query, viewer_);
    EXPECT_EQ(a.status, c.status) << a.body;
    // For a refused query want holds the field errors, so the dates are not read.
    if (c.status != 200) {
      EXPECT_EQ(Fields(a), c.want);
      continue;
    }
    std::vector<std::string> dates;
    // Kept in a variable because the loop needs it alive: a range-for directly over
    // JSON(a)["items"] would walk through a temporary that is already destroyed.
    const auto items = JSON(a)["items"];
    for (const auto& item : items) dates.push_back(item["date"]);
    EXPECT_EQ(dates, c.want);
  }
}

// ---- Lists --------------------------------------------------------------------------------

TEST_P(CalendarOverHTTP, KeysetPagesOfEveryList) {
  // Asked before any row exists: an empty list is a 200 with an empty array, without a next_cursor
  // and without an ETag.
  auto empty = Do("GET", base_ + "/seasons", viewer_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("ETag"), "");
  EXPECT_EQ(JSON(empty), json::parse(R"({"items":[]})"));

  auto s = Season(2026);
  Season(2027);
  Season(2028);
  Period(s, "a", "2026-05-01", "2026-05-31");
  Period(s, "b", "2026-06-01", "2026-06-30");
  Period(s, "c", "2026-07-01", "2026-07-31");
  // Every list now has three rows, so a limit of 2 gives one full page and one with a single row.
  for (const char* d : {"2026-06-10", "2026-07-10", "2026-08-10"}) Closure(d);

  // A readable cursor of the wrong kind: it holds a bare id, while these lists page by a key.
  const std::string id_cursor = store::EncodeCursor(store::NewID());
  // Has the right "k:" prefix, so it passes a check of the prefix and has to fail on what follows.
  const std::string bad_key = crypto::EncodeBase64("k:not|a|key", crypto::Alphabet::URL, crypto::Padding::Without);
  struct List {
    const char* path;
    const char* key;  // the member the list is ordered by
    // Seasons run from the newest year to the oldest; the two other lists ascend.
    std::vector<std::string> order;
  } lists[] = {
      {"/seasons", "year", {"2028", "2027", "2026"}},
      {"/rate-periods", "code", {"a", "b", "c"}},
      {"/closure-days", "date", {"2026-06-10", "2026-07-10", "2026-08-10"}},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.path);
    const std::string list = base_ + l.path;
    // The year is a number and the other keys are text. dump gives 2028 without quotes, while on a
    // text it would add them, hence the two ways.
    auto key = [&](const json& item) { return item[l.key].is_string() ? item[l.key].get<std::string>() : item[l.key].dump(); };

    auto first = JSON(Do("GET", list + "?limit=2", viewer_));
    ASSERT_EQ(first["items"].size(), 2u) << first;
    EXPECT_EQ(key(first["items"][0]), l.order[0]);
    EXPECT_EQ(key(first["items"][1]), l.order[1]);
    const std::string cursor = first["next_cursor"];
    // Makes sure that the list really pages by key; an id cursor would not have this prefix.
    EXPECT_TRUE(crypto::DecodeBase64(cursor, crypto::Alphabet::URL, crypto::Padding::Without).starts_with("k:"));
    auto second = JSON(Do("GET", list + "?limit=2&cursor=" + cursor, viewer_));
    ASSERT_EQ(second["items"].size(), 1u) << second;
    EXPECT_EQ(key(second["items"][0]), l.order[2]);
    // The absence of next_cursor is how a client learns that it has reached the end.
    EXPECT_FALSE(second.contains("next_cursor"));

    auto full = JSON(Do("GET", list + "?limit=3", viewer_));
    EXPECT_EQ(full["items"].size(), 3u);
    EXPECT_FALSE(full.contains("next_cursor")) << "an exactly full page is the last one";
    EXPECT_EQ(JSON(Do("GET", list + "?limit=200", viewer_))["items"].size(), 3u);
    // The values just outside the accepted 1 to 200, and a negative one; 200 itself passed above.
    for (const char* limit : {"0", "201", "-1"}) {
      auto a = Do("GET", list + "?limit=" + limit, viewer_);
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_EQ(Fields(a), std::vector<std::string>{"limit: Deve essere tra 1 e 200."});
    }
    // Three ways to be wrong: a character outside the URL alphabet of Base64, a cursor of another
    // kind, and a key that cannot be read. All get the same sentence.
    for (const std::string& tampered : {cursor.substr(0, cursor.size() - 1) + "!", id_cursor, bad_key}) {
      SCOPED_TRACE(tampered);
      auto a = Do("GET", list + "?cursor=" + tampered, viewer_);
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_EQ(JSON(a)["detail"], "Cursore di paginazione non valido.");
    }
  }
}

// ---- Who may ------------------------------------------------------------------------------

TEST_P(CalendarOverHTTP, ReadersReadAndConfiguratorsWrite) {
  auto s = Season(2026);
  const std::string sid = s["id"];
  // Taken after the season was created, so only the refused writes could change it.
  const auto audits = Count("audit_log");
  const std::string season_body = R"({"year":2030,"opens_on":"2030-05-01","closes_on":"2030-09-30"})";
  struct Case {
    const char* method;
    std::string path;
    std::string body;
  } writes[] = {
      {"POST", "/seasons", season_body},
      {"PUT", "/seasons/" + sid, season_body},
      {"DELETE", "/seasons/" + sid, ""},
      {"POST", "/rate-periods", R"({"season_id":")" + sid + R"(","code":"x","name":{"it":"X"},"ranges":[{"from":"2026-06-01","to":"2026-06-02"}]})"},
      {"POST", "/closure-days", R"({"date":"2026-07-01","slots":["AM"]})"},
  };
  // The same write gives three answers: 403 to a viewer, who may know the establishment but not
  // change it; 404 to a stranger, who does not learn that it exists; 401 to a request without a
  // user.
  for (const auto& w : writes) {
    SCOPED_TRACE(std::string(w.method) + " " + w.path);
    auto a = Do(w.method, base_ + w.path, viewer_, w.body);
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_EQ(TypeOf(a), "forbidden");
    EXPECT_EQ(Do(w.method, base_ + w.path, stranger_, w.body).status, 404);
    EXPECT_EQ(Do(w.method, base_ + w.path, "", w.body).status, 401);
  }
  // None of the refused attempts has reached the audit log.
  EXPECT_EQ(Count("audit_log"), audits);
  for (const char* list : {"/seasons", "/rate-periods", "/closure-days"}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(Do("GET", base_ + list, viewer_).status, 200);
    EXPECT_EQ(Do("GET", base_ + list, stranger_).status, 404);
  }
  // A manager of this establishment configures it.
  EXPECT_EQ(Do("POST", base_ + "/seasons", manager_, season_body).status, 201);
  // The manager's rights end at the own establishment; for another one the answer is 404, as for a
  // stranger.
  EXPECT_EQ(Do("POST", "/api/admin/v1/establishments/" + far_.ID() + "/seasons", manager_, season_body).status, 404);
}

// ---- The live stream ----------------------------------------------------------------------

TEST_P(CalendarOverHTTP, PricingChangeReachesAnOpenLiveStream) {
  server::Options o;
  // Port 0 lets the system choose a free one; the client below takes the real address from the
  // server.
  o.Addr = "127.0.0.1:0";
  o.Workers = 2;
  server::Server live(o, httpserver::New(deps_), nullptr);
  live.Listen();
  live.Start();
  {
    server::testing::Client stream(live.Addr());
    // Opened and answered before the writes below, so the stream is already there when their
    // events are sent out.
    stream.Request("GET", "/api/admin/v1/stream?establishment=" + sole_.ID(), owner_);
    auto head = stream.ReadHead();
    ASSERT_NE(head.find("200"), std::string::npos) << head;

    auto s = Season(2026);
    Period(s, "alta", "2026-08-01", "2026-08-31");
    // The writes have only left their events in the outbox. This call passes them on to the bus at
    // a known moment, so the test does not wait for a background task.
    event::Dispatcher(db(), clock_, {}, bus_, nullptr).DispatchPending(ctx_);

    // Both writes announce a pricing change; the stream shows them up to the last one.
    auto rows = db().Query(ctx_, "SELECT id FROM outbox_events WHERE establishment_id = $1 ORDER BY id", {sole_.ID()});
    std::vector<std::string> ids;
    while (auto r = rows.Next()) ids.push_back(r->Get<std::string>(0));
    // One event for the season and one for the period.
    ASSERT_EQ(ids.size(), 2u);
    std::string body;
    // Reads up to the id of the last event, after which the earlier one must be in body as well.
    ASSERT_TRUE(stream.ReadUntil(body, ids.back())) << body;
    std::size_t frames = 0;
    // Counts the frames by type; each search starts one character after the last hit, or it would
    // find the same one for ever.
    for (auto at = body.find("\"type\":\"config.pricing_changed\""); at != std::string::npos;
         at = body.find("\"type\":\"config.pricing_changed\"", at + 1)) {
      ++frames;
    }
    EXPECT_EQ(frames, 2u) << body;
    EXPECT_NE(body.find("event: config.changed"), std::string::npos) << body;
    EXPECT_NE(body.find(ids.front()), std::string::npos) << body;
  }
  // Runs after the block above has closed the client, and waits five seconds at most for the
  // server to stop.
  live.Shutdown(WithTimeout(ctx_, std::chrono::seconds(5)).first);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CalendarOverHTTP, ::testing::ValuesIn(store::TestDialects()));

// Without a season service every calendar operation answers not_implemented.
TEST(CalendarWithoutService, NotImplemented) {
  // No service is set, so every pointer is null, and no database or login takes part.
  SeasonsHandlers h;
  const std::string base = "/api/admin/v1/establishments/e1";
  // Each request is wrong in other ways too: a malformed If-Match, a body that is not JSON, and
  // once a malformed from. Only a handler that checks for its service first can answer 501 here; a
  // guard moved below the parsing would show up as a 400.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/seasons"}, {"POST", "/seasons"}, {"GET", "/seasons/s1"}, {"PUT", "/seasons/s1"},
           {"DELETE", "/seasons/s1"}, {"GET", "/rate-periods"}, {"POST", "/rate-periods"}, {"GET", "/rate-periods/p1"},
           {"PUT", "/rate-periods/p1"}, {"DELETE", "/rate-periods/p1"}, {"GET", "/closure-days?from=nope"},
           {"POST", "/closure-days"}, {"GET", "/closure-days/c1"}, {"PUT", "/closure-days/c1"},
           {"DELETE", "/closure-days/c1"}}) {
    SCOPED_TRACE(method + " " + path);
    auto a = kittest::Serve(h, method, base + path, {{"If-Match", "bad"}}, "not JSON");
    EXPECT_EQ(a.status, 501) << a.body;
  }
}

}  // namespace
}  // namespace velmora::http::admin
