// The beach map from the panel: maps, zones and pools, and one spot's calendar.
#include "http/admin/beachmap.h"

#include <nlohmann/json.hpp>

#include "domain/inventory/service.h"
#include "http/admin/beachmap_handlers.h"
#include "http/admin/inventory_reads.h"

namespace velmora::http::admin {

namespace {

// Handles the panel's HTTP requests for maps, zones, pools and a spot's calendar, and converts
// between the JSON contract types and the domain types. A writing handler decodes the body,
// converts it, calls the service as the request's principal, then converts the result back and
// answers with its version as the ETag. Absent optional fields get their defaults in the
// converters, while ranges, overlaps, conflicts and permissions are left to the service. Map
// changes insist on an If-Match header; zone and pool changes accept one but do not need it.
// Service failures are not caught in the handlers: they leave the lambda and reach the wrapper
// around it.
beachmap::ZoneInput ZoneFromAPI(const api::ZoneInput& b) {
  beachmap::ZoneInput in;
  in.MapID = b.map_id;
  in.Code = b.code;
  in.Name = b.name;
  in.AssignmentMode = std::string(b.assignment_mode.Value());
  // An update replaces the whole zone through this same converter, so a PUT that omits
  // online_visible makes a hidden zone visible again. The same holds for auto_assign and
  // sort_order, which fall back to false and 0.
  in.OnlineVisible = b.online_visible.value_or(true);
  if (b.online_quota) in.OnlineQuota = store::OnlineQuota{std::string(b.online_quota->type.Value()), b.online_quota->value};
  in.PriceCategory = b.price_category;
  in.AutoAssign = b.auto_assign.value_or(false);
  in.SortOrder = b.sort_order.value_or(0);
  return in;
}

// Overrides are passed on in the order sent. Nothing is sorted or checked for overlap here; the
// service does both, and answers overlapping ranges with a field error.
beachmap::PoolInput PoolFromAPI(const api::PoolInput& b) {
  beachmap::PoolInput in;
  in.ZoneID = b.zone_id;
  in.ComponentCode = b.component_code;
  in.Name = b.name;
  in.Capacity = b.capacity;
  if (b.capacity_overrides)
    for (const auto& o : *b.capacity_overrides) in.CapacityOverrides.push_back({o.from, o.to, o.capacity});
  return in;
}

// An absent object and an empty one both become an empty map, so the domain cannot tell them
// apart.
std::map<std::string, std::int64_t> Quantities(const std::optional<api::ComponentQuantities>& q) {
  std::map<std::string, std::int64_t> out;
  if (q)
    for (const auto& [k, v] : *q) out[k] = v;
  return out;
}

// The contract carries plain ints, so the 64-bit counts are narrowed here. An empty map is written
// as an empty object and is not left out.
api::ComponentQuantities QuantitiesToAPI(const std::map<std::string, std::int64_t>& q) {
  api::ComponentQuantities out;
  for (const auto& [k, v] : q) out[k] = static_cast<int>(v);
  return out;
}

store::Shape ShapeFromAPI(const api::Shape& s) { return store::Shape{std::string(s.type.Value()), s.w, s.h}; }
// Both shapes are filled by position and their orders differ: the store takes type, w, h and the
// contract takes h, type, w. Width and height are both numbers, so a swap would still compile.
api::Shape ShapeToAPI(const store::Shape& s) { return api::Shape{s.H, api::ShapeType(s.Type), s.W}; }

beachmap::MapInput MapFromAPI(const api::MapInput& b) {
  beachmap::MapInput in;
  in.Name = b.name;
  in.Width = b.width;
  in.Height = b.height;
  in.GridSize = b.grid_size;
  in.SeaSide = std::string(b.sea_side.Value());
  in.SortOrder = b.sort_order.value_or(0);
  if (b.background) {
    // The background crosses over by way of its JSON form. If the domain type cannot read that
    // JSON, a background holding just the type is passed on, so the service still sees that one
    // was sent instead of taking the map to have none.
    try {
      in.Background = api::WriteJSON(*b.background).get<beachmap::Background>();
    } catch (const std::exception&) {
      in.Background = beachmap::Background{.Type = std::string(b.background->type.Value())};
    }
  }
  return in;
}

// Builds the full document to save: the spots and decorations listed here are the whole set, and a
// stored spot missing from the list is one the save would remove.
beachmap::SaveInput SaveFromAPI(const api::MapSaveRequest& b) {
  beachmap::SaveInput in;
  in.Map = MapFromAPI(b.map);
  in.Spots.reserve(b.spots.size());
  for (const auto& s : b.spots) {
    beachmap::SpotInput o;
    // An empty ID marks a spot that has none yet. The save gives it one, and the answer carries
    // it.
    o.ID = s.id.value_or("");
    o.ZoneID = s.zone_id;
    o.Label = s.label;
    o.RowLabel = s.row_label.value_or("");
    o.Number = s.number.value_or(0);
    o.Kind = std::string(s.kind.Value());
    o.Asset = s.asset.value_or("");
    o.X = s.x;
    o.Y = s.y;
    o.Rotation = s.rotation.value_or(0);
    o.Shape = ShapeFromAPI(s.shape);
    o.Capacity = Quantities(s.capacity);
    o.MaxExtra = Quantities(s.max_extra);
    o.PriceCategoryOverride = s.price_category_override;
    o.Attributes = s.attributes.value_or(std::vector<std::string>{});
    o.Active = s.active.value_or(true);
    // The flag is turned round: the contract says bookable, the domain says excluded. Absent means
    // bookable, so it gives false here, and an explicit false gives true. SpotMembers turns it
    // back.
    o.OnlineExcluded = !s.online_bookable.value_or(true);
    in.Spots.push_back(std::move(o));
  }
  for (const auto& d : b.decorations) {
    beachmap::DecorationInput o;
    o.ID = d.id.value_or("");
    o.Kind = std::string(d.kind.Value());
    o.Asset = d.asset.value_or("");
    o.Variant = d.variant.value_or("");
    o.X = d.x;
    o.Y = d.y;
    o.Rotation = d.rotation.value_or(0);
    o.Shape = ShapeFromAPI(d.shape);
    o.Label = d.label.value_or(store::I18nText{});
    in.Decorations.push_back(std::move(o));
  }
  return in;
}

// The members a stored spot and a spot to save share, under the same names on both sides.
template <class Out, class In>
void SpotMembers(Out& out, const In& s) {
  // ID and asset are not set here, because the two sources hold them differently: a stored spot
  // has an optional asset, a spot to save has a plain string. Each caller adds its own.
  out.zone_id = s.ZoneID;
  out.label = s.Label;
  out.row_label = s.RowLabel;
  out.number = s.Number;
  out.kind = api::SpotKind(s.Kind);
  out.x = s.X;
  out.y = s.Y;
  out.rotation = s.Rotation;
  out.shape = ShapeToAPI(s.Shape);
  out.capacity = QuantitiesToAPI(s.Capacity);
  out.max_extra = QuantitiesToAPI(s.MaxExtra);
  out.price_category_override = s.PriceCategoryOverride;
  out.attributes = s.Attributes;
  out.active = s.Active;
  out.online_bookable = !s.OnlineExcluded;
}

api::Spot SpotToAPI(const store::Spot& s) {
  api::Spot out;
  out.id = s.ID;
  out.map_id = s.MapID;
  SpotMembers(out, s);
  // A stored asset can be null or an empty string; both are left out of the answer, so a client
  // sees one form of "no asset".
  if (s.Asset && !s.Asset->empty()) out.asset = s.Asset;
  return out;
}

api::Decoration DecorationToAPI(const store::MapDecoration& d) {
  api::Decoration out;
  out.id = d.ID;
  out.map_id = d.MapID;
  out.kind = api::DecorationKind(d.Kind);
  // Asset, variant and label follow one rule: null and empty are both omitted. SaveFromAPI turns
  // the missing member back into an empty value, so a loaded document can be saved again
  // unchanged.
  if (d.Asset && !d.Asset->empty()) out.asset = d.Asset;
  if (d.Variant && !d.Variant->empty()) out.variant = d.Variant;
  out.x = d.X;
  out.y = d.Y;
  out.rotation = d.Rotation;
  out.shape = ShapeToAPI(d.Shape);
  if (d.Label && !d.Label->empty()) out.label = d.Label;
  return out;
}

// Choices the client left out become empty strings, and the service fills in the defaults. With no
// label, kind or shape sent, the tests get rows A and B of umbrellas with a circle. Rows and spots
// per row go through unchecked; the service refuses a value outside its range.
beachmap::GenerateParams GenerateFromAPI(const api::RowGeneratorRequest& b) {
  beachmap::GenerateParams in;
  in.ZoneID = b.zone_id;
  in.Rows = b.rows;
  in.SpotsPerRow = b.spots_per_row;
  in.OriginX = b.origin_x.value_or(0);
  in.OriginY = b.origin_y.value_or(0);
  in.SpacingX = b.spacing_x;
  in.SpacingY = b.spacing_y;
  in.RowLabelStyle = b.row_label_style ? std::string(b.row_label_style->Value()) : "";
  in.FirstRowLabel = b.first_row_label.value_or("");
  in.NumberStart = b.number_start;
  in.Numbering = b.numbering ? std::string(b.numbering->Value()) : "";
  in.Direction = b.direction ? std::string(b.direction->Value()) : "";
  in.LabelFormat = b.label_format.value_or("");
  in.Kind = b.kind ? std::string(b.kind->Value()) : "";
  in.Asset = b.asset.value_or("");
  // Set only when sent, which leaves the service free to choose a shape itself.
  if (b.shape) in.Shape = ShapeFromAPI(*b.shape);
  in.Rotation = b.rotation;
  in.Capacity = Quantities(b.capacity);
  return in;
}

api::SpotInput SpotInputToAPI(const beachmap::SpotInput& s) {
  api::SpotInput out;
  // Spots in a preview have not been saved and have no ID, so the member is omitted instead of
  // sent as an empty string.
  if (!s.ID.empty()) out.id = s.ID;
  SpotMembers(out, s);
  if (!s.Asset.empty()) out.asset = s.Asset;
  return out;
}

// The concrete version an If-Match designates: "*" is the map's current one, read as the caller.
std::int64_t mapVersionFor(const beachmap::Service& svc, Request& r, const auth::Principal* p,
                           const std::string& establishment, const std::string& map, const IfMatch& if_match) {
  if (!if_match.Any) return if_match.Version;
  // "*" costs an extra read and does not switch the version check off. If another save lands
  // between this read and the caller's write, the version found here is stale and the write is
  // refused like any other stale one.
  return svc.GetMap(r.ctx, p, establishment, map).View.Map.Version;
}

}  // namespace

api::Map MapToAPI(const beachmap::MapView& v) {
  const auto& m = v.Map;
  api::Map out;
  out.id = m.ID;
  out.name = m.Name;
  out.width = m.Width;
  out.height = m.Height;
  out.grid_size = m.GridSize;
  if (auto bg = beachmap::ParseBackground(m.Background)) {
    try {
      // Read into a local first, so that a throw halfway through leaves out.background unset and
      // not half filled.
      api::MapBackground b;
      api::ReadJSON(nlohmann::json(*bg), b);
      out.background = std::move(b);
    } catch (const std::exception&) {
      // a background that does not read is left out
    }
  }
  out.sea_side = api::SeaSide(m.SeaSide);
  out.sort_order = m.SortOrder;
  // The count belongs to the view and not to the map row, so the caller must pass a view that has
  // it filled in.
  out.spot_count = static_cast<int>(v.SpotCount);
  out.version = m.Version;
  out.created_at = m.CreatedAt;
  out.updated_at = m.UpdatedAt;
  return out;
}

// The version travels inside the map member. Handlers take the ETag from the same
// View.Map.Version, which keeps body and header in step.
api::MapDocument DocumentToAPI(const beachmap::Document& d) {
  api::MapDocument out;
  out.map = MapToAPI(d.View);
  out.spots.reserve(d.Spots.size());
  for (const auto& s : d.Spots) out.spots.push_back(SpotToAPI(s));
  for (const auto& x : d.Decorations) out.decorations.push_back(DecorationToAPI(x));
  return out;
}

// ---- Maps ---------------------------------------------------------------------------------

void BeachmapHandlers::ListMaps(ResponseWriter& w, Request& r, std::string establishmentId,
                                api::ListMapsParams params) {
  run(w, r, [&] {
    // Read before the service is called, so a limit out of range is answered as a field error
    // without a listing being made.
    const int limit = listLimit(params.Limit);
    auto page = Mapping->ListMaps(r.ctx, principalOf(r).get(), establishmentId, listCursor(params.Cursor), limit);
    writeJSON(w, 200, listPage<api::MapList>(page, MapToAPI));
  });
}

void BeachmapHandlers::CreateMap(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateMapParams) {
  run(w, r, [&] {
    api::MapInput body;
    // On false the handler just returns from the lambda and writes nothing more; the refusal is
    // left to decode, which was given w for it.
    if (!decode(w, r, body)) return;
    auto d = Mapping->CreateMap(r.ctx, principalOf(r).get(), establishmentId, MapFromAPI(body));
    writeVersioned(w, 201, d.View.Map.Version, DocumentToAPI(d));
  });
}

void BeachmapHandlers::GetMap(ResponseWriter& w, Request& r, std::string establishmentId, std::string mapId) {
  run(w, r, [&] {
    auto d = Mapping->GetMap(r.ctx, principalOf(r).get(), establishmentId, mapId);
    writeVersioned(w, 200, d.View.Map.Version, DocumentToAPI(d));
  });
}

void BeachmapHandlers::SaveMap(ResponseWriter& w, Request& r, std::string establishmentId, std::string mapId,
                               api::SaveMapParams params) {
  run(w, r, [&] {
    // Checked before the body is read, so a save without the header is refused with 428 whatever
    // the body holds.
    auto if_match = RequireIfMatch(params.IfMatch);
    api::MapSaveRequest body;
    if (!decode(w, r, body)) return;
    // Kept in a local because its raw pointer is used by two calls. Handlers with a single call
    // can use principalOf(r).get() directly, since the temporary lives until that full expression
    // ends.
    auto p = principalOf(r);
    // Resolved after the body is decoded, which keeps the gap between reading the current version
    // and saving against it short.
    auto version = mapVersionFor(*Mapping, r, p.get(), establishmentId, mapId, if_match);
    auto d = Mapping->SaveMap(r.ctx, p.get(), establishmentId, mapId, version, SaveFromAPI(body));
    writeVersioned(w, 200, d.View.Map.Version, DocumentToAPI(d));
  });
}

void BeachmapHandlers::DeleteMap(ResponseWriter& w, Request& r, std::string establishmentId, std::string mapId,
                                 api::DeleteMapParams params) {
  run(w, r, [&] {
    auto if_match = RequireIfMatch(params.IfMatch);
    // Unlike a save, "*" is not resolved to a number here. The version stays unset, which tells
    // the service that any version may be deleted; its other checks, such as future allocations,
    // still apply.
    std::optional<std::int64_t> version;
    if (!if_match.Any) version = if_match.Version;
    Mapping->DeleteMap(r.ctx, principalOf(r).get(), establishmentId, mapId, version);
    w.WriteHeader(204);
  });
}

void BeachmapHandlers::GenerateMapRows(ResponseWriter& w, Request& r, std::string establishmentId, std::string mapId,
                                       api::GenerateMapRowsParams params) {
  run(w, r, [&] {
    api::RowGeneratorRequest body;
    if (!decode(w, r, body)) return;
    // A request that does not mention apply is a preview and changes nothing.
    const bool apply = body.apply.value_or(false);
    auto p = principalOf(r);
    std::optional<std::int64_t> version;
    // Only an apply needs If-Match, and apply is in the body, so here the body is decoded first.
    // RequireIfMatch is an argument and is evaluated before mapVersionFor runs, so a missing
    // header is refused before the map is read.
    if (apply) version = mapVersionFor(*Mapping, r, p.get(), establishmentId, mapId, RequireIfMatch(params.IfMatch));
    auto res = Mapping->GenerateRows(r.ctx, p.get(), establishmentId, mapId, apply, GenerateFromAPI(body), version);
    api::RowGeneratorResult out;
    out.spots.reserve(res.Spots.size());
    for (const auto& s : res.Spots) out.spots.push_back(SpotInputToAPI(s));
    // A preview reports label clashes here with a 200. An apply with the same clashes fails in the
    // service and does not get this far.
    out.conflicting_labels = res.ConflictingLabels;
    out.applied = res.Applied;
    if (res.Document) {
      out.document = DocumentToAPI(*res.Document);
      // Only a result with a document has a version to announce, so a preview carries no ETag. The
      // header is set before writeJSON, because headers have to precede the body.
      w.Header().Set("ETag", VersionETag(res.Document->View.Map.Version));
    }
    writeJSON(w, 200, out);
  });
}

void BeachmapHandlers::ReorientMap(ResponseWriter& w, Request& r, std::string establishmentId, std::string mapId,
                                   api::ReorientMapParams params) {
  run(w, r, [&] {
    // Required for a dry run too, unlike a preview of generated rows.
    auto if_match = RequireIfMatch(params.IfMatch);
    api::MapReorientRequest body;
    if (!decode(w, r, body)) return;
    auto p = principalOf(r);
    auto version = mapVersionFor(*Mapping, r, p.get(), establishmentId, mapId, if_match);
    // Filled by position: sea side, dry run, acknowledgement, client address. The two flags are
    // neighbours of the same type, so exchanging them would compile and turn an acknowledged apply
    // into a dry run.
    beachmap::ReorientInput in{std::string(body.sea_side.Value()), body.dry_run.value_or(false),
                               body.acknowledge_future_allocations.value_or(false), requestInfo(r)->ClientIP};
    auto res = Mapping->ReorientMap(r.ctx, p.get(), establishmentId, mapId, version, std::move(in));
    api::MapReorientResult out;
    out.applied = res.Applied;
    out.document = DocumentToAPI(res.Document);
    out.from_sea_side = api::SeaSide(res.From);
    out.to_sea_side = api::SeaSide(res.To);
    out.transform = api::MapTransform(res.Transform);
    out.future_allocations = static_cast<int>(res.FutureAllocations);
    out.spots_with_future_allocations = static_cast<int>(res.SpotsWithFutureAllocations);
    // After a dry run the document shows the turned map, but its version is still the stored one.
    // The ETag can therefore be used for the real apply that follows.
    writeVersioned(w, 200, res.Document.View.Map.Version, out);
  });
}

// ---- Zones and pools as the API shows them ------------------------------------------------

api::Zone ZoneToAPI(const beachmap::ZoneView& v) {
  const auto& z = v.Zone;
  api::Zone out;
  out.id = z.ID;
  out.map_id = z.MapID;
  out.code = z.Code;
  out.name = z.Name;
  out.assignment_mode = api::AssignmentMode(z.AssignmentMode);
  out.online_visible = z.OnlineVisible;
  if (z.OnlineQuota)
    out.online_quota = api::OnlineQuota{api::OnlineQuotaType(z.OnlineQuota->Type), static_cast<int>(z.OnlineQuota->Value)};
  out.price_category = z.PriceCategory;
  out.auto_assign = z.AutoAssign;
  out.sort_order = z.SortOrder;
  out.spot_count = static_cast<int>(v.SpotCount);
  // Comes from the view: a zone in "zone" mode has a pool of its own made by the system, while a
  // "seat" zone has none and the member is absent.
  out.pool_id = v.PoolID;
  out.version = z.Version;
  out.created_at = z.CreatedAt;
  out.updated_at = z.UpdatedAt;
  return out;
}

api::Pool PoolToAPI(const store::Pool& p) {
  api::Pool out;
  out.id = p.ID;
  out.zone_id = p.ZoneID;
  out.component_code = p.ComponentCode;
  out.name = p.Name;
  out.capacity = static_cast<int>(p.Capacity);
  // The order is capacity, from, to, the reverse of what PoolFromAPI fills. A pool without
  // overrides still gives an empty list.
  for (const auto& o : p.CapacityOverrides)
    out.capacity_overrides.push_back(api::CapacityOverride{static_cast<int>(o.Capacity), o.From, o.To});
  out.system_managed = p.SystemManaged;
  out.version = p.Version;
  out.created_at = p.CreatedAt;
  out.updated_at = p.UpdatedAt;
  return out;
}

// ---- Zones --------------------------------------------------------------------------------

void BeachmapHandlers::ListZones(ResponseWriter& w, Request& r, std::string establishmentId,
                                 api::ListZonesParams params) {
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    auto page = Mapping->ListZones(r.ctx, principalOf(r).get(), establishmentId, params.MapId,
                                   listCursor(params.Cursor), limit);
    writeJSON(w, 200, listPage<api::ZoneList>(page, ZoneToAPI));
  });
}

