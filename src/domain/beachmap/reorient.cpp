/*
 * Turns or mirrors a map layout so that its sea lies on another side, working on copies in memory
 * with no store access. ChooseTransform picks a quarter turn or a mirror from the two sides,
 * Geometry applies it to points and angles, and ReorientLayout runs it over the spots and
 * decorations. Walkway pieces that sat on the tile grid are snapped back onto it after the move,
 * as the new map size need not be a multiple of the tile. PreviewLayout then lays the moved values
 * over the current rows for a dry run.
 */
#include "domain/beachmap/reorient.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "domain/beachmap/rowgen.h"
#include "domain/configerr/configerr.h"

namespace velmora::beachmap {
namespace {

constexpr double kTile = 60;
constexpr std::string_view kHorizontal = "passerella_orizzontale";
constexpr std::string_view kVertical = "passerella_verticale";

// Must stay in ascending order, because IsWalkwayTile does a binary search on it.
constexpr std::array<std::string_view, 8> kWalkwayTiles = {
    "passerella_angolo",      "passerella_croce", "passerella_curva",     "passerella_ingresso",
    "passerella_orizzontale", "passerella_t",     "passerella_terminale", "passerella_verticale",
};

// The direction in degrees that these illustrations face at rotation 0. Pieces without one need
// just their sign flipped under a mirror.
std::optional<double> BaseAngle(std::string_view key) {
  if (key == "passerella_angolo" || key == "passerella_curva") return -45;
  if (key == "passerella_terminale") return 90;
  return std::nullopt;
}

// Numbers the sides clockwise from the top, so a difference of 1 is a clockwise quarter turn.
// Other values fall through to 3, which is why ChooseTransform validates both sides first.
int SideNumber(std::string_view side) {
  if (side == "top") return 0;
  if (side == "right") return 1;
  if (side == "bottom") return 2;
  return 3;
}

// The tolerance absorbs the error left by dividing by the tile size.
bool NearInteger(double f) { return std::abs(f - std::round(f)) < 0.000001; }

bool Quarter(std::string_view t) { return t == "rotate_cw" || t == "rotate_ccw"; }

}  // namespace

double Round6(double v) {
  double r = std::round(v * 1000000) / 1000000;
  // A negative zero compares equal to 0 and is replaced by a plain one: -0.0000001 rounds to -0
  // and comes back as 0.
  return r == 0 ? 0.0 : r;
}

double NormalizeRotation6(double angle) {
  double r = Round6(NormalizeRotation(angle));
  // Rounding can push an angle back up to the full circle: 359.9999999 becomes 360 and is returned
  // as 0.
  return r >= 360 ? 0.0 : r;
}

bool TileOnGrid(std::string_view shape_type, double x, double y, double w, double h) {
  if (!NearInteger((x - 0.5 * w) / kTile)) return false;
  // A circle has no height of its own, so its width stands in for it.
  if (shape_type == "circle") h = w;
  return NearInteger((y - 0.5 * h) / kTile);
}

double SnapTileCentre(double c, double size, double limit) {
  // The edge, not the centre, is rounded to the tile. Centre 910 with size 60 has its edge at 880;
  // 880 / 60 + 0.5 is about 15.17, so k is 15 and the centre becomes 930.
  const double k = std::floor(0.5 + (c - 0.5 * size) / kTile);
  const double n = Round6(kTile * k + 0.5 * size);
  return (n < 0 || n > limit) ? c : n;
}

bool IsWalkwayTile(std::string_view key) { return std::ranges::binary_search(kWalkwayTiles, key); }

// Turns swap the axes as well as the values. On a map 100 wide and 60 high, rotate_cw takes the
// top left corner (0, 0) to (60, 0), the top right of the turned map.
Geometry::Point Geometry::Move(double x, double y) const {
  if (t_ == "mirror_x") return {Round6(w_ - x), Round6(y)};
  if (t_ == "mirror_y") return {Round6(x), Round6(h_ - y)};
  if (t_ == "rotate_cw") return {Round6(h_ - y), Round6(x)};
  if (t_ == "rotate_ccw") return {Round6(y), Round6(w_ - x)};
  return {x, y};
}

// A mirror reflects the direction the piece faces, base angle plus rotation. For a base of -45 and
// r = 0, mirror_x gives 180 + 90 = 270: the piece faced -45 and now faces 225, its reflection.
double Geometry::Rotation(std::string_view key, double r) const {
  const auto b = BaseAngle(key);
  if (t_ == "mirror_x") return NormalizeRotation6(b ? 180 - r - 2 * *b : -r);
  if (t_ == "mirror_y") return NormalizeRotation6(b ? -r - 2 * *b : -r);
  if (t_ == "rotate_cw") return NormalizeRotation6(r + 90);
  if (t_ == "rotate_ccw") return NormalizeRotation6(r - 90);
  return r;
}

Transform ChooseTransform(std::string_view from, std::string_view to) {
  if (!IsSeaSide(to)) throw configerr::Invalid("sea_side", "Valore non valido.");
  if (!IsSeaSide(from)) throw configerr::Invalid("map.sea_side", "Lato mare della mappa non valido.");
  if (from == to) return "none";
  // Adding 4 keeps the remainder non-negative. From top to left is 3, a counterclockwise turn;
  // from left to right is 2, opposite sides, hence a mirror along that axis.
  switch ((SideNumber(to) - SideNumber(from) + 4) % 4) {
    case 1:
      return "rotate_cw";
    case 3:
      return "rotate_ccw";
    default:
      return (from == "top" || from == "bottom") ? "mirror_y" : "mirror_x";
  }
}

Reoriented ReorientLayout(std::string_view to, const Layout& doc) {
  Reoriented out{.Layout = doc, .Transform = ChooseTransform(doc.Map.SeaSide, to)};
  Layout& res = out.Layout;
  res.Map.SeaSide = std::string(to);
  const auto& t = out.Transform;
  if (t == "none") return out;

  // Built from the old size, which Move needs; the result's width and height are swapped only
  // afterwards.
  const Geometry g(t, doc.Map.Width, doc.Map.Height);
  if (Quarter(t)) std::swap(res.Map.Width, res.Map.Height);

  for (auto& s : res.Spots) {
    auto p = g.Move(s.X, s.Y);
    s.X = p.X;
    s.Y = p.Y;
    s.Rotation = g.Rotation("", s.Rotation);
  }

  const int grid = doc.Map.GridSize;
  // Snapping applies only when the map's grid step divides 60, such as 10, 20 or 30. A grid size
  // of 0 rules it out and must be tested before the remainder.
  const bool tile_aligned = grid > 0 && static_cast<int>(kTile) % grid == 0;
  for (auto& d : res.Decorations) {
    const bool has_asset = d.Asset && !d.Asset->empty();
    // A walkway without an asset is treated as the horizontal piece.
    const std::string key = has_asset ? *d.Asset : (d.Kind == "walkway" ? std::string(kHorizontal) : std::string());
    // Decided on the old position and size, so it has to come before the move. A piece that was
    // off the grid is not pulled onto it.
    const bool tile = tile_aligned && IsWalkwayTile(key) && TileOnGrid(d.Shape.Type, d.X, d.Y, d.Shape.W, d.Shape.H);
    auto p = g.Move(d.X, d.Y);
    d.X = p.X;
    d.Y = p.Y;
    // Straight pieces turn by swapping their sides and taking the other illustration, so their
    // rotation stays as it is. Adding 90 degrees too would turn them twice.
    if (Quarter(t) && (key == kHorizontal || key == kVertical)) {
      std::swap(d.Shape.W, d.Shape.H);
      if (has_asset) d.Asset = std::string(*d.Asset == kHorizontal ? kVertical : kHorizontal);
    } else {
      d.Rotation = g.Rotation(key, d.Rotation);
    }
    if (tile) {
      const double h = d.Shape.Type == "circle" ? d.Shape.W : d.Shape.H;
      // Uses the size after any swap and the new map's limits.
      d.X = SnapTileCentre(d.X, d.Shape.W, res.Map.Width);
      d.Y = SnapTileCentre(d.Y, h, res.Map.Height);
    }
  }
  return out;
}

Layout PreviewLayout(const Layout& current, const Layout& reoriented) {
  Layout out = current;
  out.Map.Width = reoriented.Map.Width;
  out.Map.Height = reoriented.Map.Height;
  out.Map.SeaSide = reoriented.Map.SeaSide;

  // The keys are views of the ids in reoriented, which outlives this map.
  std::unordered_map<std::string_view, const store::Spot*> spots;
  spots.reserve(reoriented.Spots.size());
  for (const auto& s : reoriented.Spots) spots.emplace(s.ID, &s);
  for (auto& s : out.Spots) {
    auto it = spots.find(s.ID);
    // Rows without a counterpart keep their current values.
    if (it == spots.end()) continue;
    s.X = it->second->X;
    s.Y = it->second->Y;
    s.Rotation = it->second->Rotation;
  }

  std::unordered_map<std::string_view, const store::MapDecoration*> decorations;
  decorations.reserve(reoriented.Decorations.size());
  for (const auto& d : reoriented.Decorations) decorations.emplace(d.ID, &d);
  for (auto& d : out.Decorations) {
    auto it = decorations.find(d.ID);
    if (it == decorations.end()) continue;
    const auto& r = *it->second;
    d.X = r.X;
    d.Y = r.Y;
    d.Rotation = r.Rotation;
    d.Shape = r.Shape;
    d.Asset = (r.Asset && !r.Asset->empty()) ? r.Asset : std::nullopt;
  }
  return out;
}

void CheckFutureAllocations(std::int64_t future_allocations, bool acknowledged,
                            const std::vector<std::string>& spot_ids) {
  if (future_allocations > 0 && !acknowledged) throw configerr::SpotsAllocatedError(spot_ids);
}

}  // namespace velmora::beachmap
