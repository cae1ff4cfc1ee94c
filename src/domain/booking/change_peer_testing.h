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
#include "store/ids.h"
#include "store/season_releases.h"

namespace velmora::booking {

class ServiceTestPeer {
 public:
  // Keeps a reference only, so the service has to live longer than the peer.
  explicit ServiceTestPeer(const Service& s) : s_(s) {}
  void ApplyTotals(store::Booking& b, const priced& pr, Instant at, nlohmann::json* diff) {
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
  // Static because the filter needs no service instance: the querier and scope are all it works
  // from. The lines are taken by value and moved on, so a caller can pass a temporary.
  static std::vector<store::PendingLine> WithoutTicketLines(const Context& ctx, store::Querier& q,
                                                           const store::EstablishmentScope& scope,
                                                           std::vector<store::PendingLine> lines) {
    return Service::withoutTicketLines(ctx, q, scope, std::move(lines));
  }
  std::vector<availability::Conflict> RunChange(const Context& ctx, bool dry_run,
                                                const std::function<void(store::Tx&)>& body) {
    return s_.runChange(ctx, dry_run, body);
  }

 private:
  const Service& s_;
};

// Records the resale calls; the store's rows stay as the test seeds them.
struct FakeReleases : Releases {
  void MarkResold(const Context&, store::Querier&, const store::EstablishmentScope&, std::string_view line_id,
                  std::string_view spot_id, const std::vector<Date>& days, const calendar::Slots&) const override {
    // Two days on spot A for line L1 are noted as "L1@Ax2". The slots are not part of the text, so
    // a test can't tell AM from FULL here.
    marked.push_back(std::string(line_id) + "@" + std::string(spot_id) + "x" + std::to_string(days.size()));
  }
  void UnmarkResold(const Context&, store::Querier&, const store::EstablishmentScope&,
                    std::string_view line_id) const override {
    // Copied into an owned string, since the view may not outlive the call.
    unmarked.emplace_back(line_id);
  }
  // Mutable because the overridden calls are const and still have to append.
  mutable std::vector<std::string> marked, unmarked;
};

// A half-day the pass line released on its spot, resold to the buyer's line with a credit.
inline void SeedResold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       const store::Booking& pass, const store::BookingLine& pass_line, const char* day,
                       const char* slot, const std::string& buyer_line, Instant at) {
  store::SeasonRelease r;
  r.ID = store::NewID();
  r.BookingID = pass.ID;
  r.BookingLineID = pass_line.ID;
  // A pass line without a spot yields an empty spot id here.
  r.SpotID = pass_line.SpotID.value_or("");
  r.Date = calendar::Date::Parse(day);
  r.Slot = slot;
  r.CreatedAt = r.UpdatedAt = at;
  // The row has to exist before it can be marked, as the resale is set by the release's id.
  store::InsertSeasonReleases(ctx, q, scope, {r});
  // A false result throws, so a test stops at the seeding and does not go on with a release that
  // was never resold.
  if (!store::MarkSeasonReleaseResold(ctx, q, scope, 500, r.ID, buyer_line, at)) {
    throw std::runtime_error("release not resold");
  }
}

}  // namespace velmora::booking
