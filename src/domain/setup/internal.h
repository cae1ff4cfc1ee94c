#pragma once
// Shared inside the setup package: the rate period definitions, the per-call state of Apply and
// the map layout it runs.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "domain/setup/service.h"
#include "store/mapping.h"

namespace velmora::setup {

struct RatePeriodDef {
  std::string Code;
  std::string Color;
  I18nText Name;
};
const std::vector<RatePeriodDef>& ratePeriodDefs();

// An occupied rectangle while decorations are placed.
struct kitRect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// What one map gives one zone.
struct zoneSpots {
  std::string kind;
  std::vector<store::Spot> spots;
};

struct laidOutMap {
  store::Map map;
  std::map<std::string, zoneSpots> zones;  // by zone code
  std::vector<store::MapDecoration> decorations;
};

// The map's rows, spots by zone and decorations for a template map; rows and spots per row are
// the resolved grid. Pure but for the ids and the instant.
laidOutMap layoutMap(const std::string& establishment_id, int sort_order, const MapSpec& m, int rows,
                     int spots_per_row, const I18nText& map_name, Instant now);

std::vector<store::MapDecoration> kitDecorations(const std::string& establishment_id, const std::string& map_id,
                                                 const std::string& sea_side, std::vector<kitRect> occupied, double w,
                                                 double h, Instant now);

store::Spot newSpot(const std::string& establishment_id, const std::string& map_id, const std::string& zone_id,
                    const std::string& kind, const store::Spot& generated, Instant now);

// The code itself when free, else code_2, code_3, ...; the answer joins the set.
std::string uniqueCode(const std::string& code, std::set<std::string>& taken);

// The demo map upgrades; both run in the caller's transaction and change nothing on a second run.
struct kitUpgrade {
  std::int64_t Maps = 0, Spots = 0, Removed = 0, Added = 0;
};
kitUpgrade upgradeDemoMapKit(const Service& svc, const Context& ctx, store::Tx& tx,
                             const store::EstablishmentScope& es, Instant now);
std::int64_t upgradeDemoSeaTop(const Service& svc, const Context& ctx, store::Tx& tx,
                               const store::EstablishmentScope& es, Instant now);
bool reorientDemoMapTo(const Service& svc, const Context& ctx, store::Tx& tx, const store::EstablishmentScope& es,
                       const store::Map& m, const std::string& to, Instant now);
// One of the four plain rectangles template maps carried before the illustrated kit.
bool preKitTemplateDecoration(double w, double h, const store::MapDecoration& d);
// The kit's entrance walkway tile, where the kit lays it for the sea side.
bool isTemplateEntrance(std::string_view sea_side, double h, const store::MapDecoration& d);

// Opens bookings a year ahead through the default booking rules.
void openDemoBookingWindow(const Context& ctx, store::Tx& tx, const store::Establishment& est, Instant at);

// Runs one insert and names its collisions: "config: conflict: <label> already exists", other
// failures "setup: insert <label>: ...".
void insert(const std::string& label, const std::function<void()>& fn);

}  // namespace velmora::setup