void BeachmapHandlers::CreateZone(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateZoneParams) {
  run(w, r, [&] {
    api::ZoneInput body;
    if (!decode(w, r, body)) return;
    auto v = Mapping->CreateZone(r.ctx, principalOf(r).get(), establishmentId, ZoneFromAPI(body));
    writeVersioned(w, 201, v.Zone.Version, ZoneToAPI(v));
  });
}

void BeachmapHandlers::GetZone(ResponseWriter& w, Request& r, std::string establishmentId, std::string zoneId) {
  run(w, r, [&] {
    auto v = Mapping->GetZone(r.ctx, principalOf(r).get(), establishmentId, zoneId);
    writeVersioned(w, 200, v.Zone.Version, ZoneToAPI(v));
  });
}

void BeachmapHandlers::UpdateZone(ResponseWriter& w, Request& r, std::string establishmentId, std::string zoneId,
                                  api::UpdateZoneParams params) {
  run(w, r, [&] {
    // Parsed but not required: without the header the update goes ahead unconditionally. The
    // parsed value, "*" included, goes to the service, which compares versions itself, so no extra
    // read is made here.
    auto if_match = ParseIfMatch(params.IfMatch);
    api::ZoneInput body;
    if (!decode(w, r, body)) return;
    auto v = Mapping->UpdateZone(r.ctx, principalOf(r).get(), establishmentId, zoneId, if_match, ZoneFromAPI(body));
    writeVersioned(w, 200, v.Zone.Version, ZoneToAPI(v));
  });
}

