#pragma once
// Query filters as the operations read them: the binding leaves an empty value to the operation,
// and an empty value (or list element) filters nothing, as if left out.
#include <optional>
#include <string>
#include <vector>

namespace velmora::http::admin {

inline std::optional<std::string> QueryFilter(const std::optional<std::string>& value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}
template <class E>
std::vector<std::string> QueryFilter(const std::optional<std::vector<E>>& values) {
  std::vector<std::string> out;
  if (values) {
    for (const auto& v : *values) {
      if (!v.Value().empty()) out.emplace_back(v.Value());
    }
  }
  return out;
}

}  // namespace velmora::http::admin
