#pragma once
// Reads of one answer that do not need each other's rows go on connections of their own: the
// answer waits for the slowest of them instead of for their sum. Only the database's own handle
// hands out connections; on any other (a transaction, one connection) each read runs in turn,
// when its rows are asked for.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "calendar/date.h"
#include "store/db.h"

namespace velmora::inventory {

// Runs task on a thread kept for such reads: one left idle by an earlier read, else a new one.
// A read never waits for a thread, so a read may start others and wait for them.
void RunAlongside(std::function<void()> task);

// A read started alongside. Its rows are taken once with get(); dropped without them (an error
// came first), it waits for a started read to end, as the read may refer to its caller's values.
template <class T>
class Pending {
 public:
  Pending() = default;
  Pending(std::future<T> rows, bool started) : rows_(std::move(rows)), started_(started) {}
  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&& other) noexcept {
    finish();
    rows_ = std::move(other.rows_);
    started_ = other.started_;
    return *this;
  }
  ~Pending() { finish(); }

  T get() { return rows_.get(); }

 private:
  void finish() {
    if (started_ && rows_.valid()) rows_.wait();
  }
  std::future<T> rows_;
  bool started_ = false;
};

// Frees rows on a kept thread: a large build's rows take a millisecond to free, and its answer
// need not wait for that.
template <class... T>
void FreeAlongside(T&&... rows) {
  auto held = std::make_shared<std::tuple<std::remove_cvref_t<T>...>>(std::forward<T>(rows)...);
  RunAlongside([held = std::move(held)] {});
}

template <class F>
Pending<std::invoke_result_t<F&>> Alongside(store::Querier& db, F&& read) {
  using T = std::invoke_result_t<F&>;
  const bool pooled = &db == static_cast<store::Querier*>(&db.Database());
  if (!pooled) return {std::async(std::launch::deferred, std::forward<F>(read)), false};
  auto task = std::make_shared<std::packaged_task<T()>>(std::forward<F>(read));
  auto rows = task->get_future();
  RunAlongside([task] { (*task)(); });
  return {std::move(rows), true};
}

// part(0) .. part(n - 1) in order: the first on this thread, the others alongside.
template <class F>
std::vector<std::invoke_result_t<F&, std::size_t>> InParts(store::Querier& db, std::size_t n, F&& part) {
  using T = std::invoke_result_t<F&, std::size_t>;
  std::vector<Pending<T>> rest;
  for (std::size_t i = 1; i < n; ++i) rest.push_back(Alongside(db, [&part, i] { return part(i); }));
  std::vector<T> out;
  out.reserve(n);
  if (n > 0) out.push_back(part(0));
  for (auto& r : rest) out.push_back(r.get());
  return out;
}

// Rows of a range of days that are most of an answer's read (a month's taken half-days, a
// week's grid) are read in shares of whole days side by side, at most this many.
inline constexpr std::int64_t kDayShares = 8;

// read(first, last) over from..to cut into up to kDayShares shares of whole days, in order.
template <class F>
auto InDayShares(store::Querier& db, calendar::Date from, calendar::Date to, F&& read) {
  const auto days = from.DaysUntil(to) + 1;
  const auto shares = std::min(kDayShares, days);
  return InParts(db, static_cast<std::size_t>(shares), [&](std::size_t part) {
    const auto i = static_cast<std::int64_t>(part);
    return read(from.AddDays(i * days / shares), from.AddDays((i + 1) * days / shares - 1));
  });
}

}  // namespace velmora::inventory
