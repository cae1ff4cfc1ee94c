#pragma once
// The reads and small writes the booking service's creation and detail need beyond bookings.h.
#include <map>
#include <string>
#include <string_view>

#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

// Whether the establishment's test mode is on; false when it never set one.
bool TestModeEnabled(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// LastBookingCode ("" when none) and TestModeEnabled in one statement, for a creation that
// needs both; beside LastBookingCode in bookings.cpp.
struct CodeAndTestMode {
  std::string LastCode;
  bool TestMode = false;
};
CodeAndTestMode LastBookingCodeAndTestMode(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           std::string_view prefix);
// Sets the booking's promo code column; false when the establishment has no such booking.
bool LinkBookingPromoCode(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::string_view booking_id, std::string_view promo_code_id);
// Id -> code of every pack / extra of the establishment, active or not.
std::map<std::string, std::string> PackCodes(const Context& ctx, Querier& q, const EstablishmentScope& scope);
std::map<std::string, std::string> ExtraCodes(const Context& ctx, Querier& q, const EstablishmentScope& scope);

}  // namespace velmora::store
