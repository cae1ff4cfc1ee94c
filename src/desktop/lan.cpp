/*
 * Serves the application to devices on the local network over HTTPS, with a self-signed
 * certificate kept on disk. Enabling takes a certificate from the store, which reuses the saved
 * pair or generates another, opens a listening socket, and hands both to the application's serve
 * callback with a check that refuses peers outside private ranges. Address parsing and
 * classification underlie that check, the choice and order of interface addresses, the names put
 * in the certificate and the URL shown to users. One mutex in the mode guards its stop function
 * and status, while refused connections are counted in a shared atomic outside it.
 */
#include "desktop/lan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/private_file.h"
#include "core/text.h"
#include "crypto/hash.h"
#include "desktop/files.h"
#include "errors/prefixed.h"

namespace velmora::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct IP {
  bool v4 = false;
  std::array<unsigned char, 16> b{};  // v4: the first 4 bytes
};

// Text to address, "%zone" and brackets dropped, IPv4-mapped taken as IPv4.
std::optional<IP> ParseIP(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (auto pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  // inet_pton needs a terminated string, which a view cut out of a longer text does not give.
  const std::string t(text);
  IP ip;
  if (::inet_pton(AF_INET, t.c_str(), ip.b.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, t.c_str(), ip.b.data()) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b.data(), kMapped, 12) == 0) {
    std::memmove(ip.b.data(), ip.b.data() + 12, 4);
    std::fill(ip.b.begin() + 4, ip.b.end(), 0);
    ip.v4 = true;
  }
  return ip;
}

bool RFC1918(const IP& ip) {
  // The mask keeps the high four bits of the second byte, so 172.16 to 172.31 match: 31 & 0xf0 is
  // 16, while 32 & 0xf0 is 32 and fails.
  return ip.v4 && (ip.b[0] == 10 || (ip.b[0] == 172 && (ip.b[1] & 0xf0) == 16) || (ip.b[0] == 192 && ip.b[1] == 168));
}

// Ignoring the lowest bit makes one comparison cover first bytes 0xfc and 0xfd, which is fc00::/7.
bool UniqueLocal(const IP& ip) { return !ip.v4 && (ip.b[0] & 0xfe) == 0xfc; }
bool LinkLocal6(const IP& ip) { return !ip.v4 && ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80; }
// For IPv4 the whole 127/8 block counts, for IPv6 only ::1.
bool Loopback(const IP& ip) {
  if (ip.v4) return ip.b[0] == 127;
  static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b.data(), kOne, 16) == 0;
}

bool Private(const IP& ip) {
  return Loopback(ip) || RFC1918(ip) || UniqueLocal(ip) || LinkLocal6(ip) ||
         (ip.v4 && ip.b[0] == 169 && ip.b[1] == 254);
}

std::string IPText(const IP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.b.data(), buf, sizeof buf);
  return buf;
}

