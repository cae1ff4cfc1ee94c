#pragma once
// The price breakdown every quote produces and every booking stores, and the small exact
// arithmetic behind its totals.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/pricing/types.h"

namespace velmora::pricing {

struct AppliedRule {
  std::string Rule;  // rule id or "half_day_factor"
  pricing::Stage Stage;
  std::string Effect;
  friend bool operator==(const AppliedRule&, const AppliedRule&) = default;
};

struct DayBreakdown {
  calendar::Date Date;
  std::string Slots;
  Cents Base = 0;
  std::vector<AppliedRule> Applied;
  Cents Total = 0;
  friend bool operator==(const DayBreakdown&, const DayBreakdown&) = default;
};

struct FixedBreakdown {
  pricing::Formula Formula;
  std::string RatePeriod;
  Cents Amount = 0;
  friend bool operator==(const FixedBreakdown&, const FixedBreakdown&) = default;
};

struct ExtraBreakdown {
  std::string Code;
  std::int64_t Qty = 0;
  Cents Total = 0;
  friend bool operator==(const ExtraBreakdown&, const ExtraBreakdown&) = default;
};

struct LineBreakdown {
  std::string Pack, Zone, Spot;
  std::optional<FixedBreakdown> Fixed;
  std::vector<DayBreakdown> Days;
  std::vector<ExtraBreakdown> Extras;
  Cents Total = 0;
  friend bool operator==(const LineBreakdown&, const LineBreakdown&) = default;
};

struct DiscountBreakdown {
  std::string Source;
  Cents Amount = 0;
  friend bool operator==(const DiscountBreakdown&, const DiscountBreakdown&) = default;
};

struct VATBreakdown {
  Decimal Rate;
  Cents Taxable = 0;
  Cents Tax = 0;
  friend bool operator==(const VATBreakdown&, const VATBreakdown&) = default;
};

struct PriceBreakdown {
  std::int64_t EngineVersion = 0;
  std::string Currency;
  std::vector<LineBreakdown> Lines;
  std::vector<ExtraBreakdown> Extras;
  std::vector<DiscountBreakdown> Discounts;
  Cents Rounding = 0;
  Cents Total = 0;
  std::vector<VATBreakdown> VAT;
  friend bool operator==(const PriceBreakdown&, const PriceBreakdown&) = default;
};

// Lists are written as [] when empty, except the booking's "extras", which is left out.
// Readers ignore unknown members.
void to_json(nlohmann::json& j, const PriceBreakdown& v);
void from_json(const nlohmann::json& j, PriceBreakdown& v);
void to_json(nlohmann::json& j, const VATBreakdown& v);
void from_json(const nlohmann::json& j, VATBreakdown& v);
void to_json(nlohmann::json& j, const DiscountBreakdown& v);
void from_json(const nlohmann::json& j, DiscountBreakdown& v);

// Nearest whole euro ("euro") or half euro ("fifty_cents"), exact halves to the even step;
// any other rounding leaves the amount alone.
Cents RoundTotal(Cents amount, std::string_view rounding);

// The rate of basis points as written in a breakdown: 2200 -> 22, 550 -> 5.5.
Decimal RateOfBP(std::int64_t bp);

struct LineCtx;

// One indivisible priced amount: what discounts, rounding and the VAT split work on.
struct Unit {
  int line = 0;  // -1: an extra of the whole booking
  calendar::Date date;
  bool whole = false;
  std::string_view target;
  const std::string* itemID = nullptr;
  std::int64_t vatBP = 0;
  Cents amount = 0;
  const LineCtx* lc = nullptr;  // split-stay context of the day, if any
};

// Per rate ascending: the units' sum plus its share of the adjustment; zero grosses left out.
std::vector<VATBreakdown> SplitVAT(std::span<const Unit> units, Cents adjustment);

}  // namespace velmora::pricing
