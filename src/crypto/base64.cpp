/*
 * Encodes three bytes into four characters and decodes them through lookup tables built at compile
 * time. The decoder sets the trailing padding aside, gathers six bits per character and emits a
 * byte whenever eight are there. Length, padding and leftover bits are checked after that loop, so
 * a character outside the alphabet is reported before any of them.
 */
#include "crypto/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace velmora::crypto {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

// With 256 entries any byte can index the table without a range check; -1 marks a character
// outside the alphabet.
constexpr Table MakeTable(std::string_view chars) {
  Table t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < chars.size(); ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStdTable = MakeTable(kStd);
constexpr Table kURLTable = MakeTable(kURL);

// Carries its own text with the position, yet matches ErrBase64, so callers can test for the
// sentinel.
class CorruptInput : public errors::Error {
 public:
  explicit CorruptInput(std::size_t at) : Error(fmt::format("illegal base64 data at input byte {}", at)) {}
  bool Matches(const errors::Sentinel& s) const noexcept override { return ErrBase64.Matches(s); }
};

}  // namespace

std::string EncodeBase64(std::string_view data, Alphabet alphabet, Padding padding) {
  const std::string_view chars = alphabet == Alphabet::Std ? kStd : kURL;
  // Optional therefore encodes without padding, just as Without does.
  const bool pad = padding == Padding::With;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    out += chars[v >> 6 & 63];
    out += chars[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // The eight bits fill one character and two bits of the next, the rest being zero: f, 0x66,
    // gives Zg.
    const std::uint32_t v = byte(i) << 16;
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    out += chars[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string DecodeBase64(std::string_view text, Alphabet alphabet, Padding padding) {
  const Table& table = alphabet == Alphabet::Std ? kStdTable : kURLTable;
  // Up to two '=' at the end are padding; every other character must be in the alphabet.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=' && text.size() - data_len < 2) --data_len;
  // A third '=' stays in the data and fails the table lookup, so Zg=== is refused at byte 2.
  const std::size_t pads = text.size() - data_len;

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const std::int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) throw CorruptInput(i);
    // The mask only discards bits already emitted; at most 12 are pending here.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Then the length and the padding it calls for.
  const std::size_t tail = data_len % 4;
  // A lone last character carries six bits, too few for a byte.
  if (tail == 1) throw CorruptInput(data_len - 1);
  if (pads > 0) {
    if (padding == Padding::Without) throw CorruptInput(data_len);
    // Padding must fill the group of four: two after a tail of 2, one after a tail of 3. So even
    // Optional takes complete padding or none.
    if (tail == 0 || pads != 4 - tail) throw CorruptInput(data_len);
  } else if (padding == Padding::With && tail != 0) {
    throw CorruptInput(text.size());
  }
  // Leftover bits of a short final group must be zero (canonical form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) throw CorruptInput(data_len - 1);
  return out;
}

}  // namespace velmora::crypto
