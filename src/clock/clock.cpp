/*
 * Hands out one shared system clock, built on the first call.
 */
#include "clock/clock.h"

namespace velmora::clock {

std::shared_ptr<Clock> System() {
  static auto c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace velmora::clock
