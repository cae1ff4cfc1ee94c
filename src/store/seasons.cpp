/*
 * Maps seasons, rate periods and closure days between table rows and structs, and reads, pages and
 * changes them within one establishment. For each table a column constant fixes the order that its
 * SELECT, Scan function, Args function and INSERT follow. A list decodes its cursor, adds the
 * matching condition, fetches one row more than asked and lets CutPage turn the surplus into the
 * next cursor. Updates and deletes carry the version the caller last read and report false when it
 * no longer matches.
 */
#include "store/seasons.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/row_reads.h"

namespace velmora::store {

void to_json(nlohmann::json& j, const DateRange& r) { j = nlohmann::json{{"from", r.From}, {"to", r.To}}; }
// at() throws when a member is missing, so a range stored without one of its ends fails to load
// instead of getting a default date.
void from_json(const nlohmann::json& j, DateRange& r) {
  j.at("from").get_to(r.From);
  j.at("to").get_to(r.To);
}

namespace {

// Position is the contract: ScanSeason reads by index, SeasonArgs binds in the same order and
// InsertSeason asks for 9 placeholders. A new column has to go into all of these together.
constexpr std::string_view kSeasonColumns = "id, establishment_id, year, opens_on, closes_on, status, version, created_at, updated_at";
// name (index 4) and ranges (index 6) hold JSON text; ScanRatePeriod parses them and
// RatePeriodArgs writes them at the same positions.
constexpr std::string_view kRatePeriodColumns =
    "id, establishment_id, season_id, code, name, color, ranges, sort_order, version, created_at, updated_at";
constexpr std::string_view kClosureColumns = "id, establishment_id, date, slots, reason, version, created_at, updated_at";

}  // namespace

// The braces fill Season member by member, so the member order in the header must follow the
// column order too: year and the two dates come from indexes 2, 3 and 4.
Season ScanSeason(const Row& r) {
  return Season{r.Get<std::string>(0),    r.Get<std::string>(1),    r.Get<int>(2),
                r.Get<calendar::Date>(3), r.Get<calendar::Date>(4), r.Get<std::string>(5),
                r.Get<std::int64_t>(6),   r.Get<Instant>(7),        r.Get<Instant>(8)};
}

RatePeriod ScanRatePeriod(const Row& r) {
  return RatePeriod{r.Get<std::string>(0),
                    r.Get<std::string>(1),
                    r.Get<std::string>(2),
                    r.Get<std::string>(3),
                    FromJSONColumn<I18nText>(r.At(4)),
                    r.Get<std::string>(5),
                    FromJSONColumn<std::vector<DateRange>>(r.At(6)),
                    r.Get<int>(7),
                    r.Get<std::int64_t>(8),
                    r.Get<Instant>(9),
                    r.Get<Instant>(10)};
}

ClosureDay ScanClosureDay(const Row& r) {
  return ClosureDay{r.Get<std::string>(0),
                    r.Get<std::string>(1),
                    r.Get<calendar::Date>(2),
                    FromJSONColumn<std::vector<Slot>>(r.At(3)),
                    r.Get<std::string>(4),
                    r.Get<std::int64_t>(5),
                    r.Get<Instant>(6),
                    r.Get<Instant>(7)};
}

namespace {

// Returns 64 bits so that the n + 1 of the lists cannot overflow, even for a limit of INT_MAX.
// Turning 0 and negative limits into 50 also gives CutPage a limit of at least 1.
std::int64_t NormLimit(int limit) { return limit <= 0 ? 50 : limit; }

// The multi-part page cut: rows holds up to limit + 1 rows.
template <class T, class PartsOf>
Page<T> CutPage(std::vector<T> rows, std::int64_t limit, PartsOf parts_of) {
  Page<T> page;
  // The surplus row only proves that another page exists. With limit 2 and three rows read, the
  // third is dropped and the cursor is built from the second; the next query compares strictly, so
  // the dropped row comes first there. Building the cursor from the third would skip it. With two
  // rows or fewer the cursor stays empty.
  if (static_cast<std::int64_t>(rows.size()) > limit) {
    rows.resize(static_cast<std::size_t>(limit));
    page.NextCursor = SeasonEncodeCursor(parts_of(rows.back()));
  }
  // The move comes last because the cursor above still reads rows.back().
  page.Items = std::move(rows);
  return page;
}

// from_chars stops at the first character that does not belong to the number, hence the check on
// end: "20x" parses as 20 but is refused. A number too large for 64 bits sets ec and is refused as
// well.
std::int64_t ParseIntPart(const std::string& s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) throw ErrInvalidCursor;
  return v;
}

// A row id that cannot be a UUID would make PostgreSQL refuse the statement; such a cursor was
// not written by us.
const std::string& IDPart(const std::string& s) {
  // Hands back its argument by reference, so the result is usable only while the decoded parts
  // live.
  if (!PlausibleID(s)) throw ErrInvalidCursor;
  return s;
}

}  // namespace

