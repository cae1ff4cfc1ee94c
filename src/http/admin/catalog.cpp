// The catalog from the panel: components, extras and packs.
#include "http/admin/catalog.h"

#include <optional>
#include <string>
#include <vector>

#include "domain/catalog/service.h"
#include "http/admin/seasons_handlers.h"

namespace velmora::http::admin {

namespace {

// Turns catalog requests into calls on the Catalog service and turns the stored rows back into API
// answers, for components, extras and packs. Each handler checks Catalog first and then works
// inside run: updates and deletions parse If-Match, creations and updates decode a body and
// convert it with a FromAPI function, and the service is called with the principal of the request.
// A row that comes back passes through its ToAPI function, and writeVersioned gets its version
// beside the body. Permission, validation and conflict rules are not decided here, so these
// handlers only fix the order of the steps and the success status.
catalog::ComponentInput ComponentFromAPI(const api::ComponentInput& b) {
  // Values are matched to fields by position, so a change in the member order of
  // catalog::ComponentInput has to be repeated here.
  return catalog::ComponentInput{b.code, b.name, b.tracked, b.pool_id};
}

// Flattens optional members into plain defaults: a body without description, allowed_pack_ids and
// sort_order reaches the service as an empty text, an empty list and 0. The quantity, VAT rate and
// map members are handed over just as they came.
catalog::ExtraInput ExtraFromAPI(const api::ExtraInput& b) {
  catalog::ExtraInput in;
  in.Code = b.code;
  in.Name = b.name;
  in.Description = b.description.value_or(store::I18nText{});
  in.ComponentCode = b.component_code;
  in.PricingUnit = std::string(b.pricing_unit.Value());
  in.MaxQuantity = b.max_quantity;
  in.AttachTo = std::string(b.attach_to.Value());
  // An absent list and an empty one become the same input; ExtraToAPI leaves the member out again
  // when the stored list is empty.
  in.AllowedPackIDs = b.allowed_pack_ids.value_or(std::vector<std::string>{});
  in.Channels = Texts(b.channels);
  in.SortOrder = b.sort_order.value_or(0);
  in.Active = b.active;
  in.VATRateBP = b.vat_rate_bp;
  in.ShowOnMap = b.show_on_map;
  in.MapLabel = b.map_label;
  return in;
}

// Follows the same defaults as ExtraFromAPI, with requires_approval falling back to false.
catalog::PackInput PackFromAPI(const api::PackInput& b) {
  catalog::PackInput in;
  in.Code = b.code;
  in.Name = b.name;
  in.Description = b.description.value_or(store::I18nText{});
  in.Image = b.image;
  // One quantity per component code: {"ombrellone":1} becomes Composition["ombrellone"] = 1.
  for (const auto& [code, qty] : b.composition) in.Composition[code] = qty;
  // The test comes before the dereference because the member is optional; without it the input
  // keeps its initial value.
  if (b.requires_spot_kind) in.RequiresSpotKind = Texts(*b.requires_spot_kind);
  in.AllowedZoneIDs = b.allowed_zone_ids.value_or(std::vector<std::string>{});
  in.AllowedFormulas = Texts(b.allowed_formulas);
  in.Channels = Texts(b.channels);
  in.MaxPerBooking = b.max_per_booking;
  in.RequiresApproval = b.requires_approval.value_or(false);
  in.SortOrder = b.sort_order.value_or(0);
  in.Active = b.active;
  in.VATRateBP = b.vat_rate_bp;
  return in;
}

}  // namespace

api::Component ComponentToAPI(const store::Component& c) {
  api::Component out;
  out.id = c.ID;
  out.code = c.Code;
  out.name = c.Name;
  out.tracked = c.Tracked;
  out.pool_id = c.PoolID;
  out.version = c.Version;
  out.created_at = c.CreatedAt;
  out.updated_at = c.UpdatedAt;
  return out;
}

// Members with a default on input are filled in here from the row, so a client that sent no
// sort_order reads back the stored number instead of a gap.
api::Extra ExtraToAPI(const store::Extra& e) {
  api::Extra out;
  out.id = e.ID;
  out.code = e.Code;
  out.name = e.Name;
  out.description = e.Description;
  out.component_code = e.ComponentCode;
  out.pricing_unit = api::PricingUnit(e.PricingUnit);
  out.max_quantity = e.MaxQuantity;
  out.attach_to = api::ExtraAttachTo(e.AttachTo);
  out.allowed_pack_ids = UnlessEmpty(e.AllowedPackIDs);
  out.channels = Enums<api::Channel>(e.Channels);
  out.sort_order = e.SortOrder;
  out.active = e.Active;
  out.vat_rate_bp = e.VATRateBP;
  out.show_on_map = e.ShowOnMap;
  // An empty label is left out of the answer instead of being sent as an empty string.
  if (!e.MapLabel.empty()) out.map_label = e.MapLabel;
  out.version = e.Version;
  out.created_at = e.CreatedAt;
  out.updated_at = e.UpdatedAt;
  return out;
}

api::Pack PackToAPI(const store::Pack& p) {
  api::Pack out;
  out.id = p.ID;
  out.code = p.Code;
  out.name = p.Name;
  out.description = p.Description;
  out.image = p.Image;
  // The stored quantity is narrowed to int for the contract, so values must stay within the range
  // of int.
  for (const auto& [code, qty] : p.Composition) out.composition[code] = static_cast<int>(qty);
  // Set only for a non-empty list, which mirrors PackFromAPI: no restriction on spot kind means no
  // member in the JSON.
  if (!p.RequiresSpotKind.empty()) out.requires_spot_kind = Enums<api::SpotKind>(p.RequiresSpotKind);
  out.allowed_zone_ids = UnlessEmpty(p.AllowedZoneIDs);
  out.allowed_formulas = Enums<api::Formula>(p.AllowedFormulas);
  out.channels = Enums<api::Channel>(p.Channels);
  out.max_per_booking = p.MaxPerBooking;
  out.requires_approval = p.RequiresApproval;
  out.sort_order = p.SortOrder;
  out.active = p.Active;
  out.vat_rate_bp = p.VATRateBP;
  out.version = p.Version;
  out.created_at = p.CreatedAt;
  out.updated_at = p.UpdatedAt;
  return out;
}

// ---- Components ---------------------------------------------------------------------------

void SeasonsHandlers::ListComponents(ResponseWriter& w, Request& r, std::string establishmentId,
                                     api::ListComponentsParams params) {
  // Stands outside run because the lambda dereferences Catalog without a further check. The same
  // guard opens every handler below.
  if (!Catalog) return notImplemented(w, r);
  // The lambda captures the parameters by reference, so it must finish before the handler returns.
  run(w, r, [&] {
    // Taken before the service is called, so an out-of-range limit costs no query: 0 and 201 are
    // answered with 400, while 200 is accepted.
    const int limit = listLimit(params.Limit);
    auto page = Catalog->ListComponents(r.ctx, principalOf(r).get(), establishmentId, listCursor(params.Cursor), limit);
    writeJSON(w, 200, listPage<api::ComponentList>(page, ComponentToAPI));
  });
}

// The unnamed parameter keeps the signature of the contract; creation reads nothing from it.
void SeasonsHandlers::CreateComponent(ResponseWriter& w, Request& r, std::string establishmentId,
                                      api::CreateComponentParams) {
  if (!Catalog) return notImplemented(w, r);
  run(w, r, [&] {
    api::ComponentInput body;
    // On false the handler stops without writing anything, which leaves the answer to decode and
    // keeps the service from seeing a half-filled body.
    if (!decode(w, r, body)) return;
    auto c = Catalog->CreateComponent(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                      ComponentFromAPI(body));
    // The same version goes to writeVersioned and into the body, so both must come from the one
    // row the service returned. A new component gives version 1 and the ETag "1".
    writeVersioned(w, 201, c.Version, ComponentToAPI(c));
  });
}

void SeasonsHandlers::GetComponent(ResponseWriter& w, Request& r, std::string establishmentId,
                                   std::string componentId) {
  if (!Catalog) return notImplemented(w, r);
  run(w, r, [&] {
    auto c = Catalog->GetComponent(r.ctx, principalOf(r).get(), establishmentId, componentId);
    // A client takes the version from this answer and sends it back as If-Match when it updates or
    // deletes.
    writeVersioned(w, 200, c.Version, ComponentToAPI(c));
  });
}

void SeasonsHandlers::UpdateComponent(ResponseWriter& w, Request& r, std::string establishmentId,
                                      std::string componentId, api::UpdateComponentParams params) {
  if (!Catalog) return notImplemented(w, r);
  run(w, r, [&] {
    // Parsed before the body is decoded, so a malformed header ends the request first. With a row
    // at version 1, If-Match "7" leads to 412, while W/"1" is accepted and the answer carries
    // version 2.
    auto if_match = ParseIfMatch(params.IfMatch);
    api::ComponentInput body;
    if (!decode(w, r, body)) return;
    auto c = Catalog->UpdateComponent(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                      if_match, componentId, ComponentFromAPI(body));
    writeVersioned(w, 200, c.Version, ComponentToAPI(c));
  });
}

void SeasonsHandlers::DeleteComponent(ResponseWriter& w, Request& r, std::string establishmentId,
                                      std::string componentId, api::DeleteComponentParams params) {
  if (!Catalog) return notImplemented(w, r);
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    // A component still used by a pack is refused by the service with a conflict, and in that case
    // the 204 below is not reached.
    Catalog->DeleteComponent(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, if_match,
                             componentId);
    w.WriteHeader(204);
  });
}

