/*
 * Pins down the season rules in two layers. The plain tests call the validators and
 * CopyRatePeriods on hand-built values and compare the full list of field messages or warnings, so
 * a missing, extra or reordered one fails. The TEST_P tests go through Service on a migrated
 * database per dialect and then read the audit and outbox tables back, since a write must leave
 * its row, its audit entry and, for seasons and rate periods, its event together or not at all.
 * The race tests hold a season's row lock while two writers queue behind it, then check that one
 * of them loses.
 */
#include "domain/season/service.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "domain/configerr/testing.h"
#include "domain/establishment/testing.h"
#include "domain/pricing/shift.h"
#include "migrations/runner.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/testing.h"

namespace velmora::season {
namespace {

using calendar::Date;
using configerr::FieldError;
using configerr::ValidationError;
using configerr::testing::FieldsOf;
using establishment::ExpectIs;
using nlohmann::json;
using store::DateRange;

// Start time of the fake clock and the timestamp of hand-built rows, so results do not depend on
// the real time.
const Instant kT0 = *ParseRFC3339("2026-03-01T08:00:00Z");
// Tables that need a missing date use Date() instead of passing an empty string here.
Date D(const char* s) { return Date::Parse(s); }

// The test parameter is the name of a database dialect. A test gets its own database holding one
// organisation with two establishments, est_ for the ordinary work and other_ for checking that
// data does not cross between them.
class SeasonService : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Comes before the database is opened, so a skipped dialect sets nothing up.
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<store::TestDB>(GetParam());
    // The inserts below need the tables, so the migrations run first.
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx_);
    clock_ = std::make_shared<clock::FakeClock>(kT0);
    // The service, the audit writer and the outbox share one clock; moving clock_ in a test moves
    // the time for the three of them.
    events_ = std::make_shared<event::Outbox>(clock_);
    svc_ = std::make_unique<Service>(Deps{t_->db.get(), clock_, std::make_shared<audit::Writer>(clock_), events_, nullptr});
    store::Organization o{store::NewID(), "Lidi", std::nullopt, std::nullopt, store::JSON(), kT0, kT0};
    store::InsertOrganization(ctx_, *t_->db, o);
    est_ = Est(o.ID, "sole");
    other_ = Est(o.ID, "mare");
    owner_.Kind = std::string(auth::KindUser);
    owner_.UserID = store::NewID();
    // One grant keyed by the organisation's id, which the tests use on both est_ and other_. When
    // a source season is asked for in the wrong establishment, the refusal therefore comes from
    // the lookup and not from missing rights.
    owner_.Grants = {{o.ID, "", "owner"}};
  }

  // Inserts straight through the store, so setting up writes no audit rows; a later test counts on
  // an empty audit_log.
  std::string Est(const std::string& org, std::string slug) {
    auto e = store::NewEstablishmentDefaults(org, slug, "Bagno", kT0);
    store::InsertEstablishment(ctx_, *t_->db, e);
    return e.ID;
  }

  // Goes through the service, so it also writes an audit row and an event. Tests that compare
  // event counts take their first count after calling it. Without a status the season is created
  // as a draft.
  store::Season Season(int year, const char* opens, const char* closes, std::string status = "") {
    return svc_->CreateSeason(ctx_, &owner_, est_, SeasonInput{year, D(opens), D(closes), status, {}, ""});
  }
  // An update that changes nothing yet: the caller alters fields before sending it. It carries the
  // version of s as If-Match, so it turns stale once the season has been updated, and its empty
  // status keeps the stored one.
  SeasonInput Edit(const store::Season& s) { return SeasonInput{s.Year, s.OpensOn, s.ClosesOn, "", s.Version, ""}; }

  // Leaves colour, sort order and If-Match unset, so the service picks the sort order and an
  // update built from this skips the version check.
  RatePeriodInput Period(const store::Season& s, std::string code, std::vector<DateRange> ranges) {
    RatePeriodInput in;
    in.SeasonID = s.ID;
    in.Code = std::move(code);
    in.Name = {{"it", "Periodo"}};
    in.Ranges = std::move(ranges);
    return in;
  }

  // Action and diff of an entity's audit rows in id order: at(0) is its creation and back() the
  // latest write. The diff is parsed, so comparisons do not depend on key order or spacing.
  std::vector<std::pair<std::string, json>> Audit(const std::string& entity) {
    std::vector<std::pair<std::string, json>> out;
    auto rs = t_->db->Query(ctx_, "SELECT action, diff FROM audit_log WHERE entity_id = $1 ORDER BY id", {entity});
    while (auto r = rs.Next()) out.emplace_back(r->Get<std::string>(0), json::parse(r->Get<std::string>(1)));
    return out;
  }
  // Payloads for est_ alone, oldest first; events of other_ do not show up here.
  std::vector<json> Events() {
    std::vector<json> out;
    auto rs = t_->db->Query(ctx_, "SELECT payload FROM outbox_events WHERE establishment_id = $1 ORDER BY id", {est_});
    while (auto r = rs.Next()) out.push_back(json::parse(r->Get<std::string>(0)));
    return out;
  }

  Context ctx_ = Context::Background();
  // Declared before svc_ and so destroyed after it, because the service keeps a plain pointer to
  // this database.
  std::unique_ptr<store::TestDB> t_;
  std::shared_ptr<clock::FakeClock> clock_;
  std::shared_ptr<event::Outbox> events_;
  std::unique_ptr<Service> svc_;
  std::string est_, other_;
  auth::Principal owner_;
};

// A season opens within its own year and may close up to 31 December of the next: for 2026,
// 2027-12-31 passes and 2028-01-01 does not. A wrong year does not stop the date checks, which is
// why the 2101 row expects two messages.
TEST(SeasonDates, Messages) {
  struct Case {
    int year;
    const char *opens, *closes;
    std::vector<FieldError> want;
  };
  const Case cases[] = {
      {2000, "2000-05-01", "2000-09-30", {}},
      {2100, "2100-05-01", "2101-12-31", {}},
      {1999, "1999-05-01", "1999-09-30", {{"year", "Anno tra 2000 e 2100."}}},
      {2101, "2101-05-01", "2101-04-30",
       {{"year", "Anno tra 2000 e 2100."}, {"closes_on", "La chiusura non può precedere l'apertura."}}},
      {2026, "2026-01-01", "2027-12-31", {}},
      {2026, "2026-05-01", "2026-05-01", {}},
      {2026, "2026-01-01", "2028-01-01", {{"closes_on", "La stagione deve chiudere entro la fine dell'anno seguente."}}},
      {2026, "2025-12-31", "2026-09-30", {{"opens_on", "La stagione deve aprire nel suo anno."}}},
      {2026, "2026-05-01", "2020-01-01", {{"closes_on", "La chiusura non può precedere l'apertura."}}},
      {2026, "", "2026-09-30", {{"opens_on", "Obbligatoria."}}},
      {2026, "", "", {{"opens_on", "Obbligatoria."}, {"closes_on", "Obbligatoria."}}},
  };
  for (const auto& c : cases) {
    // A new collector per row, as messages add up in it.
    ValidationError errs;
    // An empty string in the table becomes a zero Date, which the validator reports as a required
    // field.
    ValidateSeasonDates(c.year, *c.opens ? D(c.opens) : Date(), *c.closes ? D(c.closes) : Date(), errs);
    EXPECT_EQ(errs.Fields(), c.want) << c.year << " " << c.opens << " " << c.closes;
  }
}

