#include "store/row_reads.h"

#include <algorithm>

#include "store/types.h"

namespace velmora::store {

std::vector<std::string> DistinctRowIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (PlausibleID(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

std::string BindIn(Args& args, const std::vector<std::string>& values) {
  auto first = args.size() + 1;
  for (const auto& v : values) args.emplace_back(v);
  return Placeholders(first, values.size());
}

}  // namespace velmora::store
