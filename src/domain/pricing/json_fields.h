#pragma once
// Reading and writing optional JSON members, shared by the engine's records. Include only from
// .cpp files: it pulls in nlohmann/json.hpp.
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::pricing::jsonfields {

// Lists and optionals left out when empty.
template <class T>
void PutList(nlohmann::json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}
template <class T>
void PutOpt(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
// Absent or null members leave the field as it is.
template <class T>
void Take(const nlohmann::json& j, const char* key, T& field) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(field);
}
// Absent or null members clear the optional.
template <class T>
void TakeOpt(const nlohmann::json& j, const char* key, std::optional<T>& field) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    field.reset();
    return;
  }
  field = it->get<T>();
}

}  // namespace velmora::pricing::jsonfields
