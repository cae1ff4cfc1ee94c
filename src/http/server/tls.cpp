// TLS: the client's hello is read before the handshake, so the certificate is chosen on a worker;
// one context per certificate, and the protocol picked by ALPN.
#include "http/server/internal.h"

#include <openssl/ssl.h>

#include "core/text.h"
#include "errors/errors.h"

namespace velmora::http::server {

namespace {

// The part of a TLS ClientHello that picks the certificate.
struct ClientHello {
  std::string name;         // the SNI host name, lower case, no trailing dot
  bool acme_only = false;   // ALPN offered exactly "acme-tls/1"
};

// kIncomplete means the bytes so far are acceptable but more are needed, so PeekHello looks again;
// kBad cannot be mended by more bytes and closes the connection.
enum class HelloParse { kIncomplete, kBad, kOk };

// Reads length-prefixed fields from a view it does not own, so the bytes must outlive the reader.
// Failure is sticky: after one short read each later read yields nothing, which lets a caller
// chain reads and check Ok() once.
class ByteReader {
 public:
  explicit ByteReader(std::string_view d) : d_(d) {}
  bool Ok() const { return ok_; }
  bool Empty() const { return d_.empty(); }
  std::size_t U8() { return Take(1).empty() ? 0 : static_cast<unsigned char>(last_[0]); }
  // Big-endian: the bytes 0x01 0x2c give 300. A failed read gives 0, and the failed state still
  // makes an enclosing Take fail.
  std::size_t U16() {
    auto b = Take(2);
    return b.size() < 2 ? 0 : (static_cast<std::size_t>(static_cast<unsigned char>(b[0])) << 8) | static_cast<unsigned char>(b[1]);
  }
  // All or nothing: asking for 5 bytes when 3 are left consumes none and marks the reader failed.
  std::string_view Take(std::size_t n) {
    if (!ok_ || d_.size() < n) {
      ok_ = false;
      last_ = {};
      return last_;
    }
    last_ = d_.substr(0, n);
    d_.remove_prefix(n);
    return last_;
  }

 private:
  std::string_view d_;
  std::string_view last_;
  bool ok_ = true;
};

// Starts from the first byte on each call and keeps no state between calls, which fits PeekHello
// handing it the whole hello again each time. It joins record payloads until the handshake message
// is complete, then walks its fields.
HelloParse ParseClientHello(std::string_view data, ClientHello& out) {
  // The handshake message may span several records.
  std::string msg;
  std::size_t pos = 0;
  for (;;) {
    // The message has its own 4-byte header, a type and a 24-bit length. The bytes 01 00 02 00
    // announce 512 more, so 516 are needed; whatever the last record holds beyond that is cut off.
    if (msg.size() >= 4) {
      std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(msg[1])) << 16) |
                        (static_cast<std::size_t>(static_cast<unsigned char>(msg[2])) << 8) |
                        static_cast<unsigned char>(msg[3]);
      if (msg.size() >= 4 + len) {
        msg.resize(4 + len);
        break;
      }
    }
    if (data.size() < pos + 5) return HelloParse::kIncomplete;
    // A plain HTTP request sent to the TLS port ends here: its first byte, 'G' for a GET, is 71
    // and not 22.
    if (static_cast<unsigned char>(data[pos]) != 22 || static_cast<unsigned char>(data[pos + 1]) != 3) {
      return HelloParse::kBad;
    }
    std::size_t rlen = (static_cast<std::size_t>(static_cast<unsigned char>(data[pos + 3])) << 8) |
                       static_cast<unsigned char>(data[pos + 4]);
    if (rlen == 0 || rlen > 16384) return HelloParse::kBad;
    if (data.size() < pos + 5 + rlen) return HelloParse::kIncomplete;
    msg.append(data.substr(pos + 5, rlen));
    pos += 5 + rlen;
  }
  if (static_cast<unsigned char>(msg[0]) != 1) return HelloParse::kBad;
  ByteReader r(std::string_view(msg).substr(4));
  r.Take(2 + 32);     // version, random
  // The length is read first, as the argument, and then that many bytes are skipped. These fields
  // matter only for finding where the extensions begin.
  r.Take(r.U8());     // session id
  r.Take(r.U16());    // cipher suites
  r.Take(r.U8());     // compression methods
  if (!r.Ok()) return HelloParse::kBad;
  // This leaves the name empty and acme_only false, and OnHello still asks for a certificate with
  // those.
  if (r.Empty()) return HelloParse::kOk;  // no extensions at all
  ByteReader exts(r.Take(r.U16()));
  while (r.Ok() && exts.Ok() && !exts.Empty()) {
    auto type = exts.U16();
    ByteReader body(exts.Take(exts.U16()));
    if (type == 0) {  // server_name
      ByteReader list(body.Take(body.U16()));
      while (list.Ok() && !list.Empty()) {
        auto kind = list.U8();
        auto name = list.Take(list.U16());
        if (kind == 0 && list.Ok()) out.name = ToLowerASCII(name);
      }
      if (!list.Ok()) return HelloParse::kBad;
    } else if (type == 16) {  // application_layer_protocol_negotiation
      ByteReader list(body.Take(body.U16()));
      std::vector<std::string_view> protos;
      while (list.Ok() && !list.Empty()) protos.push_back(list.Take(list.U8()));
      if (!list.Ok()) return HelloParse::kBad;
      // The offer must be this protocol alone: a client listing it beside "h2" is treated as an
      // ordinary one.
      out.acme_only = protos.size() == 1 && protos[0] == "acme-tls/1";
    }
  }
  if (!r.Ok() || !exts.Ok()) return HelloParse::kBad;
  if (!out.name.empty() && out.name.back() == '.') out.name.pop_back();
  return HelloParse::kOk;
}

