// Holds and spot blocks from the panel. Holds and blocks have no row version: no ETag, no If-Match.
#include <chrono>
#include <string>

#include "domain/inventory/service.h"
#include "http/admin/operations_handlers.h"
#include "http/api/contract/operations_types.h"

namespace velmora::http::admin {

namespace {

// An absent optional member becomes a plain empty value here: an item that sends only spot_id
// turns into HoldItem{spot, "", "", 0}. invHoldToAPI reverses this on the way out, so the two must
// agree on what empty means.
inventory::HoldInput holdInputFromAPI(const api::HoldCreate& b, std::string ip) {
  inventory::HoldInput in;
  // Assigned only when sent, so an omitted channel keeps whatever HoldInput starts with; the HTTP
  // test sees "desk" come back for such a hold.
  if (b.channel) in.Channel = std::string(b.channel->Value());
  in.StartsOn = b.starts_on;
  in.EndsOn = b.ends_on;
  in.Slots = std::string(b.slots.Value());
  in.Items.reserve(b.items.size());
  for (const auto& it : b.items) {
    in.Items.push_back(store::HoldItem{it.spot_id.value_or(""), it.zone_id.value_or(""), it.pool_id.value_or(""),
                                       it.quantity.value_or(0)});
  }
  in.Note = b.note.value_or("");
  // A ttl_seconds of 60 becomes 60 s and an absent one becomes 0. Zero does not mean a hold that
  // ends at once: the test without a ttl finds its hold expired after ten minutes.
  in.TTL = std::chrono::seconds(b.ttl_seconds.value_or(0));
  in.IP = std::move(ip);
  return in;
}

api::Hold invHoldToAPI(const inventory::HoldView& v) {
  api::Hold out;
  out.id = v.ID;
  out.channel = api::Channel(v.Channel);
  out.starts_on = v.StartsOn;
  out.ends_on = v.EndsOn;
  out.slots = api::Slots(v.Slots);
  out.expires_at = v.ExpiresAt;
  out.created_at = v.CreatedAt;
  out.status = api::HoldStatus(v.Status);
  out.converted_booking_id = v.ConvertedBookingID;
  // An empty note is left out of the answer instead of being written as "".
  out.note = NonEmpty(v.Note);
  out.items.reserve(v.Items.size());
  for (const auto& it : v.Items) {
    api::HoldItem item;
    item.spot_id = NonEmpty(it.SpotID);
    item.zone_id = NonEmpty(it.ZoneID);
    item.pool_id = NonEmpty(it.PoolID);
    // A quantity of 0 means none was given, so the member stays absent and the item reads back as
    // it was sent.
    if (it.Quantity > 0) item.quantity = static_cast<int>(it.Quantity);
    out.items.push_back(std::move(item));
  }
  return out;
}

// Shared by the listing and by creation, so a block has the same shape in both answers. The reason
// is copied without NonEmpty and is therefore written even when it is "".
api::SpotBlock SpotBlockToAPI(const store::SpotBlock& b) {
  api::SpotBlock out;
  out.id = b.ID;
  out.spot_id = b.SpotID;
  out.starts_on = b.StartsOn;
  out.ends_on = b.EndsOn;
  out.slots = api::Slots(b.Slots);
  out.reason = b.Reason;
  out.created_at = b.CreatedAt;
  return out;
}

}  // namespace

void OperationsHandlers::CreateHold(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateHoldParams) {
  run(w, r, [&] {
    api::HoldCreate body;
    // When decode returns false the handler stops here, before the inventory service is called.
    if (!decode(w, r, body)) return;
    auto v = Inventory->CreateHold(r.ctx, principalOf(r).get(), establishmentId,
                                   holdInputFromAPI(body, requestInfo(r)->ClientIP));
    writeJSON(w, 201, invHoldToAPI(v));
  });
}

void OperationsHandlers::GetHold(ResponseWriter& w, Request& r, std::string establishmentId, std::string holdId) {
  // The argument is evaluated before writeJSON starts, so a GetHold that throws leaves the
  // response unwritten for run to deal with.
  run(w, r, [&] { writeJSON(w, 200, invHoldToAPI(Inventory->GetHold(r.ctx, principalOf(r).get(), establishmentId, holdId))); });
}

void OperationsHandlers::ReleaseHold(ResponseWriter& w, Request& r, std::string establishmentId, std::string holdId,
                                     api::ReleaseHoldParams) {
  run(w, r, [&] {
    // The 204 follows only a call that returned normally. Releasing a hold that is already
    // released also ends in 204.
    Inventory->ReleaseHold(r.ctx, principalOf(r).get(), establishmentId, holdId, requestInfo(r)->ClientIP);
    w.WriteHeader(204);
  });
}

void OperationsHandlers::ListSpotBlocks(ResponseWriter& w, Request& r, std::string establishmentId,
                                        api::ListSpotBlocksParams params) {
  run(w, r, [&] {
    // Read before the service is called, so a limit outside 1 to 200 is refused without a query.
    const int limit = listLimit(params.Limit);
    // Absent filters become a default Date and an empty spot id. The values are matched to the
    // members by position: from, to, spot.
    store::SpotBlockFilter f{params.From.value_or(calendar::Date()), params.To.value_or(calendar::Date()),
                             params.SpotId.value_or("")};
    auto page = Inventory->ListSpotBlocks(r.ctx, principalOf(r).get(), establishmentId, listCursor(params.Cursor),
                                          limit, f);
    writeJSON(w, 200, listPage<api::SpotBlockList>(page, SpotBlockToAPI));
  });
}

void OperationsHandlers::CreateSpotBlock(ResponseWriter& w, Request& r, std::string establishmentId,
                                         api::CreateSpotBlockParams) {
  run(w, r, [&] {
    api::SpotBlockCreate body;
    if (!decode(w, r, body)) return;
    // The values fill SpotBlockInput by position, so their order must follow the struct's.
    inventory::SpotBlockInput in{body.spot_ids, body.starts_on, body.ends_on, std::string(body.slots.Value()),
                                 body.reason.value_or(""), requestInfo(r)->ClientIP};
    auto blocks = Inventory->CreateSpotBlocks(r.ctx, principalOf(r).get(), establishmentId, std::move(in));
    api::SpotBlockList out;
    // One request can yield several blocks, one for each distinct spot. The cursor is left unset
    // because the answer is the whole result, not a page of it.
    for (const auto& b : blocks) out.items.push_back(SpotBlockToAPI(b));
    writeJSON(w, 201, out);
  });
}

void OperationsHandlers::DeleteSpotBlock(ResponseWriter& w, Request& r, std::string establishmentId,
                                         std::string blockId, api::DeleteSpotBlockParams) {
  run(w, r, [&] {
    // Unlike releasing a hold, deleting the same block a second time is a 404.
    Inventory->DeleteSpotBlock(r.ctx, principalOf(r).get(), establishmentId, blockId, requestInfo(r)->ClientIP);
    w.WriteHeader(204);
  });
}

}  // namespace velmora::http::admin
