#pragma once
// Reads of one answer that do not need each other's rows go on connections of their own: the
// answer waits for the slowest of them instead of for their sum. A transaction is one connection,
// so on its handle each read runs in turn, when its rows are asked for.
#include <future>
#include <type_traits>
#include <utility>

#include "store/db.h"

namespace velmora::inventory {

template <class F>
std::future<std::invoke_result_t<F&>> Alongside(store::Querier& db, F&& read) {
  return std::async(db.AsTx() ? std::launch::deferred : std::launch::async, std::forward<F>(read));
}

}  // namespace velmora::inventory
