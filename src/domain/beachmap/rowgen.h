#pragma once
// The row generator: rows of spots laid out from the sea side. Pure; the map service checks the
// generated spots against the map, the zone and the labels already there.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/configerr/configerr.h"
#include "store/mapping.h"

namespace velmora::beachmap {

// Empty texts and absent values take their defaults.
struct GenerateParams {
  std::string ZoneID;
  int Rows = 0;
  int SpotsPerRow = 0;
  double OriginX = 0;
  double OriginY = 0;
  double SpacingX = 0;
  double SpacingY = 0;
  std::string RowLabelStyle;       // "letters" | "numbers"
  std::string FirstRowLabel;       // empty: A or 1
  std::optional<int> NumberStart;  // 1
  std::string Numbering;           // "per_row" | "continuous"
  std::string Direction;           // "ltr" | "rtl"
  std::string LabelFormat;         // "{row}{number}"
  std::string Kind;                // "umbrella"
  std::string Asset;
  std::optional<store::Shape> Shape;  // a circle sized from the spacing
  std::optional<double> Rotation;     // 90 with the sea left or right, else 0
  std::map<std::string, std::int64_t> Capacity;
  std::string SeaSide;  // "top"
};

// New spots (no id, map or establishment), row by row. Throws configerr::ValidationError with the
// field paths of the request members.
std::vector<store::Spot> Generate(GenerateParams p);

// The index of the first row (A and 0 give 0, "numbers" without label gives 1), or the one field
// error that refuses the label or the style.
std::expected<int, configerr::FieldError> ParseFirstRow(std::string_view style, std::string_view label);
// "letters": bijective base 26 of first + row + 1 (A, ..., Z, AA, ...); "numbers": first + row.
std::string RowLabelAt(std::string_view style, int first, int row);

// The generated labels that some spot of the map already carries, in generation order.
std::vector<std::string> ConflictingLabels(const std::vector<store::Spot>& generated,
                                           const std::vector<store::Spot>& existing);
// The preview's zone entry, at most one: zone missing (null), on no map or another map, or kept
// by quantity.
void CheckGenerateZone(configerr::ValidationError& v, const store::Zone* zone, std::string_view map_id);
// The preview's "spots" entry for the first generated spot (position from 1) that breaks a spot rule.
configerr::FieldError SpotProblem(std::string_view label, std::size_t position, std::string_view first_message);
// "[A1 B2]", the detail of the labels-exist error.
std::string LabelList(const std::vector<std::string>& labels);

// Closed lists and checks shared with the map's validation.
bool IsSeaSide(std::string_view s);
bool IsSpotKind(std::string_view s);
bool IsSpotAsset(std::string_view s);
// An angle brought into [0, 360) (the map's validation owns it).
double NormalizeRotation(double degrees);
// Codes in ascending byte order: bad code, then negative quantity.
void ValidateQuantities(configerr::ValidationError& v, std::string_view path,
                        const std::map<std::string, std::int64_t>& quantities);

}  // namespace velmora::beachmap