TEST(RatePeriodRules, ValidationMessages) {
  // The season runs from 1 June to 30 September and "bassa" takes all of September, which leaves 1
  // June to 31 August free for the candidate.
  store::Season season{"s1", "e", 2026, D("2026-06-01"), D("2026-09-30"), "draft", 1, kT0, kT0};
  store::RatePeriod other{"p2", "e", "s1", "bassa", {}, "", {{D("2026-09-01"), D("2026-09-30")}}, 0, 1, kT0, kT0};
  // Takes the candidate by value, so the caller can go on altering its own copy between checks.
  auto check = [&](store::RatePeriod c) {
    ValidationError errs;
    auto out = ValidateRatePeriod({other}, "it", errs, std::move(c), season);
    return std::make_pair(out, errs.Fields());
  };
  // Sound but untidy: blanks around the code, name and colour, a blank English name that must be
  // dropped, and ranges in the wrong order.
  store::RatePeriod c;
  c.Code = " alta ";
  c.Name = {{"it", "  Alta  "}, {"en", " "}};
  c.Color = " #F2B134 ";
  c.Ranges = {{D("2026-07-10"), D("2026-07-20")}, {D("2026-07-01"), D("2026-07-05")}};
  auto [ok, none] = check(c);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ok.Code, "alta");
  EXPECT_EQ(ok.Name, (store::I18nText{{"it", "Alta"}}));
  EXPECT_EQ(ok.Color, "#f2b134");
  EXPECT_EQ(ok.Ranges.front().From, D("2026-07-01"));

  // One fault or more in each field. The first two ranges share just 10 July, which counts as an
  // overlap because both ends of a range belong to it. The message names them in date order
  // although they were given the other way round.
  c.Code = "Alta";
  c.Name = {{"en", "High"}, {"es", "Alta"}};
  c.Color = "f2b134";
  c.Ranges = {{D("2026-07-10"), D("2026-07-20")}, {D("2026-07-01"), D("2026-07-10")}, {D("2026-09-30"), D("2026-09-30")}};
  auto [bad, fields] = check(c);
  std::vector<FieldError> want = {
      {"code", "Usa lettere minuscole, cifre, - e _ (al massimo 32 caratteri)."},
      {"name.es", "Lingua non supportata (it, en, de, fr)."},
      {"name.it", "Obbligatorio nella lingua predefinita dello stabilimento."},
      {"color", "Colore esadecimale non valido (es. #f2b134)."},
      {"ranges", "Gli intervalli 2026-07-01 – 2026-07-10 e 2026-07-10 – 2026-07-20 si sovrappongono."},
      {"ranges[2]", "Si sovrappone al periodo \"bassa\" (2026-09-01 – 2026-09-30)."},
  };
  // The order counts too: code, name, colour, then ranges, with the unsupported language before
  // the missing default one.
  EXPECT_EQ(fields, want);

  // Starts again from the normalised good period, so the ranges are the sole source of messages.
  // The three faults are a start before the season, an end before its start and a missing start,
  // reported under the index of the range concerned.
  c = ok;
  c.Ranges = {{D("2026-05-31"), D("2026-06-10")}, {D("2026-07-02"), D("2026-07-01")}, {Date(), D("2026-07-01")}};
  EXPECT_EQ(check(c).second, (std::vector<FieldError>{
                                 {"ranges[0]", "L'intervallo deve rientrare nella stagione (2026-06-01 – 2026-09-30)."},
                                 {"ranges[1].to", "La fine non può precedere l'inizio."},
                                 {"ranges[2]", "Date obbligatorie."}}));
  // The 51 ranges are the same day, yet the limit is the one message expected: past 50 ranges the
  // overlaps between them are not reported.
  c.Ranges.assign(51, DateRange{D("2026-07-01"), D("2026-07-01")});
  EXPECT_EQ(check(c).second, (std::vector<FieldError>{{"ranges", "Al massimo 50 intervalli."}}));
  c.Ranges.clear();
  EXPECT_EQ(check(c).second, (std::vector<FieldError>{{"ranges", "Indica almeno un intervallo di date."}}));
  c.Ranges = {{season.OpensOn, season.ClosesOn.AddDays(-30)}};  // the season's start to the day before "bassa"
  // 30 September less 30 days is 31 August. It touches the 1 September start of "bassa" without
  // sharing a day, so neighbouring ranges are allowed.
  EXPECT_TRUE(check(c).second.empty());
  // One character is enough, a digit may come first, and - and _ are fine after the first
  // character.
  for (const char* code : {"a", "a-b_c", "0"}) {
    c.Code = code;
    EXPECT_TRUE(check(c).second.empty()) << code;
  }
  // One character over the limit of 32, then a separator in first place.
  for (std::string code : {std::string(33, 'a'), std::string("-a"), std::string("_a")}) {
    c.Code = code;
    EXPECT_FALSE(check(c).second.empty()) << code;
  }
}

TEST(ClosureRules, Slots) {
  ValidationError errs;
  EXPECT_EQ(NormalizeSlots({"PM", "AM", "PM"}, errs), (std::vector<std::string>{"AM", "PM"}));
  EXPECT_EQ(NormalizeSlots({"PM"}, errs), std::vector<std::string>{"PM"});
  // The same collector serves the whole test: it must still be empty after the two good calls, and
  // the two bad calls then add to it for one comparison.
  EXPECT_TRUE(errs.Empty());
  NormalizeSlots({}, errs);
  NormalizeSlots({"am", "FULL"}, errs);
  EXPECT_EQ(errs.Fields(), (std::vector<FieldError>{{"slots", "Seleziona almeno una fascia."},
                                                    {"slots[0]", "Fascia non valida (AM o PM)."},
                                                    {"slots[1]", "Fascia non valida (AM o PM)."}}));
}

