#pragma once
// Value shapes stored in JSON columns of several tables.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

// Locale code ("it", "en", "de", "fr") to text; stored as an object, "{}" when empty.
using I18nText = std::map<std::string, std::string>;

// Members "street", "city", "province", "postal_code", "country", each left out when empty.
struct Address {
  std::string Street;
  std::string City;
  std::string Province;
  std::string PostalCode;
  std::string Country;
  bool operator==(const Address&) const = default;
};
void to_json(nlohmann::json& j, const Address& a);
void from_json(const nlohmann::json& j, Address& a);

struct Geo {
  double Lat = 0;
  double Lon = 0;
  bool operator==(const Geo&) const = default;
};
void to_json(nlohmann::json& j, const Geo& g);
void from_json(const nlohmann::json& j, Geo& g);

// The establishment's look on the public site; every member is left out when empty. An absent
// ShowPricesOnMap means prices are shown.
struct Theme {
  std::string LogoURL;
  std::string PrimaryColor;
  std::string AccentColor;
  std::string FontFamily;
  std::string Radius;
  std::optional<bool> ShowPricesOnMap;
  std::optional<bool> HideHeaderInEmbed;
  std::string MapKit;
  std::map<std::string, std::map<std::string, std::string>> CustomTexts;  // locale -> key -> text
  bool operator==(const Theme&) const = default;
};
void to_json(nlohmann::json& j, const Theme& t);
void from_json(const nlohmann::json& j, Theme& t);

// Writes a value as a JSON column text.
template <class T>
Value JSONText(const T& v) {
  return Value(nlohmann::json(v).dump());
}

// Reads a JSON column into T; NULL or empty text gives T's default. A text that does not read
// throws "store: unmarshal json: ...".
template <class T>
T FromJSONColumn(const Value& v) {
  if (v.IsNull()) return T{};
  const std::string& text = v.Text();
  if (text.empty()) return T{};
  try {
    auto j = nlohmann::json::parse(text);
    if (j.is_null()) return T{};
    return j.get<T>();
  } catch (const std::exception& e) {
    throw errors::Error(std::string("store: unmarshal json: ") + e.what());
  }
}

// Ids that callers pass are not format-checked upstream; on PostgreSQL a non-UUID text against a
// uuid column is an error, so such an id simply names no row on both dialects.
bool PlausibleID(std::string_view id);

// id -> text of `column` for the distinct plausible ids that have a row, read in batches that
// stay within both engines' parameter limits. table and column are the caller's constants.
std::map<std::string, std::string> TextsByID(const Context& ctx, Querier& q, std::string_view table,
                                             std::string_view column, const std::vector<std::string>& ids);

// An UPDATE of the named columns plus updated_at, for one row in one establishment. value_of
// answers the value of a column the row type owns, or nullopt for any other name, which is
// refused before it reaches SQL. Answers the rows changed.
std::int64_t UpdateNamedColumns(const Context& ctx, Querier& q, std::string_view table,
                                const std::vector<std::string>& columns,
                                const std::function<std::optional<Value>(std::string_view)>& value_of,
                                Instant updated_at, std::string_view id, std::string_view establishment_id,
                                std::string_view extra_condition = {});

// A column list "a, b" qualified by a table alias: "x.a, x.b".
std::string QualifiedColumns(std::string_view alias, std::string_view columns);
// The number of names in a column list "a, b, c".
std::size_t ColumnCount(std::string_view columns);

// "$first, $first+1, ..." for n values: placeholders for an IN list.
std::string Placeholders(std::size_t first, std::size_t n);

// The versioned update every configuration row uses: "UPDATE table SET c = $k, ... WHERE id = $1 AND
// establishment_id = $2 AND version = $n+1". columns lists the table's columns in the order of args,
// id first and establishment_id second; establishment_id and created_at are never rewritten, so an
// update cannot move a row to another establishment or change when it was made. False when no row
// of that id, establishment and version exists (a stale version is no error).
bool UpdateIfVersion(const Context& ctx, Querier& q, std::string_view op, std::string_view table,
                     std::string_view columns, Args args, std::int64_t expected);

// "DELETE FROM table WHERE id = $1 AND establishment_id = $2 AND version = $3"; false when nothing
// matched (unknown id, other establishment or stale version).
bool DeleteIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view op,
                     std::string_view table, std::string_view id, std::int64_t expected);

}  // namespace velmora::store