constexpr std::size_t kMaxHello = 64u << 10;
// ALPN wire form: a length byte, here 10, before the name. The array also holds the literal's
// closing zero, hence the sizeof minus 1 in SelectACME.
constexpr unsigned char kALPNACME[] = "\x0a" "acme-tls/1";

// The server's preference wins: the first of its protocols the client offers.
int PickALPN(const unsigned char** out, unsigned char* outlen, const unsigned char* prefs, unsigned prefs_len,
             const unsigned char* in, unsigned inlen, bool required) {
  unsigned char* chosen = nullptr;
  // The return value has to be checked, because OpenSSL may set chosen even when the two lists
  // share nothing. With prefs of h2 then http/1.1, a client offering http/1.1 then h2 gets h2.
  if (prefs_len == 0 ||
      SSL_select_next_proto(&chosen, outlen, prefs, prefs_len, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // Without a match an ACME handshake fails, while an ordinary one goes on with no protocol
    // selected and Handshake falls through to ReadHeader.
    return required ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

int SelectACME(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  return PickALPN(out, outlen, kALPNACME, sizeof kALPNACME - 1, in, inlen, true);
}

int SelectHTTP(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  const auto& prefs = *static_cast<const std::string*>(arg);
  return PickALPN(out, outlen, reinterpret_cast<const unsigned char*>(prefs.data()),
                  static_cast<unsigned>(prefs.size()), in, inlen, false);
}

// TLS 1.2 with forward secrecy and AEAD only, which HTTP/2 also requires; TLS 1.3 has no other.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

int RefuseName(SSL*, int* alert, void*) {
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

// A null cert gives a context that can only refuse, and alpn is then not used.
std::shared_ptr<ssl::context> Server::Impl::NewTLSContext(const Certificate* cert, const std::string* alpn) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();
  SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(h, kTLS12Ciphers);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
  if (!cert) {
    SSL_CTX_set_tlsext_servername_callback(h, RefuseName);
    return ctx;
  }
  // PEM that cannot be loaded throws here, before TLSContextFor has cached anything; OnHello
  // catches it and refuses the handshake.
  ctx->use_certificate_chain(net::buffer(cert->ChainPEM));
  ctx->use_private_key(net::buffer(cert->KeyPEM), ssl::context::pem);
  if (cert->ACMEChallenge) {
    SSL_CTX_set_alpn_select_cb(h, SelectACME, nullptr);
  } else {
    // OpenSSL keeps this pointer and not a copy, so the string must outlive the context. The
    // const_cast only satisfies the void* parameter; SelectHTTP reads it back as const.
    SSL_CTX_set_alpn_select_cb(h, SelectHTTP, const_cast<std::string*>(alpn));
  }
  return ctx;
}

// The cache is keyed by the certificate's address, which a new certificate may reuse once the old
// one is freed. An entry therefore counts only while its certificate is alive. The lock is held
// while building, so two workers do not build the same context twice.
std::shared_ptr<ssl::context> Server::Impl::TLSContextFor(const std::shared_ptr<const Certificate>& cert) {
  std::lock_guard lock(tls_mu);
  auto it = tls_contexts.find(cert.get());
  if (it != tls_contexts.end() && !it->second.first.expired()) return it->second.second;
  std::erase_if(tls_contexts, [](const auto& e) { return e.second.first.expired(); });
  auto ctx = NewTLSContext(cert.get(), &alpn_wire);
  tls_contexts[cert.get()] = {cert, ctx};
  return ctx;
}

void Connection::StartTLS() {
  hello_timer_.expires_after(server_->options.HeaderTimeout);
  hello_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    // Cancelling cannot recall a handler already queued with success, so hello_done_ is checked as
    // well. The timer is armed once for all the peeks, and a hello that trickles in does not
    // extend it.
    if (!ec && !self->hello_done_) self->Close();
  });
  PeekHello();
}

// Peeking leaves the bytes in the socket, so the TLS handshake later reads the same hello from its
// start.
void Connection::PeekHello() {
  Tcp().socket().async_wait(tcp::socket::wait_read, net::bind_executor(strand_, [self = shared_from_this()](
                                                                                   beast::error_code ec) {
    if (ec == net::error::operation_aborted) return;
    if (ec || self->closing_) return self->Close();
    auto& sock = self->Tcp().socket();
    self->hello_.resize(kMaxHello);
    beast::error_code pec;
    // Non-blocking, so that a wakeup with nothing to read returns would_block and waits again
    // instead of holding the thread.
    sock.non_blocking(true, pec);
    auto n = sock.receive(net::buffer(self->hello_), tcp::socket::message_peek, pec);
    if (pec == net::error::would_block || pec == net::error::try_again || pec == net::error::interrupted) {
      return self->PeekHello();
    }
    if (pec || n == 0) return self->Close();
    ClientHello hello;
    auto parsed = ParseClientHello(std::string_view(self->hello_).substr(0, n), hello);
    self->hello_.clear();
    // An incomplete hello that already fills the buffer can never be completed by another peek.
    if (parsed == HelloParse::kBad || (parsed == HelloParse::kIncomplete && n == kMaxHello)) return self->Close();
    if (parsed == HelloParse::kIncomplete) {
      // The rest is on its way: look again shortly rather than spin on the bytes already here.
      auto t = std::make_shared<net::steady_timer>(self->strand_, std::chrono::milliseconds(10));
      // The handler holds t because destroying the timer would cancel the wait.
      t->async_wait([self, t](beast::error_code tec) {
        if (!tec) self->PeekHello();
      });
      return;
    }
    self->OnHello(hello.name, hello.acme_only);
  }));
}

void Connection::OnHello(const std::string& name, bool acme_alpn) {
  hello_done_ = true;
  hello_timer_.cancel();
  busy_ = true;
  // Handle runs the lookup away from the strand; name is captured by value since the parsed hello
  // is a local of PeekHello.
  Server::Impl::Handle(loop_, [self = shared_from_this(), name, acme_alpn] {
    auto& srv = *self->server_;
    std::shared_ptr<ssl::context> ctx;
    bool challenge = false;
    try {
      auto cert = srv.options.TLS->GetCertificate(srv.base, name, acme_alpn);
      if (cert) {
        challenge = cert->ACMEChallenge;
        ctx = srv.TLSContextFor(cert);
      }
    } catch (const std::exception& e) {
      srv.log->Debug("http: tls handshake refused", {{"server_name", name}, {"error", e.what()}});
    }
    // A null certificate and an exception both end up here, so the client gets a TLS alert rather
    // than a bare close.
    if (!ctx) ctx = srv.refuse_context;
    net::post(self->strand_, [self, ctx, challenge] { self->Handshake(ctx, challenge); });
  });
}

void Connection::Handshake(std::shared_ptr<ssl::context> ctx, bool acme_challenge) {
  busy_ = false;
  // The connection may have been closed while the certificate was being looked up.
  if (closing_ || !Tcp().socket().is_open()) return Close();
  // The connection shares ownership, so dropping the cache entry does not free a context still in
  // use.
  tls_context_ = std::move(ctx);
  // Moved out to a local first: emplace destroys the plain stream held in stream_ before it
  // constructs the TLS one.
  beast::tcp_stream tcp(std::move(std::get<0>(stream_)));
  stream_.emplace<1>(std::move(tcp), *tls_context_);
  // The handshake gets a HeaderTimeout of its own, apart from the one spent on the hello.
  Tcp().expires_after(server_->options.HeaderTimeout);
  std::get<1>(stream_).async_handshake(
      ssl::stream_base::server,
      net::bind_executor(strand_, [self = shared_from_this(), acme_challenge](beast::error_code ec) {
        // A challenge answer is the handshake itself: nothing is served after it.
        if (ec || acme_challenge) return self->Close();
        const unsigned char* proto = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(std::get<1>(self->stream_).native_handle(), &proto, &len);
        // proto stays null when no protocol was selected, which makes an empty view and leads to
        // ReadHeader.
        if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2") return self->StartH2();
        self->ReadHeader();
      }));
}

namespace {
// Gives the same certificate for each name, the empty one included. Returning one shared object
// keeps its address stable, so TLSContextFor can reuse a single context for it.
class Fixed final : public CertificateSource {
 public:
  explicit Fixed(Certificate c) : cert_(std::make_shared<const Certificate>(std::move(c))) {}
  std::shared_ptr<const Certificate> GetCertificate(const Context&, const std::string&, bool acme_alpn) override {
    // OnHello catches this and answers with the refusing context.
    if (acme_alpn) throw errors::Error("http: no acme answers here");
    return cert_;
  }

 private:
  std::shared_ptr<const Certificate> cert_;
};
}  // namespace

std::shared_ptr<CertificateSource> FixedCertificate(Certificate cert) { return std::make_shared<Fixed>(std::move(cert)); }

}  // namespace velmora::http::server
