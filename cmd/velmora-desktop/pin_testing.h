#pragma once
// For tests and benchmarks: the pin of a PEM certificate, as a pairing carries it.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "desktop/lan.h"

namespace velmora::desktopapp::testing {

inline std::string PEMFingerprint(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  std::string out = desktop::Fingerprint(std::string_view(reinterpret_cast<const char*>(der), n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

}  // namespace velmora::desktopapp::testing
