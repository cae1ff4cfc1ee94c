/*
 * Converts addresses, positions and themes to and from JSON, and builds the SQL that several
 * tables share. The JSON readers mostly fall back to defaults for absent members, and the writers
 * leave out empty text. The SQL helpers splice table and column names into the statement as they
 * are, so these must be constants of the program, while values travel as numbered parameters.
 * Placeholder numbers follow positions in the argument list, so the order of names and values must
 * agree. The update and delete helpers match on establishment as well as id.
 */
#include "store/types.h"

#include <algorithm>

#include "core/text.h"
#include "core/uuid.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "store/errors.h"

namespace velmora::store {
namespace {

void PutIf(nlohmann::json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// A missing member and one that is not a string both read as empty text, so neither makes the
// whole value fail.
std::string GetString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void to_json(nlohmann::json& j, const Address& a) {
  // Starting from an object makes an address without any text come out as {} and not as null.
  j = nlohmann::json::object();
  PutIf(j, "street", a.Street);
  PutIf(j, "city", a.City);
  PutIf(j, "province", a.Province);
  PutIf(j, "postal_code", a.PostalCode);
  PutIf(j, "country", a.Country);
}

void from_json(const nlohmann::json& j, Address& a) {
  a.Street = GetString(j, "street");
  a.City = GetString(j, "city");
  a.Province = GetString(j, "province");
  a.PostalCode = GetString(j, "postal_code");
  a.Country = GetString(j, "country");
}

void to_json(nlohmann::json& j, const Geo& g) { j = nlohmann::json{{"lat", g.Lat}, {"lon", g.Lon}}; }

// A missing member reads as 0, but a member of the wrong type or a value that is not an object
// throws, unlike in GetString.
void from_json(const nlohmann::json& j, Geo& g) {
  g.Lat = j.value("lat", 0.0);
  g.Lon = j.value("lon", 0.0);
}

void to_json(nlohmann::json& j, const Theme& t) {
  j = nlohmann::json::object();
  PutIf(j, "logo_url", t.LogoURL);
  PutIf(j, "primary_color", t.PrimaryColor);
  PutIf(j, "accent_color", t.AccentColor);
  PutIf(j, "font_family", t.FontFamily);
  PutIf(j, "radius", t.Radius);
  // Tested for presence, not for truth: a set false is written and stays distinct from an unset
  // value.
  if (t.ShowPricesOnMap) j["show_prices_on_map"] = *t.ShowPricesOnMap;
  if (t.HideHeaderInEmbed) j["hide_header_in_embed"] = *t.HideHeaderInEmbed;
  PutIf(j, "map_kit", t.MapKit);
  if (!t.CustomTexts.empty()) j["custom_texts"] = t.CustomTexts;
}

void from_json(const nlohmann::json& j, Theme& t) {
  // The flags and texts below are assigned only when the JSON has them, so old values would
  // otherwise survive.
  t = Theme{};
  t.LogoURL = GetString(j, "logo_url");
  t.PrimaryColor = GetString(j, "primary_color");
  t.AccentColor = GetString(j, "accent_color");
  t.FontFamily = GetString(j, "font_family");
  t.Radius = GetString(j, "radius");
  if (auto it = j.find("show_prices_on_map"); it != j.end() && it->is_boolean()) t.ShowPricesOnMap = it->get<bool>();
  if (auto it = j.find("hide_header_in_embed"); it != j.end() && it->is_boolean()) {
    t.HideHeaderInEmbed = it->get<bool>();
  }
  t.MapKit = GetString(j, "map_kit");
  if (auto it = j.find("custom_texts"); it != j.end() && it->is_object()) {
    // Only the outer object is checked beforehand. An entry that is not itself an object of
    // strings throws here.
    t.CustomTexts = it->get<std::map<std::string, std::map<std::string, std::string>>>();
  }
}

bool PlausibleID(std::string_view id) {
  // Lower case only: ids are written lower-case, and PostgreSQL would otherwise match what
  // SQLite's text comparison does not.
  return IsUUID(id) && id.find_first_of("ABCDEF") == std::string_view::npos;
}

std::map<std::string, std::string> TextsByID(const Context& ctx, Querier& q, std::string_view table,
                                             std::string_view column, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  std::vector<std::string> distinct;
  for (const auto& id : ids) {
    // Malformed ids are dropped before the query and duplicates take up only one parameter. Ids
    // without a row are simply absent from the result.
    if (PlausibleID(id) && std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
  }
  constexpr std::size_t kBatch = 400;
  // For 900 distinct ids this runs with 400, 400 and 100. No ids means no query, so the IN list is
  // never empty.
  for (std::size_t i = 0; i < distinct.size(); i += kBatch) {
    std::size_t n = std::min(kBatch, distinct.size() - i);
    Args args(distinct.begin() + static_cast<std::ptrdiff_t>(i), distinct.begin() + static_cast<std::ptrdiff_t>(i + n));
    auto rs = q.Query(ctx, fmt::format("SELECT id, {} FROM {} WHERE id IN ({})", column, table, Placeholders(1, n)), args);
    while (auto r = rs.Next()) out[r->Get<std::string>(0)] = r->Get<std::string>(1);
  }
  return out;
}

std::int64_t UpdateNamedColumns(const Context& ctx, Querier& q, std::string_view table,
                                const std::vector<std::string>& columns,
                                const std::function<std::optional<Value>(std::string_view)>& value_of,
                                Instant updated_at, std::string_view id, std::string_view establishment_id,
                                std::string_view extra_condition) {
  Args args;
  std::string sets;
  for (const auto& c : columns) {
    auto v = value_of(c);
    // Refuses the name before it becomes part of the statement; nothing has been executed yet.
    if (!v) throw errors::Error(fmt::format("store: update {}: unknown column {}", table, Quote(c)));
    args.push_back(std::move(*v));
    // The value is already in args, so its size is the number of this placeholder, starting at $1.
    sets += fmt::format("{} = ${}, ", c, args.size());
  }
  args.emplace_back(updated_at);
  sets += fmt::format("updated_at = ${}", args.size());
  args.emplace_back(std::string(id));
  args.emplace_back(std::string(establishment_id));
  // With two columns, updated_at is $3, the id $4 and the establishment $5. extra_condition
  // follows directly, so it has to bring its own leading space and AND.
  auto sql = fmt::format("UPDATE {} SET {} WHERE id = ${} AND establishment_id = ${}{}", table, sets, args.size() - 1,
                         args.size(), extra_condition);
  return q.Exec(ctx, sql, args);
}

// For first 3 and n 2 this gives "$3, $4". With n 0 the text is empty, which callers must avoid
// inside IN ().
std::string Placeholders(std::size_t first, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += "$" + std::to_string(first + i);
  }
  return out;
}

std::string QualifiedColumns(std::string_view alias, std::string_view columns) {
  std::string out;
  // Splits at every comma, so the list may hold plain names only, not expressions with commas of
  // their own.
  for (std::size_t start = 0; start <= columns.size();) {
    auto comma = columns.find(',', start);
    auto name = columns.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", alias, name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::size_t ColumnCount(std::string_view columns) {
  // Commas plus one, so an empty list also counts as 1.
  return static_cast<std::size_t>(std::count(columns.begin(), columns.end(), ',')) + 1;
}

bool UpdateIfVersion(const Context& ctx, Querier& q, std::string_view op, std::string_view table,
                     std::string_view columns, Args args, std::int64_t expected) {
  std::vector<std::string> sets;
  std::size_t index = 0;
  for (std::size_t start = 0; start <= columns.size(); ++index) {
    auto comma = columns.find(',', start);
    auto name = columns.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // Skipped columns still use up their index, which keeps the numbers in step with args. For
    // "id, establishment_id, name, created_at, updated_at" the result is name = $3 and updated_at
    // = $5, and the expected version becomes $6. The version itself changes only if columns lists
    // it.
    if (index > 0 && name != "establishment_id" && name != "created_at")
      sets.push_back(fmt::format("{} = ${}", name, index + 1));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The loop leaves index at the last name, so index + 1 is the number of names. A mismatch would
  // bind values to the wrong columns.
  if (index + 1 != args.size()) throw std::logic_error("store: update if version: columns and values differ");
  // Must come after the count check, because this value has no column in the list.
  args.emplace_back(expected);
  auto sql = fmt::format("UPDATE {} SET {} WHERE id = $1 AND establishment_id = $2 AND version = ${}", table,
                         fmt::join(sets, ", "), args.size());
  return Write(op, [&] { return q.Exec(ctx, sql, args) == 1; });
}

bool DeleteIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view op,
                     std::string_view table, std::string_view id, std::int64_t expected) {
  scope.MustBeValid();
  // A malformed id is treated like an unknown row and does not reach the database; an invalid
  // scope is dealt with before that.
  if (!PlausibleID(id)) return false;
  auto sql = fmt::format("DELETE FROM {} WHERE id = $1 AND establishment_id = $2 AND version = $3", table);
  return Write(op, [&] { return q.Exec(ctx, sql, {id, scope.ID(), expected}) == 1; });
}

}  // namespace velmora::store
