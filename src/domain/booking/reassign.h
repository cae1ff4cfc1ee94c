#pragma once
// Putting booking lines on other spots from a given day on, for one or several bookings in one
// step inside the caller's transaction: swaps, group moves and the undo of a move build on it.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/date.h"
#include "domain/booking/pricing_lines.h"
#include "domain/booking/service.h"
#include "domain/booking/undo.h"

namespace velmora::booking {

// One line to put elsewhere: its spots from From through the booking's last day.
struct lineChange {
  std::string BookingID;
  std::string LineID;
  calendar::Date From;
  std::vector<SegmentInput> Segments;
};

struct reassignSpec {
  std::vector<lineChange> Changes;  // the caller's order; several may name one booking
  std::map<std::string, std::optional<std::int64_t>> Expected;  // absent or empty: not checked
  std::string Action;   // the audit action of every changed booking
  nlohmann::json Diff;  // copied into every booking's audit row; null: none
  // Rewrites a catalog-resolution error of the new lines; absent: it passes unchanged.
  std::function<std::exception_ptr(std::exception_ptr)> Validate;
};

struct reassignOutcome {
  std::map<std::string, ChangeResult> Results;  // Applied and Undo are the caller's
  std::vector<undoLine> Lines;                  // one per change, in request order
  std::map<std::string, std::int64_t> Versions;  // after the change
  std::vector<std::string> Order;               // distinct booking ids, ascending
};

}  // namespace velmora::booking
