/*
 * Builds a single UPDATE from a list of column names, taking values from the row through a fixed
 * list of three names, so no other name reaches the SQL text.
 */
#include "store/webhook_events.h"

#include <fmt/format.h>

#include <optional>

#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {
namespace {

std::optional<Value> ColumnValue(const WebhookEvent& e, std::string_view c) {
  if (c == "status") return Value(e.Status);
  if (c == "error") return Value(e.Error);
  if (c == "payment_intent_id") return Value(e.PaymentIntentID);
  return std::nullopt;
}

}  // namespace

void UpdateWebhookEvent(const Context& ctx, Querier& q, const EstablishmentScope& scope, const WebhookEvent& row,
                        const std::vector<std::string>& columns) {
  scope.MustBeValid();
  Args args;
  std::string sets;
  for (const auto& c : columns) {
    auto v = ColumnValue(row, c);
    if (!v) throw errors::Error(fmt::format("store: update webhook event: unknown column {}", c));
    args.push_back(std::move(*v));
    sets += fmt::format("{}{} = ${}", sets.empty() ? "" : ", ", c, args.size());
  }
  // A malformed id is answered like a missing row, without a statement. An empty column list then
  // returns without checking that the row exists.
  if (!PlausibleID(row.ID)) throw ErrNotFound;
  if (sets.empty()) return;
  args.emplace_back(row.ID);
  args.emplace_back(scope.ID());
  // With two columns, the values are $1 and $2, the id $3 and the establishment $4.
  auto sql = fmt::format("UPDATE webhook_events SET {} WHERE id = ${} AND establishment_id = ${}", sets,
                         args.size() - 1, args.size());
  auto n = Write("update webhook event", [&] { return q.Exec(ctx, sql, args); });
  if (n == 0) throw ErrNotFound;
}

}  // namespace velmora::store
