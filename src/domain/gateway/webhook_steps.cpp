/*
 * Derives from a provider event the values used to store it, to recognise it again and to judge
 * whether its payment may still turn up.
 */
#include "domain/gateway/webhook_steps.h"

#include <algorithm>


namespace velmora::gateway {

std::string metaOf(const ext::PaymentEvent& ev, std::string_view key) {
  auto it = ev.Metadata.find(std::string(key));
  return it == ev.Metadata.end() ? std::string() : it->second;
}

std::string storedEventType(const ext::PaymentEvent& ev) {
  auto outcome = metaOf(ev, "outcome");
  return outcome.empty() ? ev.Type : ev.Type + ":" + outcome;
}

// Ref "r1" with a refund of 500 gives "reconcile:r1:payment.refunded:500": the same answer repeats
// its id, while another amount gets a new one.
std::string syntheticEventID(std::string_view ref, const ext::PaymentEvent& ev) {
  std::string id = "reconcile:" + std::string(ref) + ":" + storedEventType(ev);
  if (ev.Type == "payment.refunded") id += ":" + std::to_string(ev.Amount);
  return id;
}

void addEventID(std::vector<std::string>& ids, std::string_view id) {
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.emplace_back(id);
  // New ids go to the back, so trimming the front drops the oldest.
  if (ids.size() > kKeptEventIDs) ids.erase(ids.begin(), ids.end() - kKeptEventIDs);
}

bool mayArriveLater(std::string_view establishment_id, const ext::PaymentEvent& ev, Instant now) {
  if (!metaOf(ev, "intent_id").empty()) return true;
  if (!ev.EstablishmentID.empty() && ev.EstablishmentID == establishment_id) return true;
  // An unset time never qualifies, and an age of exactly one hour is already too old.
  return ev.Type == "payment.refunded" && ev.OccurredAt != Instant{} &&
         now - ev.OccurredAt < std::chrono::hours(1);
}

std::string providerStatus(const ext::PaymentEvent& ev) {
  if (ev.Type == "payment.failed") return metaOf(ev, "outcome") == "expired" ? "expired" : "failed";
  if (ev.Type == "payment.succeeded" || ev.Type == "payment.refunded") return "succeeded";
  return "pending";
}

}  // namespace velmora::gateway
