#pragma once
// Domain events: the event record carried by sinks and buses (also ext::Event), the type
// check of the outbox, the live-stream message and the webhook envelope.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "errors/errors.h"

namespace velmora::event {

inline const errors::Sentinel ErrInvalidEvent("event: invalid event");

struct Event {
  std::string ID;               // "evt_" + outbox row id
  std::string Type;
  std::string EstablishmentID;  // may be empty
  Instant OccurredAt{};
  std::string Data = "{}";      // raw JSON
  int Version = 1;
};

// JSON members "id", "type", "establishment_id", "occurred_at", "data", "version". Writing
// throws when Data is not JSON.
void to_json(nlohmann::ordered_json& j, const Event& e);
void from_json(const nlohmann::json& j, Event& e);

// True for a dotted lower-case type: ^[a-z][a-z0-9_]*(\.[a-z][a-z0-9_]*)+$.
bool ValidType(std::string_view type);
// Throws "event: invalid event: type %q" (matching ErrInvalidEvent) unless ValidType.
void CheckType(std::string_view type);

// The live-stream topic of an event type; names_booking: the data holds a booking id.
std::string Topic(std::string_view type, bool names_booking);

struct StreamMessage {
  std::string ID;
  std::string Topic;
  std::string Type;
  std::string BookingID;  // omitted when empty
  std::string EstablishmentID;
  Instant OccurredAt{};   // UTC, whole seconds
  std::vector<std::string> SpotIDs;  // omitted when empty
  std::vector<std::string> Dates;    // omitted when empty
};
void to_json(nlohmann::ordered_json& j, const StreamMessage& m);

// booking_id, spot_ids and dates come from the data when it decodes as an object holding
// them; data that does not decode leaves all three empty.
StreamMessage ToStreamMessage(const Event& e);

// The document posted to webhook endpoints. Throws "event: marshal envelope: %w".
std::string EnvelopeJSON(const Event& e);

// The event types webhook endpoints may subscribe to, in their fixed order.
std::span<const std::string_view> WebhookEventTypes();
bool IsWebhookEventType(std::string_view type);

// A webhook filter matches a type when it is "*", the type itself, or "fam.*" with "fam."
// beginning the type.
bool FilterMatches(std::string_view filter, std::string_view type);
bool AnyFilterMatches(const std::vector<std::string>& filters, std::string_view type);

}  // namespace velmora::event