// Source periods are moved by whole years, clipped to the new season and then cleared of overlaps.
// The periods that survive keep their source order. Warnings come in stages: clipped or excluded
// ranges first, then overlaps in date order, then the periods left with no range.
TEST(SeasonCopyPeriods, MovesClipsAndFreesOverlaps) {
  struct Src {
    std::string code;
    std::vector<DateRange> ranges;
  };
  // The wanted periods are pairs of code and ranges; the remaining fields are compared with the
  // source row below.
  struct Case {
    std::string name;
    int years;
    std::vector<Src> source;
    std::vector<std::pair<std::string, std::vector<DateRange>>> want;
    std::vector<std::string> warnings;
  };
  // Starts on the first of a month and ends on the last keep their date; others keep their
  // weekday, so Saturday 2025-06-14 becomes Saturday 2026-06-13. In the second row "giugno" then
  // ends on 20 June, the day "luglio" would start, so "luglio" is pushed to the 21st. In the last
  // row 2026 less 2026 gives source year 0, which is refused with a single warning.
  const Case cases[] = {
      {"weekday and Easter anchors, clip, exclude",
       1,
       {{"bassa", {{D("2025-04-21"), D("2025-05-31")}}},
        {"fuori", {{D("2025-10-01"), D("2025-10-31")}}},
        {"alta", {{D("2025-06-14"), D("2025-06-30")}}}},
       {{"bassa", {{D("2026-05-01"), D("2026-05-31")}}}, {"alta", {{D("2026-06-13"), D("2026-06-30")}}}},
       {"Periodo \"bassa\": intervallo adattato alla nuova stagione (2026-05-01 – 2026-05-31).",
        "Periodo \"fuori\": l'intervallo 2026-10-01 – 2026-10-31 è fuori dalla nuova stagione ed è stato escluso.",
        "Periodo \"fuori\" non copiato: nessun intervallo nella nuova stagione."}},
      {"one-day overlap, range inside another, one-day clip",
       1,
       {{"giugno", {{D("2025-06-01"), D("2025-06-21")}}},
        {"luglio", {{D("2025-06-21"), D("2025-07-31")}}},
        {"dentro", {{D("2025-06-01"), D("2025-06-14")}}},
        {"fine", {{D("2025-09-30"), D("2025-10-31")}}}},
       {{"giugno", {{D("2026-06-01"), D("2026-06-20")}}},
        {"luglio", {{D("2026-06-21"), D("2026-07-31")}}},
        {"fine", {{D("2026-09-29"), D("2026-09-29")}}}},
       {"Periodo \"fine\": intervallo adattato alla nuova stagione (2026-09-29 – 2026-09-29).",
        "Periodo \"dentro\": l'intervallo 2026-06-01 – 2026-06-13 si sovrapponeva a \"giugno\" ed è stato escluso.",
        "Periodo \"luglio\": l'intervallo ora inizia il 2026-06-21 per non sovrapporsi a \"giugno\".",
        "Periodo \"dentro\" non copiato: nessun intervallo nella nuova stagione."}},
      {"ranges of one period meet each other and come out sorted",
       1,
       {{"doppio", {{D("2025-07-01"), D("2025-08-31")}, {D("2025-06-01"), D("2025-07-31")}}}},
       {{"doppio", {{D("2026-06-01"), D("2026-07-31")}, {D("2026-08-01"), D("2026-08-31")}}}},
       {"Periodo \"doppio\": l'intervallo ora inizia il 2026-08-01 per non sovrapporsi a \"doppio\"."}},
      {"quotes in a code are escaped",
       1,
       {{"a\"b", {{D("2025-10-01"), D("2025-10-31")}}}},
       {},
       {"Periodo \"a\\\"b\": l'intervallo 2026-10-01 – 2026-10-31 è fuori dalla nuova stagione ed è stato escluso.",
        "Periodo \"a\\\"b\" non copiato: nessun intervallo nella nuova stagione."}},
      {"same year", 0, {{"alta", {{D("2026-06-01"), D("2026-06-30")}}}}, {}, {"Periodi tariffari non copiati: anni non validi."}},
      {"source year below 1", 2026, {{"alta", {{D("2026-06-01"), D("2026-06-30")}}}}, {},
       {"Periodi tariffari non copiati: anni non validi."}},
  };
  // Closes on 29 September, one day short of the month's end. The start of "fine", Tuesday
  // 2025-09-30, moves to Tuesday 2026-09-29, so that period is cut down to one day.
  store::Season season{"new", "est", 2026, D("2026-05-01"), D("2026-09-29"), "draft", 1, kT0, kT0};
  for (const auto& c : cases) {
    std::vector<store::RatePeriod> source;
    for (std::size_t i = 0; i < c.source.size(); ++i) {
      store::RatePeriod rp;
      rp.ID = "p" + std::to_string(i);
      rp.SeasonID = "old";
      rp.Code = c.source[i].code;
      rp.Name = {{"it", "Periodo " + c.source[i].code}};
      // Colour and sort order differ from row to row, so values mixed up between periods would
      // show.
      rp.Color = "#00aa0" + std::to_string(i);
      // Falls as i rises, so a result sorted by sort order instead of kept in source order would
      // fail.
      rp.SortOrder = static_cast<int>(10 - i);
      rp.Ranges = c.source[i].ranges;
      // Id, season and version are filled in on purpose: the check at the end of the loop proves
      // that the copy leaves them blank for the caller to set.
      rp.Version = 3;
      source.push_back(rp);
    }
    auto got = CopyRatePeriods(source, c.years, season);
    EXPECT_EQ(got.Warnings, c.warnings) << c.name;
    // Stops the test on a wrong size, since the loop below indexes both lists.
    ASSERT_EQ(got.Periods.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const auto& p = got.Periods[i];
      EXPECT_EQ(p.Code, c.want[i].first) << c.name;
      EXPECT_EQ(p.Ranges, c.want[i].second) << c.name << " " << p.Code;
      // Looked up by code because dropped periods shift the positions: in the first row "alta" is
      // third in the source and second in the result.
      auto src = std::ranges::find(source, p.Code, &store::RatePeriod::Code);
      ASSERT_NE(src, source.end());
      EXPECT_EQ(std::tie(p.Name, p.Color, p.SortOrder), std::tie(src->Name, src->Color, src->SortOrder)) << c.name;
      EXPECT_TRUE(p.ID.empty() && p.SeasonID.empty() && p.Version == 0) << c.name;
    }
  }
}

