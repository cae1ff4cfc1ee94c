// A waitlist offer's hold turned into a held booking for the customer who accepted it.
#include <algorithm>

#include "domain/booking/online.h"
#include "domain/booking/service.h"
#include "domain/configerr/configerr.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/customers.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/inventory_reads.h"

namespace velmora::booking {

// Turns the items of a hold into lines of the one pack. An item with a spot gives one line on that
// spot. Three units in a zone of mode "quantity" give one line of 3, and in another zone three
// lines of 1, so that each can get its own spot.
std::vector<LineInput> holdBookingLines(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                        const store::Hold& hold, std::string_view pack_id) {
  std::vector<std::string> zone_ids;
  for (const auto& it : hold.Items) {
    // Only items without a spot depend on their zone's mode, and each zone is asked for once.
    if (it.SpotID.empty() && !it.ZoneID.empty() &&
        std::find(zone_ids.begin(), zone_ids.end(), it.ZoneID) == zone_ids.end()) {
      zone_ids.push_back(it.ZoneID);
    }
  }
  std::map<std::string, std::string> modes;
  if (!zone_ids.empty()) {
    errors::Prefixed("booking: zones", [&] {
      for (const auto& z : store::InventoryZones(ctx, q, scope, zone_ids)) modes[z.ID] = z.AssignmentMode;
    });
  }
  const std::string pack(pack_id);
  std::vector<LineInput> lines;
  for (const auto& it : hold.Items) {
    // A stored quantity below 1 counts as one unit.
    const std::int64_t units = std::max<std::int64_t>(it.Quantity, 1);
    if (!it.SpotID.empty()) {
      lines.push_back(LineInput{pack, it.ZoneID, it.SpotID, 1, {}, {}});
    } else if (it.ZoneID.empty()) {
      continue;  // a pool item is no place of its own
    } else if (auto m = modes.find(it.ZoneID); m != modes.end() && m->second == "quantity") {
      lines.push_back(LineInput{pack, it.ZoneID, "", units, {}, {}});
    } else {
      // A zone the store did not return has no entry in modes and is also split into single units.
      for (std::int64_t i = 0; i < units; ++i) lines.push_back(LineInput{pack, it.ZoneID, "", 1, {}, {}});
    }
  }
  // Reached when the hold has no items or only pool items.
  if (lines.empty()) throw configerr::Invalid("hold_id", "L'hold non contiene postazioni o zone.");
  return lines;
}

// Works inside the caller's transaction. The channel, dates and slots come from the hold, so the
// caller chooses just the customer, pack, formula and duration.
Detail Service::CreateFromHold(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                               const store::EstablishmentScope& scope, const HoldBookingInput& in) const {
  if (in.HoldID.empty() || in.CustomerID.empty() || in.PackID.empty()) {
    throw configerr::Invalid("hold_id", "Hold, cliente e pack obbligatori.");
  }
  // An unknown hold is reported as ErrBookingNotFound, an unknown customer as an error on the
  // field customer_id.
  store::Hold hold =
      store::NotFoundAs(ErrBookingNotFound, "booking: hold", [&] { return store::GetHold(ctx, tx, scope, in.HoldID); });
  store::Customer customer =
      store::NotFoundAs(configerr::Invalid("customer_id", "Cliente inesistente."), "booking: customer",
                        [&] { return store::GetCustomer(ctx, tx, scope, in.CustomerID); });
  if (customer.AnonymizedAt) throw configerr::Invalid("customer_id", "Cliente anonimizzato.");

  CreateInput req;
  req.Status = Status::kHeld;
  req.Channel = hold.Channel;
  req.StartsOn = hold.StartsOn;
  req.EndsOn = hold.EndsOn;
  req.Slots = calendar::Slots(hold.Slots);
  req.Formula = in.Formula;
  req.Lines = holdBookingLines(ctx, tx, scope, hold, in.PackID);
  req.HoldID = hold.ID;
  req.HoldTTL = std::max(in.HoldTTL, Duration::zero());  // below 1 ns: the service's
  validateCreate(req);
  return createWith(ctx, tx, std::nullopt, customer, actor, scope, req);
}

}  // namespace velmora::booking