// Takes the oldest queued error, then empties the queue, so that a later failure on this thread
// does not report a leftover from this one.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "openssl failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// These deleters let the smart pointers release OpenSSL objects on every exit, including the many
// throws below.
struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct FreeBIO {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct FreeBN {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct FreeNames {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using X509Ptr = std::unique_ptr<X509, FreeX509>;
using BIOPtr = std::unique_ptr<BIO, FreeBIO>;

// Copies the bytes out, because the pointer belongs to the BIO and ends with it.
std::string BIOText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Instant ASN1Instant(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) throw errors::Error("lan: bad certificate time");
  // Certificate times are UTC, so timegm is used; mktime would shift them by the machine's time
  // zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

void AddExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw errors::Error(OpenSSLError());
  const int ok = X509_add_ext(x, ext, -1);
  // X509_add_ext stores its own copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  if (!ok) throw errors::Error(OpenSSLError());
}

void AddNames(X509* x, const lan::Names& names) {
  // Ownership moves inward step by step: the value goes to its GENERAL_NAME, and that goes to the
  // list. Freeing the list then frees them all, and the certificate gets an encoded copy.
  std::unique_ptr<GENERAL_NAMES, FreeNames> gens(sk_GENERAL_NAME_new_null());
  for (const auto& n : names.DNS) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(gens.get(), g);
  }
  for (const auto& a : names.IPs) {
    // Gives the 4 or 16 raw bytes of the address, or null for text that is not a plain address;
    // one bad entry fails the whole certificate.
    ASN1_OCTET_STRING* o = a2i_IPADDRESS(a.c_str());
    if (!o) throw errors::Error("bad address " + a);
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_IPADD, o);
    sk_GENERAL_NAME_push(gens.get(), g);
  }
  // With no names at all the extension is left out instead of being added empty.
  if (sk_GENERAL_NAME_num(gens.get()) > 0 && !X509_add1_ext_i2d(x, NID_subject_alt_name, gens.get(), 0, 0)) {
    throw errors::Error(OpenSSLError());
  }
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw errors::Error("read " + p.filename().string() + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool IsPrivateAddr(std::string_view ip) {
  auto a = ParseIP(ip);
  return a && Private(*a);
}

std::string Fingerprint(std::string_view der) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string sum = crypto::Sha256(der);
  std::string out;
  out.reserve(sum.size() * 3);
  // The unsigned type matters: a negative char would index outside kHex. A byte 0x3F becomes "3F",
  // and 32 bytes give 64 digits and 31 colons.
  for (unsigned char c : sum) {
    if (!out.empty()) out += ':';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> LANAddress(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    auto ip = ParseIP(a);
    if (ip && RFC1918(*ip)) return IPText(*ip);
  }
  return std::nullopt;
}

namespace lan {

// Works in memory only; CertStore does the saving. A fresh key is made on each call, so the
// fingerprint changes each time too.
GeneratedCert GenerateCert(const Names& names, Instant now, std::chrono::seconds validity) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw errors::Error("lan: generate key: " + OpenSSLError());
  std::unique_ptr<BIGNUM, FreeBN> limit(BN_new()), serial(BN_new());
  // The limit is 2^127 and the serial is drawn below it, so it is never negative and fits in 16
  // bytes, within the 20 that X.509 allows.
  if (!limit || !serial || !BN_set_bit(limit.get(), 127) || !BN_rand_range(serial.get(), limit.get())) {
    throw errors::Error(OpenSSLError());
  }
  X509Ptr x(X509_new());
  errors::Prefixed("lan: create certificate", [&] {
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    if (!x || !X509_set_version(x.get(), 2) || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()))) {
      throw errors::Error(OpenSSLError());
    }
    // The start lies an hour back, so a device whose clock runs slightly behind already finds the
    // certificate valid.
    const auto from = std::chrono::system_clock::to_time_t(now - 1h);
    const auto until = std::chrono::system_clock::to_time_t(now + validity);
    if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), from) || !ASN1_TIME_set(X509_getm_notAfter(x.get()), until)) {
      throw errors::Error(OpenSSLError());
    }
    // This points into the certificate, so adding entries edits it directly. The issuer is set as
    // a copy of this name and must therefore come after both entries.
    X509_NAME* subject = X509_get_subject_name(x.get());
    const std::string cn = names.DNS.empty() ? "Velmora" : "Velmora " + names.DNS.front();
    const std::string org = "Velmora desktop (self-signed)";
    if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                    -1, -1, 0) ||
        !X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()),
                                    -1, -1, 0) ||
        !X509_set_issuer_name(x.get(), subject) || !X509_set_pubkey(x.get(), key.get())) {
      throw errors::Error(OpenSSLError());
    }
    AddExt(x.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x.get(), NID_key_usage, "critical,digitalSignature");
    AddExt(x.get(), NID_ext_key_usage, "serverAuth");
    AddNames(x.get(), names);
    // Signing comes last because the signature covers all fields and extensions set above; a later
    // change would invalidate it.
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) throw errors::Error(OpenSSLError());
  });
  BIOPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || !PEM_write_bio_X509(cb.get(), x.get())) throw errors::Error(OpenSSLError());
  // PKCS #8 "PRIVATE KEY", unencrypted.
  if (!PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    throw errors::Error(OpenSSLError());
  }
  return {BIOText(cb.get()), BIOText(kb.get())};
}

