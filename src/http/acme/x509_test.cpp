#include "http/acme/x509.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "crypto/hash.h"
#include "errors/errors.h"

namespace velmora::http::acme {
namespace {

using namespace std::chrono_literals;

TEST(Thumbprint, RFC7638ExampleIgnoresOptionalMembers) {
  nlohmann::json jwk = {
      {"kty", "RSA"},
      {"n",
       "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMs"
       "tn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5h"
       "ajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"},
      {"e", "AQAB"},
      {"alg", "RS256"},
      {"kid", "2011-04-29"}};
  EXPECT_EQ(Thumbprint(jwk), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  EXPECT_THROW(Thumbprint({{"kty", "OKP"}}), errors::Error);
}

TEST(Key, JWKSignatureAndKeyAuthorization) {
  auto key = Key::Generate();
  auto again = Key::FromPEM(key.PEM());
  auto jwk = PublicJWK(key);
  EXPECT_EQ(jwk, PublicJWK(again));
  EXPECT_EQ(jwk["x"].get<std::string>().size(), 43u);  // 32 bytes, unpadded base64url
  EXPECT_EQ(jwk["y"].get<std::string>().size(), 43u);
  EXPECT_EQ(KeyAuthorization("tok-1", key), "tok-1." + Thumbprint(jwk));

  auto sig = SignES256(key, "header.payload");
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(VerifyES256(again, "header.payload", sig));
  EXPECT_FALSE(VerifyES256(key, "header.payload!", sig));
  EXPECT_FALSE(VerifyES256(Key::Generate(), "header.payload", sig));
}

TEST(Key, RefusesWhatIsNotAP256Key) {
  EXPECT_THROW(Key::FromPEM("not a key"), errors::Error);
  EVP_PKEY* other = EVP_EC_gen("P-384");  // an EC key, but not of the curve ES256 signs with
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, other, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(other);
  EXPECT_THROW(Key::FromPEM(pem), errors::Error);
}

TEST(CertificateRequest, SignedAndNamesEveryHost) {
  auto key = Key::Generate();
  std::vector<std::string> names{"shop.example.it", "www.example.it"};
  auto der = CertificateRequest(key, names);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key.Get()), 1);
  auto* exts = X509_REQ_get_extensions(req);
  auto* gens = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(gens, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    int type = 0;
    auto* v = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(gens, i), &type));
    EXPECT_EQ(type, GEN_DNS);
    got.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
  }
  EXPECT_EQ(got, names);
  GENERAL_NAMES_free(gens);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

TEST(SelfSigned, ALPNChallengeCarriesTheCriticalACMEIdentifier) {
  auto key = Key::Generate();
  std::vector<std::string> names{"shop.example.it"};
  auto digest = crypto::Sha256("token.thumb");
  auto pem = SelfSigned(key, names, 1, digest);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int at = X509_get_ext_by_OBJ(x, oid, -1);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(x, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  std::string got(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
  EXPECT_EQ(got, std::string("\x04\x20", 2) + digest);
  ASN1_OBJECT_free(oid);
  X509_free(x);
}

TEST(CheckChain, KeyHostAndValidity) {
  auto key = Key::Generate();
  std::vector<std::string> names{"shop.example.it"};
  auto pem = SelfSigned(key, names, 90);
  auto info = CheckChain(pem, key, "shop.example.it");
  auto now = std::chrono::system_clock::now();
  EXPECT_LT(info.NotBefore, now);
  EXPECT_GT(info.NotAfter, now + 89 * 24h);
  EXPECT_LT(info.NotAfter, now + 91 * 24h);

  struct Case {
    std::string pem;
    Key key;
    std::string host;
    std::string error;
  } cases[] = {
      {pem, Key::Generate(), "shop.example.it", "acme: bad certificate: not of this key"},
      {pem, key, "other.example.it", "acme: bad certificate: does not cover other.example.it"},
      {"garbage", key, "shop.example.it", "acme: bad certificate: no PEM certificate"},
  };
  for (const auto& c : cases) {
    try {
      CheckChain(c.pem, c.key, c.host);
      ADD_FAILURE() << c.error;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace velmora::http::acme
