/*
 * Looks up a request header by name; the view returned borrows the request's own string.
 */
#include "core/http_request.h"

#include <strings.h>

namespace velmora {

std::optional<std::string_view> HTTPRequestView::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Comparing sizes first keeps a mere prefix from matching.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

}  // namespace velmora
