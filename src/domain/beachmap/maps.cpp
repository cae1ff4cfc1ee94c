// Maps and the whole-map save.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "calendar/zone.h"
#include "core/text.h"
#include "core/time.h"
#include "domain/auth/authorize.h"
#include "domain/beachmap/internal.h"
#include "domain/beachmap/service.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/idempotency.h"

namespace velmora::beachmap {

using configerr::ValidationError;
using internal::CheckVersion;
using internal::Kept;
using internal::MapFound;
using nlohmann::json;

// Found by nlohmann::json through argument-dependent lookup, so json(*in.Background) in
// ApplyMapInput ends up here. Unset members are left out instead of written as null or 0, so an
// offset of 0 that was set stays distinct from one never given.
void to_json(json& j, const Background& b) {
  j = json{{"type", b.Type}};
  if (!b.URL.empty()) j["url"] = b.URL;
  if (b.GeoJSON) j["geojson"] = *b.GeoJSON;
  auto put = [&](const char* k, const std::optional<double>& v) {
    if (v) j[k] = *v;
  };
  put("scale", b.Scale);
  put("rotation", b.Rotation);
  put("offset_x", b.OffsetX);
  put("offset_y", b.OffsetY);
  put("opacity", b.Opacity);
}

// The reverse of to_json. "type" is required, and at() throws without it. A missing key and an
// explicit null both leave the optional members unset.
void from_json(const json& j, Background& b) {
  // Clears the target first, so nothing from an earlier value survives for keys this JSON lacks.
  b = Background{};
  b.Type = j.at("type").get<std::string>();
  b.URL = j.value("url", std::string());
  // The contains test must come first, because operator[] on a const json requires the key to
  // exist.
  if (j.contains("geojson") && !j["geojson"].is_null()) b.GeoJSON = j["geojson"];
  auto get = [&](const char* k, std::optional<double>& v) {
    if (j.contains(k) && !j[k].is_null()) v = j[k].get<double>();
  };
  get("scale", b.Scale);
  get("rotation", b.Rotation);
  get("offset_x", b.OffsetX);
  get("offset_y", b.OffsetY);
  get("opacity", b.Opacity);
}

// Empty text, a JSON null, malformed JSON and an object without "type" all come back as no
// background. Callers therefore get no exception for bad JSON, and a map with such a column can
// still be listed and opened.
std::optional<Background> ParseBackground(const store::JSON& stored) {
  if (stored.Empty()) return std::nullopt;
  try {
    auto j = json::parse(stored.Text());
    if (j.is_null()) return std::nullopt;
    return j.get<Background>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Shared by CreateMap and ApplyDocumentAs. It fills just the editable columns; the id, version and
// timestamps stay with the caller.
void ApplyMapInput(store::Map& row, const MapInput& in) {
  row.Name = CleanI18n(in.Name);
  row.Width = in.Width;
  row.Height = in.Height;
  row.GridSize = in.GridSize;
  row.SeaSide = in.SeaSide;
  row.SortOrder = in.SortOrder;
  // The background is replaced as a whole, not merged: input without one stores an empty value and
  // drops the previous one.
  row.Background = in.Background ? store::JSON(json(*in.Background).dump()) : store::JSON();
}

// The changed entity is the map itself, so its id goes into both EntityID and MapID.
event::ConfigChange MapChange(const std::string& id, std::string_view change, std::int64_t version) {
  event::ConfigChange c;
  c.Entity = "map";
  c.EntityID = id;
  c.MapID = id;
  c.Change = std::string(change);
  c.Version = version;
  return c;
}

// Builds the full row from the input. CreatedAt is left for the caller: the current time for a new
// spot, the stored value for an existing one.
store::Spot SpotRow(std::string id, const std::string& map_id, Instant at, const SpotInput& in) {
  store::Spot s;
  s.ID = std::move(id);
  s.MapID = map_id;
  s.ZoneID = in.ZoneID;
  s.Label = in.Label;
  s.RowLabel = in.RowLabel;
  s.Number = in.Number;
  s.Kind = in.Kind;
  // An empty asset stays unset, so SpotEqual sees no change between it and a stored row that has
  // no asset.
  if (!in.Asset.empty()) s.Asset = in.Asset;
  s.X = in.X;
  s.Y = in.Y;
  s.Rotation = in.Rotation;
  s.Shape = in.Shape;
  s.Capacity = in.Capacity;
  s.MaxExtra = in.MaxExtra;
  s.PriceCategoryOverride = in.PriceCategoryOverride;
  s.Attributes = in.Attributes;
  s.Active = in.Active;
  s.OnlineExcluded = in.OnlineExcluded;
  s.UpdatedAt = at;
  return s;
}

// Compares what a client can edit and leaves out id, map and timestamps; UpdatedAt would otherwise
// make each row differ. A column added to SpotRow must be added here too, or ApplyDocumentAs would
// skip a save that changes nothing else.
bool SpotEqual(const store::Spot& a, const store::Spot& b) {
  return a.ZoneID == b.ZoneID && a.Label == b.Label && a.RowLabel == b.RowLabel && a.Number == b.Number &&
         a.Kind == b.Kind && a.Asset == b.Asset && a.X == b.X && a.Y == b.Y && a.Rotation == b.Rotation &&
         a.Shape == b.Shape && a.Capacity == b.Capacity && a.MaxExtra == b.MaxExtra &&
         a.PriceCategoryOverride == b.PriceCategoryOverride && a.Attributes == b.Attributes &&
         a.Active == b.Active && a.OnlineExcluded == b.OnlineExcluded;
}

// Turns empty text into an unset optional, the reverse of the value_or("") calls in InputOf.
std::optional<std::string> Unless(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// As with SpotRow, CreatedAt is set by the caller.
store::MapDecoration DecorationRow(std::string id, const std::string& map_id, Instant at, const DecorationInput& in) {
  store::MapDecoration d;
  d.ID = std::move(id);
  d.MapID = map_id;
  d.Kind = in.Kind;
  d.X = in.X;
  d.Y = in.Y;
  d.Rotation = in.Rotation;
  d.Shape = in.Shape;
  if (!in.Label.empty()) d.Label = in.Label;
  d.Asset = Unless(in.Asset);
  d.Variant = Unless(in.Variant);
  d.UpdatedAt = at;
  return d;
}

// Counterpart of SpotEqual for decorations, with the same duty to follow DecorationRow when a
// column is added.
bool DecorationEqual(const store::MapDecoration& a, const store::MapDecoration& b) {
  // An unset label and an empty one count as equal, since DecorationRow leaves an empty label
  // unset.
  auto label = [](const std::optional<store::I18nText>& l) { return l.value_or(store::I18nText{}); };
  return a.Kind == b.Kind && a.Asset == b.Asset && a.Variant == b.Variant && a.X == b.X && a.Y == b.Y &&
         a.Rotation == b.Rotation && a.Shape == b.Shape && label(a.Label) == label(b.Label);
}

// An empty list makes no store call. When rows elsewhere still refer to a spot, Kept turns the
// foreign key failure into ErrSpotsKept.
void DeleteSpots(const Context& ctx, store::Querier& tx, const store::EstablishmentScope& es, const std::string& map,
                 const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  Kept(ErrSpotsKept, [&] { store::DeleteSpots(ctx, tx, es, map, ids); });
}

// Empty lists are left out of the summary, so a missing key there means that nothing of the kind
// happened.
void PutList(json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// The initializer is positional and must follow the member order of MapInput. Width and height,
// for one, could trade places without a compile error.
MapInput MapInputOf(const store::Map& m) {
  return MapInput{m.Name, m.Width, m.Height, m.GridSize, ParseBackground(m.Background), m.SeaSide, m.SortOrder};
}

// Positional as well, in the member order of SpotInput. An unset asset becomes empty text, which
// SpotRow turns back into unset.
SpotInput SpotInputOf(const store::Spot& s) {
  return SpotInput{s.ID,      s.ZoneID,   s.Label,    s.RowLabel,
                   s.Number,  s.Kind,     s.Asset.value_or(""),
                   s.X,       s.Y,        s.Rotation, s.Shape,
                   s.Capacity, s.MaxExtra, s.PriceCategoryOverride,
                   s.Attributes, s.Active, s.OnlineExcluded};
}

// Turns a loaded document into the input that would save it again. The ids are kept, so
// ApplyDocumentAs matches these rows with the stored ones instead of inserting new ones.
SaveInput InputOf(const Document& d) {
  SaveInput in{MapInputOf(d.View.Map), {}, {}};
  in.Spots.reserve(d.Spots.size());
  for (const auto& s : d.Spots) in.Spots.push_back(SpotInputOf(s));
  in.Decorations.reserve(d.Decorations.size());
  for (const auto& x : d.Decorations) {
    in.Decorations.push_back(DecorationInput{x.ID, x.Kind, x.Asset.value_or(""), x.Variant.value_or(""), x.X, x.Y,
                                             x.Rotation, x.Shape, x.Label.value_or(store::I18nText{})});
  }
  return in;
}

// Takes any querier, so it works on the plain database for reads and inside a transaction, where
// it sees that transaction's own writes. A missing map surfaces as ErrMapNotFound.
Document Service::LoadDocument(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                               std::string_view id) {
  Document d;
  d.View.Map = MapFound([&] { return store::GetMap(ctx, q, es, id); });
  d.Spots = store::ListMapSpots(ctx, q, es, id);
  d.Decorations = store::ListMapDecorations(ctx, q, es, id);
  // Counted from the rows just read, which saves a query and keeps the number in step with the
  // list.
  d.View.SpotCount = static_cast<std::int64_t>(d.Spots.size());
  return d;
}

// The current date where the establishment is, not in UTC. At 23:30 UTC on 1 July, one in
// Europe/Rome is already on 2 July.
calendar::Date Service::Today(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es) const {
  auto est = errors::Prefixed("mapping: load establishment", [&] { return store::GetEstablishment(ctx, q, es); });
  std::optional<calendar::Zone> zone;
  try {
    zone = calendar::RequireZone(est.Timezone);
  } catch (...) {
    // Puts the offending timezone name into the error, since the cause alone may not say which
    // value was refused.
    throw errors::Prefix(fmt::format("mapping: establishment timezone {}", Quote(est.Timezone)),
                         std::current_exception());
  }
  return calendar::In(deps_.Clock->Now(), *zone);
}

// Throws SpotsAllocatedError naming the spots that have allocations as seen from today's local
// date. Run it before deleting spots, while nothing has been written for them yet.
void Service::CheckAllocations(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                               const std::vector<std::string>& spot_ids) const {
  // With no spots to check, neither the establishment nor the allocations are read.
  if (spot_ids.empty()) return;
  auto today = Today(ctx, q, es);
  auto hit = errors::Prefixed("mapping: check allocations", [&] {
    return deps_.Allocations->SpotsWithFutureAllocations(ctx, q, es, spot_ids, today);
  });
  // Sorted and without duplicates, so a spot with several allocations is named once and the order
  // is stable.
  if (!hit.empty()) throw configerr::SpotsAllocatedError(UniqueSorted(std::move(hit)));
}

store::Page<MapView> Service::ListMaps(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                       std::string_view cursor, int limit) const {
  auto es = Authorize(ctx, p, establishment, "bookings.read");
  auto page = store::ListMaps(ctx, *deps_.DB, es, limit, cursor);
  // The ids are collected first so that one query counts the spots for the whole page, not one
  // query per map.
  std::vector<std::string> ids;
  for (const auto& m : page.Items) ids.push_back(m.ID);
  auto counts = store::MappingSpotCountsByMap(ctx, *deps_.DB, es, ids);
  store::Page<MapView> out;
  out.NextCursor = page.NextCursor;
  for (auto& m : page.Items) {
    // A map missing from the counts is shown with 0 spots. The count is looked up before the row
    // is moved on the next line, because it needs m.ID.
    auto n = counts.contains(m.ID) ? counts.at(m.ID) : 0;
    out.Items.push_back(MapView{std::move(m), n});
  }
  return out;
}

Document Service::GetMap(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view id) const {
  auto es = Authorize(ctx, p, establishment, "bookings.read");
  return LoadDocument(ctx, *deps_.DB, es, id);
}

// Validates before the transaction opens, so bad input costs no database work. The insert, the
// audit record and the created-resource record share one transaction.
Document Service::CreateMap(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                            MapInput in) const {
  auto es = Authorize(ctx, p, establishment, "establishment.configure");
  ValidationError errs;
  ValidateMapInput(errs, "", in);
  errs.ThrowIfAny();
  store::Map row;
  row.ID = store::NewID();
  // New maps start at version 1, the same number given to MapChange below.
  row.Version = 1;
  row.CreatedAt = row.UpdatedAt = deps_.Clock->Now();
  ApplyMapInput(row, in);
  Document out;
  InTx(ctx, "mapping: create map", [&](store::Tx& tx) {
    store::InsertMap(ctx, tx, es, row);
    Record(ctx, tx, p, "map.created", es, MapChange(row.ID, "created", 1),
           json{{"name", row.Name}, {"width", row.Width}, {"height", row.Height}});
    store::RecordCreatedResource(ctx, tx, store::effect::kMaps, row.ID);
    // Read back inside the transaction, so the answer has the same form as GetMap's.
    out = LoadDocument(ctx, tx, es, row.ID);
  });
  return out;
}

// Removes a map together with its spots and zones in one transaction. The order matters: lock the
// zones, check allocations, then delete spots, zones and finally the map, so that rows go before
// the ones they refer to.
void Service::DeleteMap(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        std::string_view id, std::optional<std::int64_t> expected) const {
  auto es = Authorize(ctx, p, establishment, "establishment.configure");
  InTx(ctx, "mapping: delete map", [&](store::Tx& tx) {
    auto m = MapFound([&] { return store::GetMap(ctx, tx, es, id); });
    // Without an expected version the check is skipped and the map is deleted whatever its
    // version.
    CheckVersion(expected, m.Version);
    auto zones = store::ListMapZones(ctx, tx, es, id);
    auto spots = store::ListMapSpots(ctx, tx, es, id);
    std::vector<std::string> zone_ids, spot_ids;
    for (const auto& z : zones) zone_ids.push_back(z.ID);
    for (const auto& s : spots) {
      // Zones named by spots join the map's own zones, so the lock and the pool sync below cover
      // both.
      zone_ids.push_back(s.ZoneID);
      spot_ids.push_back(s.ID);
    }
    // ApplyDocumentAs passes LockZones a sorted, duplicate-free list too, which gives concurrent
    // calls on the same zones one common order.
    zone_ids = UniqueSorted(std::move(zone_ids));
    store::LockZones(ctx, tx, es, zone_ids);
    // Runs after the zones are locked and before the first delete.
    CheckAllocations(ctx, tx, es, spot_ids);
    DeleteSpots(ctx, tx, es, m.ID, spot_ids);
    // Tested for all the zones before the first of them is deleted.
    CheckZonesDeletable(ctx, tx, es, zones);
    std::vector<std::string> deleted;
    for (const auto& z : zones) {
      // A zone still referred to from elsewhere is reported as ErrZoneInUse, not as a raw database
      // failure.
      Kept(ErrZoneInUse, [&] { store::DeleteZone(ctx, tx, es, z.ID); });
      deleted.push_back(z.ID);
    }
    SyncZonePools(ctx, tx, es, zone_ids);
    MapFound([&] { store::DeleteMap(ctx, tx, es, id); });
    // The event carries the version last read, since a deletion produces no new one.
    Record(ctx, tx, p, "map.deleted", es, MapChange(m.ID, "deleted", m.Version),
           json{{"name", m.Name}, {"spots_deleted", spot_ids.size()}, {"zones_deleted", deleted}});
  });
}

// Here the expected version is mandatory, unlike in DeleteMap. Checks that need no stored rows run
// before the transaction; those that need them run in ApplyDocumentAs.
Document Service::SaveMap(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view id, std::int64_t expected, SaveInput in) const {
  auto es = Authorize(ctx, p, establishment, "establishment.configure");
  ValidateDocument(in).ThrowIfAny();
  Document out;
  InTx(ctx, "mapping: save map", [&](store::Tx& tx) {
    auto m = MapFound([&] { return store::GetMap(ctx, tx, es, id); });
    CheckVersion(expected, m.Version);
    out = ApplyDocumentAs(ctx, tx, p, es, m, std::move(in), "saved");
  });
  return out;
}

// Makes the stored map match the document, inside the caller's transaction. An entry without an id
// is inserted, one with an id is updated if it differs, and a stored row that the document doesn't
// name is deleted. A partial document would therefore remove rows. SaveMap and ReorientMap both
// end here and differ in action and summary.
Document Service::ApplyDocumentAs(const Context& ctx, store::Querier& tx, const auth::Principal* p,
                                  const store::EstablishmentScope& es, const store::Map& current, SaveInput in,
                                  std::string_view action, const std::function<json(json)>& transform) const {
  auto spots = store::ListMapSpots(ctx, tx, es, current.ID);
  auto decorations = store::ListMapDecorations(ctx, tx, es, current.ID);
  // These maps hold pointers into the two vectors above, which must not grow, shrink or move while
  // the lookups are in use.
  std::unordered_map<std::string, const store::Spot*> spot_by_id;
  for (const auto& s : spots) spot_by_id.emplace(s.ID, &s);
  std::unordered_map<std::string, const store::MapDecoration*> deco_by_id;
  for (const auto& d : decorations) deco_by_id.emplace(d.ID, &d);

  std::vector<std::string> doc_zones, touched;
  for (const auto& s : in.Spots) doc_zones.push_back(s.ZoneID);
  touched = doc_zones;
  // Adds the zones the spots are in now. If a spot goes from zone A to zone B, the document names
  // only B, yet A loses a spot and needs its lock and pool sync as well.
  for (const auto& s : spots) touched.push_back(s.ZoneID);
  touched = UniqueSorted(std::move(touched));
  store::LockZones(ctx, tx, es, touched);
  std::unordered_map<std::string, store::Zone> zones;
  // Only zones named by the document are loaded, since the checks below look at nothing else.
  for (auto& z : store::ListZonesByIDs(ctx, tx, es, UniqueSorted(doc_zones))) zones.emplace(z.ID, std::move(z));

  // Collects the bad references under their index, such as "spots[3].zone_id", so the caller sees
  // them all in one answer.
  ValidationError refs;
  for (std::size_t i = 0; i < in.Spots.size(); ++i) {
    const auto& s = in.Spots[i];
    if (!s.ID.empty() && !spot_by_id.contains(s.ID))
      refs.Add(fmt::format("spots[{}].id", i), "Postazione inesistente su questa mappa.");
    auto f = fmt::format("spots[{}].zone_id", i);
    auto z = zones.find(s.ZoneID);
    if (z == zones.end()) {
      refs.Add(f, "Zona inesistente.");
    } else if (z->second.MapID != current.ID) {
      refs.Add(f, "La zona non appartiene a questa mappa.");
    } else if (z->second.AssignmentMode == "quantity") {
      refs.Add(f, "Le zone a quantità non hanno postazioni.");
    }
  }
  for (std::size_t i = 0; i < in.Decorations.size(); ++i) {
    const auto& d = in.Decorations[i];
    if (!d.ID.empty() && !deco_by_id.contains(d.ID))
      refs.Add(fmt::format("decorations[{}].id", i), "Elemento inesistente su questa mappa.");
  }
  // Past this point each given id is known to exist, which the at() lookups below rely on.
  refs.ThrowIfAny();

  const auto now = deps_.Clock->Now();
  std::vector<std::string> inserted, updated, deleted, deactivated;
  std::vector<store::Spot> inserts, updates;
  std::vector<std::string> relabel;
  // Used as a set of the ids the document names; stored spots outside it are deleted.
  std::unordered_map<std::string, bool> named;
  for (const auto& s : in.Spots) {
    if (s.ID.empty()) {
      auto row = SpotRow(store::NewID(), current.ID, now, s);
      row.CreatedAt = now;
      inserted.push_back(row.ID);
      inserts.push_back(std::move(row));
      continue;
    }
    named[s.ID] = true;
    const auto& old = *spot_by_id.at(s.ID);
    auto row = SpotRow(s.ID, current.ID, now, s);
    // Carried over from the stored row, because SpotRow leaves it unset.
    row.CreatedAt = old.CreatedAt;
    // Unchanged spots are not written, so their UpdatedAt stays as it was and they don't appear in
    // the summary.
    if (SpotEqual(old, row)) continue;
    // Only the step from active to inactive counts here. Such a spot is also listed as updated.
    if (old.Active && !row.Active) deactivated.push_back(row.ID);
    if (old.Label != row.Label) relabel.push_back(row.ID);
    updated.push_back(row.ID);
    updates.push_back(std::move(row));
  }
  for (const auto& s : spots)
    if (!named.contains(s.ID)) deleted.push_back(s.ID);

  // Covers deleted spots alone and comes before the first write. Deactivated spots are not
  // checked; they are just reported in the summary.
  CheckAllocations(ctx, tx, es, deleted);

  auto row = current;
  ApplyMapInput(row, in.Map);
  row.UpdatedAt = now;
  // The write succeeds only if the stored version is still the one read, which catches a save that
  // slipped in since. The summary and the event below take row.Version as the new version.
  if (!store::UpdateMapVersioned(ctx, tx, es, row, current.Version)) {
    // Read again so the conflict can name the version now stored. If the map has gone meanwhile,
    // the caller gets ErrMapNotFound instead.
    auto again = MapFound([&] { return store::GetMap(ctx, tx, es, current.ID); });
    throw configerr::VersionConflictError(again.Version);
  }

  // Deleted first, so that an updated or new spot can take over a label they held.
  DeleteSpots(ctx, tx, es, current.ID, deleted);
  // Labels that move are parked first, so swaps and rotations never hold one label twice.
  store::ParkSpotLabels(ctx, tx, es, current.ID, relabel, now);
  // Updates come before inserts for the same reason: if A1 becomes B1, a new spot in the same
  // document may be called A1.
  store::UpdateSpots(ctx, tx, es, current.ID, updates);
  if (!inserts.empty()) store::InsertSpots(ctx, tx, es, std::move(inserts));

  // Counts inserts, updates and deletions together: 2 new, 1 changed and 3 removed give 6.
  std::int64_t deco_changed = 0;
  std::vector<store::MapDecoration> deco_inserts;
  std::unordered_map<std::string, bool> deco_named;
  for (const auto& d : in.Decorations) {
    if (d.ID.empty()) {
      auto r = DecorationRow(store::NewID(), current.ID, now, d);
      r.CreatedAt = now;
      deco_inserts.push_back(std::move(r));
      ++deco_changed;
      continue;
    }
    deco_named[d.ID] = true;
    const auto& old = *deco_by_id.at(d.ID);
    auto r = DecorationRow(d.ID, current.ID, now, d);
    r.CreatedAt = old.CreatedAt;
    if (DecorationEqual(old, r)) continue;
    store::UpdateDecoration(ctx, tx, es, r);
    ++deco_changed;
  }
  std::vector<std::string> deco_deleted;
  for (const auto& d : decorations)
    if (!deco_named.contains(d.ID)) deco_deleted.push_back(d.ID);
  if (!deco_deleted.empty()) store::DeleteDecorations(ctx, tx, es, current.ID, deco_deleted);
  deco_changed += static_cast<std::int64_t>(deco_deleted.size());
  if (!deco_inserts.empty()) store::InsertDecorations(ctx, tx, es, std::move(deco_inserts));

  // Runs after the spot writes, so it works on the final set, and covers the zones spots have left
  // as well as those they joined.
  auto synced = SyncZonePools(ctx, tx, es, touched);

  json summary{{"from_version", current.Version}, {"to_version", row.Version}};
  PutList(summary, "spots_inserted", inserted);
  PutList(summary, "spots_updated", updated);
  PutList(summary, "spots_deleted", deleted);
  PutList(summary, "spots_deactivated", deactivated);
  summary["decorations_changed"] = deco_changed;
  PutList(summary, "pools_synced", synced);
  // ReorientMap passes a transform that wraps this summary in its own fields. SaveMap passes none,
  // and the summary is recorded as it is.
  Record(ctx, tx, p, "map." + std::string(action), es, MapChange(current.ID, action, row.Version),
         transform ? transform(std::move(summary)) : std::move(summary));
  // Read back from the store, so new rows come with their generated ids and the map with its
  // stored version.
  return LoadDocument(ctx, tx, es, current.ID);
}

}  // namespace velmora::beachmap
