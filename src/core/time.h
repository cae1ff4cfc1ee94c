#pragma once
// Instants: points in time, always handled in UTC.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

using Instant = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// "2026-07-01T10:00:00Z": whole seconds, the API's and the stream's form.
std::string FormatRFC3339(Instant t);
// "2026-07-01T10:00:00.123Z".
std::string FormatRFC3339Millis(Instant t);
// "2026-07-01T10:00:00.123456Z": fixed width, so text order is time order (SQLite columns).
std::string FormatRFC3339Micros(Instant t);
// Fractional digits only when not zero, up to nanoseconds ("2026-07-01T10:00:00.5Z").
std::string FormatRFC3339Nano(Instant t);

// RFC 3339 with "Z" or a numeric offset, optional fraction (up to 9 digits); also accepts
// a space in place of "T" and "+00" offsets as PostgreSQL writes them. nullopt when invalid,
// and when well formed but outside what an Instant holds (kInstantRange); *out_of_range tells which.
std::optional<Instant> ParseRFC3339(std::string_view text, bool* out_of_range = nullptr);
// The span an Instant holds, for messages.
inline constexpr std::string_view kInstantRange = "1677-09-22 to 2262-04-11";

// Whole Unix seconds (floor).
std::int64_t UnixSeconds(Instant t);
Instant FromUnixSeconds(std::int64_t s);

// Rounded down to whole microseconds, the precision both databases keep.
Instant TruncateMicros(Instant t);

}  // namespace velmora
