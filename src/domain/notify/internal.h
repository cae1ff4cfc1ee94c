#pragma once
// Package-internal helpers shared by the notification service's .cpp files.
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::notify::internal {

[[noreturn]] inline void notBuilt(std::string_view what) {
  throw std::logic_error("notify: " + std::string(what) + ": not built yet");
}

}  // namespace velmora::notify::internal