Cert ReadCert(const std::string& dir) {
  Cert c;
  c.CertPEM = ReadAll(fs::path(dir) / "cert.pem");
  c.KeyPEM = ReadAll(fs::path(dir) / "key.pem");
  // The memory BIOs read straight from these strings without copying, so the strings must stay
  // unchanged until parsing is done.
  BIOPtr cb(BIO_new_mem_buf(c.CertPEM.data(), static_cast<int>(c.CertPEM.size())));
  BIOPtr kb(BIO_new_mem_buf(c.KeyPEM.data(), static_cast<int>(c.KeyPEM.size())));
  X509Ptr x(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  KeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!x || !key) {
    // The thrown text is fixed, so the queued OpenSSL details are dropped here; otherwise the next
    // OpenSSLError call could report them.
    ERR_clear_error();
    throw errors::Error("lan: certificate or key cannot be decoded");
  }
  // Catches a pair left half replaced, such as a new key.pem beside the old cert.pem when writing
  // stopped between the two.
  if (X509_check_private_key(x.get(), key.get()) != 1) {
    ERR_clear_error();
    throw errors::Error("lan: the key does not belong to the certificate");
  }
  unsigned char* der = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, hence OPENSSL_free below. Hashing
  // the DER form makes the fingerprint independent of how the PEM text is laid out.
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) throw errors::Error("lan: certificate cannot be encoded");
  c.Fingerprint = Fingerprint(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  c.NotBefore = ASN1Instant(X509_get0_notBefore(x.get()));
  c.NotAfter = ASN1Instant(X509_get0_notAfter(x.get()));
  return c;
}

CertStore::CertStore(std::string dir, std::shared_ptr<clock::Clock> clock, std::function<Names()> names)
    : dir_(std::move(dir)), clock_(clock ? std::move(clock) : std::make_shared<clock::SystemClock>()),
      names_(std::move(names)) {}

Cert CertStore::Load(const Context&) {
  std::lock_guard lock(mu_);
  const auto now = clock_->Now();
  try {
    auto c = ReadCert(dir_);
    // With exactly 30 days left the pair is already replaced. The hour of slack adds to the one in
    // GenerateCert: a pair made at 12:00 has NotBefore 11:00 and is kept for a clock reading 10:00
    // or later.
    if (c.NotAfter - now > std::chrono::days(30) && now >= c.NotBefore - 1h) return c;
  } catch (const std::exception&) {
    // Missing, damaged, mismatched: a new pair below.
  }
  return Create(now);
}

Cert CertStore::Rotate(const Context&) {
  std::lock_guard lock(mu_);
  return Create(clock_->Now());
}

// The caller must hold mu_, as Load and Rotate do; the mutex is not recursive, so it cannot be
// taken again here.
Cert CertStore::Create(Instant now) {
  auto g = GenerateCert(names_ ? names_() : SystemNames(), now, std::chrono::days(825));
  errors::Prefixed("lan: certificate dir", [&] { MakePrivateDir(dir_); });
  // The key first: a certificate never names a key that is not there yet.
  errors::Prefixed("lan: write key.pem", [&] { WritePrivateFile((fs::path(dir_) / "key.pem").string(), g.KeyPEM); });
  // Owner-only like the rest of the data folder, which every start narrows to that anyway.
  errors::Prefixed("lan: write cert.pem", [&] { WritePrivateFile((fs::path(dir_) / "cert.pem").string(), g.CertPEM); });
  // Reading back from disk fills in the fingerprint and dates and proves that the stored files
  // decode and match.
  return ReadCert(dir_);
}

