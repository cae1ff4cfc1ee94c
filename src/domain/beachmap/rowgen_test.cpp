/*
 * Pins down the row generator: where spots land for each sea side, how labels and numbers are
 * formed, and which errors come back in which order. Most tests take the same small set of
 * parameters, change a few members and compare the generated spots or the collected field errors
 * with literal values. Others call the helpers directly: row label parsing and formatting, label
 * clashes, the zone check and the message builders.
 */
#include "domain/beachmap/rowgen.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmora::beachmap {
namespace {

using configerr::FieldError;

// Two rows of three, with different spacings along and across the rows, so that mixing up the two
// axes changes the coordinates. Members left out take Generate's defaults.
GenerateParams TwoByThree() {
  return {.ZoneID = "z1", .Rows = 2, .SpotsPerRow = 3, .OriginX = 10, .OriginY = 10, .SpacingX = 2, .SpacingY = 3};
}

// An empty list means that Generate accepted the parameters. The single errors thrown during the
// layout arrive here as well, in the same form as the collected ones.
std::vector<FieldError> Errors(const GenerateParams& p) {
  try {
    Generate(p);
  } catch (const configerr::ValidationError& e) {
    return e.Fields();
  }
  return {};
}

struct Placed {
  std::string Label;
  double X, Y;
};

// The sizes are asserted before the loop, which indexes got by the length of want. The order
// matters too: spots are expected row by row, and within a row in numbering order.
void ExpectPlaced(const std::vector<store::Spot>& got, const std::vector<Placed>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Label, want[i].Label) << i;
    EXPECT_EQ(got[i].X, want[i].X) << want[i].Label;
    EXPECT_EQ(got[i].Y, want[i].Y) << want[i].Label;
  }
}

TEST(RowGen, DefaultsAtTheTop) {
  auto spots = Generate(TwoByThree());
  ExpectPlaced(spots, {{"A1", 10, 10}, {"A2", 12, 10}, {"A3", 14, 10}, {"B1", 10, 13}, {"B2", 12, 13}, {"B3", 14, 13}});
  for (const auto& s : spots) {
    EXPECT_EQ(s.ID, "");
    EXPECT_EQ(s.ZoneID, "z1");
    EXPECT_EQ(s.Kind, "umbrella");
    // No asset was asked for, so the optional stays unset rather than holding an empty text.
    EXPECT_FALSE(s.Asset);
    EXPECT_EQ(s.Rotation, 0);
    // 0.8 times the smaller spacing, min(2, 3), gives a diameter of 1.6.
    EXPECT_EQ(s.Shape, (store::Shape{"circle", 1.6, 1.6}));
    EXPECT_TRUE(s.MaxExtra.empty());
    EXPECT_FALSE(s.PriceCategoryOverride);
    EXPECT_TRUE(s.Attributes.empty());
    EXPECT_TRUE(s.Active);
    EXPECT_FALSE(s.OnlineExcluded);
  }
  // Index 4 is the second spot of the second row, since each row holds three; its row label and
  // number are kept separately from the joined label "B2".
  EXPECT_EQ(spots[4].RowLabel, "B");
  EXPECT_EQ(spots[4].Number, 2);
}

