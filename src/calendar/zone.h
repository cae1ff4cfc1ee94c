#pragma once
// Time zones from the IANA database the program carries (embedded at build time), so the
// answer never depends on the host's zone files.
#include <chrono>
#include <optional>
#include <string_view>

#include "calendar/date.h"
#include "core/time.h"
#include "errors/errors.h"

namespace velmora::calendar {

inline const errors::Sentinel ErrUnknownZone("calendar: unknown time zone");

namespace internal {
struct ZoneRules;
}

// A zone of the database; cheap to copy, valid for the whole run.
// A stretch of a zone's time with one offset, daylight-saving flag and abbreviation.
struct ZonePeriod {
  std::chrono::seconds Offset{};
  bool DST = false;
  std::string_view Abbreviation;  // "CET"; valid for the run
  std::optional<Instant> End;     // the next change; none when the rules hold for ever
};

class Zone {
 public:
  static Zone UTC();

  // The name it was loaded by ("Europe/Rome"; a link keeps its own name).
  std::string_view Name() const { return name_; }

  // The offset from UTC in effect at t (east positive).
  std::chrono::seconds Offset(Instant t) const;

  // The period t falls in.
  ZonePeriod Period(Instant t) const;

  // The wall-clock time at t.
  std::chrono::local_time<Instant::duration> ToLocal(Instant t) const;

  // The instant a wall-clock time names. In a gap (clocks moved forward) the answer is the
  // instant of the change, the first that exists after the missing time; in an overlap
  // (clocks moved back) it is the earlier of the two instants.
  Instant FromLocal(std::chrono::local_seconds local) const;

  friend bool operator==(const Zone& a, const Zone& b) { return a.rules_ == b.rules_; }

 private:
  Zone(const internal::ZoneRules* rules, std::string_view name) : rules_(rules), name_(name) {}
  friend std::optional<Zone> LoadZone(std::string_view name);

  const internal::ZoneRules* rules_;
  std::string_view name_;
};

// The zone of that exact name (case-sensitive, as the database spells it), or nullopt for a
// name the database does not hold (also "", "Local" and names with blanks).
std::optional<Zone> LoadZone(std::string_view name);
// As LoadZone; an unknown name throws "calendar: unknown time zone %q" (matches ErrUnknownZone).
Zone RequireZone(std::string_view name);

// The release of the embedded database, e.g. "2025b".
std::string_view TZDataVersion();

// The day on which t falls in zone.
Date In(Instant t, const Zone& zone);
// The first instant of day d in zone.
Instant StartOfDay(Date d, const Zone& zone);

}  // namespace velmora::calendar
