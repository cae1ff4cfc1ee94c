// The map layout of a template: sizes from the rows, spots from the row generator, kit
// decorations fitted around them.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "domain/beachmap/rowgen.h"
#include "domain/configerr/configerr.h"
#include "domain/setup/internal.h"
#include "store/errors.h"
#include "store/ids.h"

namespace velmora::setup {
namespace {

// Distances in map units. kFirstRow is measured from the sea edge and leaves a strip there for the
// decorations on the sea side.
constexpr double kRowSpacing = 70;
constexpr double kSpotSpacing = 60;
constexpr double kGazeboSpacing = 100;
constexpr double kMargin = 80;
constexpr double kFirstRow = 140;

// A run of rows that share a kind and spacing. zoneOf turns a row's index within the block into a
// zone code, so one block can feed several zones.
struct layoutBlock {
  std::function<std::string(int)> zoneOf;
  std::string kind;
  int rows = 0;
  int spots = 0;
  double spacingX = 0;
  std::string firstRow;
};

// A wished-for decoration: x and y are its centre and size is the side of a square.
struct slot {
  std::string kind, asset, variant;
  double x, y, size, rotation;
};

// The comparisons are strict, so rectangles that merely touch along an edge do not overlap.
bool Overlaps(double x0, double y0, double x1, double y1, const kitRect& r) {
  return x0 < r.x1 && x1 > r.x0 && y0 < r.y1 && y1 > r.y0;
}

}  // namespace

std::string uniqueCode(const std::string& code, std::set<std::string>& taken) {
  std::string out = code;
  // With "vip" and "vip_2" taken, the answer is "vip_3".
  for (int n = 2; taken.contains(out); ++n) out = fmt::format("{}_{}", code, n);
  taken.insert(out);
  return out;
}

// Takes labels and position from the generated spot, but the id is new and the zone and kind come
// from the arguments. Shape, asset and capacity follow from the kind; one that is neither gazebo
// nor umbrella gets the umbrella's circle and capacity but no asset set here.
store::Spot newSpot(const std::string& establishment_id, const std::string& map_id, const std::string& zone_id,
                    const std::string& kind, const store::Spot& g, Instant now) {
  store::Spot s;
  s.ID = store::NewID();
  s.EstablishmentID = establishment_id;
  s.MapID = map_id;
  s.ZoneID = zone_id;
  s.Label = g.Label;
  s.RowLabel = g.RowLabel;
  s.Number = g.Number;
  s.X = g.X;
  s.Y = g.Y;
  s.Kind = kind;
  s.Rotation = 0;
  if (kind == "gazebo") {
    s.Shape = {"rect", 60, 60};
    s.Asset = "gazebo_lettini";
    s.Capacity = {{"sunbed", 2}, {"deckchair", 2}};
  } else {
    s.Shape = {"circle", 40, 40};
    if (kind == "umbrella") s.Asset = "ombrellone_2_lettini";
    s.Capacity = {{"umbrella", 1}, {"sunbed", 2}};
  }
  s.MaxExtra = {{"sunbed", 2}};
  s.Active = true;
  s.OnlineExcluded = false;
  s.CreatedAt = s.UpdatedAt = now;
  return s;
}

// Lays the walkway first and then fits the other pieces around whatever is occupied. The list of
// rectangles is taken by value because it grows with each piece placed.
std::vector<store::MapDecoration> kitDecorations(const std::string& establishment_id, const std::string& map_id,
                                                 const std::string& sea_side, std::vector<kitRect> occupied, double w,
                                                 double h, Instant now) {
  const bool top = sea_side == "top";
  std::vector<store::MapDecoration> out;
  auto make = [&](std::string kind, double x, double y, double rotation, double sw, double sh, std::string asset,
                  std::string variant) {
    store::MapDecoration d;
    d.ID = store::NewID();
    d.EstablishmentID = establishment_id;
    d.MapID = map_id;
    d.Kind = std::move(kind);
    d.X = x;
    d.Y = y;
    d.Rotation = rotation;
    d.Shape = {"rect", sw, sh};
    d.Asset = std::move(asset);
    if (!variant.empty()) d.Variant = std::move(variant);
    d.CreatedAt = d.UpdatedAt = now;
    out.push_back(std::move(d));
  };
  double entrance = top ? h - 30 : 30;
  if (w >= 180 && h >= 180) {
    // Rounds the long walkway down to whole 60-unit tiles and keeps one tile for the entrance. For
    // h = 220, l is 120: with the sea at the top it covers y 0 to 120 and the entrance 120 to 180;
    // with the sea at the bottom the entrance covers 0 to 60 and the walkway 60 to 180.
    const double l = 60 * std::floor((h - 60) / 60);
    const double ey = top ? 30 + l : 30;
    make("walkway", 30, ey, 0, 60, 60, "passerella_ingresso", "");
    make("walkway", 30, top ? l / 2 : 60 + l / 2, 0, 60, l, "passerella_verticale", "");
    // Reserves the left strip over the full height. The entrance sign, centred at x = 86 with size
    // 44, begins at 64 and just clears it.
    occupied.push_back({0, 0, 60, h});
    entrance = ey;
  }
  const double land = top ? h - 50 : 50;
  const double sea = top ? 28 : h - 28;
  // The order is the priority, as an earlier piece takes the space. At w = 400 the lifeguard tower
  // covers x 172 to 228, so "sedia_job", at 144 to 192, is left out.
  const std::vector<slot> slots{
      {"entrance", "ingresso", "", 86, entrance, 44, 0},
      {"bar", "bar", "", w - 130, land, 84, 0},
      {"shower", "doccia_doppia", "", 170, land, 56, 0},
      {"lifeguard", "torretta_bagnino", "", w / 2, sea, 56, 0},
      {"custom", "bandiera_mare", "green", w / 2 + 56, sea, 48, 0},
      {"custom", "wc", "", w - 270, land, 52, 0},
      {"custom", "dae", "", w - 212, land, 44, 0},
      {"custom", "rampa_accessibile", "", 112, sea, 52, 0},
      {"custom", "sedia_job", "", 168, sea, 48, 0},
      {"custom", "pattino_salvataggio", "", w / 2 - 76, sea, 56, top ? 270.0 : 90.0},
      {"custom", "palma", "", 240, top ? h - 46 : 46, 64, 0},
      {"custom", "palma_piccola", "", w - 40, top ? h - 56 : 56, 52, 0},
      {"custom", "fioriera_rotonda", "", 300, land, 40, 0},
      {"custom", "fioriera_rotonda", "", w - 320, land, 40, 0},
      {"custom", "salvagente_palo", "", w - 90, sea, 44, 0},
  };
  for (const auto& s : slots) {
    const double half = s.size / 2;
    const double x0 = s.x - half, y0 = s.y - half, x1 = s.x + half, y1 = s.y + half;
    // A piece that would stick out is dropped, not moved. At w = 160 the bar is centred at x = 30
    // with size 84 and would begin at -12.
    if (x0 < 0 || y0 < 0 || x1 > w || y1 > h) continue;
    if (std::ranges::any_of(occupied, [&](const kitRect& r) { return Overlaps(x0, y0, x1, y1, r); })) continue;
    occupied.push_back({x0, y0, x1, y1});
    make(s.kind, s.x, s.y, s.rotation, s.size, s.size, s.asset, s.variant);
  }
  return out;
}

// Turns the template into blocks of rows, sizes the map to hold them, generates the spots block by
// block and fits the decorations last, when all spots are known. Nothing is stored here; the
// caller gets the map, the spots by zone and the decorations.
laidOutMap layoutMap(const std::string& establishment_id, int sort_order, const MapSpec& m, int rows,
                     int spots_per_row, const I18nText& map_name, Instant now) {
  std::vector<layoutBlock> blocks;
  if (m.Grid) {
    // The grid comes first and so lies nearest the sea; its first two rows have zones of their
    // own.
    blocks.push_back({[](int i) { return i == 0 ? std::string("row1") : i == 1 ? std::string("row2") : "standard"; },
                      "umbrella", rows, spots_per_row, kSpotSpacing, "A"});
  }
  for (const auto& f : m.Fixed) {
    auto zone = f.Zone;
    blocks.push_back({[zone](int) { return zone; }, f.Kind, f.Rows, f.SpotsPerRow,
                      f.Kind == "gazebo" ? kGazeboSpacing : kSpotSpacing, f.FirstRow});
  }
  double w0 = 0;
  int total_rows = 0;
  for (const auto& b : blocks) {
    // Ten umbrellas span 9 * 60 = 540, which with both margins makes a map 700 wide.
    w0 = std::max(w0, (b.spots - 1) * b.spacingX);
    total_rows += b.rows;
  }
  const std::string sea = m.SeaSide == "bottom" ? "bottom" : "top";
  // 220 is the 140 before the first row plus 80 behind the last. Five rows give 500, with rows
  // from 140 to 420.
  const double h = 220 + kRowSpacing * std::max(total_rows - 1, 0);
  const double w = 2 * kMargin + w0;

  laidOutMap out;
  auto& map = out.map;
  map.ID = store::NewID();
  map.EstablishmentID = establishment_id;
  map.Name = m.Grid && !map_name.empty() ? map_name : m.Name;
  map.Width = static_cast<int>(w);
  map.Height = static_cast<int>(h);
  map.GridSize = 10;
  map.SeaSide = sea;
  map.SortOrder = sort_order;
  map.Version = 1;
  map.CreatedAt = map.UpdatedAt = now;

  std::vector<kitRect> occupied;
  int before = 0;
  for (const auto& b : blocks) {
    double y = kFirstRow + kRowSpacing * before;
    if (sea == "bottom") y = h - y;
    // Advanced before the generator runs, so a refused block still leaves its rows empty and the
    // later blocks keep their place.
    before += b.rows;
    beachmap::GenerateParams p;
    p.ZoneID = "template";
    p.Rows = b.rows;
    p.SpotsPerRow = b.spots;
    // Centres a narrower block under the widest one: four gazebos span 300, so within 540 they
    // start at 120 + 80 = 200.
    p.OriginX = (w0 - (b.spots - 1) * b.spacingX) / 2 + kMargin;
    p.OriginY = y;
    p.SpacingX = b.spacingX;
    p.SpacingY = kRowSpacing;
    p.RowLabelStyle = "letters";
    p.FirstRowLabel = b.firstRow;
    p.Kind = b.kind;
    p.SeaSide = sea;
    std::vector<store::Spot> generated;
    try {
      generated = beachmap::Generate(p);
    } catch (const configerr::ValidationError&) {
      continue;  // a block the generator refuses gives no spots
    }
    for (std::size_t k = 0; k < generated.size(); ++k) {
      // Integer division gives the row index, which relies on the generator returning the spots
      // row by row.
      auto code = b.zoneOf(static_cast<int>(k / static_cast<std::size_t>(b.spots)));
      auto& z = out.zones[code];
      // The first block to reach a zone sets its kind; a later block with the same zone code adds
      // spots but does not change it.
      if (z.spots.empty() && z.kind.empty()) z.kind = b.kind;
      const auto& g = generated[k];
      // Half the spot's drawn size plus some clearance: 30 + 9 for a gazebo, 20 + 6 for the rest.
      const double half = z.kind == "gazebo" ? 39 : 26;
      occupied.push_back({g.X - half, g.Y - half, g.X + half, g.Y + half});
      z.spots.push_back(g);
    }
  }
  out.decorations = kitDecorations(establishment_id, map.ID, sea, std::move(occupied), w, h, now);
  return out;
}

void insert(const std::string& label, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    auto e = std::current_exception();
    // A collision can show up as the database's unique violation or as the store's own conflict
    // error; both become the same configuration conflict.
    if (store::IsUniqueViolation(e) || errors::Is(e, store::ErrConflict))
      throw errors::WithDetail(configerr::ErrConfigConflict, label + " already exists");
    throw errors::Prefix("setup: insert " + label, e);
  }
}

}  // namespace velmora::setup
