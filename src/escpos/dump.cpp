/*
 * Walks the stream with a single index and branches on the byte under it: a line feed ends a text
 * line, ESC or GS starts a command, and any other byte joins a pending text run. The pending run
 * is flushed before a command is decoded, so the output keeps stream order. A simple command cut
 * off before its last parameter byte falls through to the raw-byte form.
 */
#include "escpos/dump.h"

#include <fmt/format.h>

namespace velmora::escpos {
namespace {

bool startsWith(const Bytes& b, std::size_t i, std::initializer_list<std::uint8_t> prefix) {
  // The length test comes first, so a prefix that would run past the end is a mismatch rather than
  // an out-of-range read.
  if (i + prefix.size() > b.size()) return false;
  std::size_t k = i;
  for (auto p : prefix)
    if (b[k++] != p) return false;
  return true;
}

std::string quoted(const Bytes& b, std::size_t from, std::size_t to) {
  std::string out = "\"";
  for (std::size_t i = from; i < to; ++i) {
    const auto c = b[i];
    // Escaping the backslash keeps a literal \x41 in the text apart from the \xNN form used for
    // bytes outside printable ASCII.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02X}", c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string Dump(const Bytes& b) {
  std::string out;
  std::string text;  // pending printable bytes, as a quoted run once closed
  std::size_t text_from = 0;
  bool in_text = false;
  auto line = [&](const std::string& s) {
    out += s;
    out += '\n';
  };
  // Ends the run just before index to. A line feed with nothing pending still prints an empty
  // TEXT, so blank lines stay visible; a run broken off by a command or by the end of the stream
  // is PART.
  auto closeText = [&](std::size_t to, bool with_lf) {
    if (!in_text && !with_lf) return;
    line((with_lf ? "TEXT " : "PART ") + quoted(b, in_text ? text_from : to, to));
    in_text = false;
  };
  std::size_t i = 0;
  while (i < b.size()) {
    const auto c = b[i];
    if (c == 0x0A) {
      closeText(i, true);
      ++i;
      continue;
    }
    if (c != 0x1B && c != 0x1D) {
      if (!in_text) {
        in_text = true;
        text_from = i;
      }
      ++i;
      continue;
    }
    closeText(i, false);
    // Reads as 0 past the end, so a lone ESC as the last byte is shown as "BYTES 1b 00".
    auto arg = [&](std::size_t k) { return i + k < b.size() ? b[i + k] : 0; };
    if (startsWith(b, i, {0x1B, 0x40})) {
      line("INIT");
      i += 2;
    } else if (startsWith(b, i, {0x1B, 0x74}) && i + 2 < b.size()) {
      line(fmt::format("CODEPAGE {}", arg(2)));
      i += 3;
    } else if (startsWith(b, i, {0x1B, 0x61}) && i + 2 < b.size()) {
      line(fmt::format("ALIGN {}", arg(2)));
      i += 3;
    } else if (startsWith(b, i, {0x1B, 0x45}) && i + 2 < b.size()) {
      line(fmt::format("BOLD {}", arg(2)));
      i += 3;
    } else if (startsWith(b, i, {0x1B, 0x4D}) && i + 2 < b.size()) {
      line(fmt::format("FONTB {}", arg(2)));
      i += 3;
    } else if (startsWith(b, i, {0x1D, 0x21}) && i + 2 < b.size()) {
      // Each nibble holds the factor minus one, width in the high one: 0x10 gives 2x1.
      line(fmt::format("SIZE {}x{}", (arg(2) >> 4) + 1, (arg(2) & 0x0F) + 1));
      i += 3;
    } else if (startsWith(b, i, {0x1B, 0x64}) && i + 2 < b.size()) {
      line(fmt::format("FEED {}", arg(2)));
      i += 3;
    } else if (startsWith(b, i, {0x1D, 0x56}) && i + 2 < b.size() && arg(2) <= 1) {
      line(arg(2) == 0 ? "CUT full" : "CUT partial");
      i += 3;
    } else if (startsWith(b, i, {0x1B, 0x70}) && i + 4 < b.size() && arg(2) <= 1) {
      // The two bytes after the pin selector are skipped unprinted, so streams differing only
      // there dump alike.
      line(fmt::format("DRAWER {}", arg(2) == 0 ? 2 : 5));
      i += 5;
    } else if (startsWith(b, i, {0x1D, 0x76, 0x30, 0x00}) && i + 7 < b.size()) {
      const std::size_t w = arg(4) | (arg(5) << 8), h = arg(6) | (arg(7) << 8);
      line(fmt::format("RASTER {}x{}", w * 8, h));
      // A raster with too few data bytes moves i to the end instead of beyond it.
      i = std::min(b.size(), i + 8 + w * h);
    } else if (startsWith(b, i, {0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00})) {
      // model, module size, level, store, print: one QR line
      std::size_t k = i + 9;
      // The parts after the header are optional: a missing one leaves its default in the line
      // (size=0, ec=?), and k stays put so the next part is tried at the same offset.
      int module = 0;
      char ec = '?';
      std::string data;
      if (startsWith(b, k, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43}) && k + 7 < b.size()) {
        module = b[k + 7];
        k += 8;
      }
      if (startsWith(b, k, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45}) && k + 7 < b.size()) {
        ec = static_cast<char>(b[k + 7]);
        k += 8;
      }
      if (startsWith(b, k, {0x1D, 0x28, 0x6B}) && k + 7 < b.size()) {
        // The length field also counts the three bytes before the data, so a field of 5 means two
        // data bytes.
        const std::size_t n = (b[k + 3] | (b[k + 4] << 8)) - 3;
        const auto from = k + 8, to = std::min(b.size(), from + n);
        data = quoted(b, from, to);
        k = to;
      }
      if (startsWith(b, k, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30})) k += 8;
      line(fmt::format("QR size={} ec={} {}", module, ec, data));
      i = k;
    } else {
      line(fmt::format("BYTES {:02x} {:02x}", c, arg(1)));
      i += 2;
    }
  }
  closeText(b.size(), false);
  return out;
}

}  // namespace velmora::escpos
