/*
 * Checks how a beach map is reoriented when its sea side changes: which transform belongs to a
 * pair of sides, and what it does to the map size, spots, decorations and walkway tiles. Small
 * builders make a layout, ReorientLayout returns a transformed copy, and the tests compare it with
 * figures that can be worked out by hand. PreviewLayout then merges the stored layout with the
 * transformed one. Doubles are compared exactly through EXPECT_EQ, so the expected figures rely on
 * results being rounded to six decimals.
 */
#include "domain/beachmap/reorient.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "domain/configerr/configerr.h"

namespace velmora::beachmap {
namespace {

using configerr::FieldError;

store::Spot SpotAt(std::string id, double x, double y, double rotation) {
  store::Spot s;
  s.ID = std::move(id);
  // Copied from the member, since the id parameter has already been moved from.
  s.Label = s.ID;
  s.X = x;
  s.Y = y;
  s.Rotation = rotation;
  // The sides differ on purpose for the checks: a width and height swapped by a quarter turn would
  // show up as 1 by 3.
  s.Shape = {"rect", 3, 1};
  return s;
}

// The asset is optional because absent and empty are distinct inputs here: ReorientLayout hands an
// empty text back as it came, while PreviewLayout turns it into no value.
store::MapDecoration Decoration(std::string id, std::string kind, std::optional<std::string> asset, double x,
                                double y, double rotation, store::Shape shape) {
  store::MapDecoration d;
  d.ID = std::move(id);
  d.Kind = std::move(kind);
  d.Asset = std::move(asset);
  d.X = x;
  d.Y = y;
  d.Rotation = rotation;
  d.Shape = std::move(shape);
  return d;
}

// An empty side is accepted by this builder, which lets a test feed ReorientLayout a map whose own
// sea side is invalid.
Layout MapOf(int width, int height, int grid, std::string side) {
  Layout l;
  l.Map.ID = "m1";
  l.Map.Name = {{"it", "Spiaggia"}};
  l.Map.Width = width;
  l.Map.Height = height;
  l.Map.GridSize = grid;
  l.Map.SeaSide = std::move(side);
  l.Map.Version = 7;
  return l;
}

// Runs the call and returns the field errors of a ValidationError, or an empty list when nothing
// is thrown. An exception outside that type passes through and fails the test.
std::vector<FieldError> Errors(const std::function<void()>& f) {
  try {
    f();
  } catch (const configerr::ValidationError& e) {
    return e.Fields();
  }
  return {};
}

TEST(Reorient, TransformForEverySidePair) {
  struct Case {
    std::string from, to, want;
  };
  // The twelve ordered pairs of different sides are here, plus two where the side stays.
  // Neighbouring sides take a quarter turn. Opposite sides take a mirror, which leaves the
  // coordinate along the shore alone, where a half turn would reverse it.
  const Case cases[] = {
      {"top", "top", "none"},           {"top", "right", "rotate_cw"},      {"top", "bottom", "mirror_y"},
      {"top", "left", "rotate_ccw"},    {"right", "bottom", "rotate_cw"},   {"right", "left", "mirror_x"},
      {"right", "top", "rotate_ccw"},   {"bottom", "left", "rotate_cw"},    {"bottom", "top", "mirror_y"},
      {"bottom", "right", "rotate_ccw"}, {"left", "top", "rotate_cw"},      {"left", "right", "mirror_x"},
      {"left", "bottom", "rotate_ccw"}, {"left", "left", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseTransform(c.from, c.to), c.want) << c.from << " -> " << c.to;

  EXPECT_EQ(Errors([] { ChooseTransform("top", "north"); }),
            (std::vector<FieldError>{{"sea_side", "Valore non valido."}}));
  // The requested side is checked first.
  EXPECT_EQ(Errors([] { ChooseTransform("north", "Top"); }),
            (std::vector<FieldError>{{"sea_side", "Valore non valido."}}));
  // Now the requested side is valid and the map's own is empty. The path map.sea_side tells this
  // apart from a bad request, which is reported under sea_side.
  EXPECT_EQ(Errors([] { ReorientLayout("top", MapOf(10, 10, 1, "")); }),
            (std::vector<FieldError>{{"map.sea_side", "Lato mare della mappa non valido."}}));
}

TEST(Reorient, SpotsMoveTurnAndTheMapSwapsOnAQuarterTurn) {
  struct Case {
    std::string from, to, transform;
    int width, height;
    double x, y, rotation;
  };
  // The spot starts at (10, 5) with angle 30 on a 100 by 50 map. Clockwise gives (height - y, x) =
  // (45, 10) and 30 + 90 = 120. Counter-clockwise gives (y, width - x) = (5, 90) and 30 - 90,
  // brought round to 300. A mirror flips one coordinate and negates the angle, giving 330.
  const Case cases[] = {
      {"top", "bottom", "mirror_y", 100, 50, 10, 45, 330},
      {"top", "right", "rotate_cw", 50, 100, 45, 10, 120},
      {"top", "left", "rotate_ccw", 50, 100, 5, 90, 300},
      {"left", "right", "mirror_x", 100, 50, 90, 5, 330},
      {"top", "top", "none", 100, 50, 10, 5, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto doc = MapOf(100, 50, 5, c.from);
    doc.Spots = {SpotAt("s1", 10, 5, 30)};
    // The target side comes first here, whereas ChooseTransform takes the current side first.
    auto got = ReorientLayout(c.to, doc);
    EXPECT_EQ(got.Transform, c.transform);
    EXPECT_EQ(got.Layout.Map.SeaSide, c.to);
    EXPECT_EQ(got.Layout.Map.Width, c.width);
    EXPECT_EQ(got.Layout.Map.Height, c.height);
    EXPECT_EQ(got.Layout.Map.GridSize, 5);
    EXPECT_EQ(got.Layout.Map.Name, doc.Map.Name);
    const auto& s = got.Layout.Spots.at(0);
    EXPECT_EQ(s.X, c.x);
    EXPECT_EQ(s.Y, c.y);
    EXPECT_EQ(s.Rotation, c.rotation);
    EXPECT_EQ(s.Shape, (store::Shape{"rect", 3, 1}));  // the rotation carries the orientation
    // The input stays as it was.
    EXPECT_EQ(doc.Spots[0].X, 10);
    EXPECT_EQ(doc.Map.SeaSide, c.from);
  }
}

TEST(Reorient, FourQuarterTurnsComeBackExactly) {
  // The first turn cuts x to 33.333333. After that the turns subtract six-decimal values from
  // whole sizes, 610 - 33.333333 = 576.666667 and later back again, so no further digits are lost.
  auto doc = MapOf(610, 300, 7, "top");
  doc.Spots = {SpotAt("s1", 33.3333333333, 12.5, 359.9999999)};
  auto cur = doc;
  for (auto side : {"right", "bottom", "left", "top"}) cur = ReorientLayout(side, cur).Layout;
  EXPECT_EQ(cur.Map.Width, 610);
  EXPECT_EQ(cur.Map.Height, 300);
  EXPECT_EQ(cur.Spots[0].X, 33.333333);
  EXPECT_EQ(cur.Spots[0].Y, 12.5);
  // 359.9999999 rounds to 360 at six decimals, and 360 must then wrap to 0; rounding after the
  // wrap without a second look would leave 360.
  EXPECT_EQ(cur.Spots[0].Rotation, 0);
}

TEST(Reorient, SixDecimalsAndAngles) {
  auto doc = MapOf(100, 50, 1, "left");
  doc.Spots = {SpotAt("s1", 33.3333333333, 0, -0.0)};
  // Copies the spot, because the returned layout is gone at the end of the statement.
  auto got = ReorientLayout("right", doc).Layout.Spots[0];
  EXPECT_EQ(got.X, 66.666667);
  // A plain comparison cannot catch a negative zero, since -0.0 == 0; the sign bit has to be
  // looked at.
  EXPECT_FALSE(std::signbit(got.Rotation));

  struct Case {
    double in, want;
  };
  // The cases cover a value that rounds up to a full turn, a negative angle, more than one turn
  // (725.5 - 720 = 5.5), a tiny negative that must end as positive zero, and plain rounding.
  const Case angles[] = {{359.9999999, 0}, {-90, 270}, {725.5, 5.5}, {-0.0000001, 0}, {360, 0}, {12.3456789, 12.345679}};
  for (const auto& c : angles) {
    double got = NormalizeRotation6(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_FALSE(std::signbit(got)) << c.in;
  }
  // NaN goes through unchanged in kind, so it can still be recognised after normalising.
  EXPECT_TRUE(std::isnan(NormalizeRotation6(std::nan(""))));
  EXPECT_FALSE(std::signbit(Round6(-0.0000001)));
}

TEST(Reorient, DecorationAnglesUseTheBaseAngleUnderAMirror) {
  struct Case {
    std::string from, to, asset;
    double rotation, want;
  };
  // A mirror works on the angle plus a base angle that depends on the piece. From left to right
  // the curve ends at 270 - rotation, so 0 gives 270, and the corner at 10 gives 260; from top to
  // bottom the curve at 0 gives 90 and the end piece 180. Other assets just negate, 30 to 330.
  // Quarter turns ignore the base: 300 + 90 wraps to 30.
  const Case cases[] = {
      {"left", "right", "passerella_curva", 0, 270},     {"left", "right", "passerella_terminale", 0, 0},
      {"left", "right", "passerella_angolo", 10, 260},   {"top", "bottom", "passerella_curva", 0, 90},
      {"top", "bottom", "passerella_terminale", 0, 180}, {"top", "bottom", "bar", 30, 330},
      {"left", "right", "palma", 30, 330},               {"top", "right", "passerella_curva", 300, 30},
      {"top", "left", "passerella_terminale", 0, 270},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asset + " " + c.from + " -> " + c.to);
    auto doc = MapOf(500, 500, 7, c.from);
    doc.Decorations = {Decoration("d1", "custom", c.asset, 100, 100, c.rotation, {"rect", 40, 40})};
    EXPECT_EQ(ReorientLayout(c.to, doc).Layout.Decorations[0].Rotation, c.want);
  }
}

TEST(Reorient, StraightWalkwaysTurnIntoEachOther) {
  struct Case {
    std::string name, kind;
    std::optional<std::string> asset;
    std::string to;
    std::optional<std::string> want_asset;
    store::Shape want_shape;
    double want_rotation;
  };
  // On a quarter turn a straight piece swaps its asset and its width and height, and keeps angle
  // 15, because the swap already expresses the turn. Adding 90 as well would turn it twice. Under
  // a mirror the piece stays as it is and the angle becomes 345; the bar keeps its shape and gets
  // 15 + 90 = 105.
  const Case cases[] = {
      {"horizontal turned", "walkway", "passerella_orizzontale", "right", "passerella_verticale", {"rect", 60, 120}, 15},
      {"vertical turned", "custom", "passerella_verticale", "left", "passerella_orizzontale", {"rect", 60, 120}, 15},
      {"walkway without asset", "walkway", std::nullopt, "right", std::nullopt, {"rect", 60, 120}, 15},
      {"walkway with empty asset", "walkway", "", "left", "", {"rect", 60, 120}, 15},
      {"mirrored straight piece", "walkway", "passerella_orizzontale", "bottom", "passerella_orizzontale",
       {"rect", 120, 60}, 345},
      {"other decoration keeps its shape", "bar", std::nullopt, "right", std::nullopt, {"rect", 120, 60}, 105},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Grid 7 does not divide 60: nothing is snapped.
    auto doc = MapOf(1000, 1000, 7, "top");
    doc.Decorations = {Decoration("d1", c.kind, c.asset, 301, 203, 15, {"rect", 120, 60})};
    const auto d = ReorientLayout(c.to, doc).Layout.Decorations[0];
    EXPECT_EQ(d.Asset, c.want_asset);
    EXPECT_EQ(d.Shape, c.want_shape);
    EXPECT_EQ(d.Rotation, c.want_rotation);
  }
}

TEST(Reorient, WalkwayTilesStayOnTheSixtyGrid) {
  struct Case {
    std::string name;
    int grid;
    std::string to;
    store::MapDecoration in;
    double x, y;
  };
  // Top to left sends (60, 30) to (30, 610 - 60) = (30, 550). The turned tile is 120 high, so its
  // edge lies at 490; the nearest multiple of 60 is 480, which puts the centre at 540. That
  // correction needs a walkway tile, a grid that divides 60 and a tile on the sixty grid
  // beforehand, and the cases drop these conditions one at a time.
  const Case cases[] = {
      {"snapped", 20, "left", Decoration("d", "walkway", "passerella_orizzontale", 60, 30, 0, {"rect", 120, 60}), 30, 540},
      {"grid not dividing 60", 25, "left",
       Decoration("d", "walkway", "passerella_orizzontale", 60, 30, 0, {"rect", 120, 60}), 30, 550},
      {"walkway without asset is a horizontal tile", 60, "left",
       Decoration("d", "walkway", std::nullopt, 60, 30, 0, {"rect", 120, 60}), 30, 540},
      {"off the grid before", 20, "left",
       Decoration("d", "walkway", "passerella_orizzontale", 61, 30, 0, {"rect", 120, 60}), 30, 549},
      {"not a walkway tile", 20, "left", Decoration("d", "custom", "palma", 60, 30, 0, {"rect", 120, 60}), 30, 550},
      // A circle's height is its width.
      {"circle tile", 10, "left", Decoration("d", "custom", "passerella_croce", 30, 30, 0, {"circle", 60, 10}), 30, 570},
      // The snapped centre would leave the map: the unsnapped one stays.
      {"snap leaves the map", 10, "bottom",
       Decoration("d", "custom", "passerella_croce", 5, 5, 0, {"circle", 10, 10}), 5, 295},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = MapOf(610, 300, c.grid, "top");
    doc.Decorations = {c.in};
    const auto d = ReorientLayout(c.to, doc).Layout.Decorations[0];
    EXPECT_EQ(d.X, c.x);
    EXPECT_EQ(d.Y, c.y);
  }
}

TEST(Reorient, TileHelpers) {
  // The test is on edges, not centres: 60 - 120 / 2 = 0 and 30 - 60 / 2 = 0 are both multiples of
  // 60. The next case shows that a tiny floating-point error is tolerated.
  EXPECT_TRUE(TileOnGrid("rect", 60, 30, 120, 60));
  EXPECT_TRUE(TileOnGrid("rect", 90.0000000001, 30, 60, 60));
  EXPECT_FALSE(TileOnGrid("rect", 60, 31, 120, 60));
  EXPECT_TRUE(TileOnGrid("circle", 30, 90, 60, 7));
  EXPECT_FALSE(TileOnGrid("rect", 30, 90, 60, 7));
  EXPECT_EQ(SnapTileCentre(550, 120, 610), 540);
  EXPECT_EQ(SnapTileCentre(30 + 30, 60, 610), 90);  // edge at 30: halves go up
  EXPECT_EQ(SnapTileCentre(29.9, 60, 610), 30);
  // The edge at 90 would go up to 120 and the centre to 125, beyond 100, so the input comes back.
  // The next case likewise would leave the map on the low side.
  EXPECT_EQ(SnapTileCentre(95, 10, 100), 95);
  EXPECT_EQ(SnapTileCentre(-40, 60, 100), -40);
  EXPECT_TRUE(IsWalkwayTile("passerella_t"));
  EXPECT_FALSE(IsWalkwayTile("pontile"));
  EXPECT_FALSE(IsWalkwayTile(""));
}

TEST(Reorient, PreviewKeepsStoredRowsAndTakesOnlyWhatMoved) {
  auto current = MapOf(610, 300, 20, "top");
  auto spot = SpotAt("s1", 10, 20, 0);
  spot.ZoneID = "z1";
  current.Spots = {spot, SpotAt("s2", 100, 100, 45)};
  // The first piece lies on the sixty grid and is snapped to y 540 rather than 550; the second has
  // an empty asset, to see it become no value.
  current.Decorations = {Decoration("d1", "walkway", "passerella_orizzontale", 60, 30, 0, {"rect", 120, 60}),
                         Decoration("d2", "walkway", "", 301, 203, 0, {"rect", 120, 60})};
  auto reoriented = ReorientLayout("left", current).Layout;
  reoriented.Spots[0].Shape = {"circle", 9, 9};  // the preview never takes a spot's shape
  reoriented.Spots[0].Label = "changed";

  auto preview = PreviewLayout(current, reoriented);
  EXPECT_EQ(preview.Map.ID, "m1");
  EXPECT_EQ(preview.Map.Version, 7);
  EXPECT_EQ(preview.Map.Width, 300);
  EXPECT_EQ(preview.Map.Height, 610);
  EXPECT_EQ(preview.Map.SeaSide, "left");
  EXPECT_EQ(preview.Map.GridSize, 20);
  ASSERT_EQ(preview.Spots.size(), 2u);
  EXPECT_EQ(preview.Spots[0].X, 20);
  EXPECT_EQ(preview.Spots[0].Y, 600);
  EXPECT_EQ(preview.Spots[0].Rotation, 270);
  EXPECT_EQ(preview.Spots[0].Shape, (store::Shape{"rect", 3, 1}));
  EXPECT_EQ(preview.Spots[0].Label, "s1");
  EXPECT_EQ(preview.Spots[0].ZoneID, "z1");
  EXPECT_EQ(preview.Spots[1].Rotation, 315);
  ASSERT_EQ(preview.Decorations.size(), 2u);
  EXPECT_EQ(preview.Decorations[0].Asset, "passerella_verticale");
  EXPECT_EQ(preview.Decorations[0].Shape, (store::Shape{"rect", 60, 120}));
  EXPECT_EQ(preview.Decorations[0].X, 30);
  EXPECT_EQ(preview.Decorations[0].Y, 540);
  EXPECT_EQ(preview.Decorations[1].Asset, std::nullopt);  // an empty asset is none
}

TEST(Reorient, FutureAllocationsNeedAcknowledgement) {
  const std::vector<std::string> ids = {"s1", "s4"};
  EXPECT_NO_THROW(CheckFutureAllocations(0, false, {}));
  EXPECT_NO_THROW(CheckFutureAllocations(3, true, ids));
  // The ids must travel inside the exception, so it is caught by hand; ADD_FAILURE covers the case
  // where nothing is thrown.
  try {
    CheckFutureAllocations(3, false, ids);
    ADD_FAILURE() << "no error";
  } catch (const configerr::SpotsAllocatedError& e) {
    EXPECT_EQ(e.SpotIDs(), ids);
    EXPECT_TRUE(errors::Is(e, configerr::ErrSpotsHaveAllocations));
  }
}

}  // namespace
}  // namespace velmora::beachmap
