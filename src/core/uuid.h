#pragma once
#include <string>
#include <string_view>

namespace velmora {

// A new UUID of version 7 as 36 lower-case characters. Ids made by one process are strictly
// increasing, also within one millisecond, so they sort in creation order.
std::string NewUUIDv7();

// True for 36 characters in the 8-4-4-4-12 hexadecimal form (either case).
bool IsUUID(std::string_view s);

// Cryptographically secure random bytes (OpenSSL); throws on failure.
void RandomBytes(void* out, std::size_t n);

}  // namespace velmora
