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

// Runs one insert and names its collisions: "config: conflict: <label> already exists", other
// failures "setup: insert <label>: ...".
void insert(const std::string& label, const std::function<void()>& fn);

}  // namespace velmora::setup
