#include "core/uuid.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "errors/errors.h"

namespace velmora {

void RandomBytes(void* out, std::size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    throw errors::Error("random: source failed");
  }
}

namespace {

// Random bits for ids, drawn from OpenSSL a block at a time rather than once per id.
std::uint64_t RandomWord() {
  thread_local std::array<std::uint64_t, 64> block;
  thread_local std::size_t used = block.size();
  if (used == block.size()) {
    RandomBytes(block.data(), sizeof block);
    used = 0;
  }
  return block[used++];
}

}  // namespace

std::string NewUUIDv7() {
  // 48 bits of Unix milliseconds and a 16-bit count within the millisecond, advanced together by
  // one compare-and-swap, so ids never go back and no lock is shared by the threads making them.
  // Past 65,536 ids in a millisecond the count runs into the next one. The other 58 bits are random.
  static std::atomic<std::uint64_t> last{0};
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()) << 16;
  std::uint64_t prev = last.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    next = std::max(prev + 1, now);
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  const std::uint64_t ms = next >> 16;
  const std::uint64_t a = (next >> 4) & 0x0FFF;
  const std::uint64_t b = ((next & 0xF) << 58) | (RandomWord() >> 6);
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
