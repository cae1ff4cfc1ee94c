#pragma once
// The small rules of applying provider events that need no database: event ids, the event
// type as stored, which unknown references the provider should send again, and the status
// word of a provider answer.
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "ext/payment.h"

namespace velmora::gateway {

// How many provider event ids an intent keeps, newest last.
inline constexpr std::size_t kKeptEventIDs = 50;

// The id of an event the provider gave none: "reconcile:<ref>:<type>[:<outcome>][:<amount>]",
// the amount only for refunds, so one refunded total is recorded once.
std::string syntheticEventID(std::string_view ref, const ext::PaymentEvent& ev);

// The metadata value under key, or "".
std::string metaOf(const ext::PaymentEvent& ev, std::string_view key);

// The event's type, followed by ":" and the outcome when there is one.
std::string storedEventType(const ext::PaymentEvent& ev);

// Adds id unless present, dropping the oldest beyond kKeptEventIDs.
void addEventID(std::vector<std::string>& ids, std::string_view id);

// Whether an event that matches no intent may be about one not stored yet, so that the
// provider should deliver it again rather than have it ignored.
bool mayArriveLater(std::string_view establishment_id, const ext::PaymentEvent& ev, Instant now);

// The provider's state as a status word: "failed", "expired", "succeeded" or "pending".
std::string providerStatus(const ext::PaymentEvent& ev);

}  // namespace velmora::gateway
