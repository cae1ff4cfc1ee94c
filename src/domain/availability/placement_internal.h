#pragma once
// What the assignment and the finder share: slot masks and the candidate list in spot order.
#include <cstdint>
#include <vector>

#include "domain/availability/placement.h"

namespace velmora::availability::detail {

inline constexpr std::uint8_t kAM = 1;
inline constexpr std::uint8_t kPM = 2;

// AM 1, PM 2, FULL 3; 0 for any other text.
std::uint8_t SlotMask(const calendar::Slots& slots);
inline int HalfDaysPerDay(std::uint8_t mask) { return (mask & kAM ? 1 : 0) + (mask & kPM ? 1 : 0); }

// The free slots (mask) of each spot on each day from base, read once from the free set.
std::vector<std::uint8_t> FreeDays(const std::vector<Spot>& spots, const FreeSpots* free, calendar::Date base,
                                   int days);

// Each id once (the first occurrence kept), in spot order.
std::vector<Spot> InSpotOrder(const std::vector<Spot>& spots);

}  // namespace velmora::availability::detail
