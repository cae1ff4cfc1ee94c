#pragma once
// The refund plan of a cancellation: how much of what was paid comes back, and as money or as
// credit. Pure: no database, no clock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/policy/rules.h"
#include "money/money.h"

namespace velmora::booking {

using money::Cents;

// How a cancellation settles money: "policy", "refund", "credit" or "none".
using Settlement = std::string;
inline constexpr std::string_view SettlementPolicy = "policy";
inline constexpr std::string_view SettlementRefund = "refund";
inline constexpr std::string_view SettlementCredit = "credit";
inline constexpr std::string_view SettlementNone = "none";

struct RefundPreview {
  Cents Amount = 0;            // between 0 and PaidAmount
  Settlement As;               // "refund", "credit" or "none"
  Cents PaidAmount = 0;        // never below 0
  std::int64_t RefundPercent = 0;
  std::optional<policy::CancellationTier> Tier;  // a copy of the tier applied
  friend bool operator==(const RefundPreview&, const RefundPreview&) = default;
};

// days_before: from today to the stay's first day, negative once it has begun. refund_amount:
// what staff typed, replacing the computed amount. rules: the booking's policy snapshot.
RefundPreview ComputeRefund(Cents paid, std::int64_t days_before, std::string_view settlement, bool bad_weather,
                            std::optional<Cents> refund_amount, const policy::Rules& rules);

}  // namespace velmora::booking
