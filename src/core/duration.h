#pragma once
// Go's duration text: "10m", "1h30m", "1.5s", "300ms", "14m59s".
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Decimal numbers with units ns, us (or µs), ms, s, m, h, concatenated, optional sign; "0" alone
// is zero. nullopt when the text does not parse or overflows.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest form Go prints: "0s", "1h30m0s", "14m59s", "1.5s", "300ms".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace velmora
