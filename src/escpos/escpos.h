#pragma once
// The ESC/POS byte stream of a thermal receipt printer: commands, text converted from UTF-8 into
// the printer's single-byte code page, wrapping and two columns at the line width. Pure: nothing
// here fails; bad arguments are clamped or the command is left out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::escpos {

using Bytes = std::vector<std::uint8_t>;

// "cp858" (the default), "cp437", "cp850", "cp852" or "cp1252".
using Codepage = std::string;
// "full", "partial" or "none".
using CutMode = std::string;

inline constexpr std::string_view kDefaultCodepage = "cp858";

// Whether the name is one of the five code pages (exact, lower case).
bool Valid(std::string_view codepage);
// The ESC t table number of a code page; 0 for any other name.
int EpsonTable(std::string_view codepage);

// The two drawer pulses exactly as KickDrawer writes them (pin 2, pin 5).
inline constexpr std::uint8_t kKickPin2[5] = {0x1B, 0x70, 0x00, 0x19, 0xFA};
inline constexpr std::uint8_t kKickPin5[5] = {0x1B, 0x70, 0x01, 0x19, 0xFA};

struct Config {
  int CharsPerLine = 48;  // font A at normal size
  escpos::Codepage Codepage;
  std::optional<int> CodepageTable;  // sent with ESC t instead of the code page's own number
};

// A 1-bit image: WidthBytes × Height bytes, row after row, most significant bit leftmost, set = black.
struct Raster {
  int WidthBytes = 0;
  int Height = 0;
  Bytes Data;
  bool operator==(const Raster&) const = default;
};

struct Charset;

class Encoder {
 public:
  Encoder& Init();
  Encoder& Align(int n);
  Encoder& Bold(bool on);
  Encoder& FontB(bool on);
  Encoder& Size(int w, int h);
  Encoder& Text(std::string_view s);
  Encoder& Line(std::string_view s);
  Encoder& Columns(std::string_view left, std::string_view right);
  Encoder& Rule(char ch);
  Encoder& Feed(int n);
  Encoder& Cut(std::string_view mode);
  Encoder& KickDrawer(int pin);
  Encoder& QR(std::string_view data, int size, char ec);
  Encoder& Raster(int width_bytes, int height, const escpos::Bytes& data);
  Encoder& Raw(const std::uint8_t* b, std::size_t n);
  Encoder& Raw(std::initializer_list<std::uint8_t> b);

  escpos::Bytes Bytes() const { return buf_; }
  int Width() const;
  const escpos::Config& Config() const { return cfg_; }

 private:
  friend Encoder New(escpos::Config cfg);
  Encoder() = default;
  void put(std::string_view encoded);

  escpos::Config cfg_;
  const Charset* cs_ = nullptr;
  escpos::Bytes buf_;
  int width_ = 1;
  bool fontB_ = false;
};

Encoder New(Config cfg);

// Unicode text in the code page (fallbacks, folds, "?"), one byte per character cell.
std::string Encode(std::string_view codepage, std::string_view utf8);
// The encoded text cut into lines of at most n bytes, at spaces where possible.
std::vector<std::string> Wrap(std::string_view encoded, int n);

}  // namespace velmora::escpos