// Serves both the insert and the versioned update, so a change of order here affects both.
Args SeasonArgs(const Season& s) {
  return {s.ID, s.EstablishmentID, s.Year, s.OpensOn, s.ClosesOn, s.Status, s.Version, s.CreatedAt, s.UpdatedAt};
}

namespace {

// Runs before both the insert and the update of a rate period, so neither stores a version of 0.
void NormalizeRatePeriod(RatePeriod& r) {
  if (r.Version == 0) r.Version = 1;
}

}  // namespace

Args RatePeriodArgs(const RatePeriod& r) {
  return {r.ID,
          r.EstablishmentID,
          r.SeasonID,
          r.Code,
          JSONText(r.Name),
          r.Color,
          JSONText(r.Ranges),
          r.SortOrder,
          r.Version,
          r.CreatedAt,
          r.UpdatedAt};
}

namespace {

Args ClosureArgs(const ClosureDay& c) {
  return {c.ID, c.EstablishmentID, c.Date, JSONText(c.Slots), c.Reason, c.Version, c.CreatedAt, c.UpdatedAt};
}

}  // namespace

// The parts {"a", "1", "b"} become "k:a|1|b" before encoding. Nothing is escaped, so a part must
// not contain "|" itself, or decoding would count one part too many.
std::string SeasonEncodeCursor(const std::vector<std::string>& parts) {
  return crypto::EncodeBase64(fmt::format("k:{}", fmt::join(parts, "|")), crypto::Alphabet::URL,
                              crypto::Padding::Without);
}

