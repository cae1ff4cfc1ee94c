// Spot blocks: spots taken out of use over a range, all of a request or none.
#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/inventory/service.h"
#include "store/errors.h"
#include "store/idempotency.h"
#include "store/ids.h"
#include "store/pricing_rules.h"
#include "store/spot_blocks.h"

namespace velmora::inventory {
namespace {

// Gives the audit fields that creation and deletion share. The reason is left out:
// CreateSpotBlocks adds it itself, and a deletion is recorded without it.
nlohmann::json BlockChanges(const store::SpotBlock& b) {
  return nlohmann::json{{"spot_id", b.SpotID}, {"starts_on", b.StartsOn.String()}, {"ends_on", b.EndsOn.String()},
                        {"slots", b.Slots}};
}

}  // namespace

store::Page<store::SpotBlock> Service::ListSpotBlocks(const Context& ctx, const auth::Principal* p,
                                                      std::string_view establishment, std::string_view cursor,
                                                      int limit, const store::SpotBlockFilter& filter) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  // The range is compared only when both ends are given, and equal dates pass, so a one-day filter
  // is valid.
  if (!filter.From.IsZero() && !filter.To.IsZero() && filter.To < filter.From) {
    throw configerr::Invalid("to", std::string(kEndsBeforeStart));
  }
  return wrapped("list spot blocks",
                 [&] { return store::ListSpotBlocks(ctx, *deps_.DB, scope, limit, filter, cursor); });
}

// Takes one of two paths: a request whose effect is already stored gets its earlier blocks back,
// any other is validated and written in one transaction.
std::vector<store::SpotBlock> Service::CreateSpotBlocks(const Context& ctx, const auth::Principal* p,
                                                        std::string_view establishment, SpotBlockInput in) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "operations.run");
  // Comes before validation and writing, so a repeated request adds no second set of blocks or
  // events.
  if (auto made = store::StoredIdempotentEffect(ctx, store::effect::kSpotBlocks)) {
    std::vector<std::string> ids;
    // Splits the stored list at commas: "a,b" gives "a", then "b". The last piece has no comma, so
    // rest becomes empty and the loop ends; an empty list yields no ids.
    for (std::string_view rest = *made; !rest.empty();) {
      const auto comma = rest.find(',');
      ids.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    auto found = wrapped("read spot blocks", [&] { return store::SpotBlocksByID(ctx, *deps_.DB, scope, ids); });
    // Sorts by position in the stored list, so a repeated request gets the blocks in the order
    // they were created.
    auto at = [&](const store::SpotBlock& b) { return std::ranges::find(ids, b.ID) - ids.begin(); };
    std::ranges::sort(found, {}, at);
    return found;
  }
  validateBlock(in);
  std::vector<store::SpotBlock> blocks;
  wrapped("create spot blocks", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // Starts from an empty list on each run of the body, so a repeated run could not return
      // blocks twice.
      blocks.clear();
      // Comparing counts is enough: three ids asked and two rows found means one is unknown, and
      // the throw comes before any block is written.
      if (store::PricingListSpotsByID(ctx, tx, scope, in.SpotIDs).size() < in.SpotIDs.size()) {
        throw configerr::Invalid("spot_ids", "Postazione sconosciuta.");
      }
      auto now = deps_.Clock->Now();
      // Has to run before the new rows go in, so that lapsed holds on these spots do not stand in
      // their way.
      reclaimExpiredHolds(ctx, tx, scope, in.SpotIDs, {}, in.StartsOn, in.EndsOn, now);
      auto half_days = availability::Interval{in.StartsOn, in.EndsOn, calendar::Slots(in.Slots)}.DateSlots();
      std::vector<store::SpotAllocation> rows;
      // One row per spot and half-day: three spots over four half-days make 12 rows.
      rows.reserve(half_days.size() * in.SpotIDs.size());
      std::optional<std::string> user;
      if (p != nullptr && !p->UserID.empty()) user = p->UserID;
      for (const auto& spot : in.SpotIDs) {
        store::SpotBlock b{store::NewID(), scope.ID(), spot, in.StartsOn, in.EndsOn, in.Slots, in.Reason, user, now,
                           now};
        // The block goes in before the allocation rows that carry its id; those are only gathered
        // here and inserted together after the loop.
        store::InsertSpotBlock(ctx, tx, scope, b);
        for (const auto& ds : half_days) {
          store::SpotAllocation r;
          r.ID = store::NewID();
          r.SpotID = spot;
          r.Date = ds.Date;
          r.Slot = std::string(calendar::SlotText(ds.Slot));
          r.Kind = "block";
          r.BlockID = b.ID;
          r.CreatedAt = now;
          rows.push_back(std::move(r));
        }
        blocks.push_back(std::move(b));
      }
      // Sharing the transaction with the block inserts is what makes the request all or none.
      insertSpotRows(ctx, tx, scope, rows, in.StartsOn, in.EndsOn, now);
      for (const auto& b : blocks) {
        auto changes = BlockChanges(b);
        changes["reason"] = b.Reason;
        record(ctx, tx, p, in.IP, scope, "spot_block.created", "spot_block", b.ID, std::move(changes));
        Allocation a;
        a.SpotIDs = {b.SpotID};
        // A full day pushes its date twice, once per half, so the list is normalized before the
        // event is built from it.
        for (const auto& ds : half_days) a.Dates.push_back(ds.Date);
        normalize(a);
        writeEvent(ctx, tx, scope, "spot_block.created",
                   allocationChange("blocked", &a, [&](changeIDs& ids) { ids.blockID = b.ID; }));
      }
      // Written in the format the replay branch above splits, in creation order, and in the same
      // transaction as the blocks, so neither is kept without the other.
      std::string ids;
      for (const auto& b : blocks) ids += (ids.empty() ? "" : ",") + b.ID;
      store::RecordIdempotentEffect(ctx, tx, store::effect::kSpotBlocks, ids);
    });
  });
  return blocks;
}

void Service::DeleteSpotBlock(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                              std::string_view block_id, std::string_view ip) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "operations.run");
  wrapped("delete spot block", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // The block is read first because the audit record and the event still need its fields once
      // the row is gone. Its allocations are released before the row is deleted, and what was
      // released becomes the content of the event.
      auto b = store::GetSpotBlock(ctx, tx, scope, block_id);
      store::AllocationOwner owner;
      owner.BlockID = b.ID;
      auto a = releaseOwner(ctx, tx, scope, owner);
      store::DeleteSpotBlock(ctx, tx, scope, b.ID);
      record(ctx, tx, p, ip, scope, "spot_block.deleted", "spot_block", b.ID, BlockChanges(b));
      writeEvent(ctx, tx, scope, "spot_block.deleted",
                 allocationChange("unblocked", &a, [&](changeIDs& ids) { ids.blockID = b.ID; }));
    });
  });
}

// Maps block ids to reasons. Repeated ids collapse into one entry and an id with no row is simply
// absent, so callers must handle a failed lookup.
std::map<std::string, std::string> BlockReasons(const Context& ctx, store::Querier& q,
                                                const store::EstablishmentScope& scope,
                                                const std::vector<std::string>& block_ids) {
  std::map<std::string, std::string> out;
  for (auto& b : store::SpotBlocksByID(ctx, q, scope, block_ids)) out.emplace(b.ID, std::move(b.Reason));
  return out;
}

}  // namespace velmora::inventory
