/*
 * Checks the pairing text forms by round trips and by tables of accepted and refused input.
 * Generated tokens, codes and payloads go back through their parsers, while hand-written ones
 * probe length, alphabet and letter case. The SVG is judged by its text alone, without decoding
 * the image.
 */
#include "domain/device/codes.h"

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/hash.h"

namespace velmora::device {
namespace {

TEST(DeviceToken, IssuedTokensParse) {
  auto t = NewToken();
  EXPECT_EQ(t.token.size(), 68u);
  EXPECT_EQ(ParseToken(t.token), t.prefix);
  const std::string p = "abcdefgh";
  // The parser takes secrets of 40 to 64 symbols, wider than the 52 that NewToken makes; 39 and 65
  // are refused. The prefix needs exactly 8 symbols, and upper case, 0 and 9 lie outside the
  // alphabet.
  struct Case {
    std::string token;
    bool ok;
  } cases[] = {
      {"vm_dev_", false},
      {"vm_dev_" + p + "_" + std::string(39, 'a'), false},
      {"vm_dev_" + p + "_" + std::string(65, 'a'), false},
      {"vm_dev_" + p + "_" + std::string(40, 'a'), true},
      {"vm_dev_" + p + "_" + std::string(64, '2'), true},
      {"vm_dev_abcdefgH_" + std::string(52, 'a'), false},
      {"vm_dev_abcdefg0_" + std::string(52, 'a'), false},
      {"vm_dev_" + p + "_" + std::string(51, 'a') + "9", false},
      {"vm_dev_abcdefg_" + std::string(52, 'a'), false},
      {"vm_dev_abcdefghi_" + std::string(52, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseToken(c.token).has_value(), c.ok) << c.token;
}

TEST(PairingCode, FormAndNormalisation) {
  auto code = NewPairingCode();
  // Eight symbols and the hyphen.
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
  EXPECT_TRUE(NormalizePairingCode(code));

  // U has no replacement as I, L and O do, so it refuses the code, and so do a tab, a non-ASCII
  // letter and seven or nine symbols.
  struct Case {
    std::string typed;
    std::optional<std::string> want;
  } cases[] = {
      {"abcd-efgh", "ABCDEFGH"}, {"ABCD EFGH", "ABCDEFGH"}, {"abcdefgh", "ABCDEFGH"}, {"ilo0-abcd", "1100ABCD"},
      {"ABCU-EFGH", std::nullopt}, {"ABCD-EFG", std::nullopt}, {"ABCD-EFGH-J", std::nullopt},
      {"ABCD\tEFGH", std::nullopt}, {"ABCD-EFGè", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePairingCode(c.typed), c.want) << c.typed;

  // Spelling must not matter, because only the hash is stored to compare with.
  EXPECT_EQ(HashPairingCode("abcd-efgh"), HashPairingCode("ABCDEFGH"));
  EXPECT_EQ(HashPairingCode("ABCDEFGH"), crypto::Sha256Hex("pairing:ABCDEFGH"));
  EXPECT_NE(HashPairingCode("ABCDEFGH"), crypto::Sha256Hex("ABCDEFGH"));
  EXPECT_FALSE(HashPairingCode("nope"));
}

std::string JSONOf(const std::string& qr) {
  return crypto::DecodeBase64(qr.substr(17), crypto::Alphabet::URL, crypto::Padding::Without);
}

// Wraps any JSON, including payloads that EncodeQR would not produce.
std::string QRWithJSON(const std::string& json) {
  return "velmora://pair?d=" + crypto::EncodeBase64(json, crypto::Alphabet::URL, crypto::Padding::Without);
}

TEST(PairingQR, EncodeIsCompactOrderedAndHTMLSafe) {
  // V is 0 here and must be written as 1, while the empty fingerprint and name must not appear.
  QRPayload p{0, "https://lido.example", "ABCD-EFGH", "", ""};
  EXPECT_EQ(JSONOf(EncodeQR(p)), R"({"v":1,"url":"https://lido.example","code":"ABCD-EFGH"})");
  p.Fingerprint = "ab:cd";
  p.EstablishmentName = "Bagni <Sole> & Mare";
  // In a raw string the escapes are literal text, so this compares the encoded form before any
  // JSON decoding.
  EXPECT_EQ(JSONOf(EncodeQR(p)),
            R"({"v":1,"url":"https://lido.example","code":"ABCD-EFGH","fingerprint":"ab:cd",)"
            R"("establishment_name":"Bagni \u003cSole\u003e \u0026 Mare"})");
  // A decoded payload has V set to 1, so the original needs the same for the two to be equal.
  p.V = 1;
  EXPECT_EQ(DecodeQR(EncodeQR(p)), p);
}

TEST(PairingQR, DecodeRefusals) {
  const std::string good = R"({"v":1,"url":"http://192.168.1.5:8443","code":"ABCD-EFGH"})";
  EXPECT_EQ(DecodeQR(QRWithJSON(good)).URL, "http://192.168.1.5:8443");
  // Upper-case member names are accepted and the unknown "extra" is ignored.
  EXPECT_EQ(DecodeQR(QRWithJSON(R"({"V":1,"URL":"https://x","Code":"C","extra":5})")).Code, "C");
  // Each text breaks one rule, in order: prefix case, version, empty code, URL scheme, missing
  // host, non-object JSON, padding, empty payload.
  const std::string bad[] = {
      "VELMORA://pair?d=" + QRWithJSON(good).substr(17),
      QRWithJSON(R"({"v":2,"url":"https://x","code":"C"})"),
      QRWithJSON(R"({"v":1,"url":"https://x","code":""})"),
      QRWithJSON(R"({"v":1,"url":"ftp://x","code":"C"})"),
      QRWithJSON(R"({"v":1,"url":"https://","code":"C"})"),
      QRWithJSON(R"([1,2])"),
      QRWithJSON(good) + "=",
      "velmora://pair?d=",
  };
  for (const auto& text : bad) {
    EXPECT_THROW(DecodeQR(text), errors::Error) << text;
    // EXPECT_THROW checks just the type, so the text is decoded again to look at which error it
    // is.
    try {
      DecodeQR(text);
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::Is(e, ErrInvalidPairingQR));
    }
  }
}

TEST(PairingQR, SVGRendering) {
  try {
    RenderQRSVG("");
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_STREQ(e.what(), "device: qr text length 0 out of range");
  }
  // 1025 is the first length refused and 1024 the last accepted.
  EXPECT_THROW(RenderQRSVG(std::string(1025, 'a')), errors::Error);
  EXPECT_NO_THROW(RenderQRSVG(std::string(1024, 'a')));

  auto svg = RenderQRSVG("velmora://pair?d=abc");
  // Version 2 symbols are 25 modules; with the quiet zone 33.
  auto vb = svg.find("viewBox=\"0 0 ");
  ASSERT_NE(vb, std::string::npos);
  // The searched text is 13 characters long, so stoi starts at the width and stops at the blank
  // after it.
  int n = std::stoi(svg.substr(vb + 13));
  // A QR side is 17 plus 4 for each version: 33 - 8 - 17 = 8, which is version 2.
  EXPECT_EQ((n - 8 - 17) % 4, 0);  // a real QR side plus 8
  EXPECT_NE(svg.find("<rect width=\"" + std::to_string(n) + "\" height=\"" + std::to_string(n) + "\" fill=\"#fff\"/>"),
            std::string::npos);
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 "));
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
  // Every QR starts with the top-left finder: row 4 has a run of 7 dark modules at column 4.
  EXPECT_NE(svg.find("d=\"M4 4h7v1h-7z"), std::string::npos);
  EXPECT_EQ(svg.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace velmora::device