// Follows one season through the statuses the service lets it take, while a second one shows what
// happens when a year is taken and when a draft is deleted.
TEST_P(SeasonService, SeasonLifecycle) {
  auto s = Season(2026, "2026-05-01", "2026-09-30");
  EXPECT_EQ(s.Status, "draft");
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(Audit(s.ID).at(0).second,
            (json{{"year", 2026}, {"opens_on", "2026-05-01"}, {"closes_on", "2026-09-30"}, {"status", "draft"}}));
  // "closed" is a known status but not one to start with, while "open" below is unknown, so the
  // messages differ. Both calls fail and leave 2027 free for later in this test.
  EXPECT_EQ(FieldsOf([&] { Season(2027, "2027-05-01", "2027-09-30", "closed"); }),
            (std::vector<FieldError>{{"status", "Una nuova stagione non può essere chiusa."}}));
  EXPECT_EQ(FieldsOf([&] { Season(2027, "2027-05-01", "2027-09-30", "open"); }),
            (std::vector<FieldError>{{"status", "Valori ammessi: draft, active, closed."}}));
  try {
    Season(2026, "2026-06-01", "2026-08-31");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrSeasonYearTaken));
    EXPECT_EQ(std::string(e.what()), "config: conflict: esiste già una stagione per questo anno");
  }

  auto in = Edit(s);
  in.Status = "closed";
  // A draft cannot close without having been active. The refusal leaves the version at 1, so the
  // same input with its If-Match works for the next call.
  ExpectIs([&] { svc_->UpdateSeason(ctx_, &owner_, est_, s.ID, in); }, ErrStatusTransition, "draft to closed");
  in.Status = "active";
  auto a = svc_->UpdateSeason(ctx_, &owner_, est_, s.ID, in);
  EXPECT_EQ(a.Version, 2);
  EXPECT_EQ(a.CreatedAt, s.CreatedAt);
  // An update is audited with the values before and after it and with the version it produced.
  auto upd = Audit(s.ID).back();
  EXPECT_EQ(upd.first, "season.updated");
  EXPECT_EQ(upd.second["from"]["status"], "draft");
  EXPECT_EQ(upd.second["to"]["status"], "active");
  EXPECT_EQ(upd.second["version"], 2);

  // A stale If-Match wins over invalid input.
  auto stale = Edit(s);
  stale.Year = 1990;
  try {
    svc_->UpdateSeason(ctx_, &owner_, est_, s.ID, stale);
    ADD_FAILURE();
  } catch (const configerr::VersionConflictError& v) {
    // The error carries the stored version, here 2, against the 1 that was sent.
    EXPECT_EQ(v.Current(), 2);
  }
  auto keep = Edit(a);  // no status: kept
  EXPECT_EQ(svc_->UpdateSeason(ctx_, &owner_, est_, s.ID, keep).Status, "active");

  auto next = Season(2027, "2027-05-01", "2027-09-30");
  // The dates move along with the year. Otherwise the date rules would refuse the input before the
  // taken year could be tested.
  auto move = Edit(next);
  move.Year = 2026;
  move.OpensOn = D("2026-05-01");
  move.ClosesOn = D("2026-09-30");
  ExpectIs([&] { svc_->UpdateSeason(ctx_, &owner_, est_, next.ID, move); }, ErrSeasonYearTaken, "year of another");

  // The season is at version 3 by now, so no If-Match is sent and its active status is what the
  // refusal is about.
  ExpectIs([&] { svc_->DeleteSeason(ctx_, &owner_, est_, s.ID, std::nullopt, ""); }, ErrSeasonNotDraft, "active");
  auto p = svc_->CreateRatePeriod(ctx_, &owner_, est_, Period(next, "alta", {{D("2027-07-01"), D("2027-07-31")}}));
  // Counted after the period was created, so the deletion accounts for exactly one new event: the
  // season's. The rate period that goes with it gets none.
  auto before = Events().size();
  // Still the version it was created with: the refused move and the new rate period did not raise
  // it.
  svc_->DeleteSeason(ctx_, &owner_, est_, next.ID, next.Version, "");
  ExpectIs([&] { svc_->GetRatePeriod(ctx_, &owner_, est_, p.ID); }, store::ErrNotFound, "cascaded");
  EXPECT_EQ(Audit(next.ID).back().first, "season.deleted");
  EXPECT_EQ(Audit(next.ID).back().second, (json{{"year", 2027}}));
  ASSERT_EQ(Events().size(), before + 1);
  EXPECT_EQ(Events().back(), (json{{"entity", "season"}, {"entity_id", next.ID}, {"change", "deleted"}, {"season_id", next.ID}}));
  ExpectIs([&] { svc_->GetSeason(ctx_, &owner_, est_, next.ID); }, store::ErrNotFound, "deleted");

  // A copy of the owner with the role changed. Reading works; the new season has a free year and
  // sound dates, so the role alone can refuse it.
  auth::Principal viewer = owner_;
  viewer.Grants[0].Role = "viewer";
  EXPECT_EQ(svc_->GetSeason(ctx_, &viewer, est_, s.ID).ID, s.ID);
  ExpectIs([&] { svc_->CreateSeason(ctx_, &viewer, est_, SeasonInput{2030, D("2030-05-01"), D("2030-09-30"), "", {}, ""}); },
           auth::ErrForbidden, "viewer writes");
}

TEST_P(SeasonService, NarrowingASeasonKeepsItsPeriodsInside) {
  auto s = Season(2026, "2026-05-01", "2026-09-30");
  svc_->CreateRatePeriod(ctx_, &owner_, est_, Period(s, "bassa", {{D("2026-05-01"), D("2026-05-31")}}));
  svc_->CreateRatePeriod(ctx_, &owner_, est_, Period(s, "fine", {{D("2026-09-01"), D("2026-09-30")}}));
  // The lock the periods took left the season's version alone.
  EXPECT_EQ(svc_->GetSeason(ctx_, &owner_, est_, s.ID).Version, 1);
  // Cuts both ends, leaving "bassa" out at the start and "fine" out at the end. The answer is one
  // message under opens_on that lists both, even though "fine" is in conflict with the closing
  // date.
  auto in = Edit(s);
  in.OpensOn = D("2026-05-15");
  in.ClosesOn = D("2026-09-15");
  EXPECT_EQ(FieldsOf([&] { svc_->UpdateSeason(ctx_, &owner_, est_, s.ID, in); }),
            (std::vector<FieldError>{{"opens_on", "Alcuni periodi tariffari uscirebbero dalla stagione: bassa "
                                                  "(2026-05-01 – 2026-05-31), fine (2026-09-01 – 2026-09-30)."}}));
}

