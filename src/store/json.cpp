/*
 * Carries JSON column text between SQL values and typed data without parsing it on the way. Text
 * is parsed when Unmarshal runs, so malformed JSON read from a column surfaces there and not in
 * FromSQL.
 */
#include "store/json.h"

#include "store/errors.h"

namespace velmora::store {

namespace {
// Members of patch replace those of target; objects are merged member by member.
void Merge(nlohmann::json& target, const nlohmann::json& patch) {
  if (patch.is_object() && target.is_object()) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      // A null member counts as absent: {"a":1,"b":2} patched with {"a":null,"b":5} gives
      // {"a":1,"b":5}. Arrays and scalars are replaced whole.
      if (it.value().is_null()) continue;
      auto found = target.find(it.key());
      if (found != target.end()) {
        Merge(*found, it.value());
      } else {
        target[it.key()] = it.value();
      }
    }
    return;
  }
  if (!patch.is_null()) target = patch;
}
}  // namespace

const std::string& JSON::Text() const {
  static const std::string empty;
  return text_ ? *text_ : empty;
}

void JSON::ThrowUnmarshal(const std::exception& e) {
  throw errors::Error(std::string("store: unmarshal json: ") + e.what());
}

void JSON::Unmarshal(nlohmann::json& target) const {
  if (Empty()) return;
  nlohmann::json patch;
  try {
    // Parsing into a separate value first leaves target untouched when the text is malformed.
    patch = nlohmann::json::parse(*text_);
  } catch (const std::exception& e) {
    ThrowUnmarshal(e);
  }
  if (patch.is_null()) return;
  // Without this check an array or a number would overwrite an object of defaults.
  if (target.is_object() && !patch.is_object()) {
    throw errors::Error(std::string("store: unmarshal json: cannot read ") + patch.type_name() + " into an object");
  }
  Merge(target, patch);
}

JSON MarshalJSONValue(const nlohmann::json& value) {
  if (value.is_null()) return JSON();
  try {
    // dump throws on strings that are not valid UTF-8.
    return JSON(value.dump());
  } catch (const std::exception& e) {
    throw errors::Error(std::string("store: marshal json: ") + e.what());
  }
}

Value SQLValue<JSON>::ToSQL(const JSON& j) {
  if (j.Empty()) return Value();
  return Value(j.Text());
}

JSON SQLValue<JSON>::FromSQL(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return JSON();
    case Value::Kind::Text: return JSON(v.Text());
    case Value::Kind::Blob: {
      auto b = v.Blob();
      return JSON(std::string(b.data.begin(), b.data.end()));
    }
    default:
      throw errors::Error(fmt::format("store: cannot scan {} into JSON", v.KindName()));
  }
}

}  // namespace velmora::store
