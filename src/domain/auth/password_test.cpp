/*
 * Tests the password policy and the hasher: the form of its texts, the bounds of the parser, and
 * rehashing when parameters differ. Most cases use 64 KiB and one iteration so that they run fast.
 * One test checks against the argon2 command, so it needs that tool and a shell, and the last runs
 * many derivations on few slots.
 */
#include "domain/auth/password.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <thread>

#include "crypto/base64.h"
#include "domain/auth/auth.h"

namespace velmora::auth {
namespace {

// Cheap parameters keep the tests fast; the default ones are covered once below.
const Argon2Params kCheap{64, 1, 1, 16, 32};

std::string B64(std::string_view s) { return crypto::EncodeBase64(s, crypto::Alphabet::Std, crypto::Padding::Without); }

// Builds a PHC text with a salt and key of the given lengths, so that a case can break a single
// bound while the rest stays valid; head replaces the algorithm and version.
std::string PHC(std::string_view params, size_t salt_len, size_t key_len, std::string_view head = "$argon2id$v=19$") {
  return std::string(head) + std::string(params) + "$" + B64(std::string(salt_len, 's')) + "$" +
         B64(std::string(key_len, 'k'));
}

// The minimum counts characters and the maximum counts bytes, hence the accented case of ten
// letters and the pair at 1024 and 1025 bytes. The bytes that are not UTF-8 check that broken text
// still gets a count below ten.
TEST(Password, Policy) {
  struct Case {
    std::string password;
    std::string error;  // empty: accepted
  } cases[] = {
      {"123456789", "auth: password does not meet policy: at least 10 characters"},
      {"àèìòùàèìòù", ""},  // ten letters, twenty bytes
      {std::string(1024, 'a'), ""},
      {std::string(1025, 'a'), "auth: password does not meet policy: too long"},
      {std::string(9, '\xff'), "auth: password does not meet policy: at least 10 characters"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_NO_THROW(ValidatePassword(c.password));
      continue;
    }
    try {
      ValidatePassword(c.password);
      // Reached only when nothing was thrown; without it a wrongly accepted password would pass
      // the test.
      ADD_FAILURE() << "accepted " << c.password.size() << " bytes";
    } catch (const errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_TRUE(errors::Is(e, ErrWeakPassword));
    }
  }
}

TEST(Password, DefaultHashFormAndFreshSalts) {
  Hasher h;
  auto a = h.Hash("correct horse battery");
  auto b = h.Hash("correct horse battery");
  // 31 characters up to the salt, 22 for 16 salt bytes in unpadded base64, one separator and 43
  // for the 32 key bytes: 31 + 22 + 1 + 43 = 97.
  EXPECT_EQ(a.size(), 97u);
  EXPECT_TRUE(a.starts_with("$argon2id$v=19$m=65536,t=3,p=2$"));
  EXPECT_NE(a, b);
  EXPECT_TRUE(h.Verify("correct horse battery", a));
  EXPECT_TRUE(h.Verify("correct horse battery", b));
  EXPECT_FALSE(h.Verify("wrong horse battery", a));
  EXPECT_FALSE(h.NeedsRehash(a));
}

TEST(Password, StoredParametersDriveVerifyAndRehash) {
  Hasher cheap(kCheap);
  Hasher defaults;
  auto weaker = cheap.Hash("a long enough secret");
  EXPECT_TRUE(defaults.Verify("a long enough secret", weaker));
  // Verifying and rehashing are separate answers: the weaker text still verifies, and the caller
  // learns that it should be replaced.
  EXPECT_TRUE(defaults.NeedsRehash(weaker));

  Hasher long_key({64, 1, 1, 16, 64});
  auto h64 = long_key.Hash("a long enough secret");
  EXPECT_TRUE(cheap.Verify("a long enough secret", h64));  // derivation follows the stored length
  EXPECT_TRUE(cheap.NeedsRehash(h64));

  // The salt length is not a reason to rehash.
  Hasher salty({64, 1, 1, 24, 32});
  EXPECT_FALSE(cheap.NeedsRehash(salty.Hash("a long enough secret")));
}

TEST(Password, MalformedStoredTextsAreRefused) {
  Hasher h(kCheap);
  // Each text departs from a readable one in one way: algorithm, version, a missing field, a
  // parameter just past its bound, a salt or key too short or too long, and base64 with padding.
  const std::string bad[] = {
      PHC("m=64,t=1,p=1", 16, 32, "$argon2i$v=19$"),
      PHC("m=64,t=1,p=1", 16, 32, "$argon2id$v=16$"),
      "$argon2id$v=19$m=64,t=1,p=1$" + B64("saltsalt"),
      PHC("m=0,t=1,p=1", 16, 32),
      PHC("m=4194305,t=1,p=1", 16, 32),
      PHC("m=64,t=0,p=1", 16, 32),
      PHC("m=64,t=101,p=1", 16, 32),
      PHC("m=64,t=1,p=0", 16, 32),
      PHC("m=64,t=1,p=256", 16, 32),
      PHC("m=64,t=1,p=1", 7, 32),
      PHC("m=64,t=1,p=1", 16, 15),
      PHC("m=64,t=1,p=1", 16, 129),
      "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ=$" + B64(std::string(32, 'k')),
  };
  for (const auto& text : bad) {
    // The same text gives true here and an exception in Verify.
    EXPECT_TRUE(h.NeedsRehash(text)) << text;
    try {
      h.Verify("whatever password", text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::Is(e, ErrInvalidHash)) << text;
    }
  }
  // The widest accepted bounds read (the rehash check does not derive anything).
  EXPECT_TRUE(h.NeedsRehash(PHC("m=4194304,t=100,p=255", 8, 128)));
  // The smallest accepted salt and key. The password does not match, but that gives false, not an
  // exception.
  EXPECT_NO_THROW(h.Verify("x", PHC("m=64,t=1,p=1", 8, 16)));
}

// The command takes memory as a power of two, so -m 10 means 1024 KiB, which is the m=1024
// expected in the text.
TEST(Password, VerifiesHashesOfTheArgon2Command) {
  // Debian's reference argon2 tool, same password, salt and parameters.
  std::FILE* p = ::popen("printf '%s' 'correct horse battery' | argon2 somesalt16bytes! -id -t 2 -m 10 -p 1 -l 32 -e", "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 256> buf{};
  std::string out;
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  // pclose gives the exit status of the shell, which is not zero when the command cannot be found.
  ASSERT_EQ(::pclose(p), 0) << "the argon2 command is missing (scripts/setup installs it)";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  ASSERT_TRUE(out.starts_with("$argon2id$v=19$m=1024,t=2,p=1$")) << out;
  Hasher h;
  EXPECT_TRUE(h.Verify("correct horse battery", out));
  EXPECT_FALSE(h.Verify("correct horse batterY", out));
  EXPECT_TRUE(h.NeedsRehash(out));
}

// Eight threads make sixteen derivations on two slots. Were a slot not given back, the waiting
// threads would never finish and join would hang.
TEST(Password, ConcurrentHashesAreBounded) {
  Hasher h(kCheap, 2);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (h.Verify("a long enough secret", h.Hash("a long enough secret"))) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace velmora::auth
