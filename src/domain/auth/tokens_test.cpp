/*
 * Checks the token functions against published vectors, hand-made malformed input and an external
 * tool. Fixed vectors pin the hash, the one-time codes and the base32 text, while freshly
 * generated values are checked for length, alphabet and parsing. One test needs the oathtool
 * command on the machine; the others use only the library itself.
 */
#include "domain/auth/tokens.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "errors/errors.h"

namespace velmora::auth {
namespace {

const char* kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"

TEST(Tokens, SessionTokenAndFingerprint) {
  auto t = NewSessionToken();
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(NewSessionToken(), t);
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Tokens, APIKeyFormat) {
  auto k = NewAPIKey();
  EXPECT_EQ(k.key.size(), 69u);
  // "vm_live_" is 8 characters long, so the prefix occupies positions 8 to 15.
  EXPECT_EQ(ParseAPIKey(k.key), k.key.substr(8, 8));
  EXPECT_EQ(k.prefix, k.key.substr(8, 8));

  const std::string good_prefix = "abcdefgh";
  // The secret's bounds are tried on both sides: 40 and 64 pass, 39 and 65 fail. The other
  // refusals cover prefix length and case, a missing separator, a second "_", the digits outside
  // base32 and a different fixed part.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"vm_live_" + good_prefix + "_" + std::string(40, 'a'), true},
      {"vm_live_" + good_prefix + "_" + std::string(64, '7'), true},
      {"vm_live_" + good_prefix + "_" + std::string(39, 'a'), false},
      {"vm_live_" + good_prefix + "_" + std::string(65, 'a'), false},
      {"vm_live_abcdefg_" + std::string(52, 'a'), false},
      {"vm_live_abcdefghi_" + std::string(52, 'a'), false},
      {"vm_live_ABCDEFGH_" + std::string(52, 'a'), false},
      {"vm_live_" + good_prefix + std::string(52, 'a'), false},
      {"vm_live_" + good_prefix + "_" + std::string(51, 'a') + "_", false},
      {"vm_live_" + good_prefix + "_" + std::string(51, 'a') + "0", false},
      {"vm_live_" + good_prefix + "_" + std::string(51, 'a') + "1", false},
      {"vm_live_" + good_prefix + "_" + std::string(51, 'a') + "8", false},
      {"vm_live_" + good_prefix + "_" + std::string(51, 'a') + "9", false},
      {"vm_test_" + good_prefix + "_" + std::string(52, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAPIKey(c.text).has_value(), c.ok) << c.text;
}

// The RFC lists eight digits; the last six remain, so 94287082 at second 59 (step 1) becomes
// 287082. The codes 081804 and 005924 also prove that leading zeros are kept.
TEST(TOTP, RFC6238VectorsCutToSixDigits) {
  struct Case {
    std::int64_t unix;
    const char* code;
  } cases[] = {{59, "287082"}, {1111111109, "081804"}, {1234567890, "005924"}, {2000000000, "279037"}};
  for (const auto& c : cases) {
    EXPECT_EQ(TOTPCode(kRFCSecret, static_cast<std::uint64_t>(c.unix / 30)), c.code) << c.unix;
    EXPECT_EQ(VerifyTOTP(kRFCSecret, c.code, FromUnixSeconds(c.unix)), static_cast<std::uint64_t>(c.unix / 30));
  }
  // Case and padding of the secret do not matter.
  EXPECT_EQ(TOTPCode("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 1), TOTPCode(kRFCSecret, 1));
  // Padding has to be stripped before decoding: 35 characters leave a remainder of 3, a length
  // DecodeBase32 refuses.
  EXPECT_EQ(TOTPCode(std::string(kRFCSecret) + "===", 1), TOTPCode(kRFCSecret, 1));
  EXPECT_THROW(TOTPCode("not base32!", 1), errors::Error);
}

TEST(TOTP, WindowAndCodeShape) {
  const std::int64_t now = 1700000000;
  // 1700000000 / 30 gives step 56666666, with the clock 20 seconds into it. One step either side
  // is accepted, two steps back is not.
  const std::uint64_t step = static_cast<std::uint64_t>(now / 30);
  auto at = FromUnixSeconds(now);
  EXPECT_EQ(VerifyTOTP(kRFCSecret, TOTPCode(kRFCSecret, step - 1), at), step - 1);
  EXPECT_EQ(VerifyTOTP(kRFCSecret, TOTPCode(kRFCSecret, step + 1), at), step + 1);
  EXPECT_FALSE(VerifyTOTP(kRFCSecret, TOTPCode(kRFCSecret, step - 2), at));
  // The first two fail on length; " 12345" has six characters and fails only in the comparison.
  for (const char* bad : {"12345", "1234567", " 12345"}) EXPECT_FALSE(VerifyTOTP(kRFCSecret, bad, at)) << bad;
  auto s = NewTOTPSecret();
  EXPECT_EQ(s.size(), 32u);
  EXPECT_TRUE(DecodeBase32(s));
}

TEST(TOTP, AgreesWithOathtool) {
  auto secret = NewTOTPSecret();
  const std::int64_t unix = 1781234567;
  // The secret is made of A-Z and 2-7, so it needs no shell quoting. It is new on each run, while
  // the time is fixed so that both sides use the same step.
  std::string cmd = "oathtool --totp -b " + secret + " -N '@" + std::to_string(unix) + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 64> buf{};
  std::string out = std::fgets(buf.data(), buf.size(), p) ? buf.data() : "";
  // A missing command shows up here as a non-zero exit status of the shell, since popen itself
  // still succeeds.
  ASSERT_EQ(::pclose(p), 0) << "the oathtool command is missing (scripts/setup installs it)";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_EQ(TOTPCode(secret, static_cast<std::uint64_t>(unix / 30)), out);
}

TEST(TOTP, ProvisioningURL) {
  EXPECT_EQ(TOTPURL("Velmora", "anna@example.com", "ABC"),
            "otpauth://totp/Velmora:anna@example.com?algorithm=SHA1&digits=6&issuer=Velmora&period=30&secret=ABC");
  EXPECT_EQ(TOTPURL("Lido Sole", "a b/c", "ABC"),
            "otpauth://totp/Lido%20Sole:a%20b%2Fc?algorithm=SHA1&digits=6&issuer=Lido+Sole&period=30&secret=ABC");
}

TEST(Base32, RoundTripAndRefusals) {
  // Lengths 0 to 6 cover each possible remainder of a five-byte group, and so each count of
  // leftover bits.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(DecodeBase32(EncodeBase32(s)), s);
  }
  EXPECT_EQ(EncodeBase32("foobar"), "MZXW6YTBOI");
  EXPECT_FALSE(DecodeBase32("MZXW6YTBO1"));
  // 16 characters pass the length check, so it is the "=" itself that is refused.
  EXPECT_FALSE(DecodeBase32("MZXW6YTBOI======"));
}

}  // namespace
}  // namespace velmora::auth
