#include "core/uuid.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "errors/errors.h"

namespace velmora {

void RandomBytes(void* out, std::size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    throw errors::Error("random: source failed");
  }
}

std::string NewUUIDv7() {
  // 48 bits of Unix milliseconds, then a 74-bit counter seeded randomly each new
  // millisecond and incremented within one (RFC 9562, method 2 style), so ids never go back.
  static std::mutex mu;
  static std::uint64_t last_ms = 0;
  static std::uint64_t rand_a = 0;  // 12 bits
  static std::uint64_t rand_b = 0;  // 62 bits

  std::uint64_t ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::uint64_t a, b;
  {
    std::lock_guard lock(mu);
    if (ms > last_ms) {
      unsigned char r[10];
      RandomBytes(r, sizeof r);
      rand_a = ((static_cast<std::uint64_t>(r[0]) << 8) | r[1]) & 0x07FF;  // top bit clear leaves room
      rand_b = 0;
      for (int i = 2; i < 10; ++i) rand_b = (rand_b << 8) | r[i];
      rand_b &= 0x3FFFFFFFFFFFFFFFULL >> 1;
      last_ms = ms;
    } else {
      // Same (or earlier) millisecond: count up from the last id.
      ++rand_b;
      if (rand_b > 0x3FFFFFFFFFFFFFFFULL) {
        rand_b = 0;
        if (++rand_a > 0x0FFF) {
          rand_a = 0;
          ++last_ms;
        }
      }
      ms = last_ms;
    }
    a = rand_a;
    b = rand_b;
  }
  std::uint64_t hi = (ms << 16) | 0x7000 | (a & 0x0FFF);
  std::uint64_t lo = 0x8000000000000000ULL | (b & 0x3FFFFFFFFFFFFFFFULL);
  static const char* hex = "0123456789abcdef";
  std::string out(36, '-');
  int pos = 0;
  auto put = [&](std::uint64_t v, int nibbles) {
    for (int i = nibbles - 1; i >= 0; --i) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
      out[static_cast<size_t>(pos++)] = hex[(v >> (i * 4)) & 0xF];
    }
  };
  put(hi, 16);
  put(lo, 16);
  return out;
}

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace velmora