void BeachmapHandlers::DeleteZone(ResponseWriter& w, Request& r, std::string establishmentId, std::string zoneId,
                                  api::DeleteZoneParams params) {
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    // A zone that still has bound pools, or that a booking line names, is refused by the service
    // as a conflict, even when the version matches.
    Mapping->DeleteZone(r.ctx, principalOf(r).get(), establishmentId, zoneId, if_match);
    w.WriteHeader(204);
  });
}

// ---- Pools --------------------------------------------------------------------------------

void BeachmapHandlers::ListPools(ResponseWriter& w, Request& r, std::string establishmentId,
                                 api::ListPoolsParams params) {
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    auto page = Mapping->ListPools(r.ctx, principalOf(r).get(), establishmentId, params.ZoneId,
                                   listCursor(params.Cursor), limit);
    writeJSON(w, 200, listPage<api::PoolList>(page, PoolToAPI));
  });
}

void BeachmapHandlers::CreatePool(ResponseWriter& w, Request& r, std::string establishmentId, api::CreatePoolParams) {
  run(w, r, [&] {
    api::PoolInput body;
    if (!decode(w, r, body)) return;
    // The service returns the stored pool itself and not a view around it, so the version is read
    // straight from p.
    auto p = Mapping->CreatePool(r.ctx, principalOf(r).get(), establishmentId, PoolFromAPI(body));
    writeVersioned(w, 201, p.Version, PoolToAPI(p));
  });
}