// Only the first label survives: "Front Desk.example.com." loses its final dot, is lower-cased, is
// cut to "front desk" and ends as "front-desk.local".
std::string MDNSName(std::string_view host) {
  host = TrimSpace(host);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string h = ToLowerASCII(host);
  if (h.ends_with(".local")) h.resize(h.size() - 6);
  if (auto dot = h.find('.'); dot != std::string::npos) h.resize(dot);
  std::string out;
  for (std::size_t i = 0; i < h.size(); ++i) {
    const auto c = static_cast<unsigned char>(h[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
      continue;
    }
    out += '-';
    // A character of several UTF-8 bytes is still one character.
    if (c >= 0xc0) {
      while (i + 1 < h.size() && (static_cast<unsigned char>(h[i + 1]) & 0xc0) == 0x80) ++i;
    }
  }
  // A label may not begin or end with a hyphen; a name made of nothing else yields "".
  auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  // 63 bytes is the DNS limit for one label. A longer name is given up, not shortened.
  if (out.empty() || out.size() > 63) return "";
  return out + ".local";
}

std::string LocalHostname() {
  // The zeroed buffer and the size less one keep the text terminated even if the system cuts a
  // long name.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return MDNSName(buf);
}

std::vector<std::string> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw errors::Error(std::string("lan: interfaces: ") + std::strerror(errno));
  std::vector<std::string> out;
  for (auto* i = list; i; i = i->ifa_next) {
    // getifaddrs may list entries without an address, so the pointer is checked before the family
    // is read.
    if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    IP ip;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::memcpy(ip.b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      ip.v4 = true;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(ip.b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      // Text written by IPText always parses, so the optional holds a value here.
      ip = *ParseIP(IPText(ip));  // unmaps
    } else {
      continue;
    }
    // Private also accepts loopback, which is why loopback is tested separately.
    if (Loopback(ip) || !Private(ip)) continue;
    std::string text = IPText(ip);
    // A link-local address is usable only together with its interface, as in "fe80::1%eth0".
    // ParseIP drops the zone again when such text is ranked.
    if (LinkLocal6(ip)) text += std::string("%") + i->ifa_name;
    out.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  SortAddrs(out);
  return out;
}

void SortAddrs(std::vector<std::string>& addrs) {
  auto rank = [](const std::string& a) {
    auto ip = ParseIP(a);
    if (!ip) return 4;
    if (ip->v4) return RFC1918(*ip) ? 0 : 1;
    return UniqueLocal(*ip) ? 2 : 3;
  };
  std::stable_sort(addrs.begin(), addrs.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
}

Names SystemNames() {
  Names n;
  // The machine's own name goes first because GenerateCert puts the first DNS name into the
  // certificate's common name.
  if (auto h = LocalHostname(); !h.empty()) n.DNS.push_back(h);
  n.DNS.push_back("velmora.local");
  n.DNS.push_back("localhost");
  n.IPs = {"127.0.0.1", "::1"};
  try {
    for (auto& a : InterfaceAddrs()) {
      // Zoned addresses are skipped because a certificate holds bare address bytes with no place
      // for a zone.
      if (a.find('%') == std::string::npos) n.IPs.push_back(a);
    }
  } catch (const std::exception&) {
    // no interface list: the names and loopback addresses above only
  }
  return n;
}

std::string PanelURL(const std::vector<std::string>& addrs, const std::string& host, int port) {
  if (auto a = LANAddress(addrs)) return "https://" + *a + ":" + std::to_string(port);
  if (host.empty()) return "";
  return "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int ListenAll(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool v6 = fd >= 0;
  if (!v6) {
    // Only a system without IPv6 falls back to IPv4; other failures, such as running out of
    // descriptors, are reported.
    if (errno != EAFNOSUPPORT) throw errors::Error(std::strerror(errno));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw errors::Error(std::strerror(errno));
  }
  // SO_REUSEADDR allows a quick restart on the same port while old connections are still in
  // TIME_WAIT.
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (v6) {
    // IPv4 peers arrive mapped on the same socket.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc == 0) rc = ::listen(fd, SOMAXCONN);
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == EADDRINUSE) throw ErrPortInUse;
    throw errors::Error(std::strerror(e));
  }
  // The caller now owns the descriptor and must close it or pass it on.
  return fd;
}

Mode::Mode(Deps d) : deps_(std::move(d)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
  // Must come before the Certs default, which is built with this clock.
  if (!deps_.Clock) deps_.Clock = std::make_shared<clock::SystemClock>();
  if (!deps_.Certs) deps_.Certs = std::make_shared<CertStore>((fs::path(deps_.DataDir) / "lan").string(), deps_.Clock);
  if (!deps_.Listen) deps_.Listen = ListenAll;
  if (!deps_.Addrs) deps_.Addrs = InterfaceAddrs;
  if (!deps_.Hostname) deps_.Hostname = LocalHostname;
}

Mode::~Mode() {
  try {
    Disable(WithTimeout(Context::Background(), 5s).first);
  } catch (const std::exception&) {
    // a destructor must not throw; the process is going away
  }
}

LANMode::Address Mode::Enable(const Context& ctx, int port) {
  // Checked before the lock and before anything changes, so a bad port leaves a running mode as it
  // was.
  if (port < 1024 || port > 65535) throw errors::Error("lan: port must be between 1024 and 65535");
  std::lock_guard lock(mu_);
  // Enabling again on the same port keeps the socket, the certificate and the rejected count; only
  // addresses, host name and URL are renewed.
  if (stop_ && info_.Port == port) {
    Refresh();
    return {info_.URL, info_.Fingerprint};
  }
  // Loaded before the socket is opened, so a failure here leaves no descriptor to close and the
  // current listener still running.
  auto cert = deps_.Certs->Load(ctx);
  // The new port is had before the old one is let go: a port that cannot be had changes nothing.
  const int fd = errors::Prefixed("lan: listen on port " + std::to_string(port), [&] { return deps_.Listen(port); });
  try {
    DisableLocked(ctx);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // The count starts again with each new listener.
  rejected_->store(0);
  if (!deps_.Serve) {
    ::close(fd);
    throw errors::Error("lan: no app to serve");
  }
  LANListener l;
  l.FD = fd;
  l.CertPEM = cert.CertPEM;
  l.KeyPEM = cert.KeyPEM;
  // Captures shared pointers and not the Mode itself, so the check stays usable if the server
  // outlives the Mode, and it runs without taking mu_.
  l.AcceptPeer = [rejected = rejected_, log = deps_.Log](const std::string& peer) {
    if (IsPrivateAddr(peer)) return true;
    rejected->fetch_add(1);
    log->Debug("lan: connection from outside the local network refused", {{"peer", peer}});
    return false;
  };
  // From here the receiver owns the descriptor. If Serve throws, stop_ is still empty and the mode
  // stays off.
  stop_ = deps_.Serve(std::move(l));
  // A non-empty stop_ is what marks the mode as enabled, so a server that gives no stop function
  // gets one that does nothing.
  if (!stop_) stop_ = [](const Context&) {};
  info_ = lan::Info{};
  info_.Enabled = true;
  info_.Fingerprint = cert.Fingerprint;
  info_.CertNotAfter = cert.NotAfter;
  info_.Port = port;
  Refresh();
  deps_.Log->Info("lan mode enabled", {{"url", info_.URL}, {"port", port}});
  return {info_.URL, info_.Fingerprint};
}

// Needs mu_ held and info_.Port already set, because the URL is built from it.
void Mode::Refresh() {
  std::vector<std::string> addrs;
  try {
    addrs = deps_.Addrs();
  } catch (const std::exception&) {
    // Listing failure is not fatal: the address list stays empty and the URL falls back to the
    // host name, then to localhost.
    deps_.Log->Warn("lan: cannot list network interfaces", {{"error", std::current_exception()}});
  }
  info_.Hostname = deps_.Hostname();
  info_.Addresses = std::move(addrs);
  info_.URL = PanelURL(info_.Addresses, info_.Hostname, info_.Port);
  if (info_.URL.empty()) info_.URL = "https://localhost:" + std::to_string(info_.Port);
}

void Mode::Disable(const Context& ctx) {
  std::lock_guard lock(mu_);
  DisableLocked(ctx);
}

void Mode::DisableLocked(const Context& ctx) {
  // Makes disabling twice harmless, and lets Enable call this when nothing is running.
  if (!stop_) return;
  auto stop = std::exchange(stop_, nullptr);
  info_ = lan::Info{};
  // Cleared first: a stop that fails still leaves the mode off.
  stop(ctx);
  deps_.Log->Info("lan mode disabled");
}

Instant Mode::CertRenewsAt() {
  std::lock_guard lock(mu_);
  // Uses the same 30 days as CertStore::Load, so a new 825-day certificate is due about 795 days
  // after it was made. Both numbers must change together.
  return stop_ ? info_.CertNotAfter - std::chrono::days(30) : Instant{};
}

lan::Info Mode::Info() {
  std::lock_guard lock(mu_);
  auto copy = info_;
  // The live count is kept apart from info_ because peer checks raise it without the lock, so it
  // is filled in only here.
  copy.Rejected = rejected_->load();
  return copy;
}

std::shared_ptr<Mode> New(LANDeps d) {
  Deps full;
  // Assigns just the base part; the fields Deps adds stay empty and the Mode constructor gives
  // them their defaults.
  static_cast<LANDeps&>(full) = std::move(d);
  return std::make_shared<Mode>(std::move(full));
}

}  // namespace lan
}  // namespace velmora::desktop
