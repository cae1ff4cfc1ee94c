#pragma once
// Reads of one answer that do not need each other's rows go on connections of their own: the
// answer waits for the slowest of them instead of for their sum. Only the database's own handle
// hands out connections; on any other (a transaction, one connection) each read runs in turn,
// when its rows are asked for.
#include <future>
#include <type_traits>
#include <utility>

#include "store/db.h"

namespace velmora::inventory {

template <class F>
std::future<std::invoke_result_t<F&>> Alongside(store::Querier& db, F&& read) {
  const bool pooled = &db == static_cast<store::Querier*>(&db.Database());
  return std::async(pooled ? std::launch::async : std::launch::deferred, std::forward<F>(read));
}

}  // namespace velmora::inventory
