#pragma once
// A booking request judged against its resolved rules, and the money rules of a policy.
// The current time and the establishment's zone are always passed in.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/date.h"
#include "calendar/zone.h"
#include "core/time.h"
#include "domain/policy/rules.h"
#include "errors/errors.h"
#include "money/money.h"

namespace velmora::policy {

inline const errors::Sentinel ErrViolation("policy: violation");

using Code = std::string;
inline constexpr std::string_view CodeLeadTimeTooShort = "lead_time_too_short";
inline constexpr std::string_view CodeSameDayClosed = "same_day_closed";
inline constexpr std::string_view CodeCutoffPassed = "cutoff_passed";
inline constexpr std::string_view CodeLeadTimeTooLong = "lead_time_too_long";
inline constexpr std::string_view CodeFormulaNotAllowed = "formula_not_allowed";
inline constexpr std::string_view CodeDurationTooShort = "duration_too_short";
inline constexpr std::string_view CodeDurationTooLong = "duration_too_long";
inline constexpr std::string_view CodeStartWeekdayNotAllowed = "start_weekday_not_allowed";
inline constexpr std::string_view CodeTooManySpots = "too_many_spots";
// Raised by the booking service, without parameters.
inline constexpr std::string_view CodeCancellationClosed = "cancellation_closed";
inline constexpr std::string_view CodeModificationNotAllowed = "modification_not_allowed";

struct Request {
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  std::string Slots;  // "AM", "PM" or "FULL"
  policy::Formula Formula;
  std::int64_t Spots = 0;
};

struct Violation {
  policy::Code Code;
  std::map<std::string, std::string> Params;  // numbers as plain integers, days as YYYY-MM-DD
  bool operator==(const Violation&) const = default;
};
void to_json(nlohmann::json& j, const Violation& v);
void from_json(const nlohmann::json& j, Violation& v);

// "policy: violation: <code>, <code>..."; matches ErrViolation.
class ViolationError : public errors::Error {
 public:
  explicit ViolationError(std::vector<Violation> violations, bool forcible = false);
  const std::vector<Violation>& Violations() const noexcept { return violations_; }
  bool Has(std::string_view code) const;
  // Whether the request that broke the rules could have asked to book anyway (`force`).
  bool Forcible() const noexcept { return forcible_; }
  bool Matches(const errors::Sentinel& s) const noexcept override;

 private:
  std::vector<Violation> violations_;
  bool forcible_ = false;
};

// Runs an operation whose request may carry `force`: its refusal for broken rules says so.
template <class F>
auto Forcible(F&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const ViolationError& e) {
    throw ViolationError(e.Violations(), true);
  }
}

// The broken rules in Italian, one sentence each, and how to book anyway where the request can.
std::string Explain(const std::vector<Violation>& violations, bool forcible);

struct Validation {
  std::vector<Violation> Violations;  // empty when the request passes
  bool ApprovalRequired = false;
};

// Throws std::logic_error without a zone: only a caller's programming error gets there.
Validation Validate(const Request& req, const Rules& rules, Instant now, const std::optional<calendar::Zone>& zone);

// (reason, closed) for a stay starting today, the time of day in minutes since midnight.
std::pair<std::string, bool> sameDayClosed(const std::optional<SameDayBooking>& rule, std::string_view slots,
                                           int minutes);

money::Cents Deposit(money::Cents total, const Rules& rules);
// (allowed, fee) for a change of a booking whose first day is firstDay.
std::pair<bool, money::Cents> ModificationAllowed(calendar::Date firstDay, Instant now,
                                                  const std::optional<calendar::Zone>& zone, const Rules& rules);
money::Cents SeasonReleaseCreditAmount(money::Cents dayValue, const Rules& rules);
// amount × percent ÷ 100 half to even, held between 0 and the amount.
money::Cents percentOf(money::Cents amount, std::int64_t percent);

}  // namespace velmora::policy
