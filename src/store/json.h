#pragma once
// JSON columns: raw JSON text passed through unparsed (TEXT on SQLite, jsonb on PostgreSQL).
// PostgreSQL does not keep key order, whitespace or duplicate keys: never rely on reading back
// the same bytes.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "store/db.h"

namespace velmora::store {

class JSON {
 public:
  JSON() = default;
  explicit JSON(std::string text) : text_(std::move(text)) {}

  // No bytes: the column is NULL.
  bool Empty() const { return !text_.has_value() || text_->empty(); }
  const std::string& Text() const;  // "" when empty
  bool operator==(const JSON&) const = default;

  // Reads into a value that already holds its defaults: an empty column or the literal null
  // leaves it unchanged; members present replace the defaults (objects are merged member by
  // member), absent members keep them, unknown members are ignored.
  // Failure: "store: unmarshal json: <cause>".
  void Unmarshal(nlohmann::json& target) const;
  template <class T>
  void Unmarshal(T& target) const {
    nlohmann::json merged = target;
    Unmarshal(merged);
    try {
      target = merged.get<T>();
    } catch (const std::exception& e) {
      ThrowUnmarshal(e);
    }
  }

 private:
  [[noreturn]] static void ThrowUnmarshal(const std::exception& e);
  std::optional<std::string> text_;
};

// The JSON of a value; no value gives an empty JSON. Failure: "store: marshal json: <cause>".
JSON MarshalJSONValue(const nlohmann::json& value);
template <class T>
JSON MarshalJSONValue(const std::optional<T>& value) {
  if (!value) return JSON();
  return MarshalJSONValue(nlohmann::json(*value));
}

template <>
struct SQLValue<JSON> {
  // Empty -> NULL; otherwise the text.
  static Value ToSQL(const JSON& j);
  // NULL -> empty; text or bytes are copied; any other kind fails with
  // "store: cannot scan <kind> into JSON".
  static JSON FromSQL(const Value& v);
};

}  // namespace velmora::store
