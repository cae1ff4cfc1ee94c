#pragma once
// The time-zone database embedded at build time (generated zone_data.cpp).
#include <cstddef>
#include <string_view>

namespace velmora::calendar::internal {

struct EmbeddedZone {
  std::string_view name;
  std::string_view tzif;  // the whole TZif file
};

// Sorted by name; links share their target's bytes.
extern const EmbeddedZone kEmbeddedZones[];
extern const std::size_t kEmbeddedZoneCount;
extern const std::string_view kTZDataVersion;

}  // namespace velmora::calendar::internal