// ---- Extras -------------------------------------------------------------------------------

void SeasonsHandlers::ListExtras(ResponseWriter& w, Request& r, std::string establishmentId,
                                 api::ListExtrasParams params) {
  if (!Catalog) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    // The active filter is passed on as received, absent or not; the choice of rows belongs to the
    // service.
    auto page = Catalog->ListExtras(r.ctx, principalOf(r).get(), establishmentId, params.Active,
                                    listCursor(params.Cursor), limit);
    writeJSON(w, 200, listPage<api::ExtraList>(page, ExtraToAPI));
  });
}

void SeasonsHandlers::CreateExtra(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateExtraParams) {
  if (!Catalog) return notImplemented(w, r);
  run(w, r, [&] {
    api::ExtraInput body;
    if (!decode(w, r, body)) return;
    // The client address is handed over on writes but not on reads, a split that holds for the
    // components and packs as well.
    auto e = Catalog->CreateExtra(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                  ExtraFromAPI(body));
    writeVersioned(w, 201, e.Version, ExtraToAPI(e));
  });
}

void SeasonsHandlers::GetExtra(ResponseWriter& w, Request& r, std::string establishmentId, std::string extraId) {
  if (!Catalog) return notImplemented(w, r);
  run(w, r, [&] {
    auto e = Catalog->GetExtra(r.ctx, principalOf(r).get(), establishmentId, extraId);
    writeVersioned(w, 200, e.Version, ExtraToAPI(e));
  });
}

