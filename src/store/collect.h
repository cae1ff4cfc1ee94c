#pragma once
// Reading a whole (bounded) result into a vector through a row scanner.
#include <vector>

#include "store/db.h"

namespace velmora::store {

template <class T, class Scan>
std::vector<T> Collect(const Context& ctx, Querier& q, std::string_view sql, const Args& args, Scan scan) {
  std::vector<T> out;
  auto rs = q.Query(ctx, sql, args);
  while (auto r = rs.Next()) out.push_back(scan(*r));
  return out;
}

// The Bytes column convention: no bytes is NULL.
inline Value BytesOrNull(const Bytes& b) { return b.data.empty() ? Value() : Value(b); }

}  // namespace velmora::store