TEST_P(SeasonService, RatePeriods) {
  // Two seasons, since a period is later moved from one to the other.
  auto s = Season(2026, "2026-05-01", "2026-09-30");
  auto t = Season(2027, "2027-05-01", "2027-09-30");
  auto alta = svc_->CreateRatePeriod(ctx_, &owner_, est_, Period(s, " alta ", {{D("2026-07-10"), D("2026-07-20")}, {D("2026-07-01"), D("2026-07-05")}}));
  EXPECT_EQ(alta.Code, "alta");
  // With no sort order given, a period goes last in its season: 0 for the first one, 1 for "media"
  // below.
  EXPECT_EQ(alta.SortOrder, 0);
  EXPECT_EQ(alta.Ranges.front().From, D("2026-07-01"));
  EXPECT_EQ(Audit(alta.ID).at(0).second["ranges"][0], (json{{"from", "2026-07-01"}, {"to", "2026-07-05"}}));
  EXPECT_EQ(Events().back(), (json{{"entity", "rate_period"}, {"entity_id", alta.ID}, {"change", "created"}, {"season_id", s.ID}}));
  auto media = svc_->CreateRatePeriod(ctx_, &owner_, est_, Period(s, "media", {{D("2026-06-01"), D("2026-06-30")}}));
  EXPECT_EQ(media.SortOrder, 1);
  // The August range is free, so the code is the one thing that clashes. A taken code is a
  // conflict, not a field message.
  ExpectIs([&] { svc_->CreateRatePeriod(ctx_, &owner_, est_, Period(s, "alta", {{D("2026-08-01"), D("2026-08-02")}})); },
           ErrPeriodCodeTaken, "code taken");

  // The code and the ranges are wrong as well, yet the answer names the season alone: without a
  // known season the other checks are not reported.
  RatePeriodInput none = Period(s, "Bad!", {});
  none.SeasonID = "";
  EXPECT_EQ(FieldsOf([&] { svc_->CreateRatePeriod(ctx_, &owner_, est_, none); }),
            (std::vector<FieldError>{{"season_id", "Obbligatorio."}}));
  none.SeasonID = store::NewID();
  EXPECT_EQ(FieldsOf([&] { svc_->CreateRatePeriod(ctx_, &owner_, est_, none); }),
            (std::vector<FieldError>{{"season_id", "Stagione sconosciuta."}}));
  // Same year as the season in est_, which is fine because a year has to be unique within an
  // establishment only. Used from est_, its id gets the same answer as an id that does not exist.
  auto foreign = svc_->CreateSeason(ctx_, &owner_, other_, SeasonInput{2026, D("2026-05-01"), D("2026-09-30"), "", {}, ""});
  none.SeasonID = foreign.ID;
  EXPECT_EQ(FieldsOf([&] { svc_->CreateRatePeriod(ctx_, &owner_, est_, none); }),
            (std::vector<FieldError>{{"season_id", "Stagione sconosciuta."}}));

  // Its own unchanged ranges are no overlap; a stale version is.
  auto in = Period(s, "alta", alta.Ranges);
  // The first update takes the period from version 1 to 2, so sending the same input a second time
  // has to fail.
  in.IfMatch = alta.Version;
  auto again = svc_->UpdateRatePeriod(ctx_, &owner_, est_, alta.ID, in);
  EXPECT_EQ(again.Version, 2);
  try {
    svc_->UpdateRatePeriod(ctx_, &owner_, est_, alta.ID, in);
    ADD_FAILURE();
  } catch (const configerr::VersionConflictError& v) {
    EXPECT_EQ(v.Current(), 2);
  }
  // Moving to another season without a sort order puts it last there.
  svc_->CreateRatePeriod(ctx_, &owner_, est_, Period(t, "x", {{D("2027-06-01"), D("2027-06-02")}}));
  auto mv = Period(t, "alta", {{D("2027-07-01"), D("2027-07-05")}});
  // "x" already holds sort order 0 in the 2027 season, so the moved period gets 1. Its event names
  // the season it moved to.
  auto moved = svc_->UpdateRatePeriod(ctx_, &owner_, est_, alta.ID, mv);
  EXPECT_EQ(moved.SeasonID, t.ID);
  EXPECT_EQ(moved.SortOrder, 1);
  EXPECT_EQ(Events().back()["season_id"], t.ID);

  // Pages over all seasons, then one season.
  auto p1 = svc_->ListRatePeriods(ctx_, &owner_, est_, "", 2, "");
  ASSERT_EQ(p1.Items.size(), 2u);
  auto p2 = svc_->ListRatePeriods(ctx_, &owner_, est_, "", 2, p1.NextCursor);
  EXPECT_EQ(p2.Items.size(), 1u);
  EXPECT_TRUE(p2.NextCursor.empty());
  EXPECT_EQ(svc_->ListRatePeriods(ctx_, &owner_, est_, t.ID, 0, "").Items.size(), 2u);
  // A cursor that does not come from an earlier page is refused instead of starting again from the
  // first page.
  ExpectIs([&] { svc_->ListRatePeriods(ctx_, &owner_, est_, "", 2, "bm90IGEgY3Vyc29y"); }, store::ErrInvalidCursor,
           "tampered");

  // The stored version is 1, so If-Match 7 is refused and the period is still there for the
  // deletion below.
  ExpectIs([&] { svc_->DeleteRatePeriod(ctx_, &owner_, est_, media.ID, 7, ""); }, configerr::ErrVersionConflict, "stale delete");
  svc_->DeleteRatePeriod(ctx_, &owner_, est_, media.ID, std::nullopt, "");
  // Audit rows outlive the entity they describe, so the code of a deleted period can still be read
  // there.
  EXPECT_EQ(Audit(media.ID).back().second, (json{{"season_id", s.ID}, {"code", "media"}}));
  EXPECT_EQ(Events().back()["change"], "deleted");
  // Deleting twice is an error: the second call finds nothing.
  ExpectIs([&] { svc_->DeleteRatePeriod(ctx_, &owner_, est_, media.ID, std::nullopt, ""); }, store::ErrNotFound, "gone");
}

