/*
 * Lets a test call single steps of a booking change that the service keeps private. The peer wraps
 * an existing service and hands the arguments on unchanged, returning whatever the service
 * returns. The querier or transaction, scope and context mostly come from the test, so the test
 * decides what a step runs in; RunChange is the exception, since its transaction reaches the
 * test's callback from the service.
 */
#pragma once
// For the change tests: the private steps of a change, reassignment and undo records.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/booking/catalog_steps.h"
#include "domain/booking/reassign.h"
#include "domain/booking/service.h"

namespace velmora::booking {

class ServiceTestPeer {
 public:
  // The service is borrowed by reference, so it must outlive the peer.
  explicit ServiceTestPeer(const Service& s) : s_(s) {}
  void ApplyTotals(store::Booking& b, const priced& pr, Instant at, nlohmann::json* diff) {
    // Both b and diff are the caller's own objects, so what the step writes shows up there.
    s_.applyTotals(b, pr, at, diff);
  }
  std::vector<store::BookingLine> RewriteRows(const Context& ctx, store::Querier& q,
                                              const store::EstablishmentScope& scope, const store::Booking& b,
                                              const std::vector<store::BookingLine>& current, const priced& pr,
                                              const catalog& cat, Instant at, bool replace) {
    return s_.rewriteRows(ctx, q, scope, b, current, pr, cat, at, replace);
  }
  reassignOutcome Reassign(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                           const store::EstablishmentScope& scope, const reassignSpec& spec) {
    return s_.reassignInTx(ctx, tx, p, scope, spec);
  }
  std::optional<UndoInfo> RecordUndo(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                     std::string_view kind, const std::map<std::string, std::int64_t>& versions,
                                     const store::EstablishmentScope& scope, const std::vector<undoLine>& lines) {
    return s_.recordUndo(ctx, q, p, kind, versions, scope, lines);
  }
  std::vector<availability::Conflict> RunChange(const Context& ctx, bool dry_run,
                                                const std::function<void(store::Tx&)>& body) {
    // The body receives the transaction as an argument and should do its store work through it,
    // not through a connection of its own.
    return s_.runChange(ctx, dry_run, body);
  }

 private:
  const Service& s_;
};

}  // namespace velmora::booking
