/*
 * Turns a row id into an opaque page cursor and back. EncodeCursor puts "id:" in front of the id
 * and writes the bytes as unpadded URL-friendly base64; DecodeCursor maps each character back
 * through Sextet and throws ErrInvalidCursor on malformed text. An id of 1 to 61 bytes survives
 * the round trip.
 */
#include "store/page.h"

#include "store/errors.h"

namespace velmora::store {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string EncodeCursor(std::string_view id) {
  std::string in = "id:";
  in += id;
  std::string out;
  // Rounds 4n/3 up, as no padding is written: 4 input bytes need (16 + 2) / 3 = 6 characters.
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint8_t(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t n = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string DecodeCursor(std::string_view cursor) {
  if (cursor.empty()) return {};
  // 4..64 decoded bytes; a length of 1 mod 4 is never valid unpadded base64.
  if (cursor.size() % 4 == 1 || cursor.size() > 86) throw ErrInvalidCursor;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : cursor) {
    int v = Sextet(c);
    if (v < 0) throw ErrInvalidCursor;
    // At most 12 low bits of acc are still needed here, so older bits may run off the top of the
    // unsigned value.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // Strict decoding: the unused low bits of the last character must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) throw ErrInvalidCursor;
  // The prefix must be followed by at least one byte, so a cursor holding just "id:" is refused.
  if (out.size() < 4 || out.size() > 64 || !out.starts_with("id:")) throw ErrInvalidCursor;
  return out.substr(3);
}

}  // namespace velmora::store