std::vector<std::string> SeasonDecodeCursor(std::string_view cursor, std::size_t parts) {
  // Returns before the count check at the end: the lists take the empty vector as the first page
  // and add no cursor condition.
  if (cursor.empty()) return {};
  if (cursor.size() > 256) throw ErrInvalidCursor;
  std::string text;
  // A decoder failure is turned into ErrInvalidCursor, so callers meet the same error whatever is
  // wrong with the text.
  try {
    text = crypto::DecodeBase64(cursor, crypto::Alphabet::URL, crypto::Padding::Without);
  } catch (const std::exception&) {
    throw ErrInvalidCursor;
  }
  if (!text.starts_with("k:")) throw ErrInvalidCursor;
  std::vector<std::string> out;
  std::string_view rest = std::string_view(text).substr(2);
  // Cuts at each bar and keeps empty pieces: "a||b" gives three parts, and nothing after "k:"
  // gives one empty part. At least one part always comes out, so a non-empty cursor is not
  // mistaken for the first page.
  for (;;) {
    auto bar = rest.find('|');
    // Without a further bar the count is npos, so substr takes the whole remainder as the last
    // part. emplace_back copies it into a string, which lets the result outlive text.
    out.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (out.size() != parts) throw ErrInvalidCursor;
  return out;
}

Season GetSeason(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  // A malformed id can match no row, so it gets the same answer as an unknown one, without running
  // the statement.
  if (!PlausibleID(id)) throw ErrNotFound;
  return ReadOneRow<Season>(ctx, q, "get season",
                         fmt::format("SELECT {} FROM seasons WHERE id = $1 AND establishment_id = $2", kSeasonColumns),
                         {id, scope.ID()}, ScanSeason);
}

Season GetSeasonByYear(const Context& ctx, Querier& q, const EstablishmentScope& scope, int year) {
  scope.MustBeValid();
  return ReadOneRow<Season>(
      ctx, q, "get season by year",
      fmt::format("SELECT {} FROM seasons WHERE establishment_id = $1 AND year = $2", kSeasonColumns),
      {scope.ID(), year}, ScanSeason);
}

RatePeriod GetRatePeriod(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return ReadOneRow<RatePeriod>(
      ctx, q, "get rate period",
      fmt::format("SELECT {} FROM rate_periods WHERE id = $1 AND establishment_id = $2", kRatePeriodColumns),
      {id, scope.ID()}, ScanRatePeriod);
}

ClosureDay GetClosureDay(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return ReadOneRow<ClosureDay>(
      ctx, q, "get closure day",
      fmt::format("SELECT {} FROM closure_days WHERE id = $1 AND establishment_id = $2", kClosureColumns),
      {id, scope.ID()}, ScanClosureDay);
}

std::vector<Season> SeasonsCovering(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                    calendar::Date day) {
  scope.MustBeValid();
  return Read("seasons covering", [&] {
    return Collect<Season>(ctx, q,
                           fmt::format("SELECT {} FROM seasons WHERE establishment_id = $1 AND opens_on <= $2 AND "
                                       "closes_on >= $2 ORDER BY year",
                                       kSeasonColumns),
                           {scope.ID(), day}, ScanSeason);
  });
}

std::vector<RatePeriod> ListSeasonRatePeriods(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              std::string_view season_id) {
  scope.MustBeValid();
  // A malformed season id yields an empty list, just as an unknown season does. A caller that must
  // tell a missing season from one without rate periods has to call GetSeason.
  if (!PlausibleID(season_id)) return {};
  return Read("list season rate periods", [&] {
    return Collect<RatePeriod>(ctx, q,
                               fmt::format("SELECT {} FROM rate_periods WHERE establishment_id = $1 AND season_id = "
                                           "$2 ORDER BY sort_order, id",
                                           kRatePeriodColumns),
                               {scope.ID(), season_id}, ScanRatePeriod);
  });
}

Page<Season> ListSeasons(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                         std::string_view cursor) {
  scope.MustBeValid();
  // Decoding comes before any SQL, so a malformed cursor costs no statement.
  auto parts = SeasonDecodeCursor(cursor, 1);
  auto n = NormLimit(limit);
  Args args{scope.ID()};
  std::string sql = fmt::format("SELECT {} FROM seasons WHERE establishment_id = $1", kSeasonColumns);
  if (!parts.empty()) {
    // The year is the second argument after the scope, which is why $2 can be written out here.
    // Year alone can serve as the key because an establishment has one season per year; for
    // descending order the next page lies below it.
    args.emplace_back(ParseIntPart(parts[0]));
    sql += " AND year < $2";
  }
  // The limit is bound last and its placeholder number taken from args.size(): $2 on the first
  // page, $3 when a year precedes it.
  args.emplace_back(n + 1);
  sql += fmt::format(" ORDER BY year DESC LIMIT ${}", args.size());
  auto rows = Read("list seasons", [&] { return Collect<Season>(ctx, q, sql, args, ScanSeason); });
  return CutPage(std::move(rows), n, [](const Season& s) { return std::vector<std::string>{std::to_string(s.Year)}; });
}

Page<RatePeriod> ListRatePeriods(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                 std::string_view season_id, std::string_view cursor) {
  scope.MustBeValid();
  auto parts = SeasonDecodeCursor(cursor, 3);
  auto n = NormLimit(limit);
  // Stands after the decoding, so a malformed cursor still throws even when the season id is
  // malformed too.
  if (!season_id.empty() && !PlausibleID(season_id)) return {};
  Args args{scope.ID()};
  std::string sql = fmt::format("SELECT {} FROM rate_periods WHERE establishment_id = $1", kRatePeriodColumns);
  if (!season_id.empty()) {
    args.emplace_back(season_id);
    sql += fmt::format(" AND season_id = ${}", args.size());
  }
  if (!parts.empty()) {
    // The parts come in the order the lambda below writes them: season id, sort order, row id.
    auto order = ParseIntPart(parts[1]);
    auto s = args.size();
    args.emplace_back(IDPart(parts[0]));
    args.emplace_back(order);
    args.emplace_back(IDPart(parts[2]));
    // Spells out "after the last row" for a three-column order: a later season, or the same season
    // with a higher sort order, or both equal and a higher id. The id settles ties in sort order.
    // Numbers depend on what is bound already: without a season filter s is 1 and these are $2 to
    // $4, with it $3 to $5. The columns must match ORDER BY, or pages would skip or repeat rows.
    sql += fmt::format(
        " AND (season_id > ${0} OR (season_id = ${0} AND sort_order > ${1}) OR (season_id = ${0} AND sort_order = "
        "${1} AND id > ${2}))",
        s + 1, s + 2, s + 3);
  }
  args.emplace_back(n + 1);
  sql += fmt::format(" ORDER BY season_id, sort_order, id LIMIT ${}", args.size());
  auto rows = Read("list rate periods", [&] { return Collect<RatePeriod>(ctx, q, sql, args, ScanRatePeriod); });
  return CutPage(std::move(rows), n, [](const RatePeriod& r) {
    return std::vector<std::string>{r.SeasonID, std::to_string(r.SortOrder), r.ID};
  });
}

Page<ClosureDay> ListClosureDays(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                 calendar::Date from, calendar::Date to, std::string_view cursor) {
  scope.MustBeValid();
  auto parts = SeasonDecodeCursor(cursor, 1);
  auto n = NormLimit(limit);
  Args args{scope.ID()};
  std::string sql = fmt::format("SELECT {} FROM closure_days WHERE establishment_id = $1", kClosureColumns);
  // The cursor adds to the from and to bounds rather than replacing them, so callers must pass the
  // same bounds with each page. The strict comparison relies on one closure per date and
  // establishment.
  if (!parts.empty()) {
    auto after = calendar::Date::TryParse(parts[0]);
    if (!after) throw ErrInvalidCursor;
    args.emplace_back(*after);
    sql += fmt::format(" AND date > ${}", args.size());
  }
  if (!from.IsZero()) {
    args.emplace_back(from);
    sql += fmt::format(" AND date >= ${}", args.size());
  }
  if (!to.IsZero()) {
    args.emplace_back(to);
    sql += fmt::format(" AND date <= ${}", args.size());
  }
  args.emplace_back(n + 1);
  sql += fmt::format(" ORDER BY date LIMIT ${}", args.size());
  auto rows = Read("list closure days", [&] { return Collect<ClosureDay>(ctx, q, sql, args, ScanClosureDay); });
  return CutPage(std::move(rows), n,
                 [](const ClosureDay& c) { return std::vector<std::string>{c.Date.String()}; });
}

// row is a copy, so the establishment and version set here do not reach the caller; reading the
// row back shows what was stored.
void InsertSeason(const Context& ctx, Querier& q, const EstablishmentScope& scope, Season row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  if (row.Version == 0) row.Version = 1;
  Write("insert season", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO seasons ({}) VALUES ({})", kSeasonColumns, Placeholders(1, 9)),
           SeasonArgs(row));
  });
}

