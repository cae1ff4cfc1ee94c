#pragma once
// For the placement tests: spots named by their label, and results written as short texts.
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "domain/availability/placement.h"

namespace velmora::availability::testing {

inline calendar::Date July(unsigned day) { return calendar::Date::FromYMD(2026, 7, day); }

// A canonical id whose text order follows n.
inline std::string ID(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

inline const std::string kZoneA = ID(9001);
inline const std::string kZoneB = ID(9002);

// Spots are looked up by label in the expectations; ids follow the order of creation.
struct Beach {
  std::vector<Spot> spots;
  std::map<std::string, std::string> labels;  // id -> label
  FreeSpots free;

  Spot& add(std::string label, std::string row, std::int64_t number, std::string zone = kZoneA) {
    Spot s;
    s.ID = ID(static_cast<int>(spots.size()) + 1);
    s.ZoneID = std::move(zone);
    s.Label = label;
    s.Row = std::move(row);
    s.Number = number;
    s.Kind = "umbrella";
    s.X = static_cast<double>(number);
    s.Y = 0;
    labels[s.ID] = label;
    spots.push_back(s);
    return spots.back();
  }
  const std::string& id(const std::string& label) const {
    for (const auto& s : spots)
      if (s.Label == label) return s.ID;
    throw std::runtime_error("no spot " + label);
  }
  // Free on the July days from..to, both slots.
  void open(const std::string& label, unsigned from, unsigned to) {
    free.AddInterval(Interval{July(from), July(to), calendar::Slots("FULL")}, {id(label)});
  }
  void openAll(unsigned from, unsigned to) {
    for (const auto& s : spots) open(s.Label, from, to);
  }
  // "A7@1-3|B2@4-5": each segment's spot label and July days.
  std::string segments(const std::vector<Segment>& segs) const {
    std::string out;
    for (const auto& g : segs) {
      if (!out.empty()) out += '|';
      auto it = labels.find(g.SpotID);
      out += fmt::format("{}@{}-{}", it == labels.end() ? g.SpotID : it->second, g.Interval.From.Day(),
                         g.Interval.To.Day());
    }
    return out;
  }
};

// A test name from a case's description.
inline std::string CaseName(const char* text) {
  std::string n;
  for (const char* c = text; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return n;
}

}  // namespace velmora::availability::testing
