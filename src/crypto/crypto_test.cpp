/*
 * Checks digests, base64 and the key ring against fixed answers, round trips and the errors that
 * bad input must raise. Keys are built from a start byte, so key ids are the same on every run,
 * while sealed text differs each time and is checked by its shape or by opening it. Several key
 * ring tests cut sealed text at offset 12, the length of "v1:", eight id characters and ":"; a
 * change of that format must change those offsets too.
 */
#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/hash.h"
#include "crypto/keyring.h"

namespace velmora::crypto {
namespace {

// Bytes count up from first, so Key(100) holds 100 to 131. The key id expected below depends on
// this exact sequence.
std::string Key(unsigned char first) {
  std::string k(kKeySize, '\0');
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<char>(first + i);
  return k;
}

// A call that does not throw yields "no error", so the comparison with the expected text fails and
// shows why.
template <class F>
std::string ErrorText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(Hash, KnownDigests) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  // RFC 4231 test case 2.
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HmacSha256Hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // The explicit length is needed because the literal starts with a zero byte; the result also
  // shows that leading zeros are kept.
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Hash, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  // One text is a prefix of the other here, so a comparison over the shorter length alone would
  // wrongly pass.
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret!"));
}

TEST(Base64, RFC4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                      {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(EncodeBase64(plain), encoded);
    EXPECT_EQ(DecodeBase64(encoded), plain);
    // Without '=' find returns npos and substr keeps the whole text, so unpadded vectors need no
    // special case.
    std::string raw = encoded.substr(0, encoded.find('='));
    // The URL alphabet can share these vectors because none of them contains '+' or '/'.
    EXPECT_EQ(EncodeBase64(plain, Alphabet::URL, Padding::Without), raw);
    EXPECT_EQ(DecodeBase64(raw, Alphabet::URL, Padding::Without), plain);
    EXPECT_EQ(DecodeBase64(raw, Alphabet::Std, Padding::Optional), plain);
    EXPECT_EQ(DecodeBase64(encoded, Alphabet::Std, Padding::Optional), plain);
  }
  // These bytes split into the values 62, 63 and 60, so both characters that differ between the
  // alphabets appear.
  const std::string bytes("\xfb\xff", 2);
  EXPECT_EQ(EncodeBase64(bytes), "+/8=");
  EXPECT_EQ(EncodeBase64(bytes, Alphabet::URL, Padding::Without), "-_8");
}

TEST(Base64, RefusesNonCanonicalText) {
  struct Case {
    std::string text;
    Alphabet alphabet;
    Padding padding;
    std::string error;
  };
  // The expected position depends on the check that fails: the bad character itself, the end of
  // the text when padding is missing (Zm8 at 3), or the first '=' when padding is unwanted or
  // incomplete (Zg= at 2). In Zh== the h is 33, binary 100001, whose low four bits should be zero,
  // so it is reported at 1.
  const Case cases[] = {
      {"Zm9v!", Alphabet::Std, Padding::Optional, "illegal base64 data at input byte 4"},
      {"-_8=", Alphabet::Std, Padding::With, "illegal base64 data at input byte 0"},
      {"+/8", Alphabet::URL, Padding::Without, "illegal base64 data at input byte 0"},
      {"Zm8", Alphabet::Std, Padding::With, "illegal base64 data at input byte 3"},
      {"Zm8=", Alphabet::URL, Padding::Without, "illegal base64 data at input byte 3"},
      {"Zg=", Alphabet::Std, Padding::Optional, "illegal base64 data at input byte 2"},
      {"Zg===", Alphabet::Std, Padding::Optional, "illegal base64 data at input byte 2"},
      {"Zh==", Alphabet::Std, Padding::With, "illegal base64 data at input byte 1"},  // low bits set
      {"Zm9vY", Alphabet::Std, Padding::Optional, "illegal base64 data at input byte 4"},
      {"Zm 9v", Alphabet::Std, Padding::Optional, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    try {
      DecodeBase64(c.text, c.alphabet, c.padding);
      ADD_FAILURE() << c.text << " decoded";
    } catch (const errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
      // The sentinel is checked apart from the text, since callers can rely on it without
      // comparing messages.
      EXPECT_TRUE(errors::Is(e, ErrBase64));
    }
  }
}

TEST(KeyRing, RoundTripAndFormat) {
  // The first key is the active one; its id must appear in the sealed text below.
  const KeyRing ring = NewKeyRing({Key(0), Key(100)});
  EXPECT_EQ(ring.ActiveKeyID(), "67d1198c");
  EXPECT_EQ(KeyID(std::string(32, '\xff')), "477a9d3e");

  const std::string sealed = ring.Encrypt("JBSWY3DPEHPK3PXP", "user-1");
  ASSERT_TRUE(sealed.starts_with("v1:67d1198c:")) << sealed;
  const std::string body = sealed.substr(12);
  EXPECT_EQ(body.find_first_of("+/="), std::string::npos);
  // The body is the nonce, a ciphertext as long as the 16-character plaintext, and the tag.
  EXPECT_EQ(DecodeBase64(body, Alphabet::URL, Padding::Without).size(), kNonceSize + 16 + kTagSize);
  EXPECT_EQ(ring.Decrypt(sealed, "user-1"), "JBSWY3DPEHPK3PXP");

  // A fresh nonce each time.
  EXPECT_NE(ring.Encrypt("JBSWY3DPEHPK3PXP", "user-1"), sealed);
  // Empty plaintext and empty associated data are fine.
  EXPECT_EQ(ring.Decrypt(ring.Encrypt("", ""), ""), "");
  const std::string binary("\x00\x01\xff", 3);
  EXPECT_EQ(ring.Decrypt(ring.Encrypt(binary, "ad"), "ad"), binary);
}

TEST(KeyRing, KeySizesChecked) {
  // A valid key comes first, to show that the message counts keys from 0 and names the one at
  // fault.
  EXPECT_EQ(ErrorText([] { NewKeyRing({Key(0), std::string(16, 'k')}); }),
            "crypto: invalid key: key 1 has 16 bytes, want 32");
  EXPECT_EQ(ErrorText([] { NewKeyRing({std::string(33, 'k')}); }), "crypto: invalid key: key 0 has 33 bytes, want 32");
  EXPECT_EQ(ErrorText([] { NewKeyRing({}); }), "crypto: invalid key: no keys");
  // ErrorText keeps only the message, so the sentinel needs a catch of its own.
  try {
    NewKeyRing({std::string(31, 'k')});
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, ErrInvalidKey));
  }
}

