/*
 * Writes domain events out as JSON, reads them back, and decides where they are routed. Events go
 * to and from JSON whole; for the live stream an event is narrowed to the booking, spots and dates
 * its data names, which also helps pick the topic; for webhooks the stored data is spliced in as
 * text. Type names are checked segment by segment, and webhook filters are compared with a type as
 * plain text. Nothing here keeps mutable state, so no call depends on an earlier one.
 */
#include "domain/event/event.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "errors/prefixed.h"

namespace velmora::event {

using nlohmann::json;
using nlohmann::ordered_json;

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// members in the output.
void to_json(ordered_json& j, const Event& e) {
  j = ordered_json::object();
  j["id"] = e.ID;
  j["type"] = e.Type;
  j["establishment_id"] = e.EstablishmentID;
  j["occurred_at"] = FormatRFC3339Nano(e.OccurredAt);
  // Empty text would fail to parse, so it is written as an empty object. The data is re-encoded
  // here, unlike in EnvelopeJSON, and loses its spacing.
  j["data"] = ordered_json::parse(e.Data.empty() ? std::string_view("{}") : std::string_view(e.Data));
  j["version"] = e.Version;
}

// A missing id, type or occurred_at throws; a missing establishment_id or version takes its
// default, but an explicit null in either still throws.
void from_json(const json& j, Event& e) {
  e.ID = j.at("id").get<std::string>();
  e.Type = j.at("type").get<std::string>();
  e.EstablishmentID = j.value("establishment_id", std::string());
  auto at = ParseRFC3339(j.at("occurred_at").get<std::string>());
  // One of the library's own exceptions, so that a handler for json::exception catches a bad time
  // just as it does a missing member.
  if (!at) throw json::other_error::create(501, "occurred_at is not an RFC 3339 time", &j);
  e.OccurredAt = *at;
  // json sorts object keys, so {"b":1,"a":2} is kept as {"a":2,"b":1}: equal in meaning, not in
  // bytes.
  e.Data = j.contains("data") && !j.at("data").is_null() ? j.at("data").dump() : "{}";
  e.Version = j.value("version", 1);
}

namespace {

bool ValidSegment(std::string_view s) {
  // The empty test comes first because s[0] may not be read on an empty view.
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

bool ValidType(std::string_view type) {
  int segments = 0;
  for (;;) {
    auto dot = type.find('.');
    // Without a dot left, substr(0, npos) takes the whole rest as the last segment.
    if (!ValidSegment(type.substr(0, dot))) return false;
    ++segments;
    if (dot == std::string_view::npos) break;
    // "booking." leaves an empty rest here, which the next turn refuses as a segment; "a.b.c"
    // takes three turns.
    type.remove_prefix(dot + 1);
  }
  return segments >= 2;
}

void CheckType(std::string_view type) {
  if (!ValidType(type)) throw errors::WithDetail(ErrInvalidEvent, "type " + Quote(type));
}

std::string Topic(std::string_view type, bool names_booking) {
  auto dot = type.find('.');
  if (dot == std::string_view::npos) return "event";
  // Families are compared whole, so "bookings.created" falls through to "event" instead of
  // counting as "booking".
  auto family = type.substr(0, dot);
  if (family == "booking") return "booking.changed";
  // A payment that names a booking concerns that booking's viewers; otherwise it is a matter of
  // cash alone.
  if (family == "payment") return names_booking ? "booking.changed" : "cash.changed";
  if (family == "hold") return "hold.changed";
  if (family == "config") return "config.changed";
  if (family == "season" || family == "allocation" || family == "spot_block") return "allocation.changed";
  if (family == "customer") return "customer.changed";
  if (family == "cash_session" || family == "cash_movement" || family == "fiscal_document") return "cash.changed";
  return "event";
}

void to_json(ordered_json& j, const StreamMessage& m) {
  j = ordered_json::object();
  j["id"] = m.ID;
  j["topic"] = m.Topic;
  j["type"] = m.Type;
  if (!m.BookingID.empty()) j["booking_id"] = m.BookingID;
  j["establishment_id"] = m.EstablishmentID;
  j["occurred_at"] = FormatRFC3339(m.OccurredAt);
  if (!m.SpotIDs.empty()) j["spot_ids"] = m.SpotIDs;
  if (!m.Dates.empty()) j["dates"] = m.Dates;
}

namespace {

struct StreamFields {
  std::string booking_id;
  std::vector<std::string> spot_ids;
  std::vector<std::string> dates;
};

// Reads the three members the way a decoder into a record would: one member of the wrong
// type fails the whole decoding.
std::optional<StreamFields> DecodeStreamFields(const std::string& data) {
  // With exceptions off, broken text comes back as a discarded value, which the next line turns
  // into nullopt.
  auto j = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  StreamFields f;
  if (j.is_null()) return f;
  // False means a wrong type, while a missing or null list is fine. A failure may leave out half
  // filled, which does no harm because the caller then drops the whole record.
  auto text_list = [&](const char* key, std::vector<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const auto& x : *it) {
      if (!x.is_string()) return false;
      out.push_back(x.get<std::string>());
    }
    return true;
  };
  if (auto it = j.find("booking_id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    f.booking_id = it->get<std::string>();
  }
  if (!text_list("spot_ids", f.spot_ids) || !text_list("dates", f.dates)) return std::nullopt;
  return f;
}

}  // namespace

StreamMessage ToStreamMessage(const Event& e) {
  StreamMessage m;
  if (auto f = DecodeStreamFields(e.Data)) {
    m.BookingID = std::move(f->booking_id);
    m.SpotIDs = std::move(f->spot_ids);
    m.Dates = std::move(f->dates);
  }
  m.ID = e.ID;
  // Needs BookingID already filled from the data, since that decides the topic of payments.
  m.Topic = Topic(e.Type, !m.BookingID.empty());
  m.Type = e.Type;
  m.EstablishmentID = e.EstablishmentID;
  // Rounds down: 10:00:00.987654 becomes 10:00:00, never 10:00:01.
  m.OccurredAt = std::chrono::floor<std::chrono::seconds>(e.OccurredAt);
  return m;
}

std::string EnvelopeJSON(const Event& e) {
  return errors::Prefixed("event: marshal envelope", [&] {
    // The stored data is posted as it is, not re-encoded: receivers see the bytes we stored.
    std::string_view data = e.Data.empty() ? std::string_view("{}") : std::string_view(e.Data);
    // The data is pasted in as text below, so anything but one complete JSON value would break the
    // whole document.
    if (!json::accept(data)) throw errors::Error("data is not valid JSON");
    ordered_json head = ordered_json::object();
    head["id"] = e.ID;
    head["type"] = e.Type;
    head["establishment_id"] = e.EstablishmentID;
    head["occurred_at"] = FormatRFC3339Nano(e.OccurredAt);
    std::string out = head.dump();
    // Reopens {"id":...,"occurred_at":"..."} so that data and version can be appended as further
    // members before the brace is put back.
    out.pop_back();  // the closing brace
    out += ",\"data\":";
    out += data;
    out += ",\"version\":";
    out += std::to_string(e.Version);
    out += '}';
    return out;
  });
}

namespace {

// The size must follow the list: too small does not compile, while too large leaves empty names at
// the end.
constexpr std::array<std::string_view, 31> kWebhookEventTypes = {
    "booking.created",        "booking.held",           "booking.confirmed",
    "booking.modified",       "booking.cancelled",      "booking.checked_in",
    "booking.no_show",        "booking.completed",      "booking.approval_requested",
    "allocation.released",    "season.day_released",    "season.renewal_offered",
    "payment.succeeded",      "payment.failed",         "payment.refunded",
    "customer.created",       "customer.anonymized",    "cash_session.closed",
    "config.pricing_changed", "config.map_changed",     "season.renewal_accepted",
    "season.renewal_declined", "season.renewal_expired", "season.rolled_over",
    "waitlist.joined",        "waitlist.offered",       "waitlist.offer_expired",
    "waitlist.converted",     "credit.issued",          "credit.consumed",
    "credit.expired",
};

}  // namespace

// The span views a constant of static lifetime, so callers may keep it.
std::span<const std::string_view> WebhookEventTypes() { return kWebhookEventTypes; }

bool IsWebhookEventType(std::string_view type) {
  for (auto t : kWebhookEventTypes) {
    if (t == type) return true;
  }
  return false;
}

bool FilterMatches(std::string_view filter, std::string_view type) {
  if (filter == "*" || filter == type) return true;
  // The length test keeps a bare ".*" from counting as a family filter.
  if (filter.size() > 2 && filter.ends_with(".*")) {
    // Only the star is cut: "booking.*" becomes "booking.", which "booking.held" begins with and
    // "bookings.held" does not.
    return type.starts_with(filter.substr(0, filter.size() - 1));  // "fam." begins the type
  }
  return false;
}

// An empty list matches nothing; matching everything takes an explicit "*".
bool AnyFilterMatches(const std::vector<std::string>& filters, std::string_view type) {
  for (const auto& f : filters) {
    if (FilterMatches(f, type)) return true;
  }
  return false;
}

}  // namespace velmora::event
