/*
 * Builds a printer stream by appending command bytes and converted text to one buffer. Text goes
 * from UTF-8 through nextRune and encodeRune to one byte per character cell, and only then is it
 * wrapped, cut or padded, so byte counts equal columns. The encoder remembers the width factor and
 * font it last sent, because Width derives the line length from them; text is laid out for the
 * state at the moment of the call, so Size and FontB must come before the text they apply to. The
 * code page maps are built once and shared by the encoders.
 */
#include "escpos/escpos.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>

#include "escpos/codepage_tables.h"

namespace velmora::escpos {

// The reverse of a code page table, from Unicode to byte. ASCII is absent because encodeRune
// handles it before looking here.
struct Charset {
  std::string_view Name;
  int Table = 0;
  std::unordered_map<char32_t, std::uint8_t> Bytes;  // upper half only
};

namespace {

struct Page {
  std::string_view Name;
  int Table;
  // Entry i is the character printed by byte 0x80 + i; 0 marks a byte with no character.
  const std::array<std::uint16_t, 128>* Upper;
};

constexpr std::array<Page, 5> kPages{{
    {"cp858", 19, &tables::kCp858},
    {"cp437", 0, &tables::kCp437},
    {"cp850", 2, &tables::kCp850},
    {"cp852", 18, &tables::kCp852},
    {"cp1252", 16, &tables::kCp1252},
}};

// Built on first use and unchanged afterwards, so references and the pointer kept in an Encoder
// stay valid for the rest of the program.
const std::vector<Charset>& charsets() {
  static const std::vector<Charset> sets = [] {
    std::vector<Charset> out;
    for (const auto& p : kPages) {
      Charset cs{p.Name, p.Table, {}};
      for (std::size_t i = 0; i < p.Upper->size(); ++i)
        if ((*p.Upper)[i] != 0) cs.Bytes.emplace((*p.Upper)[i], static_cast<std::uint8_t>(0x80 + i));
      out.push_back(std::move(cs));
    }
    return out;
  }();
  return sets;
}

const Charset& charsetOf(std::string_view name) {
  for (const auto& cs : charsets())
    if (cs.Name == name) return cs;
  // An unknown name gets the first page, so kPages must keep kDefaultCodepage in front; otherwise
  // Encode and New would fall back to different pages.
  return charsets().front();
}

// Applied only to characters the code page lacks.
const std::unordered_map<char32_t, std::string_view>& fallbacks() {
  static const std::unordered_map<char32_t, std::string_view> m{
      {U'\u20AC', "EUR"}, {U'\u2018', "'"},   {U'\u2019', "'"},   {U'\u201A', "'"},   {U'\u2032', "'"},
      {U'\u201C', "\""},  {U'\u201D', "\""},  {U'\u201E', "\""},  {U'\u2033', "\""},  {U'\u00AB', "\""},
      {U'\u00BB', "\""},  {U'\u2013', "-"},   {U'\u2014', "-"},   {U'\u2212', "-"},   {U'\u2010', "-"},
      {U'\u2011', "-"},   {U'\u2026', "..."}, {U'\u00A0', " "},   {U'\u2009', " "},   {U'\u202F', " "},
      {U'\u2007', " "},   {U'\u2022', "*"},   {U'\u00B7', "."},   {U'\u00DF', "ss"},  {U'\u1E9E', "SS"},
      {U'\u0152', "OE"},  {U'\u0153', "oe"},  {U'\u00C6', "AE"},  {U'\u00E6', "ae"},  {U'\u00A9', "(c)"},
      {U'\u00AE', "(R)"}, {U'\u2122', "TM"},  {U'\u00D7', "x"},   {U'\u2192', "->"},  {U'\u2190', "<-"},
      {U'\u00BD', "1/2"}, {U'\u00BC', "1/4"}, {U'\u00BE', "3/4"}, {U'\u00B0', "o"},
  };
  return m;
}

struct Fold {
  char Plain;
  std::u32string_view Accented;
};

// Inverts the readable table below, base letter to accented forms, into a lookup by accented
// character.
const std::unordered_map<char32_t, char>& folds() {
  static const std::unordered_map<char32_t, char> m = [] {
    static constexpr std::array<Fold, 38> kFolds{{
        {'A', U"\u00C0\u00C1\u00C2\u00C3\u00C4\u00C5\u0100\u0102\u0104"},
        {'a', U"\u00E0\u00E1\u00E2\u00E3\u00E4\u00E5\u0101\u0103\u0105"},
        {'C', U"\u00C7\u0106\u0108\u010A\u010C"},
        {'c', U"\u00E7\u0107\u0109\u010B\u010D"},
        {'D', U"\u010E\u0110"},
        {'d', U"\u010F\u0111"},
        {'E', U"\u00C8\u00C9\u00CA\u00CB\u0112\u0114\u0116\u0118\u011A"},
        {'e', U"\u00E8\u00E9\u00EA\u00EB\u0113\u0115\u0117\u0119\u011B"},
        {'G', U"\u011C\u011E\u0120\u0122"},
        {'g', U"\u011D\u011F\u0121\u0123"},
        {'H', U"\u0124\u0126"},
        {'h', U"\u0125\u0127"},
        {'I', U"\u00CC\u00CD\u00CE\u00CF\u0128\u012A\u012C\u012E\u0130"},
        {'i', U"\u00EC\u00ED\u00EE\u00EF\u0129\u012B\u012D\u012F\u0131"},
        {'J', U"\u0134"},
        {'j', U"\u0135"},
        {'K', U"\u0136"},
        {'k', U"\u0137"},
        {'L', U"\u0139\u013B\u013D\u013F\u0141"},
        {'l', U"\u013A\u013C\u013E\u0140\u0142"},
        {'N', U"\u00D1\u0143\u0145\u0147"},
        {'n', U"\u00F1\u0144\u0146\u0148"},
        {'O', U"\u00D2\u00D3\u00D4\u00D5\u00D6\u00D8\u014C\u014E\u0150"},
        {'o', U"\u00F2\u00F3\u00F4\u00F5\u00F6\u00F8\u014D\u014F\u0151"},
        {'R', U"\u0154\u0156\u0158"},
        {'r', U"\u0155\u0157\u0159"},
        {'S', U"\u015A\u015C\u015E\u0160"},
        {'s', U"\u015B\u015D\u015F\u0161"},
        {'T', U"\u0162\u0164\u0166"},
        {'t', U"\u0163\u0165\u0167"},
        {'U', U"\u00D9\u00DA\u00DB\u00DC\u0168\u016A\u016C\u016E\u0170\u0172"},
        {'u', U"\u00F9\u00FA\u00FB\u00FC\u0169\u016B\u016D\u016F\u0171\u0173"},
        {'W', U"\u0174"},
        {'w', U"\u0175"},
        {'Y', U"\u00DD\u0176\u0178"},
        {'y', U"\u00FD\u00FF\u0177"},
        {'Z', U"\u0179\u017B\u017D"},
        {'z', U"\u017A\u017C\u017E"},
    }};
    std::unordered_map<char32_t, char> out;
    for (const auto& f : kFolds)
      for (char32_t c : f.Accented) out.emplace(c, f.Plain);
    return out;
  }();
  return m;
}

// The next code point of s from i; an invalid byte is U+FFFD and advances by one.
char32_t nextRune(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n = 0;
  char32_t c = 0;
  char32_t min = 0;
  // The lead byte gives the number of continuation bytes n, the payload bits and the smallest
  // value this length may carry. 0xC0 and 0xC1 are left out because they could only start overlong
  // forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // The sequence is cut off by the end of the string. Only the lead byte is consumed, so
  // "\xE2\x82" yields two U+FFFD, one per byte.
  if (i + static_cast<std::size_t>(n) >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values beyond Unicode. E0 80 80, for instance, decodes
  // to 0, which is below the 0x800 minimum for three bytes.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return c;
}

// Tries the code page first, then a replacement string, then the bare letter, then "?". The order
// matters: a character the page has is kept as it is, so the euro sign is one byte in cp858 but
// "EUR" in cp437.
void encodeRune(const Charset& cs, char32_t c, std::string& out) {
  if (c == U'\t') {
    out += ' ';
    return;
  }
  // Dropping control characters keeps an ESC or GS inside the text from starting a printer
  // command, and a stray line feed from breaking the layout.
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return;
  if (c < 0x7F) {
    out += static_cast<char>(c);
    return;
  }
  if (auto it = cs.Bytes.find(c); it != cs.Bytes.end()) {
    out += static_cast<char>(it->second);
    return;
  }
  if (auto it = fallbacks().find(c); it != fallbacks().end()) {
    // A replacement may be longer than one character, so the encoded text can outgrow its input in
    // columns; this is why widths are measured after encoding.
    for (std::size_t i = 0; i < it->second.size();) {
      const char32_t r = nextRune(it->second, i);
      if (r < 0x80) {
        out += static_cast<char>(r);
      } else if (auto b = cs.Bytes.find(r); b != cs.Bytes.end()) {
        out += static_cast<char>(b->second);
      } else {
        out += '?';
      }
    }
    return;
  }
  if (auto it = folds().find(c); it != folds().end()) {
    out += it->second;
    return;
  }
  out += '?';
}

std::string encodeWith(const Charset& cs, std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // There is no increment here because nextRune moves i, by at least one byte even on invalid
  // input.
  for (std::size_t i = 0; i < s.size();) encodeRune(cs, nextRune(s, i), out);
  return out;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

}  // namespace

bool Valid(std::string_view codepage) {
  return std::any_of(kPages.begin(), kPages.end(), [&](const Page& p) { return p.Name == codepage; });
}

int EpsonTable(std::string_view codepage) {
  for (const auto& p : kPages)
    if (p.Name == codepage) return p.Table;
  return 0;
}

std::string Encode(std::string_view codepage, std::string_view utf8) {
  return encodeWith(charsetOf(codepage), utf8);
}

// Works on encoded bytes. A limit below 1 counts as 1, so each pass of the loop removes something
// and the loop ends.
std::vector<std::string> Wrap(std::string_view text, int n) {
  const auto limit = static_cast<std::size_t>(std::max(n, 1));
  std::vector<std::string> out;
  text = trimRight(text);
  while (text.size() > limit) {
    std::size_t p = 0;
    // Starting at limit rather than limit - 1 accepts a space right after a full line: "aaaa bbbb
    // cccc" at 9 breaks at index 9 and keeps "aaaa bbbb" whole. Index 0 is not tried, since a
    // break there would give an empty piece.
    for (std::size_t k = limit; k >= 1; --k)
      if (text[k] == ' ') {
        p = k;
        break;
      }
    if (p > 0) {
      out.emplace_back(trimRight(text.substr(0, p)));
      text = trimLeft(text.substr(p));
    } else {
      // No space to break at, so the word is cut hard: "bbbbb" at 4 becomes "bbbb" and "b".
      out.emplace_back(text.substr(0, limit));
      text = text.substr(limit);
    }
  }
  // Empty or all-space input still gives one empty line, which Text relies on to print blank
  // lines.
  if (!text.empty() || out.empty()) out.emplace_back(text);
  return out;
}

// Normalises the configuration once, so the other methods can count on a known code page, a
// non-null cs_ and 24 to 64 characters per line.
Encoder New(Config cfg) {
  cfg.CharsPerLine = std::clamp(cfg.CharsPerLine, 24, 64);
  if (!Valid(cfg.Codepage)) cfg.Codepage = std::string(kDefaultCodepage);
  Encoder e;
  e.cfg_ = std::move(cfg);
  e.cs_ = &charsetOf(e.cfg_.Codepage);
  return e;
}

// Font B fits a third more characters, and enlarged characters divide what is left: 32 becomes 42
// in font B, then 21 at double width. The height factor plays no part.
int Encoder::Width() const {
  int w = cfg_.CharsPerLine;
  if (fontB_) w = w * 4 / 3;
  w /= width_;
  return std::max(w, 1);
}

void Encoder::put(std::string_view encoded) {
  buf_.insert(buf_.end(), encoded.begin(), encoded.end());
}

Encoder& Encoder::Raw(const std::uint8_t* b, std::size_t n) {
  buf_.insert(buf_.end(), b, b + n);
  return *this;
}

Encoder& Encoder::Raw(std::initializer_list<std::uint8_t> b) { return Raw(b.begin(), b.size()); }

Encoder& Encoder::Init() {
  // A configured table number changes only the byte sent to the printer; text is still converted
  // with the maps of cfg_.Codepage.
  const int table = cfg_.CodepageTable ? std::clamp(*cfg_.CodepageTable, 0, 255) : cs_->Table;
  // ESC @ puts the printer back to its default font and size, so the tracked state has to follow
  // or Width would be wrong after a reset.
  width_ = 1;
  fontB_ = false;
  return Raw({0x1B, 0x40, 0x1B, 0x74, static_cast<std::uint8_t>(table)});
}

Encoder& Encoder::Align(int n) { return Raw({0x1B, 0x61, static_cast<std::uint8_t>(n)}); }

Encoder& Encoder::Bold(bool on) { return Raw({0x1B, 0x45, static_cast<std::uint8_t>(on ? 1 : 0)}); }

Encoder& Encoder::FontB(bool on) {
  fontB_ = on;
  return Raw({0x1B, 0x4D, static_cast<std::uint8_t>(on ? 1 : 0)});
}

Encoder& Encoder::Size(int w, int h) {
  w = std::clamp(w, 1, 8);
  h = std::clamp(h, 1, 8);
  width_ = w;
  // Width goes in the high nibble and height in the low one, each minus one: Size(2, 1) sends
  // 0x10.
  return Raw({0x1D, 0x21, static_cast<std::uint8_t>((w - 1) * 16 + (h - 1))});
}

// Splits at line feeds before encoding, because encodeRune would drop them. A trailing line feed
// leaves one more empty part, so "a\n" prints "a" and a blank line.
Encoder& Encoder::Text(std::string_view s) {
  for (;;) {
    const auto nl = s.find('\n');
    const auto part = s.substr(0, nl);
    for (const auto& line : Wrap(encodeWith(*cs_, part), Width())) {
      put(line);
      buf_.push_back(0x0A);
    }
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return *this;
}

Encoder& Encoder::Line(std::string_view s) {
  auto enc = encodeWith(*cs_, s);
  // Cutting after the conversion counts columns and cannot split a UTF-8 sequence.
  if (enc.size() > static_cast<std::size_t>(Width())) enc.resize(static_cast<std::size_t>(Width()));
  put(enc);
  buf_.push_back(0x0A);
  return *this;
}

// Puts right flush against the right edge of the first row and wraps left in the space beside it.
// Further rows carry only left text.
Encoder& Encoder::Columns(std::string_view left, std::string_view right) {
  const auto l = encodeWith(*cs_, left);
  auto r = encodeWith(*cs_, right);
  const auto w = static_cast<std::size_t>(Width());
  if (r.size() > w) r.resize(w);
  // When right takes over half the line and does not fit beside left with a one-space gap, left is
  // printed above it. At width 32, 14 + 1 + 20 is 35, so a 20-byte right moves to its own row.
  if (r.size() > w / 2 && l.size() + 1 + r.size() > w) {
    for (const auto& line : Wrap(l, static_cast<int>(w))) {
      put(line);
      buf_.push_back(0x0A);
    }
    put(std::string(w - r.size(), ' '));
    put(r);
    buf_.push_back(0x0A);
    return *this;
  }
  // The extra column is the gap between the two texts: at width 24 with a 6-byte right, left wraps
  // at 17. The floor of 1 covers an empty left beside a right that leaves one column.
  const auto lines = Wrap(l, std::max(static_cast<int>(w - r.size()) - 1, 1));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    put(lines[i]);
    if (i == 0) {
      const auto col = w - r.size();
      if (lines[i].size() < col) put(std::string(col - lines[i].size(), ' '));
      put(r);
    }
    buf_.push_back(0x0A);
  }
  return *this;
}

Encoder& Encoder::Rule(char ch) {
  // A control byte here would act as a command, and a byte above ASCII would depend on the code
  // page.
  if (ch < 0x20 || ch > 0x7E) ch = '-';
  put(std::string(static_cast<std::size_t>(Width()), ch));
  buf_.push_back(0x0A);
  return *this;
}

Encoder& Encoder::Feed(int n) {
  if (n <= 0) return *this;
  return Raw({0x1B, 0x64, static_cast<std::uint8_t>(std::min(n, 255))});
}

Encoder& Encoder::Cut(std::string_view mode) {
  if (mode == "full") return Raw({0x1D, 0x56, 0x00});
  if (mode == "partial") return Raw({0x1D, 0x56, 0x01});
  return *this;
}

Encoder& Encoder::KickDrawer(int pin) {
  if (pin == 2) return Raw(kKickPin2, sizeof kKickPin2);
  if (pin == 5) return Raw(kKickPin5, sizeof kKickPin5);
  return *this;
}

// Data is stored as given, without code page conversion. Empty or too long data writes nothing at
// all, so no partial command group is left in the stream.
Encoder& Encoder::QR(std::string_view data, int size, char ec) {
  if (data.empty() || data.size() > 7089) return *this;
  // 0 selects the default of 6; other values are held within 1 to 16.
  const int module = size == 0 ? 6 : size < 0 ? 1 : std::min(size, 16);
  if (ec < '0' || ec > '3') ec = '1';
  // The length field also covers the three bytes 0x31 0x50 0x30 ahead of the data. It is sent low
  // byte first: 7092 goes out as 0xB4 0x1B.
  const std::size_t stored = data.size() + 3;
  // Model, module size, error correction level, data, then print: printing comes last because it
  // uses what was stored before. Dump recognises the group only in this order.
  Raw({0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00});
  Raw({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, static_cast<std::uint8_t>(module)});
  Raw({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, static_cast<std::uint8_t>(ec)});
  Raw({0x1D, 0x28, 0x6B, static_cast<std::uint8_t>(stored & 0xFF), static_cast<std::uint8_t>(stored >> 8), 0x31,
       0x50, 0x30});
  put(data);
  return Raw({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});
}

Encoder& Encoder::Raster(int width_bytes, int height, const escpos::Bytes& data) {
  if (width_bytes <= 0 || height <= 0 || width_bytes > 65535 || height > 65535) return *this;
  // The printer takes exactly width times height bytes as image data. With fewer, it would swallow
  // the commands that follow; with more, it would read the surplus as text or commands. The
  // product is formed in size_t because 65535 × 65535 does not fit an int.
  if (data.size() != static_cast<std::size_t>(width_bytes) * static_cast<std::size_t>(height)) return *this;
  Raw({0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(width_bytes & 0xFF),
       static_cast<std::uint8_t>(width_bytes >> 8), static_cast<std::uint8_t>(height & 0xFF),
       static_cast<std::uint8_t>(height >> 8)});
  buf_.insert(buf_.end(), data.begin(), data.end());
  return *this;
}

}  // namespace velmora::escpos
