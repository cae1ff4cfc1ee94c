/*
 * Checks the form of new secrets and compares signatures and headers with an HMAC computed
 * directly through OpenSSL. The expected values come from ReferenceHmacHex, so an error in the
 * project's own HMAC or hex code cannot hide by appearing on both sides.
 */
#include "domain/event/webhook.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>

namespace velmora::event {
namespace {

// Computed apart from the code under test, straight on OpenSSL.
std::string ReferenceHmacHex(std::string_view key, std::string_view data) {
  // Has room for the largest digest OpenSSL produces; HMAC sets len to the bytes actually written,
  // 32 for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    // High four bits first, so the byte 0xa7 becomes "a7".
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

TEST(WebhookSecret, PrefixAndHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 10; ++i) {
    auto s = NewWebhookSecret();
    ASSERT_EQ(s.size(), 70u);
    EXPECT_EQ(s.substr(0, 6), "vmwhs_");
    // The search starts at 6 because the prefix holds letters that are not hex digits.
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef", 6), std::string::npos) << s;
    seen.insert(s);
  }
  // A set drops duplicates, so a repeated secret would make the count smaller than 10.
  EXPECT_EQ(seen.size(), 10u);
}

TEST(WebhookSignature, VerifiesWithAnIndependentHmac) {
  std::string body = R"({"id":"evt_1","type":"booking.created"})";
  std::string secret(70, 'a'), previous(70, 'b');
  // Overwrites six filler characters with the six of the prefix, keeping the length at 70.
  secret.replace(0, 6, "vmwhs_");
  previous.replace(0, 6, "vmwhs_");
  auto at = FromUnixSeconds(1782900000);
  auto headers = WebhookHeaders(WebhookPost{.EventID = "evt_1",
                                            .EventType = "booking.created",
                                            .DeliveryID = "del_1",
                                            .At = at,
                                            .Body = body,
                                            .Secret = secret,
                                            .PreviousSecret = previous});
  std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "application/json"},
      {"User-Agent", "Velmora-Webhooks/1"},
      {"Velmora-Event-Id", "evt_1"},
      {"Velmora-Event-Type", "booking.created"},
      {"Velmora-Delivery-Id", "del_1"},
      {"Velmora-Timestamp", "1782900000"},
      {"Velmora-Signature", "t=1782900000,v1=" + ReferenceHmacHex(secret, "1782900000." + body) +
                                ",v1=" + ReferenceHmacHex(previous, "1782900000." + body)},
  };
  // Comparing vectors checks the order of the headers as well as their contents.
  EXPECT_EQ(headers, want);
  // With no previous secret there is a single v1 entry.
  EXPECT_EQ(WebhookSignature(1782900000, body, secret),
            "t=1782900000,v1=" + ReferenceHmacHex(secret, "1782900000." + body));
  // The signature covers the exact body bytes.
  EXPECT_NE(WebhookSignature(1782900000, body + " ", secret), WebhookSignature(1782900000, body, secret));
}

}  // namespace
}  // namespace velmora::event