void InsertRatePeriod(const Context& ctx, Querier& q, const EstablishmentScope& scope, RatePeriod row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  NormalizeRatePeriod(row);
  Write("insert rate period", [&] {
    // The 11 must equal the number of names in kRatePeriodColumns and of values in RatePeriodArgs.
    q.Exec(ctx, fmt::format("INSERT INTO rate_periods ({}) VALUES ({})", kRatePeriodColumns, Placeholders(1, 11)),
           RatePeriodArgs(row));
  });
}

void InsertClosureDay(const Context& ctx, Querier& q, const EstablishmentScope& scope, ClosureDay row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  if (row.Version == 0) row.Version = 1;
  Write("insert closure day", [&] {
    q.Exec(ctx, fmt::format("INSERT INTO closure_days ({}) VALUES ({})", kClosureColumns, Placeholders(1, 8)),
           ClosureArgs(row));
  });
}

bool UpdateSeasonIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, Season row,
                           std::int64_t expected) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  if (!PlausibleID(row.ID)) return false;
  // row.Version is the value to store and expected the one to find: to move a row from 3 to 4 the
  // caller sets 4 in the row and passes 3.
  return UpdateIfVersion(ctx, q, "update season", "seasons", kSeasonColumns, SeasonArgs(row), expected);
}

bool UpdateRatePeriodIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, RatePeriod row,
                               std::int64_t expected) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  NormalizeRatePeriod(row);
  if (!PlausibleID(row.ID)) return false;
  return UpdateIfVersion(ctx, q, "update rate period", "rate_periods", kRatePeriodColumns, RatePeriodArgs(row),
                         expected);
}

bool UpdateClosureDayIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, ClosureDay row,
                               std::int64_t expected) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  if (!PlausibleID(row.ID)) return false;
  return UpdateIfVersion(ctx, q, "update closure day", "closure_days", kClosureColumns, ClosureArgs(row), expected);
}

// Scope and id go straight on to DeleteIfVersion, without the checks that the updates make here.
bool DeleteSeasonIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                           std::int64_t expected) {
  return DeleteIfVersion(ctx, q, scope, "delete season", "seasons", id, expected);
}
bool DeleteRatePeriodIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view id, std::int64_t expected) {
  return DeleteIfVersion(ctx, q, scope, "delete rate period", "rate_periods", id, expected);
}
bool DeleteClosureDayIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view id, std::int64_t expected) {
  return DeleteIfVersion(ctx, q, scope, "delete closure day", "closure_days", id, expected);
}

void LockSeason(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  // Writing version back to itself makes the database take the row's write lock while its values
  // stay the same. The lock lasts until the transaction ends, so q has to be inside the
  // transaction that needs it.
  auto n = Write("lock season", [&] {
    return q.Exec(ctx, "UPDATE seasons SET version = version WHERE id = $1 AND establishment_id = $2",
                  {id, scope.ID()});
  });
  // No row touched means the id is unknown or belongs to another establishment; there is then
  // nothing locked, and the caller must not go on.
  if (n == 0) throw ErrNotFound;
}

}  // namespace velmora::store
