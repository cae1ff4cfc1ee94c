#pragma once
// Booking rules: lead times, durations, payment, cancellation, modification and the rest. Every
// member is optional: absent inherits when rules are layered, and is not the same as zero.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/date.h"
#include "errors/errors.h"

namespace velmora::policy {

inline const errors::Sentinel ErrInvalidRules("policy: invalid rules");

using Channel = std::string;      // "desk", "online", "api"
using Formula = std::string;      // "half_day", "day", "multi_day", "week", "fortnight", "month", "season"
using PaymentMode = std::string;  // "full", "deposit", "none"
using DepositType = std::string;  // "percent", "amount"
using Compensation = std::string; // "refund", "credit"

bool ValidChannel(std::string_view c);
bool ValidFormula(std::string_view f);
bool HasFixedLength(std::string_view f);

struct MinLeadTime {
  std::optional<std::int64_t> Days;
  std::optional<std::string> CutoffTime;  // "HH:MM"
  bool operator==(const MinLeadTime&) const = default;
};
struct SameDayBooking {
  std::optional<bool> Enabled;
  std::optional<std::string> Until;
  std::optional<std::string> OnlySlot;  // "AM", "PM", "PM_after"; "" is no restriction
  bool operator==(const SameDayBooking&) const = default;
};
struct Duration {
  std::optional<std::vector<Formula>> AllowedFormulas;
  std::optional<std::int64_t> MinDays;
  std::optional<std::int64_t> MaxDays;
  std::optional<std::int64_t> FixedStartWeekday;
  bool operator==(const Duration&) const = default;
};
struct DepositRule {
  std::optional<DepositType> Type;
  std::optional<std::int64_t> Value;
  bool operator==(const DepositRule&) const = default;
};
struct Payment {
  std::optional<PaymentMode> Mode;
  std::optional<DepositRule> Deposit;
  std::optional<std::string> BalanceDue;
  bool operator==(const Payment&) const = default;
};
struct CancellationTier {
  std::int64_t UntilDaysBefore = 0;
  std::int64_t RefundPercent = 0;
  Compensation As;  // written only when not empty
  bool operator==(const CancellationTier&) const = default;
};
struct Modification {
  std::optional<std::int64_t> AllowedUntilDaysBefore;
  std::optional<std::int64_t> Fee;
  bool operator==(const Modification&) const = default;
};
struct WeatherPolicy {
  std::optional<bool> Enabled;
  std::optional<Compensation> As;
  bool operator==(const WeatherPolicy&) const = default;
};
struct SeasonReleaseCredit {
  std::optional<bool> Enabled;
  std::optional<std::int64_t> Percent;
  bool operator==(const SeasonReleaseCredit&) const = default;
};

struct Rules {
  std::optional<policy::MinLeadTime> MinLeadTime;
  std::optional<std::int64_t> MaxLeadTimeDays;
  std::optional<policy::SameDayBooking> SameDayBooking;
  std::optional<policy::Duration> Duration;
  std::optional<policy::Payment> Payment;
  std::optional<std::vector<CancellationTier>> Cancellation;
  std::optional<policy::Modification> Modification;
  std::optional<policy::WeatherPolicy> WeatherPolicy;
  std::optional<bool> ApprovalRequired;
  std::optional<std::int64_t> MaxSpotsPerBooking;
  std::optional<bool> AllowSpotChangeDuringStay;
  std::optional<bool> CustomerCanReleaseSeasonDays;
  std::optional<policy::SeasonReleaseCredit> SeasonReleaseCredit;
  std::optional<std::int64_t> CreditValidityDays;
  bool operator==(const Rules&) const = default;
};

// The built-in defaults, a fresh record each call.
Rules DefaultRules();

// Nothing when sound; otherwise one joined error with an entry per broken check, in check order,
// each matching ErrInvalidRules; the text is the entries' texts, one per line.
void CheckConfig(const Rules& r);

// "on_arrival" -> (true, 0); "days_before:<n>" (n >= 0) -> (false, n); else "balance_due %q".
std::pair<bool, std::int64_t> ParseBalanceDue(std::string_view text);
// "HH:MM" -> minutes since midnight; else "time %q is not HH:MM".
int parseClock(std::string_view text);

std::optional<calendar::Date> CreditExpiry(const Rules& r, calendar::Date issued);
bool RequiresApproval(const Rules& r);
bool AllowsSpotChangeDuringStay(const Rules& r);
bool CustomerCanRelease(const Rules& r);
PaymentMode EffectivePaymentMode(const Rules& r);

// Members in field order; absent members left out; empty lists left out. The plain json form
// keeps nlohmann's byte order of members; OrderedJSON keeps the field order.
nlohmann::ordered_json OrderedJSON(const Rules& r);
void to_json(nlohmann::json& j, const Rules& r);
void from_json(const nlohmann::json& j, Rules& r);
void to_json(nlohmann::json& j, const CancellationTier& t);
void from_json(const nlohmann::json& j, CancellationTier& t);

}  // namespace velmora::policy
