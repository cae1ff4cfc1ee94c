// Bringing the maps of a demonstration establishment that older templates laid out up to the
// current layout: the illustrated kit, then the sea at the top.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/beachmap/reorient.h"
#include "domain/event/records.h"
#include "domain/setup/internal.h"
#include "errors/prefixed.h"
#include "store/setup.h"

namespace velmora::setup {
namespace {

using nlohmann::json;

// Upgrades stored maps in two independent passes that share the paged map listing. The first gives
// spots their illustrations and swaps old template rectangles for kit decorations placed around
// what is already occupied. The second turns maps whose sea is at the bottom, provided they hold a
// recognisable template entrance. Both work through the caller's transaction and leave audit
// entries for the maps they change. Recognition rests on geometry and assets, so decorations that
// were moved or resized are treated as the establishment's own.
constexpr double kTolerance = 0.5;

// The comparison is strict: 40.4 counts as 40, but 40.5 does not.
bool Near(double a, double b) { return std::abs(a - b) < kTolerance; }

struct ref {
  double x, y, w, h;
};

// Gives the position and size the older templates used for each kind, scaled to the map. On a 1000
// by 600 map the bar is expected at 960, 40 with size 40 by 30, and the lifeguard at 500, 560.
// Other kinds have no reference and so never match.
std::optional<ref> preKitRef(const std::string& kind, double w, double h) {
  if (kind == "entrance") return ref{40, 40, 40, 20};
  if (kind == "bar") return ref{w - 40, 40, 40, 30};
  if (kind == "shower") return ref{40, h - 80, 20, 20};
  if (kind == "lifeguard") return ref{w * 0.5, h - 40, 30, 30};
  return std::nullopt;
}

// Kinds without a picture return nothing, and their spots are left unchanged.
std::optional<std::string> kitSpotAsset(const std::string& kind) {
  if (kind == "umbrella") return "ombrellone_2_lettini";
  if (kind == "gazebo") return "gazebo_lettini";
  return std::nullopt;
}

// Every map of the establishment, page after page.
std::vector<store::Map> allMaps(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& es,
                                std::string_view what) {
  std::vector<store::Map> out;
  errors::Prefixed(fmt::format("setup: {}: list maps", what), [&] {
    std::string cursor;
    // The first page is fetched with an empty cursor, and an empty next cursor ends the loop, so
    // the body has to run before the test.
    do {
      auto page = store::ListMaps(ctx, tx, es, 100, cursor);
      out.insert(out.end(), page.Items.begin(), page.Items.end());
      cursor = page.NextCursor;
    } while (!cursor.empty());
  });
  return out;
}

}  // namespace

// All four numbers must match as well as the kind, because a match can lead to deletion. A
// rectangle that was dragged away or resized, or that has an asset, is kept.
bool preKitTemplateDecoration(double w, double h, const store::MapDecoration& d) {
  if (d.Asset || d.Shape.Type != "rect") return false;
  auto r = preKitRef(d.Kind, w, h);
  return r && Near(d.X, r->x) && Near(d.Y, r->y) && Near(d.Shape.W, r->w) && Near(d.Shape.H, r->h);
}

// With the sea at the top, any height in the lower half is accepted, so on a 600 high map y must
// exceed 300. For the other sea sides the entrance must sit near y 30.
bool isTemplateEntrance(std::string_view sea_side, double h, const store::MapDecoration& d) {
  if (d.Asset.value_or("") != "passerella_ingresso") return false;
  if (!Near(d.X, 30) || !Near(d.Shape.W, 60) || !Near(d.Shape.H, 60)) return false;
  return sea_side == "top" ? d.Y > h / 2 : Near(d.Y, 30);
}

kitUpgrade upgradeDemoMapKit(const Service& svc, const Context& ctx, store::Tx& tx,
                             const store::EstablishmentScope& es, Instant now) {
  kitUpgrade total;
  for (const auto& m : allMaps(ctx, tx, es, "demo kit")) {
    const double w = m.Width, h = m.Height;
    auto spots = store::ListMapSpots(ctx, tx, es, m.ID);
    auto decorations = store::ListMapDecorations(ctx, tx, es, m.ID);

    std::vector<kitRect> occupied;
    std::int64_t illustrated = 0;
    for (auto& s : spots) {
      // The blocked square reaches 0.65 of the longer side from the centre, 30 percent more than
      // the spot itself: a 40 by 40 spot blocks 26 each way. Using the longer side keeps the
      // square valid when the spot is turned by 90 degrees.
      const double half = 0.65 * std::max(s.Shape.W, s.Shape.H);
      occupied.push_back({s.X - half, s.Y - half, s.X + half, s.Y + half});
      auto asset = kitSpotAsset(s.Kind);
      // Comes after the area is recorded, so spots that keep their picture or have none still
      // block kit placement.
      if (s.Asset || !asset) continue;
      s.Asset = asset;
      s.UpdatedAt = now;
      errors::Prefixed(fmt::format("setup: demo kit: spot {}", s.Label), [&] { store::UpdateSpot(ctx, tx, es, s); });
      ++illustrated;
    }

    std::vector<std::string> removeIDs, removedKinds, addedAssets;
    bool hasKit = false;
    for (const auto& d : decorations) {
      if (d.Asset) hasKit = true;
      if (preKitTemplateDecoration(w, h, d)) {
        removeIDs.push_back(d.ID);
        removedKinds.push_back(d.Kind);
        // Old rectangles stay out of the occupied list, which lets the new kit use the places they
        // free.
        continue;
      }
      const double half = std::max(d.Shape.W, d.Shape.H) / 2;
      occupied.push_back({d.X - half, d.Y - half, d.X + half, d.Y + half});
    }
    // A map that has the kit keeps every decoration; its look-alike rectangles are not reported.
    if (hasKit) removedKinds.clear();
    // Decided after the loop because a decoration with an asset may come last. The kit goes to
    // maps that had old rectangles or no decorations whatsoever; a map with just its own custom
    // decorations gets none.
    const bool addKit = !hasKit && (!removeIDs.empty() || decorations.empty());
    if (!hasKit && !removeIDs.empty()) store::DeleteDecorations(ctx, tx, es, m.ID, removeIDs);
    if (addKit) {
      auto kit = kitDecorations(es.ID(), m.ID, m.SeaSide, occupied, w, h, now);
      // The asset names are copied for the audit entry before the kit is moved into the insert.
      for (const auto& d : kit) addedAssets.push_back(d.Asset.value_or(""));
      if (!kit.empty()) store::InsertDecorations(ctx, tx, es, std::move(kit));
    }

    // An unchanged map gets no version bump and no audit entry, so running the upgrade again on a
    // finished map leaves it as it is.
    if (illustrated == 0 && removedKinds.empty() && addedAssets.empty()) continue;
    errors::Prefixed("setup: demo kit: bump map version", [&] { store::SetupBumpMapVersion(ctx, tx, es, m.ID, now); });
    svc.deps().Audit->Record(ctx, tx,
                             audit::Entry{es.ID(), audit::SystemActor(), "setup.demo_map_kit_upgraded", "map", m.ID,
                                          json{{"spots_illustrated", illustrated},
                                               {"decorations_removed", json(removedKinds)},
                                               {"decorations_added", json(addedAssets)}}});
    ++total.Maps;
    total.Spots += illustrated;
    total.Removed += static_cast<std::int64_t>(removedKinds.size());
    total.Added += static_cast<std::int64_t>(addedAssets.size());
  }
  return total;
}

// Turns one map and returns true, or returns false before any write when no decoration passes as
// the template entrance. That test uses the current sea side, so it has to run before the turn.
bool reorientDemoMapTo(const Service& svc, const Context& ctx, store::Tx& tx, const store::EstablishmentScope& es,
                       const store::Map& m, const std::string& to, Instant now) {
  auto spots = store::ListMapSpots(ctx, tx, es, m.ID);
  auto decorations = store::ListMapDecorations(ctx, tx, es, m.ID);
  if (std::ranges::none_of(decorations,
                           [&](const auto& d) { return isTemplateEntrance(m.SeaSide, m.Height, d); }))
    return false;

  beachmap::Layout layout;
  layout.Map.Width = m.Width;
  layout.Map.Height = m.Height;
  layout.Map.GridSize = m.GridSize;
  layout.Map.SeaSide = m.SeaSide;
  layout.Spots = spots;
  layout.Decorations = decorations;
  auto turned = beachmap::ReorientLayout(to, layout);

  // Results are matched by index, which relies on the turned layout keeping the order of the
  // input. Each row starts as a copy of the stored spot, so fields other than position, rotation
  // and time survive.
  for (std::size_t i = 0; i < spots.size(); ++i) {
    auto s = spots[i];
    const auto& n = turned.Layout.Spots[i];
    s.X = n.X;
    s.Y = n.Y;
    s.Rotation = n.Rotation;
    s.UpdatedAt = now;
    errors::Prefixed(fmt::format("setup: demo sea top: spot {}", s.Label), [&] { store::UpdateSpot(ctx, tx, es, s); });
  }
  for (std::size_t j = 0; j < decorations.size(); ++j) {
    auto d = decorations[j];
    const auto& n = turned.Layout.Decorations[j];
    d.X = n.X;
    d.Y = n.Y;
    d.Rotation = n.Rotation;
    // Unlike spots, decorations also take over the turned shape.
    d.Shape = n.Shape;
    // A missing or empty asset in the result doesn't erase the stored one.
    if (n.Asset && !n.Asset->empty()) d.Asset = n.Asset;
    d.UpdatedAt = now;
    errors::Prefixed(fmt::format("setup: demo sea top: decoration {}", d.ID),
                     [&] { store::UpdateDecoration(ctx, tx, es, d); });
  }

  auto row = m;
  row.SeaSide = turned.Layout.Map.SeaSide;
  row.Width = turned.Layout.Map.Width;
  row.Height = turned.Layout.Map.Height;
  row.UpdatedAt = now;
  // The expected version is the one m was loaded with. If it no longer matches, the exception also
  // abandons the spot and decoration updates made above, since they belong to the same
  // transaction.
  if (!store::UpdateMapVersioned(ctx, tx, es, row, m.Version))
    throw errors::Error(fmt::format("setup: demo sea top: map {} changed meanwhile", m.ID));

  svc.deps().Audit->Record(ctx, tx,
                           audit::Entry{es.ID(), audit::SystemActor(), "setup.demo_map_reoriented", "map", m.ID,
                                        json{{"from_sea_side", m.SeaSide},
                                             {"to_sea_side", to},
                                             {"transform", turned.Transform},
                                             {"from_version", m.Version},
                                             {"to_version", row.Version},
                                             {"spots", spots.size()},
                                             {"decorations", decorations.size()}}});
  event::ConfigChange c;
  c.Entity = "map";
  c.EntityID = m.ID;
  c.Change = "reoriented";
  c.MapID = m.ID;
  c.Version = row.Version;
  // The event is written through the same transaction as the map, so it is not left behind if the
  // change is rolled back.
  svc.deps().Outbox->Write(ctx, tx, "config.map_changed", es.ID(), 1, c);
  return true;
}

std::int64_t upgradeDemoSeaTop(const Service& svc, const Context& ctx, store::Tx& tx,
                               const store::EstablishmentScope& es, Instant now) {
  auto maps = allMaps(ctx, tx, es, "demo sea top");
  // Maps with the sea at the top or on a side are left alone, which also keeps a map already
  // turned to the top from being turned again.
  std::erase_if(maps, [](const store::Map& m) { return m.SeaSide != "bottom"; });
  std::ranges::sort(maps, [](const store::Map& a, const store::Map& b) {
    // The ID breaks ties between equal sort orders, so maps are processed in a repeatable order.
    return std::tie(a.SortOrder, a.ID) < std::tie(b.SortOrder, b.ID);
  });
  std::int64_t n = 0;
  for (const auto& m : maps)
    if (reorientDemoMapTo(svc, ctx, tx, es, m, "top", now)) ++n;
  return n;
}

}  // namespace velmora::setup