void SeasonsHandlers::UpdateExtra(ResponseWriter& w, Request& r, std::string establishmentId, std::string extraId,
                                  api::UpdateExtraParams params) {
  if (!Catalog) return notImplemented(w, r);
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    api::ExtraInput body;
    if (!decode(w, r, body)) return;
    // The body stands for the whole extra and is not merged with the stored one here: leaving out
    // sort_order on a row that has 5 hands the service 0, not 5.
    auto e = Catalog->UpdateExtra(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, if_match,
                                  extraId, ExtraFromAPI(body));
    writeVersioned(w, 200, e.Version, ExtraToAPI(e));
  });
}

void SeasonsHandlers::DeleteExtra(ResponseWriter& w, Request& r, std::string establishmentId, std::string extraId,
                                  api::DeleteExtraParams params) {
  if (!Catalog) return notImplemented(w, r);
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    // Nothing is returned that could tell a removal from a second request, so the answer has no
    // body and no version.
    Catalog->DeleteExtra(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, if_match, extraId);
    w.WriteHeader(204);
  });
}

// ---- Packs --------------------------------------------------------------------------------

void SeasonsHandlers::ListPacks(ResponseWriter& w, Request& r, std::string establishmentId,
                                api::ListPacksParams params) {
  if (!Catalog) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    auto page =
        Catalog->ListPacks(r.ctx, principalOf(r).get(), establishmentId, params.Active, listCursor(params.Cursor), limit);
    // PackToAPI is applied to the rows of the page, so a pack looks the same in a list as when it
    // is read alone.
    writeJSON(w, 200, listPage<api::PackList>(page, PackToAPI));
  });
}

void SeasonsHandlers::CreatePack(ResponseWriter& w, Request& r, std::string establishmentId, api::CreatePackParams) {
  if (!Catalog) return notImplemented(w, r);
  run(w, r, [&] {
    api::PackInput body;
    if (!decode(w, r, body)) return;
    auto p = Catalog->CreatePack(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                 PackFromAPI(body));
    writeVersioned(w, 201, p.Version, PackToAPI(p));
  });
}

void SeasonsHandlers::GetPack(ResponseWriter& w, Request& r, std::string establishmentId, std::string packId) {
  if (!Catalog) return notImplemented(w, r);
  run(w, r, [&] {
    auto p = Catalog->GetPack(r.ctx, principalOf(r).get(), establishmentId, packId);
    writeVersioned(w, 200, p.Version, PackToAPI(p));
  });
}

void SeasonsHandlers::UpdatePack(ResponseWriter& w, Request& r, std::string establishmentId, std::string packId,
                                 api::UpdatePackParams params) {
  if (!Catalog) return notImplemented(w, r);
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    api::PackInput body;
    if (!decode(w, r, body)) return;
    // PackFromAPI fills gaps with defaults here too, so an update without allowed_zone_ids hands
    // over an empty list and drops an earlier restriction from the input.
    auto p = Catalog->UpdatePack(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, if_match,
                                 packId, PackFromAPI(body));
    writeVersioned(w, 200, p.Version, PackToAPI(p));
  });
}

void SeasonsHandlers::DeletePack(ResponseWriter& w, Request& r, std::string establishmentId, std::string packId,
                                 api::DeletePackParams params) {
  if (!Catalog) return notImplemented(w, r);
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    // A pack that an extra still allows is archived instead of removed, and this handler answers
    // 204 either way. A client has to read the pack again to learn which happened.
    Catalog->DeletePack(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, if_match, packId);
    w.WriteHeader(204);
  });
}

}  // namespace velmora::http::admin