TEST(KeyRing, DecryptFailures) {
  const KeyRing ring = NewKeyRing({Key(0)});
  const std::string sealed = ring.Encrypt("whsec", "ep-1");
  const std::string prefix = sealed.substr(0, 12);
  std::string body = DecodeBase64(sealed.substr(12), Alphabet::URL, Padding::Without);

  // Flips one bit of the decoded body and encodes it again. The text stays valid base64url, so the
  // refusal has to come from opening it, not from parsing.
  auto altered = [&](std::size_t at) {
    std::string b = body;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return prefix + EncodeBase64(b, Alphabet::URL, Padding::Without);
  };
  // One byte less than a nonce and a tag, which is the shortest body an empty plaintext can have.
  const std::string short_body =
      prefix + EncodeBase64(body.substr(0, kNonceSize + kTagSize - 1), Alphabet::URL, Padding::Without);
  // Lacks the key that sealed the text, so its id cannot be found.
  const KeyRing other = NewKeyRing({Key(50)});

  struct Case {
    std::string name;
    const KeyRing* ring;
    std::string sealed;
    std::string ad;
    const errors::Sentinel* want;
  };
  // The three altered offsets fall in the nonce, the first ciphertext byte and the last tag byte.
  // The malformed cases change one part of the text and keep the rest: substr(11) still starts
  // with the colon after the key id, and substr(16) drops the first four body characters, which
  // "ab+/" replaces.
  const Case cases[] = {
      {"wrong associated data", &ring, sealed, "ep-1:previous", &ErrOpen},
      {"unknown key id", &other, sealed, "ep-1", &ErrUnknownKey},
      {"altered nonce", &ring, altered(0), "ep-1", &ErrOpen},
      {"altered ciphertext", &ring, altered(kNonceSize), "ep-1", &ErrOpen},
      {"altered tag", &ring, altered(body.size() - 1), "ep-1", &ErrOpen},
      {"short body", &ring, short_body, "ep-1", &ErrShortBody},
      {"empty body", &ring, prefix, "ep-1", &ErrShortBody},
      {"other version", &ring, "v2" + sealed.substr(2), "ep-1", &ErrMalformed},
      {"no version", &ring, sealed.substr(3), "ep-1", &ErrMalformed},
      {"upper-case key id", &ring, "v1:67D1198C" + sealed.substr(11), "ep-1", &ErrMalformed},
      {"short key id", &ring, "v1:67d119:" + sealed.substr(12), "ep-1", &ErrMalformed},
      {"padded body", &ring, sealed + "=", "ep-1", &ErrMalformed},
      {"body not base64url", &ring, prefix + "ab+/" + sealed.substr(16), "ep-1", &ErrMalformed},
      {"empty text", &ring, "", "ep-1", &ErrMalformed},
  };
  for (const auto& c : cases) {
    try {
      c.ring->Decrypt(c.sealed, c.ad);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const errors::Error& e) {
      // Matching the sentinel leaves the wording of the message free to change.
      EXPECT_TRUE(errors::Is(e, *c.want)) << c.name << ": " << e.what();
    }
  }
}

TEST(KeyRing, ReorderedAndRotatedKeys) {
  const KeyRing old_ring = NewKeyRing({Key(0)});
  const std::string sealed = old_ring.Encrypt("credentials", "est-1:stripe:live");

  // A new active key put in front: old values still open.
  const KeyRing ring = NewKeyRing({Key(100), Key(0)});
  EXPECT_EQ(ring.Decrypt(sealed, "est-1:stripe:live"), "credentials");
  // The same keys in the other order open it too: the position of a key decides what seals, not
  // what can be opened.
  EXPECT_EQ(NewKeyRing({Key(0), Key(100)}).Decrypt(sealed, "est-1:stripe:live"), "credentials");

  const KeyRing::Rotated rotated = ring.Rotate(sealed, "est-1:stripe:live");
  EXPECT_TRUE(rotated.Changed);
  EXPECT_TRUE(rotated.Sealed.starts_with("v1:" + ring.ActiveKeyID() + ":"));
  // A ring without the old key opens the result, which proves it was sealed again under the new
  // one.
  EXPECT_EQ(NewKeyRing({Key(100)}).Decrypt(rotated.Sealed, "est-1:stripe:live"), "credentials");

  // Already under the active key, the text comes back as it was; sealing it again would have
  // changed it through a new nonce.
  const KeyRing::Rotated again = ring.Rotate(rotated.Sealed, "est-1:stripe:live");
  EXPECT_FALSE(again.Changed);
  EXPECT_EQ(again.Sealed, rotated.Sealed);

  // Rotation opens first: the wrong associated data is refused, nothing re-sealed.
  EXPECT_THROW(ring.Rotate(sealed, "est-2:stripe:live"), errors::Error);
}

}  // namespace
}  // namespace velmora::crypto
