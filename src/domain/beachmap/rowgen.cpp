/*
 * Generates labelled rows of spots on a beach map and provides the checks around that step.
 * Generate fills in defaults, collects the parameter errors into one ValidationError, and then
 * lays out the rows with step vectors chosen from the sea side and direction. Faults that show up
 * just from the numbers or finished labels are thrown singly afterwards. The remaining functions
 * compare the result with existing labels, check the target zone and word the messages. No state
 * is kept between calls.
 */
#include "domain/beachmap/rowgen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/freetext.h"
#include "core/text.h"

namespace velmora::beachmap {
namespace {

// Together with the spots per row this bounds one run at 52 * 200 = 10400 spots.
constexpr int kMaxRows = 52;
constexpr int kMaxSpotsPerRow = 200;
// Counted with RuneCount, not in bytes, so an accented letter costs one.
constexpr int kMaxLabel = 16;

constexpr std::array<std::string_view, 9> kSpotKinds = {"umbrella", "gazebo", "tent",   "palm",   "custom",
                                                        "sunbed",   "daybed", "cabana", "hammock"};

// Ascending byte order: membership is a binary search.
constexpr std::array<std::string_view, 27> kSpotAssets = {
    "amaca",
    "cabana",
    "daybed",
    "gazebo",
    "gazebo_lettini",
    "gazebo_matrimoniale",
    "lettino",
    "lettino_matrimoniale",
    "lettino_orizzontale",
    "ombrellone_1_lettini",
    "ombrellone_2_lettini",
    "ombrellone_2_sdraio",
    "ombrellone_2_sedie",
    "ombrellone_3_lettini",
    "ombrellone_4_lettini",
    "ombrellone_chiuso",
    "ombrellone_corallo",
    "ombrellone_navy",
    "ombrellone_paglia",
    "ombrellone_quadrato",
    "ombrellone_sabbia",
    "ombrellone_salvia",
    "ombrellone_tavolino",
    "pouf",
    "sdraio",
    "sedia_regista",
    "tenda_righe",
};

// Accepts 1 to 32 bytes of lower-case ASCII letters, digits, '_' and '-', starting with a letter
// or digit. "Lettino" fails on its capital and "_a" on its first character.
bool IsComponentCode(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_digit(s[0])) return false;
  return std::ranges::all_of(s.substr(1), [&](char c) { return lower_digit(c) || c == '_' || c == '-'; });
}

bool Finite(double v) { return std::isfinite(v); }

// std::round takes halves away from zero, so 2.125 becomes 212.5, then 213, then 2.13.
double Round2(double v) { return std::round(v * 100) / 100; }

// One left-to-right pass; replaced text is not scanned again.
std::string Expand(std::string_view format, std::string_view row, std::int64_t number) {
  constexpr std::string_view kRow = "{row}";
  constexpr std::string_view kNumber = "{number}";
  std::string out;
  out.reserve(format.size() + 8);
  for (std::size_t i = 0; i < format.size();) {
    auto rest = format.substr(i);
    if (rest.starts_with(kRow)) {
      out += row;
      i += kRow.size();
    } else if (rest.starts_with(kNumber)) {
      out += std::to_string(number);
      i += kNumber.size();
    } else {
      // Anything that does not start a complete placeholder is copied byte by byte, so an unclosed
      // "{row" stays as text. UTF-8 sequences survive, since both placeholders are plain ASCII.
      out += format[i++];
    }
  }
  return std::string(TrimSpace(out));
}

}  // namespace

bool IsSeaSide(std::string_view s) { return s == "top" || s == "bottom" || s == "left" || s == "right"; }

bool IsSpotKind(std::string_view s) { return std::ranges::find(kSpotKinds, s) != kSpotKinds.end(); }

// The empty text is not in the list, which is why Generate tests for it before asking here.
bool IsSpotAsset(std::string_view s) { return std::ranges::binary_search(kSpotAssets, s); }

void ValidateQuantities(configerr::ValidationError& v, std::string_view path,
                        const std::map<std::string, std::int64_t>& quantities) {
  for (const auto& [code, qty] : quantities) {
    auto field = fmt::format("{}.{}", path, code);
    // The two checks are independent: a malformed code with a negative quantity gets two entries
    // under the same path.
    if (!IsComponentCode(code)) v.Add(field, "Codice componente non valido.");
    if (qty < 0) v.Add(field, "Deve essere un intero non negativo.");
  }
}