void BeachmapHandlers::GetPool(ResponseWriter& w, Request& r, std::string establishmentId, std::string poolId) {
  run(w, r, [&] {
    auto p = Mapping->GetPool(r.ctx, principalOf(r).get(), establishmentId, poolId);
    writeVersioned(w, 200, p.Version, PoolToAPI(p));
  });
}

void BeachmapHandlers::UpdatePool(ResponseWriter& w, Request& r, std::string establishmentId, std::string poolId,
                                  api::UpdatePoolParams params) {
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    api::PoolInput body;
    if (!decode(w, r, body)) return;
    // A pool managed by the system is refused here with a conflict, whatever the If-Match says.
    auto p = Mapping->UpdatePool(r.ctx, principalOf(r).get(), establishmentId, poolId, if_match, PoolFromAPI(body));
    writeVersioned(w, 200, p.Version, PoolToAPI(p));
  });
}

void BeachmapHandlers::DeletePool(ResponseWriter& w, Request& r, std::string establishmentId, std::string poolId,
                                  api::DeletePoolParams params) {
  run(w, r, [&] {
    auto if_match = ParseIfMatch(params.IfMatch);
    Mapping->DeletePool(r.ctx, principalOf(r).get(), establishmentId, poolId, if_match);
    w.WriteHeader(204);
  });
}

void BeachmapHandlers::GetSpotCalendar(ResponseWriter& w, Request& r, std::string establishmentId, std::string spotId,
                                       api::GetSpotCalendarParams params) {
  Run(w, r, Log.get(), [&] {
    // The one handler that uses Inventory instead of Mapping. An absent season is passed as an
    // empty string, which leaves the choice to the service, and the answer carries no version.
    auto cal = Inventory->SpotCalendar(r.ctx, principalOf(r).get(), establishmentId, spotId,
                                       params.SeasonId.value_or(""));
    writeJSON(w, 200, SpotCalendarToAPI(cal));
  });
}

}  // namespace velmora::http::admin
