/*
 * Writes the undo record of a move as JSON text and lists the bookings it touches. Both functions
 * work on the same lines and keep no state.
 */
#include "domain/booking/undo.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "errors/errors.h"

namespace velmora::booking {
namespace {

nlohmann::ordered_json segmentsJSON(const std::vector<SegmentInput>& segments) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : segments) {
    out.push_back({{"spot_id", s.SpotID}, {"starts_on", s.StartsOn.String()}, {"ends_on", s.EndsOn.String()}});
  }
  return out;
}

}  // namespace

std::string encodeUndoPayload(const std::vector<undoLine>& lines, const std::map<std::string, std::int64_t>& versions) {
  try {
    nlohmann::ordered_json payload;
    auto& out = payload["lines"] = nlohmann::ordered_json::array();
    for (const auto& l : lines) {
      nlohmann::ordered_json j;
      j["booking_id"] = l.BookingID;
      j["line_id"] = l.LineID;
      j["from"] = l.From.String();
      j["before"] = segmentsJSON(l.Before);
      j["after"] = segmentsJSON(l.After);
      if (!l.FromSpotID.empty()) j["from_spot_id"] = l.FromSpotID;
      if (!l.ToSpotID.empty()) j["to_spot_id"] = l.ToSpotID;
      out.push_back(std::move(j));
    }
    // ordered_json keeps its members in a vector, so adding this key may invalidate the reference
    // `out`. All lines must be pushed before this point.
    auto& v = payload["versions"] = nlohmann::ordered_json::object();
    for (const auto& [id, version] : versions) v[id] = version;
    return payload.dump();
  } catch (const nlohmann::json::exception&) {
    // dump() throws on text that is not valid UTF-8, so the catch has to cover it too.
    errors::Rethrow("booking: undo payload");
  }
}

std::vector<std::string> undoBookingIDs(const std::vector<undoLine>& lines) {
  std::vector<std::string> ids;
  for (const auto& l : lines) {
    // A linear search keeps the order of first appearance: lines of A, B, A give A, B.
    if (std::find(ids.begin(), ids.end(), l.BookingID) == ids.end()) ids.push_back(l.BookingID);
  }
  return ids;
}

}  // namespace velmora::booking
