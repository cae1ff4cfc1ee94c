#pragma once
// The checks and decisions several public operations share; none reads the database or the clock.
#include <string>
#include <string_view>
#include <vector>

#include "domain/checkout/service.h"
#include "domain/policy/rules.h"

namespace velmora::checkout {

inline constexpr int kMaxLines = 10;
inline constexpr std::int64_t kMaxLineQuantity = 50;

// Throws one ValidationError listing every failing field of the selection.
void validateSelection(const OnlineCatalog& cat, Date today, const Selection& sel, const online::Config& flow);
// Adds at most one field error for an extra; pack_id empty for an extra of the whole booking.
void checkExtra(configerr::ValidationError& v, std::string_view prefix, std::string_view extra_id,
                std::int64_t quantity, const OnlineCatalog& cat, std::string_view pack_id);

struct PlanInput {
  policy::Rules Rules;
  bool ApprovalNeeded = false;
  bool OnlineAvailable = false;
  bool ManualProvider = false;
  Cents Total = 0;
  Cents DepositDue = 0;
  Cents AlreadyPaid = 0;
};
Plan paymentPlan(const PlanInput& in);

DerivedState deriveState(std::string_view stored_state, const booking::Detail& b, bool terms_accepted,
                         const PaymentState& payment, Instant now);

// The default formula when none is asked and both days are set.
void fillFormula(Selection& sel);
// The spots the selection's lines name, in line order.
std::vector<std::string> spotIDs(const Selection& sel);

// The embedding page to come back to after paying, with the booking id in its query; a
// ValidationError on "return_to" unless its origin is one of allowed.
std::string embedReturnURL(std::string_view return_to, const std::vector<std::string>& allowed,
                           std::string_view booking_id);

// Empty input: the zero breakdown.
pricing::PriceBreakdown parseBreakdown(std::string_view stored);

}  // namespace velmora::checkout