std::expected<int, configerr::FieldError> ParseFirstRow(std::string_view style, std::string_view label) {
  label = TrimSpace(label);
  // The style is settled before the label is looked at, so an unknown style is refused even with
  // an empty label.
  if (style == "letters") {
    if (label.empty()) return 0;
    int value = 0;
    for (char c : label) {
      char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      if (u < 'A' || u > 'Z') return std::unexpected(configerr::FieldError{"first_row_label", "Usa solo lettere (es. A)."});
      // Reads the letters as bijective base 26: AA is 1 * 26 + 1 = 27, returned as index 26. ZZZ
      // is 18278, so three letters always fit under the cap; a fourth may push the value to 475254
      // at most, after which it stops growing and cannot overflow.
      if (value <= 18278) value = value * 26 + (u - 'A' + 1);  // capped: a fourth letter is refused below
    }
    // Tested after the loop so that a wrong character wins over length: "ABCD1" is told to use
    // letters, "ABCD" that it is too long. By now the label is pure ASCII, so bytes equal letters.
    if (label.size() > 3) return std::unexpected(configerr::FieldError{"first_row_label", "Massimo 3 lettere."});
    return value - 1;
  }
  if (style == "numbers") {
    if (label.empty()) return 1;
    auto digits = label;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    const configerr::FieldError bad{"first_row_label", "Usa un numero tra 0 e 9999."};
    if (digits.empty()) return std::unexpected(bad);
    int value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::unexpected(bad);
      value = std::min(value * 10 + (c - '0'), 10000);  // leading zeros allowed, no overflow
    }
    // The sign is applied after the cap, so "-0" is accepted as 0 while "-1" falls to the range
    // check.
    if (negative) value = -value;
    if (value < 0 || value > 9999) return std::unexpected(bad);
    return value;
  }
  return std::unexpected(configerr::FieldError{"row_label_style", "Valore non valido (letters, numbers)."});
}

std::string RowLabelAt(std::string_view style, int first, int row) {
  if (style == "numbers") return std::to_string(first + row);
  std::string out;
  // Subtracting 1 before taking the remainder makes Z the last digit instead of a zero. With first
  // 25 and row 1, m is 27: the remainder of 26 gives A, m becomes 1, which gives A again, hence
  // AA. Digits come out from the right, so each is put in front.
  for (long m = static_cast<long>(first) + row + 1; m > 0; m = (m - 1) / 26) {
    out.insert(out.begin(), static_cast<char>('A' + (m - 1) % 26));
  }
  return out;
}

