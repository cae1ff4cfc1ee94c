/*
 * Checks the encoder in two ways: short commands and layouts against exact bytes, and longer
 * sequences through Dump as readable text. Most encoder cases start from a fresh encoder made by
 * enc and compare via str, so state carries over only within one call chain. The tables pin down
 * the clamped, ignored and malformed inputs along with the ordinary ones.
 */
#include <gtest/gtest.h>

#include "escpos/dump.h"
#include "escpos/escpos.h"

namespace velmora::escpos {
namespace {

// Copies by range, so zero bytes inside a command survive the conversion.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

Encoder enc(int cpl = 32, std::string cp = "cp858") { return New(Config{cpl, std::move(cp), std::nullopt}); }

// 32 characters, each of which exists in cp858 and cp1252; the other pages need folds or
// replacements for some of them.
constexpr std::string_view kTestLine = "àèéìòù ÀÈÉÌÒÙ ç ñ ü ß € 1.234,50";

TEST(EncodeTest, CodePagesFoldsAndFallbacks) {
  struct Case {
    std::string_view cp, in, want;
  };
  // Some expected strings are split, as in "\xA2" "dz", because a hex escape takes in every hex
  // digit after it and would swallow the d. Tab becomes a space while CR, 0x01 and DEL vanish, and
  // every byte of a broken UTF-8 sequence gives its own "?".
  const Case cases[] = {
      {"cp858", kTestLine, "\x85\x8A\x82\x8D\x95\x97 \xB7\xD4\x90\xDE\xE3\xEB \x87 \xA4 \x81 \xE1 \xD5 1.234,50"},
      {"cp1252", kTestLine, "\xE0\xE8\xE9\xEC\xF2\xF9 \xC0\xC8\xC9\xCC\xD2\xD9 \xE7 \xF1 \xFC \xDF \x80 1.234,50"},
      {"cp437", kTestLine, "\x85\x8A\x82\x8D\x95\x97 AE\x90IOU \x87 \xA4 \x81 \xE1 EUR 1.234,50"},
      {"cp852", kTestLine, "ae\x82iou AE\x90IOU \x87 n \x81 \xE1 EUR 1.234,50"},
      {"cp850", "Łódź", "L\xA2" "dz"},
      {"cp852", "Łódź", "\x9D\xA2" "d\xAB"},
      {"cp858", "ok ✓", "ok ?"},
      {"cp1252", "a → b", "a -> b"},
      {"cp437", "a\tb\rc\x01\x7F", "a bc"},
      {"cp858", "x\xFFy", "x?y"},
      {"cp437", "Œuvre «x» …", "OEuvre \xAEx\xAF ..."},
      {"cp858", "\xE2\x82", "??"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.cp, c.in), c.want) << c.cp << " " << c.in;
  // One byte per character in cp858. In cp437 the euro sign becomes "EUR", two bytes more, while
  // the folded letters stay at one byte each.
  EXPECT_EQ(Encode("cp858", kTestLine).size(), 32u);
  EXPECT_EQ(Encode("cp437", kTestLine).size(), 34u);
}

TEST(EncodeTest, CodepageTable) {
  EXPECT_TRUE(Valid("cp852"));
  EXPECT_FALSE(Valid("CP852"));
  EXPECT_EQ(EpsonTable("cp858"), 19);
  EXPECT_EQ(EpsonTable("cp1252"), 16);
  EXPECT_EQ(EpsonTable("latin1"), 0);
  // Table 18 of cp852 is 0x12.
  EXPECT_EQ(str(enc(32, "cp852").Init().Bytes()), "\x1B@\x1Bt\x12");
  // 300 is clamped to 255 before it is narrowed to a byte; a plain cast would have sent 44.
  EXPECT_EQ(str(New(Config{32, "cp858", 300}).Init().Bytes()), "\x1B@\x1Bt\xFF");
  // Both settings are out of range: the unknown page falls back to the default and 10 characters
  // are raised to 24.
  auto e = New(Config{10, "bogus", std::nullopt});
  EXPECT_EQ(e.Config().Codepage, "cp858");
  EXPECT_EQ(e.Width(), 24);
  EXPECT_EQ(New(Config{99, "", std::nullopt}).Width(), 64);
}

TEST(WrapTest, Table) {
  struct Case {
    std::string in;
    int n;
    std::vector<std::string> want;
  };
  // The cases cover leading spaces being kept, the run of spaces at a break being dropped on both
  // sides, words longer than the line being cut, and a limit of 0 working as 1.
  const Case cases[] = {
      {"", 10, {""}},
      {"   ", 10, {""}},
      {"abc def", 10, {"abc def"}},
      {"  abc", 10, {"  abc"}},
      {"aaaa bbbb cccc", 9, {"aaaa bbbb", "cccc"}},
      {"aaaa bbbbb", 4, {"aaaa", "bbbb", "b"}},
      {"aaaaaaaaaaaa", 5, {"aaaaa", "aaaaa", "aa"}},
      {"aaaa   bbbb", 5, {"aaaa", "bbbb"}},
      {"ab", 0, {"a", "b"}},
      {std::string(40, 'x'), 32, {std::string(32, 'x'), std::string(8, 'x')}},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.in, c.n), c.want) << c.in;
}

TEST(EncoderTest, TextLineAndRule) {
  EXPECT_EQ(str(enc().Text("a\n\nb").Bytes()), "a\n\nb\n");
  EXPECT_EQ(str(enc().Text("").Bytes()), "\n");
  EXPECT_EQ(str(enc().Text("a\n").Bytes()), "a\n\n");
  // "one two three four five" is 23 bytes, so the break is at index 23, one short of the limit.
  EXPECT_EQ(str(enc(24).Text("one two three four five six seven").Bytes()), "one two three four five\nsix seven\n");
  EXPECT_EQ(str(enc(24).Line(std::string(30, 'y')).Bytes()), std::string(24, 'y') + "\n");
  // 48 × 4 / 3 gives 64 columns in font B; the next case halves 48 at double width.
  EXPECT_EQ(str(enc(48).FontB(true).Rule('=').Bytes()), "\x1BM\x01" + std::string(64, '=') + "\n");
  EXPECT_EQ(str(enc(48).Size(2, 1).Rule('=').Bytes()), "\x1D!\x10" + std::string(24, '=') + "\n");
  EXPECT_EQ(str(enc(24).Rule('\x01').Bytes()), std::string(24, '-') + "\n");
  auto e = enc(32);
  // Here the same encoder is kept so that Init can be seen to clear both factors: 32 × 4 / 3 is
  // 42, halved to 21, and back to 32 after the reset.
  e.FontB(true).Size(2, 2);
  EXPECT_EQ(e.Width(), 21);
  e.Init();
  EXPECT_EQ(e.Width(), 32);
}

TEST(EncoderTest, Columns) {
  // 14 bytes on the left and 7 on the right leave 11 spaces at width 32. The euro sign counts as
  // one column although it is three bytes in UTF-8.
  EXPECT_EQ(str(enc(32).Columns("Ombrellone A12", "€ 25,00").Bytes()),
            "Ombrellone A12" + std::string(11, ' ') + "\xD5 25,00\n");
  // a long right text that cannot sit beside the left one goes flush right below it
  const std::string right(20, 'r');
  EXPECT_EQ(str(enc(32).Columns("left text here", right).Bytes()),
            "left text here\n" + std::string(12, ' ') + right + "\n");
  // a long left text wraps beside the right column
  EXPECT_EQ(str(enc(24).Columns("alpha beta gamma delta epsilon", "€ 1,00").Bytes()),
            "alpha beta gamma  \xD5 1,00\ndelta epsilon\n");
  EXPECT_EQ(str(enc(24).Columns("", "x").Bytes()), std::string(23, ' ') + "x\n");
  // Right is first cut from 30 to 24 bytes, which fills the row, so even a single letter on the
  // left has to go above it.
  EXPECT_EQ(str(enc(24).Columns("a", std::string(30, 'z')).Bytes()), "a\n" + std::string(24, 'z') + "\n");
}

TEST(EncoderTest, Commands) {
  struct Case {
    std::string name;
    Bytes got;
    std::string want;
  };
  // Expected values containing a zero byte carry an explicit length, because a string built from a
  // bare literal stops at the first zero. Size(9, 0) becomes 8 by 1, hence 0x70.
  const Case cases[] = {
      {"align", enc().Align(2).Bytes(), "\x1B\x61\x02"},
      {"bold", enc().Bold(true).Bold(false).Bytes(), std::string("\x1B\x45\x01\x1B\x45\x00", 6)},
      {"size", enc().Size(9, 0).Bytes(), "\x1D!\x70"},
      {"feed0", enc().Feed(0).Bytes(), ""},
      {"feed", enc().Feed(300).Bytes(), "\x1B\x64\xFF"},
      {"cut full", enc().Cut("full").Bytes(), std::string("\x1DV\x00", 3)},
      {"cut partial", enc().Cut("partial").Bytes(), "\x1DV\x01"},
      {"cut none", enc().Cut("none").Bytes(), ""},
      {"kick 2", enc().KickDrawer(2).Bytes(), std::string("\x1Bp\x00\x19\xFA", 5)},
      {"kick 5", enc().KickDrawer(5).Bytes(), "\x1Bp\x01\x19\xFA"},
      {"kick 0", enc().KickDrawer(0).Bytes(), ""},
      {"raster", enc().Raster(2, 1, {0xF0, 0x0F}).Bytes(), std::string("\x1Dv0\x00\x02\x00\x01\x00\xF0\x0F", 10)},
      {"raster bad", enc().Raster(2, 2, {0xF0, 0x0F}).Bytes(), ""},
      {"raster zero", enc().Raster(0, 2, {}).Bytes(), ""},
      {"qr empty", enc().QR("", 6, '1').Bytes(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.got), c.want) << c.name;
}

TEST(EncoderTest, QR) {
  // Size 0 becomes 6 and the unknown level 'x' becomes '1'. Two data bytes plus three give the
  // length 5.
  const auto got = str(enc().QR("AB", 0, 'x').Bytes());
  const std::string want("\x1D(k\x04\x00" "1A2\x00"
                         "\x1D(k\x03\x00" "1C\x06"
                         "\x1D(k\x03\x00" "1E1"
                         "\x1D(k\x05\x00" "1P0AB"
                         "\x1D(k\x03\x00" "1Q0",
                         9 + 8 + 8 + 10 + 8);
  EXPECT_EQ(got, want);
  // The dump shows the two UTF-8 bytes of Ü, so the data was not converted to the code page.
  EXPECT_EQ(Dump(enc().QR("Ü", -3, '3').Bytes()), "QR size=1 ec=3 \"\\xC3\\x9C\"\n");
  EXPECT_EQ(Dump(enc().QR("x", 40, '0').Bytes()), "QR size=16 ec=0 \"x\"\n");
  const auto big = enc().QR(std::string(7089, 'q'), 6, '1').Bytes();
  // The fixed parts add up to 9 + 8 + 8 + 8 + 8 = 41 bytes. The stored length begins at 28, after
  // 25 bytes of settings and the three-byte command prefix.
  EXPECT_EQ(big.size(), 7089u + 41u);
  EXPECT_EQ(big[28], (7092 & 0xFF));
  EXPECT_EQ(big[29], (7092 >> 8));
  EXPECT_TRUE(enc().QR(std::string(7090, 'q'), 6, '1').Bytes().empty());
}

TEST(DumpTest, ReadsBackTheEncoder) {
  auto e = enc(32);
  // Size returns to 1x1 before Columns, which therefore lays out at the full 32 columns.
  e.Init().Align(1).Bold(true).Size(2, 2).Text("Lido").Size(1, 1).Bold(false).Align(0);
  e.Raster(1, 2, {0xFF, 0x00}).Columns("A", "€ 1,00").Feed(3).Cut("partial").KickDrawer(5);
  // INIT and CODEPAGE both come from Init. The width byte 1 reads back as 8 dots, and the raster
  // data must be skipped by length for the following lines to match.
  EXPECT_EQ(Dump(e.Bytes()),
            "INIT\nCODEPAGE 19\nALIGN 1\nBOLD 1\nSIZE 2x2\nTEXT \"Lido\"\nSIZE 1x1\nBOLD 0\nALIGN 0\n"
            "RASTER 8x2\nTEXT \"A                         \\xD5 1,00\"\nFEED 3\nCUT partial\nDRAWER 5\n");
}

}  // namespace
}  // namespace velmora::escpos