TEST_P(SeasonService, ClosureDays) {
  // A closure day must fall within one of the establishment's seasons, so a season is needed
  // first. Its own event is written before the count on the next line.
  Season(2026, "2026-05-01", "2026-09-30", "active");
  auto before = Events().size();
  ClosureDayInput in{D("2026-05-01"), {"PM", "AM", "PM"}, "  Manutenzione  ", {}, ""};
  auto c = svc_->CreateClosureDay(ctx_, &owner_, est_, in);
  EXPECT_EQ(c.Slots, (std::vector<std::string>{"AM", "PM"}));
  EXPECT_EQ(c.Reason, "Manutenzione");
  EXPECT_EQ(Audit(c.ID).at(0).second, (json{{"date", "2026-05-01"}, {"slots", {"AM", "PM"}}, {"reason", "Manutenzione"}}));
  ExpectIs([&] { svc_->CreateClosureDay(ctx_, &owner_, est_, in); }, ErrClosureDateTaken, "same date");

  // The three faults are reported together. A missing date gets the "required" message alone,
  // without the one about lying outside the seasons.
  EXPECT_EQ(FieldsOf([&] { svc_->CreateClosureDay(ctx_, &owner_, est_, ClosureDayInput{Date(), {"FULL"}, std::string(501, 'r'), {}, ""}); }),
            (std::vector<FieldError>{{"date", "Obbligatoria."},
                                     {"slots[0]", "Fascia non valida (AM o PM)."},
                                     {"reason", "Al massimo 500 caratteri."}}));
  // The season closes on 30 September, so this is the first day outside it, while the next call
  // takes the closing day itself.
  EXPECT_EQ(FieldsOf([&] { svc_->CreateClosureDay(ctx_, &owner_, est_, ClosureDayInput{D("2026-10-01"), {"AM"}, "", {}, ""}); }),
            (std::vector<FieldError>{{"date", "La data non rientra in nessuna stagione dello stabilimento."}}));
  // 502 characters with the blanks, 500 once trimmed: the limit applies to the trimmed text.
  auto last = svc_->CreateClosureDay(ctx_, &owner_, est_, ClosureDayInput{D("2026-09-30"), {"AM"}, " " + std::string(500, 'r') + " ", {}, ""});

  ClosureDayInput onto{D("2026-05-01"), {"PM"}, "", last.Version, ""};
  // The refused move leaves the version as it was, so the next input can use the same If-Match.
  ExpectIs([&] { svc_->UpdateClosureDay(ctx_, &owner_, est_, last.ID, onto); }, ErrClosureDateTaken, "move onto a taken date");
  ClosureDayInput same{D("2026-09-30"), {"PM"}, "", last.Version, ""};
  auto upd = svc_->UpdateClosureDay(ctx_, &owner_, est_, last.ID, same);
  EXPECT_EQ(upd.Version, 2);
  EXPECT_EQ(Audit(last.ID).back().second["from"]["slots"], json({"AM"}));

  // Bounds in the wrong order are an input error, not an empty page.
  EXPECT_EQ(FieldsOf([&] { svc_->ListClosureDays(ctx_, &owner_, est_, D("2026-06-02"), D("2026-06-01"), "", 10); }),
            (std::vector<FieldError>{{"to", "La data finale non può precedere quella iniziale."}}));
  // Ordered by date, so 1 May comes before 30 September; two pages of one show that the cursor
  // picks up where the first ended.
  auto p1 = svc_->ListClosureDays(ctx_, &owner_, est_, Date(), Date(), "", 1);
  EXPECT_EQ(p1.Items.at(0).ID, c.ID);
  auto p2 = svc_->ListClosureDays(ctx_, &owner_, est_, Date(), Date(), p1.NextCursor, 1);
  EXPECT_EQ(p2.Items.at(0).ID, last.ID);
  EXPECT_TRUE(p2.NextCursor.empty());
  // With just a lower bound, 1 May drops out and 30 September stays.
  EXPECT_EQ(svc_->ListClosureDays(ctx_, &owner_, est_, D("2026-06-01"), Date(), "", 10).Items.size(), 1u);

  svc_->DeleteClosureDay(ctx_, &owner_, est_, c.ID, c.Version, "");
  EXPECT_EQ(Audit(c.ID).back().second, (json{{"date", "2026-05-01"}}));
  EXPECT_EQ(Events().size(), before);  // closure days write no event
}

TEST_P(SeasonService, FailedWritesLeaveNothingAndForeignKeyRefusalIsAConflict) {
  // Makes the event write fail, which must undo the season and its audit row as well.
  establishment::FailOutboxWrites(ctx_, *t_->db, true);
  EXPECT_THROW(Season(2026, "2026-05-01", "2026-09-30"), errors::Error);
  // Switched back before going on, as the seasons created further down write events too.
  establishment::FailOutboxWrites(ctx_, *t_->db, false);
  EXPECT_TRUE(svc_->ListSeasons(ctx_, &owner_, est_, "", 0).Items.empty());
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(t_->db->QueryOne(ctx_, "SELECT count(*) FROM audit_log", {}).Get<std::int64_t>(0), 0);

  // Both are drafts, so the rule on deleting drafts passes and the refusal further down comes from
  // the foreign key of the campaign row.
  auto s = Season(2026, "2026-05-01", "2026-09-30");
  auto t = Season(2027, "2027-05-01", "2027-09-30");
  // Written with plain SQL because the campaign matters here solely as a row that refers to the
  // season. $5 fills the deadline and both timestamps.
  t_->db->Exec(ctx_,
               "INSERT INTO renewal_campaigns (id, establishment_id, name, source_season_id, target_season_id, "
               "deadline_at, created_at, updated_at) VALUES ($1, $2, 'r', $3, $4, $5, $5, $5)",
               {store::NewID(), est_, s.ID, t.ID, kT0});
  try {
    svc_->DeleteSeason(ctx_, &owner_, est_, s.ID, std::nullopt, "");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // Must come out as the general configuration conflict with a readable text, not as a raw
    // database error.
    EXPECT_TRUE(errors::Is(e, configerr::ErrConfigConflict)) << e.what();
    EXPECT_TRUE(std::string(e.what()).starts_with("config: conflict: la stagione è ancora usata")) << e.what();
  }
  EXPECT_EQ(svc_->GetSeason(ctx_, &owner_, est_, s.ID).ID, s.ID);
}

// Years 1800 to 2004 make 205 seasons, more than the largest page of 200. They are inserted
// through the store because the service refuses years before 2000.
TEST_P(SeasonService, ListLimitsAndCursors) {
  store::RunInTx(ctx_, *t_->db, [&](store::Tx& tx) {
    auto scope = store::SystemEstablishmentScope(ctx_, tx, est_);
    for (int y = 1800; y < 2005; ++y) {
      store::InsertSeason(ctx_, tx, scope, store::Season{store::NewID(), "", y, Date::FromYMD(y, 5, 1), Date::FromYMD(y, 9, 1), "draft", 1, kT0, kT0});
    }
  });
  EXPECT_EQ(svc_->ListSeasons(ctx_, &owner_, est_, "", 500).Items.size(), 200u);
  // The newest 50 seasons run from 2004 down to 1955, so the next page starts at 1954.
  auto first = svc_->ListSeasons(ctx_, &owner_, est_, "", 0);
  EXPECT_EQ(first.Items.size(), 50u);
  EXPECT_EQ(first.Items.front().Year, 2004);
  EXPECT_EQ(svc_->ListSeasons(ctx_, &owner_, est_, first.NextCursor, 1).Items.at(0).Year, 1954);
  // Properly encoded but wrapping an id, which is not a position in a list ordered by year.
  ExpectIs([&] { svc_->ListSeasons(ctx_, &owner_, est_, store::EncodeCursor(store::NewID()), 5); }, store::ErrInvalidCursor,
           "id cursor");
}