// Takes its parameters by value and writes the defaults into that copy. From here on empty texts
// stand for defaults just where no default exists, as with the zone and the asset.
std::vector<store::Spot> Generate(GenerateParams p) {
  if (p.RowLabelStyle.empty()) p.RowLabelStyle = "letters";
  if (!p.NumberStart) p.NumberStart = 1;
  if (p.Numbering.empty()) p.Numbering = "per_row";
  if (p.Direction.empty()) p.Direction = "ltr";
  if (p.LabelFormat.empty()) p.LabelFormat = "{row}{number}";
  if (p.Kind.empty()) p.Kind = "umbrella";
  if (p.SeaSide.empty()) p.SeaSide = "top";

  // The order of the checks is the order of the entries in the error, and the tests compare that
  // list as a whole.
  configerr::ValidationError v;
  if (p.Rows < 1 || p.Rows > kMaxRows) v.Add("rows", fmt::format("Deve essere tra 1 e {}.", kMaxRows));
  if (p.SpotsPerRow < 1 || p.SpotsPerRow > kMaxSpotsPerRow) {
    v.Add("spots_per_row", fmt::format("Deve essere tra 1 e {}.", kMaxSpotsPerRow));
  }
  // The comparison alone would let infinity through, so finiteness is tested too.
  if (!Finite(p.SpacingX) || !(p.SpacingX > 0)) v.Add("spacing_x", "Deve essere maggiore di zero.");
  if (!Finite(p.SpacingY) || !(p.SpacingY > 0)) v.Add("spacing_y", "Deve essere maggiore di zero.");
  if (!Finite(p.OriginX)) v.Add("origin_x", "Numero non valido.");
  if (!Finite(p.OriginY)) v.Add("origin_y", "Numero non valido.");
  if (p.ZoneID.empty()) v.Add("zone_id", "Obbligatoria.");
  if (!IsSpotKind(p.Kind)) v.Add("kind", "Tipo di postazione non valido.");
  if (!p.Asset.empty() && !IsSpotAsset(p.Asset)) {
    v.Add("asset", "Illustrazione non valida per una postazione prenotabile.");
  }
  if (p.Numbering != "per_row" && p.Numbering != "continuous") {
    v.Add("numbering", "Valore non valido (per_row, continuous).");
  }
  if (p.Direction != "ltr" && p.Direction != "rtl") v.Add("direction", "Valore non valido (ltr, rtl).");
  if (!IsSeaSide(p.SeaSide)) v.Add("sea_side", "Valore non valido.");
  if (*p.NumberStart < 0) v.Add("number_start", "Deve essere un intero non negativo.");
  if (p.Rotation && !Finite(*p.Rotation)) v.Add("rotation", "Numero non valido.");
  if (p.Shape) {
    if (p.Shape->Type != "circle" && p.Shape->Type != "rect") v.Add("shape.type", "Valore non valido (circle, rect).");
    if (!Finite(p.Shape->W) || !(p.Shape->W > 0)) v.Add("shape.w", "Deve essere maggiore di zero.");
    if (!Finite(p.Shape->H) || !(p.Shape->H > 0)) v.Add("shape.h", "Deve essere maggiore di zero.");
  }
  ValidateQuantities(v, "capacity", p.Capacity);
  // One chain, so the format gets at most one entry. Without {row}, numbering that restarts in
  // each row would repeat the labels of the first row in the second.
  if (HasControlChars(p.LabelFormat)) {
    v.Add("label_format", kControlCharsMessage);
  } else if (p.LabelFormat.find("{number}") == std::string::npos) {
    v.Add("label_format", "Deve contenere {number}.");
  } else if (p.Numbering == "per_row" && p.Rows > 1 && p.LabelFormat.find("{row}") == std::string::npos) {
    v.Add("label_format", "Con la numerazione per fila deve contenere {row}.");
  }
  auto first = ParseFirstRow(p.RowLabelStyle, p.FirstRowLabel);
  if (!first) v.Add(first.error().Field, first.error().Message);
  // Must stay ahead of the layout: the code below dereferences first and relies on positive,
  // bounded counts and finite numbers.
  v.ThrowIfAny();

  const double sx = p.SpacingX;
  const double sy = p.SpacingY;
  // The pair s is the step from one spot to the next within a row, r the step from one row to the
  // next. With the sea at the top, rows run along x and follow each other downwards, away from the
  // sea.
  double s_x = sx, s_y = 0, r_x = 0, r_y = sy;
  if (p.SeaSide == "bottom") {
    r_y = -sy;
  } else if (p.SeaSide == "left" || p.SeaSide == "right") {
    // With the sea at a side the axes change roles: SpacingX still separates spots in a row but is
    // applied along y, and SpacingY separates rows along x. Spacings 2 and 3 with the sea left put
    // A2 at (10, 12) and B1 at (13, 10) from origin (10, 10).
    s_x = 0;
    s_y = sx;
    r_x = p.SeaSide == "left" ? sy : -sy;
    r_y = 0;
  }
  // Reverses the run within a row and leaves the row step alone, so the first spot of each row
  // keeps its place.
  if (p.Direction == "rtl") {
    s_x = -s_x;
    s_y = -s_y;
  }
  const bool sideways = p.SeaSide == "left" || p.SeaSide == "right";
  const double rotation = p.Rotation ? NormalizeRotation(*p.Rotation) : (sideways ? 90.0 : 0.0);
  store::Shape shape;
  if (p.Shape) {
    shape = *p.Shape;
  } else {
    // The diameter is 80 percent of the tighter spacing: 2 and 3 give 1.6, leaving 0.4 between
    // neighbours.
    const double d = std::round((0.8 * std::min(sx, sy)) * 100) / 100;
    shape = {.Type = "circle", .W = d, .H = d};
  }

  // Numbers run up to start + 52 * 200; a start near the top of the column's range would wrap.
  const std::int64_t last = static_cast<std::int64_t>(*p.NumberStart) +
                            (p.Numbering == "continuous" ? static_cast<std::int64_t>(p.Rows) * p.SpotsPerRow
                                                         : p.SpotsPerRow) - 1;
  if (last > std::numeric_limits<int>::max()) {
    // The bound shown is the largest start that still fits this run. Six continuous spots starting
    // at 2147483643 would end one past the limit, so the message names 2147483642.
    throw configerr::Invalid("number_start", fmt::format("Deve essere tra 0 e {}.",
                                                         std::numeric_limits<int>::max() - last + *p.NumberStart));
  }

  std::vector<store::Spot> out;
  out.reserve(static_cast<std::size_t>(p.Rows) * p.SpotsPerRow);
  std::unordered_set<std::string> seen;
  seen.reserve(out.capacity());
  // Wider than the stored number on purpose: after the final spot n is stepped once more, which
  // may pass the int limit even when the last number fits.
  std::int64_t n = *p.NumberStart;
  for (int j = 0; j < p.Rows; ++j) {
    const auto row = RowLabelAt(p.RowLabelStyle, *first, j);
    if (p.Numbering == "per_row") n = *p.NumberStart;
    for (int k = 0; k < p.SpotsPerRow; ++k, ++n) {
      auto label = Expand(p.LabelFormat, row, n);
      if (label.empty() || RuneCount(label) > kMaxLabel) {
        throw configerr::Invalid("label_format",
                                 fmt::format("Le etichette generate devono avere da 1 a {} caratteri (es. {}).",
                                             kMaxLabel, Quote(label)));
      }
      // Having {row} in the format does not guarantee distinct labels: with numeric rows, row 1
      // number 11 and row 11 number 1 both read "111". The set stores its own copy, so the label
      // can still be moved into the spot below.
      if (!seen.insert(label).second) {
        throw configerr::Invalid("label_format", fmt::format("Il formato genera etichette ripetute ({}).", label));
      }
      store::Spot s;
      s.ZoneID = p.ZoneID;
      s.Label = std::move(label);
      s.RowLabel = row;
      s.Number = static_cast<int>(n);
      s.Kind = p.Kind;
      if (!p.Asset.empty()) s.Asset = p.Asset;
      // Computed from the indexes and rounded once, so rounding errors do not add up along a row.
      s.X = Round2((s_x * k + p.OriginX) + r_x * j);
      s.Y = Round2((s_y * k + p.OriginY) + r_y * j);
      s.Rotation = rotation;
      s.Shape = shape;
      s.Capacity = p.Capacity;
      s.Active = true;
      s.OnlineExcluded = false;
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<std::string> ConflictingLabels(const std::vector<store::Spot>& generated,
                                           const std::vector<store::Spot>& existing) {
  // Holds views into the existing spots, which stay alive and unchanged for the whole call. Labels
  // compare byte for byte, so "a1" does not clash with "A1".
  std::unordered_set<std::string_view> taken;
  taken.reserve(existing.size());
  for (const auto& s : existing) taken.insert(s.Label);
  std::vector<std::string> out;
  for (const auto& s : generated) {
    if (taken.contains(s.Label)) out.push_back(s.Label);
  }
  return out;
}

void CheckGenerateZone(configerr::ValidationError& v, const store::Zone* zone, std::string_view map_id) {
  if (zone == nullptr) {
    v.Add("zone_id", "Zona inesistente.");
  } else if (!zone->MapID || *zone->MapID != map_id) {
    v.Add("zone_id", "La zona non appartiene a questa mappa.");
  } else if (zone->AssignmentMode == "quantity") {
    v.Add("zone_id", "Le zone a quantità non hanno postazioni.");
  }
}

// The message is placed before a full stop, so it should come without one of its own.
configerr::FieldError SpotProblem(std::string_view label, std::size_t position, std::string_view first_message) {
  return {"spots", fmt::format("La postazione {} (n. {}) non è valida: {}. Controlla origine, distanze e forma.", label,
                               position, first_message)};
}

std::string LabelList(const std::vector<std::string>& labels) { return fmt::format("[{}]", fmt::join(labels, " ")); }

}  // namespace velmora::beachmap