TEST(RowGen, SeaSideAndDirectionSteer) {
  struct Case {
    std::string side, direction;
    double rotation;
    std::vector<Placed> want;
  };
  // A1 sits at the origin in each case and the steps lead away from it. Bottom takes y down by 3
  // per row; left and right move spots along y and rows along x, with opposite signs. Right to
  // left reverses the steps inside a row but not the row step: with the sea left, B1 is still at
  // (13, 10). The empty direction stands for left to right.
  const Case cases[] = {
      {"bottom", "", 0, {{"A1", 10, 10}, {"A2", 12, 10}, {"A3", 14, 10}, {"B1", 10, 7}, {"B2", 12, 7}, {"B3", 14, 7}}},
      {"left", "", 90, {{"A1", 10, 10}, {"A2", 10, 12}, {"A3", 10, 14}, {"B1", 13, 10}, {"B2", 13, 12}, {"B3", 13, 14}}},
      {"right", "", 90, {{"A1", 10, 10}, {"A2", 10, 12}, {"A3", 10, 14}, {"B1", 7, 10}, {"B2", 7, 12}, {"B3", 7, 14}}},
      {"top", "rtl", 0, {{"A1", 10, 10}, {"A2", 8, 10}, {"A3", 6, 10}, {"B1", 10, 13}, {"B2", 8, 13}, {"B3", 6, 13}}},
      {"left", "rtl", 90, {{"A1", 10, 10}, {"A2", 10, 8}, {"A3", 10, 6}, {"B1", 13, 10}, {"B2", 13, 8}, {"B3", 13, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side + " " + c.direction);
    auto p = TwoByThree();
    p.SeaSide = c.side;
    p.Direction = c.direction;
    auto spots = Generate(p);
    ExpectPlaced(spots, c.want);
    // With no rotation given, a sea at the left or right turns the spots by 90 degrees; checking
    // the first is enough to see the default, as one angle is computed for the run.
    EXPECT_EQ(spots[0].Rotation, c.rotation);
  }
}

TEST(RowGen, LabelsAndNumbering) {
  struct Case {
    std::string name;
    GenerateParams p;
    std::vector<std::string> labels;
  };
  // Builds a case from the shared parameters: the lambda changes a fresh copy, so cases cannot
  // affect each other.
  auto with = [](auto f) {
    auto p = TwoByThree();
    f(p);
    return p;
  };
  // Continuous numbering carries on across rows, A3 then B4, while the default restarts. That is
  // why a format of just {number} works with continuous numbers or with a single row. In the
  // "numbers" case "11" is row 1 followed by number 1, not eleven.
  const Case cases[] = {
      {"continuous", with([](auto& p) { p.Numbering = "continuous"; }), {"A1", "A2", "A3", "B4", "B5", "B6"}},
      {"start 0", with([](auto& p) { p.NumberStart = 0; }), {"A0", "A1", "A2", "B0", "B1", "B2"}},
      {"number only, continuous",
       with([](auto& p) {
         p.Numbering = "continuous";
         p.LabelFormat = "{number}";
       }),
       {"1", "2", "3", "4", "5", "6"}},
      {"number only, one row",
       with([](auto& p) {
         p.Rows = 1;
         p.LabelFormat = "{number}";
       }),
       {"1", "2", "3"}},
      {"lower-case first row", with([](auto& p) { p.FirstRowLabel = " aa "; }), {"AA1", "AA2", "AA3", "AB1", "AB2", "AB3"}},
      {"numbers", with([](auto& p) { p.RowLabelStyle = "numbers"; }), {"11", "12", "13", "21", "22", "23"}},
      {"numbers from 0",
       with([](auto& p) {
         p.RowLabelStyle = "numbers";
         p.FirstRowLabel = "0";
         p.LabelFormat = "{row}-{number}";
       }),
       {"0-1", "0-2", "0-3", "1-1", "1-2", "1-3"}},
      // Text put in by a replacement is not read again as a placeholder; spaces are trimmed.
      {"single pass",
       with([](auto& p) {
         p.Rows = 1;
         p.SpotsPerRow = 1;
         p.RowLabelStyle = "numbers";
         // After the spaces are trimmed, {row} gives 1, the next brace is plain text, {number}
         // gives 1, its extra closing brace stays, and the unclosed "{row" is copied as it stands.
         p.LabelFormat = "  {row}{{number}}{row  ";
       }),
       {"1{1}{row"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& s : Generate(c.p)) got.push_back(s.Label);
    EXPECT_EQ(got, c.labels);
  }
}

TEST(RowGen, RowLabels) {
  struct Case {
    std::string style;
    int first, row;
    std::string want;
  };
  // The letter cases sit at the points where the length changes. Index 25 plus row 1 gives 27,
  // which is AA; 700 plus 1 gives 702, the last two-letter label ZZ; 701 plus 1 gives 703, AAA.
  // Numeric rows may go beyond the 9999 allowed for the first one: 9999 + 51 = 10050.
  const Case cases[] = {{"letters", 0, 0, "A"},     {"letters", 25, 0, "Z"},     {"letters", 25, 1, "AA"},
                        {"letters", 25, 2, "AB"},   {"letters", 700, 1, "ZZ"},   {"letters", 701, 1, "AAA"},
                        {"numbers", 1, 2, "3"},     {"numbers", 0, 0, "0"},      {"numbers", 9999, 51, "10050"}};
  for (const auto& c : cases) EXPECT_EQ(RowLabelAt(c.style, c.first, c.row), c.want) << c.style << c.first << c.row;
}

TEST(RowGen, FirstRowParse) {
  const FieldError letters{"first_row_label", "Usa solo lettere (es. A)."};
  const FieldError three{"first_row_label", "Massimo 3 lettere."};
  const FieldError number{"first_row_label", "Usa un numero tra 0 e 9999."};
  struct Case {
    std::string style, label;
    std::expected<int, FieldError> want;
  };
  // Empty labels differ by style: index 0 for letters, 1 for numbers. "ABCD1" shows that a wrong
  // character outranks excess length, and the long digit strings that leading zeros are harmless
  // while a huge number is refused instead of overflowing.
  const Case cases[] = {
      {"letters", "", 0},
      {"letters", "A", 0},
      {"letters", "z", 25},
      {"letters", "AA", 26},
      {"letters", "ZZZ", 18277},
      {"letters", "ABCD", std::unexpected(three)},
      {"letters", "ABCD1", std::unexpected(letters)},
      {"letters", "A1", std::unexpected(letters)},
      {"letters", "\xc3\xa0", std::unexpected(letters)},
      {"numbers", "", 1},
      {"numbers", "0", 0},
      {"numbers", "+12", 12},
      {"numbers", "-0", 0},
      {"numbers", "9999", 9999},
      {"numbers", "000000000000042", 42},
      {"numbers", "10000", std::unexpected(number)},
      {"numbers", "-1", std::unexpected(number)},
      {"numbers", "1a", std::unexpected(number)},
      {"numbers", "+", std::unexpected(number)},
      {"numbers", "99999999999999999999", std::unexpected(number)},
      {"roman", "", std::unexpected(FieldError{"row_label_style", "Valore non valido (letters, numbers)."})},
  };
  // Comparing two std::expected objects covers both outcomes, the parsed value or the field and
  // message of the error.
  for (const auto& c : cases) EXPECT_EQ(ParseFirstRow(c.style, c.label), c.want) << c.style << " " << c.label;
}

TEST(RowGen, CoordinatesAndShapesRoundToHundredths) {
  GenerateParams p{.ZoneID = "z", .Rows = 1, .SpotsPerRow = 2, .SpacingX = 2.125, .SpacingY = 3};
  auto spots = Generate(p);
  EXPECT_EQ(spots[1].X, 2.13);  // 212.5 rounds half away from zero
  // The shape is rounded on its own: 0.8 * 2.125 = 1.7.
  EXPECT_EQ(spots[1].Shape.W, 1.7);

  // Right to left from origin 1 the second spot is at 1 - 0.3333 = 0.6667, stored as 0.67. The
  // diameter 0.8 * 0.3333 = 0.26664 becomes 0.27.
  p.SpacingX = 0.3333;
  p.SpacingY = 5;
  p.Direction = "rtl";
  p.OriginX = 1;
  spots = Generate(p);
  EXPECT_EQ(spots[1].X, 0.67);
  EXPECT_EQ(spots[1].Shape, (store::Shape{"circle", 0.27, 0.27}));

  // Given shape, rotation and properties go to every spot unchanged, the angle normalised.
  p = TwoByThree();
  p.SeaSide = "left";
  p.Shape = store::Shape{"rect", 1, 2};
  // An explicit angle replaces the 90 degrees that the left sea side would otherwise give, and -90
  // is brought round to 270.
  p.Rotation = -90;
  p.Kind = "sunbed";
  p.Asset = "lettino";
  p.Capacity = {{"lettino", 2}};
  spots = Generate(p);
  for (const auto& s : spots) {
    EXPECT_EQ(s.Shape, (store::Shape{"rect", 1, 2}));
    EXPECT_EQ(s.Rotation, 270);
    EXPECT_EQ(s.Kind, "sunbed");
    EXPECT_EQ(s.Asset, "lettino");
    EXPECT_EQ(s.Capacity, (std::map<std::string, std::int64_t>{{"lettino", 2}}));
  }
}

TEST(RowGen, ParameterErrorsInOrder) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Nearly each member is wrong at once, to show that the checks do not stop at the first fault.
  // The style stays valid so that the label "A1" is what gets refused. Since these errors are
  // thrown together before the layout starts, nothing about the generated labels can appear in the
  // list.
  GenerateParams p{.ZoneID = "",
                   .Rows = 53,
                   .SpotsPerRow = 0,
                   .OriginX = nan,
                   .OriginY = inf,
                   .SpacingX = 0,
                   .SpacingY = nan,
                   .RowLabelStyle = "letters",
                   .FirstRowLabel = "A1",
                   .NumberStart = -1,
                   .Numbering = "both",
                   .Direction = "up",
                   .LabelFormat = "{row}",
                   .Kind = "boat",
                   .Asset = "albero",
                   .Shape = store::Shape{"star", 0, inf},
                   .Rotation = nan,
                   .Capacity = {{"Lettino", -1}, {"ok", 1}, {"sdraio", -2}},
                   .SeaSide = "north"};
  // The whole list is compared, so reordering the checks in Generate breaks this test. "Lettino"
  // appears twice, once for its capital and once for -1, and the valid "ok" not at all. The format
  // "{row}" yields a single entry.
  EXPECT_EQ(Errors(p), (std::vector<FieldError>{
                           {"rows", "Deve essere tra 1 e 52."},
                           {"spots_per_row", "Deve essere tra 1 e 200."},
                           {"spacing_x", "Deve essere maggiore di zero."},
                           {"spacing_y", "Deve essere maggiore di zero."},
                           {"origin_x", "Numero non valido."},
                           {"origin_y", "Numero non valido."},
                           {"zone_id", "Obbligatoria."},
                           {"kind", "Tipo di postazione non valido."},
                           {"asset", "Illustrazione non valida per una postazione prenotabile."},
                           {"numbering", "Valore non valido (per_row, continuous)."},
                           {"direction", "Valore non valido (ltr, rtl)."},
                           {"sea_side", "Valore non valido."},
                           {"number_start", "Deve essere un intero non negativo."},
                           {"rotation", "Numero non valido."},
                           {"shape.type", "Valore non valido (circle, rect)."},
                           {"shape.w", "Deve essere maggiore di zero."},
                           {"shape.h", "Deve essere maggiore di zero."},
                           {"capacity.Lettino", "Codice componente non valido."},
                           {"capacity.Lettino", "Deve essere un intero non negativo."},
                           {"capacity.sdraio", "Deve essere un intero non negativo."},
                           {"label_format", "Deve contenere {number}."},
                           {"first_row_label", "Usa solo lettere (es. A)."},
                       }));
}

TEST(RowGen, SingleErrors) {
  struct Case {
    std::string name;
    GenerateParams p;
    FieldError want;
  };
  auto with = [](auto f) {
    auto p = TwoByThree();
    f(p);
    return p;
  };
  // The first cases fail while parameters are checked; the last two fail during the layout, where
  // an exception carries one entry. "Postazione-fila-A1" has 18 characters. With eleven numeric
  // rows of eleven, row 1 number 11 makes "111" first and row 11 number 1 makes it again.
  const Case cases[] = {
      {"per row without row", with([](auto& p) { p.LabelFormat = "{number}"; }),
       {"label_format", "Con la numerazione per fila deve contenere {row}."}},
      {"bad style", with([](auto& p) { p.RowLabelStyle = "roman"; }),
       {"row_label_style", "Valore non valido (letters, numbers)."}},
      {"numbers out of range",
       with([](auto& p) {
         p.RowLabelStyle = "numbers";
         p.FirstRowLabel = "10000";
       }),
       {"first_row_label", "Usa un numero tra 0 e 9999."}},
      {"four letters", with([](auto& p) { p.FirstRowLabel = "ABCD"; }), {"first_row_label", "Massimo 3 lettere."}},
      {"control character", with([](auto& p) { p.LabelFormat = "{row}\x1B{number}"; }),
       {"label_format", "Il testo contiene caratteri non ammessi."}},
      {"label too long", with([](auto& p) { p.LabelFormat = "Postazione-fila-{row}{number}"; }),
       {"label_format", "Le etichette generate devono avere da 1 a 16 caratteri (es. \"Postazione-fila-A1\")."}},
      {"repeated labels",
       with([](auto& p) {
         p.RowLabelStyle = "numbers";
         p.FirstRowLabel = "1";
         p.Rows = 11;
         p.SpotsPerRow = 11;
         p.LabelFormat = "{row}{number}";
       }),
       {"label_format", "Il formato genera etichette ripetute (111)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list must hold exactly the wanted entry, so an additional error fails the case as well.
    EXPECT_EQ(Errors(c.p), std::vector<FieldError>{c.want});
  }
  // 16 characters pass; the seventeenth, counted in code points, does not.
  auto p = TwoByThree();
  p.Rows = 1;
  p.SpotsPerRow = 1;
  // Fourteen two-byte letters plus "A1" make 16 characters but 30 bytes, so a limit counted in
  // bytes would refuse this label.
  p.LabelFormat = "\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8\xc3\xa8"
                  "\xc3\xa8\xc3\xa8{row}{number}";
  EXPECT_EQ(Generate(p)[0].Label.size(), 30u);
  p.LabelFormat = "x" + p.LabelFormat;
  EXPECT_EQ(Errors(p).at(0).Field, "label_format");
}

TEST(RowGen, NumbersThatWouldWrapAreRefused) {
  auto p = TwoByThree();
  p.Numbering = "continuous";
  // Six continuous numbers from the limit minus 5 end exactly on the limit, so this start is the
  // last one accepted. One higher is refused, and the message names the start above as the upper
  // bound.
  p.NumberStart = std::numeric_limits<int>::max() - 5;
  EXPECT_EQ(Generate(p).back().Number, std::numeric_limits<int>::max());
  p.NumberStart = std::numeric_limits<int>::max() - 4;
  EXPECT_EQ(Errors(p), (std::vector<FieldError>{{"number_start", "Deve essere tra 0 e 2147483642."}}));
}

// Generate throws on a repeated label, so getting 10400 spots back already proves them distinct.
// Rows A to Z and AA to AZ make 52, and from the default origin of 0 the last spot lies 199 steps
// along and 51 rows down.
TEST(RowGen, LargestRunKeepsEveryLabelDistinct) {
  GenerateParams p{.ZoneID = "z", .Rows = 52, .SpotsPerRow = 200, .SpacingX = 1, .SpacingY = 1};
  auto spots = Generate(p);
  ASSERT_EQ(spots.size(), 10400u);
  EXPECT_EQ(spots.back().Label, "AZ200");
  EXPECT_EQ(spots.back().X, 199);
  EXPECT_EQ(spots.back().Y, 51);
}

TEST(RowGen, ConflictsAndTheirList) {
  GenerateParams p{.ZoneID = "z", .Rows = 1, .SpotsPerRow = 3, .SpacingX = 1, .SpacingY = 1};
  auto generated = Generate(p);
  // The existing labels are listed in a different order from the generated ones, to show that the
  // clashes follow generation order: A2 before A3.
  std::vector<store::Spot> existing(3);
  existing[0].Label = "A3";
  existing[1].Label = "a1";  // byte for byte: case matters
  existing[2].Label = "A2";
  auto clashes = ConflictingLabels(generated, existing);
  EXPECT_EQ(clashes, (std::vector<std::string>{"A2", "A3"}));
  EXPECT_EQ(LabelList(clashes), "[A2 A3]");
  EXPECT_TRUE(ConflictingLabels(generated, {}).empty());
}

TEST(RowGen, PreviewZoneAndSpotEntries) {
  store::Zone seat{.ID = "z1", .MapID = "m1", .AssignmentMode = "seat"};
  store::Zone elsewhere = seat;
  elsewhere.MapID = "m2";
  store::Zone nowhere = seat;
  nowhere.MapID.reset();
  store::Zone quantity = seat;
  quantity.AssignmentMode = "quantity";
  // Breaks two rules at once, the mode and the map, so that the order of the checks becomes
  // visible.
  store::Zone quantity_elsewhere = quantity;
  quantity_elsewhere.MapID = "m2";
  struct Case {
    std::string name;
    const store::Zone* zone;
    std::vector<FieldError> want;
  };
  // The cases hold pointers to the zones above, which must therefore outlive the loop. The null
  // pointer stands for a zone that was not found.
  const Case cases[] = {
      {"missing", nullptr, {{"zone_id", "Zona inesistente."}}},
      {"on this map", &seat, {}},
      {"zone mode", &quantity, {{"zone_id", "Le zone a quantità non hanno postazioni."}}},
      {"another map", &elsewhere, {{"zone_id", "La zona non appartiene a questa mappa."}}},
      {"no map", &nowhere, {{"zone_id", "La zona non appartiene a questa mappa."}}},
      {"one entry at most", &quantity_elsewhere, {{"zone_id", "La zona non appartiene a questa mappa."}}},
  };
  for (const auto& c : cases) {
    // A new collector for each case, since entries would otherwise pile up from one case to the
    // next.
    configerr::ValidationError v;
    CheckGenerateZone(v, c.zone, "m1");
    EXPECT_EQ(v.Fields(), c.want) << c.name;
  }
  // The position is printed as given, without adding one, so the caller counts from 1.
  EXPECT_EQ(SpotProblem("B3", 6, "Fuori dai limiti della mappa"),
            (FieldError{"spots", "La postazione B3 (n. 6) non è valida: Fuori dai limiti della mappa. Controlla "
                                 "origine, distanze e forma."}));
}

}  // namespace
}  // namespace velmora::beachmap
