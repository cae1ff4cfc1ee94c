#pragma once
// Keys, signatures and certificates of the ACME exchange, over OpenSSL: ECDSA P-256 keys, their
// JWK and thumbprint, ES256 signatures, certificate requests, the tls-alpn-01 answer and the
// facts read off a PEM chain.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/time.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace velmora::http::acme {

class Key {
 public:
  // A fresh ECDSA P-256 key.
  static Key Generate();
  // Throws "acme: bad private key" on anything but a PEM EC private key.
  static Key FromPEM(std::string_view pem);
  std::string PEM() const;  // PKCS#8
  EVP_PKEY* Get() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  std::shared_ptr<EVP_PKEY> key_;
};

// The public JWK {"crv","kty","x","y"} of a P-256 key.
nlohmann::json PublicJWK(const Key& key);
// RFC 7638: base64url of the SHA-256 of the required members in lexicographic order.
std::string Thumbprint(const nlohmann::json& jwk);
// RFC 8555 8.1: token "." thumbprint.
std::string KeyAuthorization(std::string_view token, const Key& account);
// The 64-byte r||s signature of JWS ES256 over data.
std::string SignES256(const Key& key, std::string_view data);
// True when sig is a valid r||s ES256 signature of data under key's public half.
bool VerifyES256(const Key& key, std::string_view data, std::string_view sig);

// A DER certificate request for names (the first as subject CN), signed by key.
std::string CertificateRequest(const Key& key, std::span<const std::string> names);

// A self-signed PEM certificate for names (host names or IP addresses), valid from now-1h for
// `days`. acme_digest set: the critical acmeIdentifier extension of RFC 8737 carrying it
// (the SHA-256 of the key authorization). ca: marked as a certificate authority too.
std::string SelfSigned(const Key& key, std::span<const std::string> names, int days,
                       std::string_view acme_digest = {}, bool ca = false);

// What a cached chain says about itself.
struct ChainInfo {
  Instant NotBefore;
  Instant NotAfter;
};
// Reads the leaf of a PEM chain and checks that it belongs to key and covers host. Throws
// "acme: bad certificate: <why>".
ChainInfo CheckChain(std::string_view chain_pem, const Key& key, std::string_view host);

}  // namespace velmora::http::acme