// PostgreSQL runs writers side by side; the season lock must put them one after the other.
class SeasonRaces : public SeasonService {
 protected:
  void SetUp() override {
    // Leaves before the base SetUp, so no database is opened for a test that will not run.
    if (GetParam() != "postgres") GTEST_SKIP() << "SQLite runs one writer at a time";
    SeasonService::SetUp();
  }

  // Holds the season's row lock while both writers start, then lets them go together.
  template <class A, class B>
  std::pair<std::exception_ptr, std::exception_ptr> Race(const std::string& season_id, A a, B b) {
    // The gate is a transaction of its own that owns the row lock until its commit below. Race
    // works because both writers need that same lock.
    auto gate = t_->db->BeginTx(ctx_);
    store::LockSeason(ctx_, *gate, store::SystemEstablishmentScope(ctx_, *t_->db, est_), season_id);
    // Asked through the gate itself: pg_backend_pid() answers for the connection it runs on, and
    // this must be the pid that holds the lock.
    auto gate_pid = gate->QueryOne(ctx_, "SELECT pg_backend_pid()", {}).Get<std::int64_t>(0);
    // Hands an exception back as a value, so the caller can see which writer failed and how. A
    // null pointer means that the write succeeded.
    auto run = [](auto f) {
      // std::launch::async is needed: a deferred task would not start until get(), and the loop
      // below would not see two waiting writers.
      return std::async(std::launch::async, [f]() -> std::exception_ptr {
        try {
          f();
          return nullptr;
        } catch (...) {
          return std::current_exception();
        }
      });
    };
    auto fa = run(a);
    auto fb = run(b);
    // Polls for up to 2000 times 5 ms, about 10 seconds, and then goes on regardless. The query
    // follows the blocking chain for two steps, because the second writer may be queued behind the
    // first instead of directly behind the gate.
    for (int i = 0; i < 2000; ++i) {
      // Writers waiting behind the gate (directly or behind each other).
      auto n = t_->db->QueryOne(ctx_,
                                "SELECT count(*) FROM pg_stat_activity WHERE cardinality(pg_blocking_pids(pid)) > 0 "
                                "AND $1 = ANY(pg_blocking_pids(pid) || pg_blocking_pids((pg_blocking_pids(pid))[1]))",
                                {gate_pid})
                   .Get<std::int64_t>(0);
      if (n >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Must come before get(): the writers cannot finish while the gate holds the lock.
    gate->Commit(ctx_);
    return {fa.get(), fb.get()};
  }
};

// The two periods share 31 July. Either may come first; the other must then see the stored period
// and fail on the overlap.
TEST_P(SeasonRaces, TwoRatePeriodWritesOnOneSeason) {
  auto s = Season(2026, "2026-05-01", "2026-09-30");
  auto [ea, eb] = Race(
      s.ID, [&] { svc_->CreateRatePeriod(ctx_, &owner_, est_, Period(s, "alta", {{D("2026-07-01"), D("2026-07-31")}})); },
      [&] { svc_->CreateRatePeriod(ctx_, &owner_, est_, Period(s, "agosto", {{D("2026-07-31"), D("2026-08-31")}})); });
  // Compares two "succeeded" flags, so it fails both when the two writes succeed and when the two
  // are refused.
  EXPECT_NE(ea == nullptr, eb == nullptr) << "exactly one may win";
  auto lost = ea ? ea : eb;
  // The loser has to get the ordinary validation answer, not a lock or database error.
  EXPECT_TRUE(errors::Is(lost, configerr::ErrValidationFailed)) << errors::Text(lost);
  EXPECT_EQ(svc_->ListRatePeriods(ctx_, &owner_, est_, s.ID, 10, "").Items.size(), 1u);
}

// If the period is stored first, closing on 31 August would leave it outside and the update is
// refused; if the update comes first, September is no longer in the season and the period is
// refused.
TEST_P(SeasonRaces, SeasonUpdateAgainstARatePeriodWrite) {
  auto s = Season(2026, "2026-05-01", "2026-09-30");
  auto narrow = Edit(s);
  narrow.ClosesOn = D("2026-08-31");
  auto [ea, eb] = Race(
      s.ID, [&] { svc_->CreateRatePeriod(ctx_, &owner_, est_, Period(s, "fine", {{D("2026-09-01"), D("2026-09-30")}})); },
      [&] { svc_->UpdateSeason(ctx_, &owner_, est_, s.ID, narrow); });
  EXPECT_NE(ea == nullptr, eb == nullptr) << "exactly one may win";
  // Checks the stored state instead of the winner, so the rule is tested in either order.
  auto now = svc_->GetSeason(ctx_, &owner_, est_, s.ID);
  auto periods = svc_->ListRatePeriods(ctx_, &owner_, est_, s.ID, 10, "").Items;
  EXPECT_TRUE(RangesOutside(periods, now.OpensOn, now.ClosesOn).empty());
}

TEST_P(SeasonService, CopySeasonMovesDatesAndPeriodsInOneTransaction) {
  auto src = Season(2025, "2025-05-01", "2025-09-30", "active");
  auto alta = Period(src, "alta", {{D("2025-06-14"), D("2025-06-30")}});
  alta.Color = "#ff0000";
  // "alta" is created first but expected last in the copy. The two periods after it must therefore
  // get default sort orders below 7 rather than one above the highest.
  alta.SortOrder = 7;
  svc_->CreateRatePeriod(ctx_, &owner_, est_, alta);
  svc_->CreateRatePeriod(ctx_, &owner_, est_, Period(src, "bassa", {{D("2025-05-01"), D("2025-05-31")}}));
  svc_->CreateRatePeriod(ctx_, &owner_, est_, Period(src, "ottobre", {{D("2025-09-15"), D("2025-09-30")}}));

  // Moves away from the time the source rows were created, so a copied period that kept its
  // source's timestamp would differ from the new season's.
  clock_->Set(kT0 + std::chrono::hours(1));
  // The opening date is left to be moved from the source and the closing date is given. Closing on
  // 20 September cuts the end of "ottobre", the one warning expected.
  auto res = svc_->CopySeason(ctx_, &owner_, est_, src.ID, CopyInput{2026, std::nullopt, D("2026-09-20"), true, "203.0.113.5"});
  EXPECT_EQ(res.Source.ID, src.ID);
  EXPECT_EQ(res.Season.Year, 2026);
  EXPECT_EQ(res.Season.OpensOn, D("2026-05-01"));
  EXPECT_EQ(res.Season.ClosesOn, D("2026-09-20"));
  EXPECT_EQ(res.Season.Status, "draft");
  EXPECT_EQ(res.Season.Version, 1);
  EXPECT_EQ(svc_->GetSeason(ctx_, &owner_, est_, res.Season.ID).ClosesOn, D("2026-09-20"));
  // A copy leaves one audit row with its own action and the id of its source, and no
  // "season.created" beside it.
  EXPECT_EQ(Audit(res.Season.ID),
            (std::vector<std::pair<std::string, json>>{
                {"season.copied",
                 {{"year", 2026}, {"opens_on", "2026-05-01"}, {"closes_on", "2026-09-20"}, {"status", "draft"},
                  {"source_season_id", src.ID}}}}));
  ASSERT_EQ(res.RatePeriods.size(), 3u);
  std::vector<std::string> codes;
  for (const auto& rp : res.RatePeriods) {
    codes.push_back(rp.Code);
    EXPECT_EQ(rp.SeasonID, res.Season.ID);
    EXPECT_EQ(rp.Version, 1);
    EXPECT_EQ(rp.CreatedAt, res.Season.CreatedAt);
    EXPECT_EQ(Audit(rp.ID).at(0).first, "rate_period.created");
    // Reads the period back, so the returned ranges are checked against the stored ones.
    EXPECT_EQ(svc_->GetRatePeriod(ctx_, &owner_, est_, rp.ID).Ranges, rp.Ranges);
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"bassa", "ottobre", "alta"}));  // sort order, then id
  EXPECT_EQ(res.RatePeriods[2].Ranges, (std::vector<DateRange>{{D("2026-06-13"), D("2026-06-30")}}));
  EXPECT_EQ(res.RatePeriods[2].Color, "#ff0000");
  EXPECT_EQ(res.RatePeriods[2].SortOrder, 7);
  ASSERT_EQ(res.Warnings.size(), 1u);
  EXPECT_TRUE(res.Warnings[0].starts_with("Periodo \"ottobre\": intervallo adattato")) << res.Warnings[0];
  auto events = Events();
  ASSERT_GE(events.size(), 4u);
  // The copy writes four events, one for the season and three for its periods. Fourth from the end
  // is the season's, so it comes before those of its periods.
  EXPECT_EQ(events[events.size() - 4],
            (json{{"entity", "season"}, {"entity_id", res.Season.ID}, {"change", "copied"}, {"season_id", res.Season.ID}}));

