#pragma once
// Steps of the online, renewal, waitlist and verification entries that need no service.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/time.h"
#include "domain/booking/pricing_lines.h"
#include "store/bookings.h"
#include "store/db.h"
#include "store/holds.h"
#include "store/partners.h"
#include "store/scope.h"

namespace velmora::booking {

// The hold's places as lines of the one pack: a spot is one line, a zone that counts quantities
// one line of the quantity, any other zone one line per unit; pool items give none.
std::vector<LineInput> holdBookingLines(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                        const store::Hold& hold, std::string_view pack_id);

// Checks the choice, resolves the requirement text as it stands and stores the check for the
// booking; verifier: a user id, kept only when that user exists.
store::RequirementVerification insertBookingVerification(const Context& ctx, store::Querier& q,
                                                         const store::EstablishmentScope& scope,
                                                         const store::Booking& b,
                                                         const std::optional<std::string>& verifier,
                                                         const std::optional<std::string>& agreement_id,
                                                         const std::optional<std::string>& category_id,
                                                         std::string_view note, Instant at);

}  // namespace velmora::booking
