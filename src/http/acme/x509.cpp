#include "http/acme/x509.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "crypto/base64.h"
#include "crypto/hash.h"
#include "errors/errors.h"

namespace velmora::http::acme {
namespace {

template <auto F>
struct Del {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Del<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Del<X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Del<X509_REQ_free>>;
using MdPtr = std::unique_ptr<EVP_MD_CTX, Del<EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Del<BN_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Del<ECDSA_SIG_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Del<GENERAL_NAMES_free>>;

[[noreturn]] void Fail(const std::string& what) { throw errors::Error("acme: " + what); }

std::string B64(std::string_view raw) {
  return crypto::EncodeBase64(raw, crypto::Alphabet::URL, crypto::Padding::Without);
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string Coordinate(const Key& key, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key.Get(), param, &bn) != 1) Fail("key has no public point");
  BnPtr owned(bn);
  std::string out(32, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

NamesPtr AltNames(std::span<const std::string> names) {
  NamesPtr gens(sk_GENERAL_NAME_new_null());
  for (const auto& name : names) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
      GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
      ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size()));
      GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    }
    sk_GENERAL_NAME_push(gens.get(), gn);
  }
  return gens;
}

void SetCommonName(X509_NAME* subject, const std::string& name) {
  // A common name is limited to 64 characters; the alternative names carry the rest.
  if (name.size() > 64) return;
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
}

}  // namespace

void Key::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Key Key::Generate() {
  Key k;
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (!raw) Fail("generate key");
  k.key_ = std::shared_ptr<EVP_PKEY>(raw, Free{});
  return k;
}

Key Key::FromPEM(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!raw) Fail("bad private key");
  Key k;
  k.key_ = std::shared_ptr<EVP_PKEY>(raw, Free{});
  char group[64] = {};
  if (!EVP_PKEY_is_a(raw, "EC") ||
      EVP_PKEY_get_utf8_string_param(raw, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
      std::string_view(group) != "prime256v1") {
    Fail("bad private key");
  }
  return k;
}

std::string Key::PEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) Fail("encode key");
  return BioText(bio.get());
}

nlohmann::json PublicJWK(const Key& key) {
  return {{"crv", "P-256"},
          {"kty", "EC"},
          {"x", B64(Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X))},
          {"y", B64(Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y))}};
}

std::string Thumbprint(const nlohmann::json& jwk) {
  static const std::map<std::string, std::vector<std::string>> required = {
      {"EC", {"crv", "kty", "x", "y"}}, {"RSA", {"e", "kty", "n"}}, {"oct", {"k", "kty"}}};
  auto kty = jwk.value("kty", std::string());
  auto it = required.find(kty);
  if (it == required.end()) Fail("thumbprint: unknown key type " + kty);
  // nlohmann::json orders members by name and writes no white space: the canonical form.
  nlohmann::json canonical = nlohmann::json::object();
  for (const auto& m : it->second) canonical[m] = jwk.at(m);
  return B64(crypto::Sha256(canonical.dump()));
}

std::string KeyAuthorization(std::string_view token, const Key& account) {
  return std::string(token) + "." + Thumbprint(PublicJWK(account));
}

std::string SignES256(const Key& key, std::string_view data) {
  MdPtr md(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.Get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    Fail("sign");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    Fail("sign");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) Fail("sign");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(64, '\0');
  BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  return out;
}

bool VerifyES256(const Key& key, std::string_view data, std::string_view raw) {
  if (raw.size() != 64) return false;
  SigPtr sig(ECDSA_SIG_new());
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return false;
  MdPtr md(EVP_MD_CTX_new());
  bool ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.Get()) == 1 &&
            EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(len),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

std::string CertificateRequest(const Key& key, std::span<const std::string> names) {
  if (names.empty()) Fail("certificate request without names");
  ReqPtr req(X509_REQ_new());
  X509_REQ_set_version(req.get(), 0);
  SetCommonName(X509_REQ_get_subject_name(req.get()), names[0]);
  auto gens = AltNames(names);
  STACK_OF(X509_EXTENSION)* exts = nullptr;
  X509V3_add1_i2d(&exts, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT);
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (X509_REQ_set_pubkey(req.get(), key.Get()) != 1 || X509_REQ_sign(req.get(), key.Get(), EVP_sha256()) <= 0) {
    Fail("sign certificate request");
  }
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) Fail("encode certificate request");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string SelfSigned(const Key& key, std::span<const std::string> names, int days, std::string_view acme_digest,
                       bool ca) {
  if (names.empty()) Fail("certificate without names");
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  BnPtr serial(BN_new());
  BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(days) * 86400L);
  X509_set_pubkey(x.get(), key.Get());
  SetCommonName(X509_get_subject_name(x.get()), names[0]);
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  auto gens = AltNames(names);
  X509_add1_ext_i2d(x.get(), NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT);
  if (ca) {
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    bc->ca = 0xFF;  // DER TRUE; strict parsers refuse any other value
    X509_add1_ext_i2d(x.get(), NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT);
    BASIC_CONSTRAINTS_free(bc);
  }
  if (!acme_digest.empty()) {
    // id-pe-acmeIdentifier: critical, its value the DER OCTET STRING of the digest.
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
    std::string inner = std::string("\x04", 1) + static_cast<char>(acme_digest.size()) + std::string(acme_digest);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(inner.data()), static_cast<int>(inner.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
  }
  if (X509_sign(x.get(), key.Get(), EVP_sha256()) <= 0) Fail("sign certificate");
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x.get());
  return BioText(bio.get());
}

ChainInfo CheckChain(std::string_view chain_pem, const Key& key, std::string_view host) {
  BioPtr bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) throw errors::Error("acme: bad certificate: no PEM certificate");
  if (X509_check_private_key(leaf.get(), key.Get()) != 1) {
    throw errors::Error("acme: bad certificate: not of this key");
  }
  if (X509_check_host(leaf.get(), host.data(), host.size(), 0, nullptr) != 1) {
    throw errors::Error("acme: bad certificate: does not cover " + std::string(host));
  }
  auto when = [](const ASN1_TIME* t) {
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  };
  return {when(X509_get0_notBefore(leaf.get())), when(X509_get0_notAfter(leaf.get()))};
}

}  // namespace velmora::http::acme