  // Without rate periods: none, and an empty warning list.
  auto bare = svc_->CopySeason(ctx_, &owner_, est_, src.ID, CopyInput{2027, {}, {}, false, ""});
  // The expected date comes from the pricing module's own shift, from 2025 by two years, which
  // ties the copied season to the same date rule.
  EXPECT_EQ(bare.Season.OpensOn, pricing::ShiftDate(src.OpensOn, 2, false));
  EXPECT_TRUE(bare.RatePeriods.empty());
  EXPECT_TRUE(bare.Warnings.empty());
  EXPECT_TRUE(svc_->ListRatePeriods(ctx_, &owner_, est_, bare.Season.ID, 0, "").Items.empty());
}

TEST_P(SeasonService, CopySeasonRefusalsWriteNothing) {
  auto src = Season(2025, "2025-05-01", "2025-09-30");
  svc_->CreateRatePeriod(ctx_, &owner_, est_, Period(src, "alta", {{D("2025-06-01"), D("2025-06-30")}}));
  // Counts the whole table, so a stray row in either establishment would show.
  auto count = [&] { return t_->db->QueryOne(ctx_, "SELECT COUNT(*) FROM seasons", {}).Get<std::int64_t>(0); };
  auto periods = [&] { return t_->db->QueryOne(ctx_, "SELECT COUNT(*) FROM rate_periods", {}).Get<std::int64_t>(0); };

  const std::string differ = "Deve essere diverso dall'anno della stagione di origine.";
  struct Case {
    CopyInput in;
    std::vector<FieldError> want;
  };
  // The target year and the dates are checked together, so the second row expects two messages. A
  // target outside 2000 to 2100 is reported as "year", a target equal to the source's year as
  // "target_year".
  const Case cases[] = {
      {{2025, {}, {}, true, ""}, {{"target_year", differ}}},
      {{2025, D("2024-05-01"), {}, true, ""}, {{"target_year", differ}, {"opens_on", "La stagione deve aprire nel suo anno."}}},
      {{2101, {}, {}, true, ""}, {{"year", "Anno tra 2000 e 2100."}}},
      {{2026, D("2026-06-01"), D("2026-05-01"), true, ""}, {{"closes_on", "La chiusura non può precedere l'apertura."}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldsOf([&] { svc_->CopySeason(ctx_, &owner_, est_, src.ID, c.in); }), c.want) << c.in.TargetYear;
  }
  EXPECT_EQ(count(), 1);

  // Takes 2026, so the copy into it is refused with the message about the target year and not the
  // one used for a plain new season.
  Season(2026, "2026-05-01", "2026-09-30");
  auto before = Events().size();
  ExpectIs([&] { svc_->CopySeason(ctx_, &owner_, est_, src.ID, CopyInput{2026, {}, {}, true, ""}); }, ErrTargetYearTaken,
           "year taken");
  EXPECT_EQ(Events().size(), before);
  // The source exists, but in est_. The answer is the same as for an unknown id.
  ExpectIs([&] { svc_->CopySeason(ctx_, &owner_, other_, src.ID, CopyInput{2027, {}, {}, true, ""}); }, store::ErrNotFound,
           "other establishment");
  ExpectIs([&] { svc_->CopySeason(ctx_, &owner_, est_, store::NewID(), CopyInput{2027, {}, {}, true, ""}); },
           store::ErrNotFound, "missing source");
  auto viewer = owner_;
  viewer.Grants[0].Role = "viewer";
  ExpectIs([&] { svc_->CopySeason(ctx_, &viewer, est_, src.ID, CopyInput{2027, {}, {}, true, ""}); }, auth::ErrForbidden,
           "viewer");

  // A failed event write takes the season and its periods back out.
  establishment::FailOutboxWrites(ctx_, *t_->db, true);
  // Valid input and a free year, so the failing event write is what stops it.
  EXPECT_ANY_THROW(svc_->CopySeason(ctx_, &owner_, est_, src.ID, CopyInput{2027, {}, {}, true, ""}));
  establishment::FailOutboxWrites(ctx_, *t_->db, false);
  // The source and the 2026 season remain, with the source's one period; nothing is left of the
  // 2027 copy.
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(periods(), 1);
}

// Runs the SeasonService tests once for each dialect in the list.
INSTANTIATE_TEST_SUITE_P(Dialects, SeasonService, ::testing::ValuesIn(store::TestDialects()));
// The derived fixture needs its own instantiation, as its base's does not cover it. Its SetUp
// skips the dialects other than PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Dialects, SeasonRaces, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::season
