#pragma once
// Inside a zone: the transitions of a TZif file and the POSIX rule of its footer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::calendar::internal {

// One day of a POSIX TZ rule: "Jn", "n" or "Mm.w.d", then the local time of the change.
struct RuleDay {
  enum Kind { kJulian, kZeroBased, kMonthWeek } kind = kMonthWeek;
  int n = 0, month = 0, week = 0, weekday = 0;
  std::int64_t time = 7200;  // seconds after local midnight; may be negative or past 24h
};

// The footer of a TZif file: the rule for every instant after the last transition.
struct PosixTZ {
  std::int32_t std_off = 0;  // east positive
  bool has_dst = false;
  std::int32_t dst_off = 0;
  RuleDay start, end;  // start in standard time, end in daylight time
  std::string std_name, dst_name;
};

// A stretch of time with one offset: [start, end).
struct Span {
  std::int32_t off;
  std::int64_t start, end;
  bool dst = false;
  std::string_view abbr;  // into the ZoneRules
};

struct ZoneRules {
  std::vector<std::int64_t> trans;
  std::vector<std::int32_t> trans_off;  // offset in effect from each transition on
  std::int32_t first_off = 0;           // before the first transition
  std::vector<bool> trans_dst;
  std::vector<std::string> trans_abbr;
  bool first_dst = false;
  std::string first_abbr;
  std::optional<PosixTZ> footer;

  Span Lookup(std::int64_t t) const;
  Span FooterLookup(std::int64_t t) const;
};

// Reads the 64-bit data of a TZif file of version 2 or later; nullptr when it is malformed.
std::unique_ptr<ZoneRules> ParseTZif(std::string_view data);

}  // namespace velmora::calendar::internal
