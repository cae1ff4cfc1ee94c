#pragma once
// Turning or mirroring a map's layout when its sea side changes. Pure: the map service reads the
// map, counts the future allocations, validates and saves.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/mapping.h"

namespace velmora::beachmap {

// "none", "rotate_cw", "rotate_ccw", "mirror_x" (left to right) or "mirror_y" (top to bottom).
// Screen coordinates: x to the right, y downwards.
using Transform = std::string;

// The part of a map document that moves. Of the map only width, height, grid size and sea side
// are read; every other member is carried over untouched.
struct Layout {
  store::Map Map;
  std::vector<store::Spot> Spots;
  std::vector<store::MapDecoration> Decorations;
};

struct Reoriented {
  beachmap::Layout Layout;
  beachmap::Transform Transform;
};

// Throws configerr::ValidationError: "sea_side" for a bad `to`, "map.sea_side" for a stored side
// that is not a sea side.
Transform ChooseTransform(std::string_view from, std::string_view to);

// The layout under the new sea side; the input is not changed. Throws as ChooseTransform.
Reoriented ReorientLayout(std::string_view to, const Layout& doc);

// The dry run's answer: the current rows, with only what the transform moved taken from the
// reoriented layout (matched by id).
Layout PreviewLayout(const Layout& current, const Layout& reoriented);

// Throws configerr::SpotsAllocatedError with the spots when future allocations exist and the
// caller did not acknowledge them.
void CheckFutureAllocations(std::int64_t future_allocations, bool acknowledged,
                            const std::vector<std::string>& spot_ids);

// The transform with the map's size before it.
class Geometry {
 public:
  Geometry(Transform t, double width, double height) : t_(std::move(t)), w_(width), h_(height) {}
  struct Point {
    double X = 0;
    double Y = 0;
    bool operator==(const Point&) const = default;
  };
  Point Move(double x, double y) const;
  // key: the illustration, whose base angle (if any) counts under a mirror; empty for a spot.
  double Rotation(std::string_view key, double angle) const;

 private:
  Transform t_;
  double w_;
  double h_;
};

// Six decimals, halves away from zero, never -0.
double Round6(double v);
// NormalizeRotation rounded to six decimals, 360 after rounding made 0.
double NormalizeRotation6(double angle);
// Left and top edges of the piece (centre x, y) on multiples of 60.
bool TileOnGrid(std::string_view shape_type, double x, double y, double w, double h);
// The centre whose edge lies on the nearest multiple of 60; c unchanged when that leaves 0..limit.
double SnapTileCentre(double c, double size, double limit);
bool IsWalkwayTile(std::string_view key);

}  // namespace velmora::beachmap
