#pragma once
// The booking jobs: their bounds and the errors only they give.
#include <chrono>
#include <cstdint>
#include <exception>

#include "domain/establishment/access.h"
#include "errors/errors.h"

namespace velmora::booking {

// Due holds handled by one run of the hold sweep, also the size of its pages.
inline constexpr int kExpireHoldsBatch = 200;
// Ended bookings completed per establishment by one run of the completion sweep.
inline constexpr int kCompleteBatch = 500;
// A paid booking awaiting approval is renewed this long before its hold lapses: the inventory
// extends only holds that still run, and a lapsed hold may already have lost its places.
inline constexpr std::chrono::minutes kApprovalRenewLead{60};

// The gateway's expiry of a booking whose hold still runs. Matches configerr::ErrConfigConflict.
inline const establishment::ConflictError ErrHoldNotExpired("il blocco della prenotazione non è ancora scaduto");

// A completion run that ended on a failed listing, with the bookings it completed before.
class CompleteError : public errors::Error {
 public:
  CompleteError(std::int64_t count, const errors::Error& cause)
      : errors::Error(cause.Text(), {std::make_exception_ptr(cause)}), Count(count) {}
  std::int64_t Count = 0;
};

}  // namespace velmora::booking
