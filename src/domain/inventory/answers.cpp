#include "domain/inventory/answers.h"

#include <utility>

#include "domain/inventory/alongside.h"
#include "domain/inventory/service.h"

namespace velmora::inventory {

template <class T>
std::shared_ptr<const T> Service::kept(AnswerCache<T>& cache, const Context& ctx, const store::EstablishmentScope& scope,
                                       std::initializer_list<std::string_view> question,
                                       const std::function<T(const ReadsOver&)>& build) const {
  if (deps_.DB->AsTx()) return std::make_shared<const T>(build([] {}));
  // Each part with its length first: no text of a question reads as another's.
  std::string key(scope.ID());
  for (auto part : question) key.append(1, '\n').append(std::to_string(part.size())).append(1, ':').append(part);
  // The state is read before the rows, and its token again after them.
  const Instant now = deps_.Clock->Now();
  const auto st = wrapped("inventory state", [&] { return store::InventoryStateOf(ctx, *deps_.DB, scope, now); });
  return cache.Get(key, st, now, [&] {
    // Kept only when no change committed during the reads, as for the reference rows.
    auto& db = *deps_.DB;
    Pending<std::string> after;
    bool asked = false;
    const ReadsOver over = [&] {
      if (std::exchange(asked, true)) return;
      after = Alongside(db, [&] { return wrapped("inventory state", [&] { return store::InventoryVersionOf(ctx, db, scope); }); });
    };
    auto value = std::make_shared<const T>(build(over));
    over();
    return typename AnswerCache<T>::Built{std::move(value), after.get() == st.Version};
  });
}

std::shared_ptr<const std::vector<store::SpotHead>> Service::spotHeads(const Context& ctx,
                                                                       const store::EstablishmentScope& scope) const {
  auto& db = *deps_.DB;
  auto read = [&] { return store::InventorySpotHeads(ctx, db, scope, "", std::nullopt, std::nullopt, false); };
  // The token before the rows: the rows kept under it are never older than it. A transaction's
  // reads may see its own writes: they are neither kept nor taken from what is kept.
  const auto version =
      db.AsTx() ? std::string() : wrapped("spots version", [&] { return store::SpotsVersionOf(ctx, db, scope); });
  return spot_heads_->Get(std::string(scope.ID()), version, read);
}

template std::shared_ptr<const std::string> Service::kept(AnswerCache<std::string>&, const Context&,
                                                          const store::EstablishmentScope&,
                                                          std::initializer_list<std::string_view>,
                                                          const std::function<std::string(const ReadsOver&)>&) const;
template std::shared_ptr<const AvailabilityResult> Service::kept(AnswerCache<AvailabilityResult>&, const Context&,
                                                                 const store::EstablishmentScope&,
                                                                 std::initializer_list<std::string_view>,
                                                                 const std::function<AvailabilityResult(const ReadsOver&)>&) const;

}  // namespace velmora::inventory
