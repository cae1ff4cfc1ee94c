#pragma once
// Exact decimals for factors, percentages and rates: Units / 10^Scale.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "errors/errors.h"

namespace velmora::pricing {

inline const errors::Sentinel ErrInvalidDecimal("invalid decimal");

struct Decimal {
  std::int64_t Units = 0;
  std::uint8_t Scale = 0;

  // (Units, 10^Scale); the denominator saturates for scales past 18.
  std::pair<std::int64_t, std::int64_t> Rat() const;
  int Sign() const { return Units < 0 ? -1 : (Units > 0 ? 1 : 0); }
  // -1, 0 or 1; exact for every pair (0.5 and 0.50 are equal).
  int Cmp(const Decimal& other) const;
  // The value as a percentage in hundredths of a per cent (22 -> 2200); not ok past two decimals.
  std::pair<std::int64_t, bool> BasisPoints() const;
  // Without trailing fraction zeros: "0.5", "22", "-0.05".
  std::string String() const;

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
};

// "-"?digits("."digits{1,9})?; trailing fraction zeros are dropped. Refusals: "invalid decimal %q"
// and, past the 64-bit range, "invalid decimal %q: <reason>"; all match ErrInvalidDecimal.
Decimal ParseDecimal(std::string_view text);

// JSON: a bare number; a reader also takes the same text in double quotes. A reader's failure
// leaves the target unchanged.
void to_json(nlohmann::json& j, const Decimal& d);
void from_json(const nlohmann::json& j, Decimal& d);

}  // namespace velmora::pricing
