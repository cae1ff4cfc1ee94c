// The SMTP transport: our own small client over Asio and OpenSSL, since every step's reply
// code and text decide between a retry and a dead letter.
#include <utility>  // before Asio under C++23
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "core/form_escape.h"
#include "core/text.h"
#include "crypto/base64.h"
#include "domain/notify/address.h"
#include "domain/notify/mail.h"
#include "errors/errors.h"
#include "errors/prefixed.h"

namespace velmora::notify {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// A reply of the server that was not the one the step wanted.
class replyError : public errors::Error {
 public:
  // The base class is initialised before the members, so the message is formatted before text is
  // moved away. Code 550 with text "no such user" reads "550 no such user".
  replyError(int code, std::string text) : Error(fmt::format("{} {}", code, text)), code_(code), text_(std::move(text)) {}
  int Code() const { return code_; }
  const std::string& Message() const { return text_; }

 private:
  int code_;
  std::string text_;
};

// Code 0 means that no line has been read yet; read() relies on it to accept the first line's code
// and hold later lines to it.
struct reply {
  int Code = 0;
  std::string Text;  // the lines' texts joined by "\n"
  std::vector<std::string> Lines;
};

// Compares the spelling only and resolves nothing. It decides two exemptions in Send: going on
// without STARTTLS and sending credentials unencrypted.
bool loopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// One SMTP conversation on one connection, every wait bounded by the deadline and the context.
class conversation {
 public:
  // The context is kept by reference and must outlive the conversation.
  conversation(const Context& ctx, SteadyClock::time_point deadline) : ctx_(ctx), deadline_(deadline) {}
  ~conversation() { close(); }

  void connect(const smtpTarget& t, std::chrono::milliseconds connect_limit) {
    // Name lookup and connecting share this one limit, which never reaches past the overall
    // deadline. A lookup that takes 10 of 15 seconds leaves 5 for the connection.
    const auto connect_deadline = std::min(deadline_, SteadyClock::now() + connect_limit);
    tcp::resolver resolver(io_);
    boost::system::error_code ec;
    tcp::resolver::results_type endpoints;
    bool done = false;
    resolver.async_resolve(t.Host, t.Port, [&](const boost::system::error_code& e, tcp::resolver::results_type r) {
      ec = e;
      endpoints = std::move(r);
      done = true;
    });
    wait(done, connect_deadline, [&] { resolver.cancel(); });
    if (ec) throw errors::Error(ec.message());
    done = false;
    asio::async_connect(sock_, endpoints, [&](const boost::system::error_code& e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    wait(done, connect_deadline, [&] { sock_.cancel(); });
    if (ec) throw errors::Error(ec.message());
  }

  // TLS over the connection: the server's certificate must be valid for host.
  void handshake(const smtpTarget& t, const std::optional<SMTPTLSConfig>& cfg) {
    ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ssl_->native_handle(),
                                  cfg && cfg->MinTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    ssl_->set_default_verify_paths();
    // The configured authority is added to the system's default ones, it does not replace them.
    if (cfg && !cfg->CAPEM.empty()) ssl_->add_certificate_authority(asio::buffer(cfg->CAPEM));
    ssl_->set_verify_mode(asio::ssl::verify_peer);
    // A configured server name replaces the host for the certificate check, for instance when
    // connecting by address to a server whose certificate carries a name.
    const std::string name = cfg && !cfg->ServerName.empty() ? cfg->ServerName : t.Host;
    // From here on reads and writes go through tls_, which only refers to sock_.
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, *ssl_);
    auto* native = tls_->native_handle();
    boost::system::error_code ec;
    // Here ec answers whether name is an IP address. A host name is sent as SNI and checked as a
    // name; an address is checked against the certificate's IP entries and sent without SNI. The
    // handshake handler overwrites ec afterwards.
    const auto ip = asio::ip::make_address(name, ec);
    if (ec) {
      SSL_set_tlsext_host_name(native, name.c_str());
      SSL_set1_host(native, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), ip.to_string().c_str());
    }
    bool done = false;
    tls_->async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& e) {
      ec = e;
      done = true;
    });
    wait(done, deadline_, [&] { sock_.cancel(); });
    if (ec) throw errors::Error(ec.message());
    encrypted_ = true;
    // Drops bytes that came in clear before the handshake; left in the buffer, they would be taken
    // for replies from the encrypted link.
    buf_.clear();
  }

  bool Encrypted() const { return encrypted_; }

  // Reads one whole reply. The lines "250-a", "250-b" and "250 c" give code 250 and three Lines: a
  // dash after the code announces another line, a space or nothing ends the reply.
  reply read() {
    reply r;
    for (;;) {
      auto line = readLine();
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        throw errors::Error("short response: " + line.substr(0, 64));
      }
      const int code = std::stoi(line.substr(0, 3));
      if (r.Code != 0 && code != r.Code) throw errors::Error("inconsistent multi-line response");
      r.Code = code;
      const auto text = line.size() > 4 ? line.substr(4) : std::string();
      r.Lines.push_back(text);
      if (!r.Text.empty()) r.Text += '\n';
      r.Text += text;
      if (line.size() <= 3 || line[3] == ' ') return r;
    }
  }

  // A reply whose code is expected (two digits given: 25 is 250..259), else a replyError.
  reply expect(int want) {
    auto r = read();
    const bool ok = want < 100 ? r.Code / 10 == want : r.Code == want;
    if (!ok) throw replyError(r.Code, r.Text);
    return r;
  }

  // The write does not copy bytes. That is enough because wait returns or throws only after the
  // handler has run, so the buffer outlives the operation.
  void write(std::string_view bytes) {
    boost::system::error_code ec;
    bool done = false;
    auto handler = [&](const boost::system::error_code& e, std::size_t) {
      ec = e;
      done = true;
    };
    if (tls_) {
      asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()), handler);
    } else {
      asio::async_write(sock_, asio::buffer(bytes.data(), bytes.size()), handler);
    }
    wait(done, deadline_, [&] { sock_.cancel(); });
    if (ec) throw errors::Error(ec.message());
  }

  reply command(std::string_view line, int want) {
    write(std::string(line) + "\r\n");
    return expect(want);
  }

  // Uses the overloads that report through ec, since the destructor calls it and must not throw. A
  // socket that was never connected just sets ec.
  void close() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  // Runs the loop until done, the deadline or the context's end, cancelling the operation then.
  template <class Cancel>
  void wait(bool& done, SteadyClock::time_point until, Cancel cancel) {
    // The loop counts as stopped once it has run out of work; without the restart the next
    // operation's handler would not run.
    io_.restart();
    while (!done) {
      const auto now = SteadyClock::now();
      if (now >= until || ctx_.Done()) {
        cancel();
        while (!done) io_.run_one();
        if (ctx_.Done()) std::rethrow_exception(ctx_.Err());
        throw errors::Error("i/o timeout");
      }
      // Waits in slices of at most 50 ms, so the end of the context is noticed soon even when the
      // server stays silent.
      io_.run_one_for(std::min<SteadyClock::duration>(until - now, std::chrono::milliseconds(50)));
    }
  }

  std::string readLine() {
    constexpr std::size_t kMaxLine = 4096;
    for (;;) {
      // Bytes after the newline stay in buf_ for the next call, as one read can bring several
      // lines.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Keeps a server that sends no newline from growing the buffer without end.
      if (buf_.size() > kMaxLine) throw errors::Error("response line too long");
      char chunk[1024];
      boost::system::error_code ec;
      std::size_t n = 0;
      bool done = false;
      auto handler = [&](const boost::system::error_code& e, std::size_t got) {
        ec = e;
        n = got;
        done = true;
      };
      if (tls_) {
        tls_->async_read_some(asio::buffer(chunk), handler);
      } else {
        sock_.async_read_some(asio::buffer(chunk), handler);
      }
      wait(done, deadline_, [&] { sock_.cancel(); });
      buf_.append(chunk, n);
      if (ec) {
        // A peer that drops the connection without closing TLS properly is reported like a plain
        // end of stream.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) throw errors::Error("EOF");
        throw errors::Error(ec.message());
      }
    }
  }

  const Context& ctx_;
  SteadyClock::time_point deadline_;
  asio::io_context io_;
  // Order matters: members are destroyed in reverse, so the TLS stream goes before the socket it
  // refers to, and the socket before io_.
  tcp::socket sock_{io_};
  std::unique_ptr<asio::ssl::context> ssl_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  bool encrypted_ = false;
  std::string buf_;
};

[[noreturn]] void permanent(std::string text) { throw errors::Join({std::make_exception_ptr(ErrPermanentFailure)}, ErrPermanentFailure.Text() + ": " + text); }

// A reply of 500 or above is permanent; a 4xx, a network failure or the time limit is not.
[[noreturn]] void classifySMTP(std::string_view step) {
  // Reads the exception being handled, so it may only be called from within a catch block.
  const auto e = std::current_exception();
  // A 550 on "rcpt to" is joined with ErrPermanentFailure. A 450 or a timeout is rethrown with
  // only the step's name in front.
  if (const auto* r = errors::As<replyError>(e); r && r->Code() >= 500) {
    throw errors::Join({std::make_exception_ptr(ErrPermanentFailure), e},
                       fmt::format("{}: smtp {}: {} {}", ErrPermanentFailure.Text(), step, r->Code(), r->Message()));
  }
  errors::Rethrow(fmt::format("notify: smtp {}", step));
}

// Runs one stage of the conversation and names it in any error. No return is needed after the
// catch, because classifySMTP does not come back.
template <class F>
auto step(std::string_view name, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    classifySMTP(name);
  }
}

// A line with a single dot ends the message in SMTP, so a dot that opens a line is doubled: ".x"
// is sent as "..x". The data is brought to a line end first, so that the closing dot stands on its
// own line.
std::string dotStuffed(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 64);
  bool line_start = true;
  for (char c : data) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

// ext must be given in upper case, as only the server's word is converted. The search starts at 1
// because the first line of the reply is the greeting, and parameters after a space are ignored.
bool offers(const reply& ehlo, std::string_view ext) {
  for (std::size_t i = 1; i < ehlo.Lines.size(); ++i) {
    std::string_view l = ehlo.Lines[i];
    const auto word = l.substr(0, l.find(' '));
    if (word.size() == ext.size() &&
        std::equal(word.begin(), word.end(), ext.begin(), [](char a, char b) { return std::toupper(a) == b; })) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Splits the URL by hand and throws for what it cannot use. User, password and host are
// percent-decoded only after splitting, so an encoded separator cannot shift the boundaries.
smtpTarget parseSMTPURL(std::string_view url) {
  const errors::Error invalid("notify: invalid VELMORA_SMTP_URL");
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) throw invalid;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') throw invalid;
  }
  auto rest = url.substr(colon + 3);
  const auto end_authority = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end_authority);
  std::string_view query;
  if (end_authority != std::string_view::npos) {
    auto tail = rest.substr(end_authority);
    if (auto q = tail.find('?'); q != std::string_view::npos) {
      query = tail.substr(q + 1);
      query = query.substr(0, query.find('#'));
    }
  }
  smtpTarget t;
  // Takes the last "@", so a password may contain one unencoded: "u:a@b@host" gives user "u",
  // password "a@b" and host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto sep = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, sep));
    auto pass = sep == std::string_view::npos ? std::optional<std::string>("") : PercentDecode(userinfo.substr(sep + 1));
    if (!user || !pass) throw invalid;
    t.Username = *user;
    t.Password = *pass;
  }
  std::string_view host, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw invalid;
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw invalid;
      port = after.substr(1);
    }
  } else {
    const auto c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    // An IPv6 address needs brackets. A bare "::1" would be split into host ":" and port "1", and
    // the colon left in the host rejects it.
    if (host.find(':') != std::string_view::npos) throw invalid;
  }
  // An empty port passes here and gets its default below.
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }) || port.size() > 5) throw invalid;
  auto decoded_host = PercentDecode(host);
  if (!decoded_host || decoded_host->empty()) throw invalid;
  if (scheme == "smtp") {
    t.ImplicitTLS = false;
  } else if (scheme == "smtps") {
    t.ImplicitTLS = true;
  } else {
    throw errors::Error("notify: VELMORA_SMTP_URL scheme must be smtp or smtps");
  }
  t.Host = *decoded_host;
  t.Port = port.empty() ? (t.ImplicitTLS ? "465" : "587") : std::string(port);
  // The brackets removed while parsing are put back for an IPv6 host; Addr is used in the connect
  // error.
  t.Addr = t.Host.find(':') != std::string::npos ? "[" + t.Host + "]:" + t.Port : t.Host + ":" + t.Port;
  // Only the first "tls" value counts.
  for (std::size_t i = 0; i <= query.size();) {
    auto amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    auto pair = query.substr(i, amp - i);
    auto eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq));
    if (key && *key == "tls") {
      auto value = eq == std::string_view::npos ? std::optional<std::string>("") : PercentDecode(pair.substr(eq + 1));
      // Only the exact value "none" counts; another value, or none at all, leaves TLSOff false.
      t.TLSOff = value && *value == "none";
      break;
    }
    i = amp + 1;
  }
  return t;
}

// Sends one message over a fresh connection, in the order the protocol demands: greeting, hello,
// STARTTLS if offered, login, sender, recipient, data. The URL, both addresses and the message
// bytes are prepared before connecting, so bad input costs no connection.
std::string SMTPTransport::Send(const Context& ctx, const Email& e) {
  smtpTarget t;
  try {
    t = parseSMTPURL(url_);
  } catch (...) {
    throwPermanent(std::current_exception());
  }
  const auto from = ParseAddress(e.From);
  if (!from) permanent("sender: mail: invalid address");
  const auto to = ParseAddress(e.To);
  if (!to) permanent("recipient address");
  const auto data = messageBytes(e);

  auto deadline = SteadyClock::now() + limit_;
  // The earlier of the transport's own limit and the context's deadline holds for the whole
  // conversation, not for each step.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  conversation c(ctx, deadline);
  errors::Prefixed(fmt::format("notify: smtp connect {}", t.Addr),
                   [&] { c.connect(t, dialer_ ? dialer_->ConnectTimeout : std::chrono::milliseconds(15000)); });
  step("greeting", [&] {
    // With implicit TLS the server sends its greeting only inside the encrypted link, so the
    // handshake has to come first.
    if (t.ImplicitTLS) c.handshake(t, tls_);
    c.expect(220);
  });
  auto hello = [&] {
    try {
      return c.command("EHLO localhost", 250);
    } catch (const replyError&) {
      // For servers that refuse EHLO. Only a reply leads here; a network failure goes straight to
      // classifySMTP. A HELO reply normally lists no extensions, so STARTTLS then counts as not
      // offered.
      return c.command("HELO localhost", 250);
    }
  };
  const auto ehlo = step("hello", hello);
  if (!t.ImplicitTLS) {
    // An offer is taken up even with tls=none, which only allows going on when there is no offer.
    if (offers(ehlo, "STARTTLS")) {
      step("starttls", [&] {
        c.command("STARTTLS", 220);
        c.handshake(t, tls_);
        // What was said before the handshake does not carry over to the encrypted link, so the
        // client has to introduce itself again.
        return c.command("EHLO localhost", 250);
      });
    } else if (!loopbackName(t.Host) && !t.TLSOff) {
      permanent(fmt::format("smtp server {} does not offer STARTTLS (set ?tls=none on VELMORA_SMTP_URL to send in "
                            "clear on a trusted network)",
                            t.Host));
    }
  }
  if (!t.Username.empty()) {
    step("auth", [&] {
      // The credentials go only over an encrypted link or to this machine.
      if (!c.Encrypted() && !loopbackName(t.Host)) throw errors::Error("unencrypted connection");
      std::string creds;
      creds += '\0';
      creds += t.Username;
      creds += '\0';
      creds += t.Password;
      c.write("AUTH PLAIN " + crypto::EncodeBase64(creds) + "\r\n");
      auto r = c.read();
      // Some servers ignore the credentials sent along with the command and ask for them with 334;
      // they are then sent again on a line of their own.
      if (r.Code == 334) {
        c.write(crypto::EncodeBase64(creds) + "\r\n");
        r = c.read();
      }
      // As a replyError the refusal keeps its code, so classifySMTP makes a 535 permanent and a
      // 454 not.
      if (r.Code != 235) throw replyError(r.Code, r.Text);
    });
  }
  step("mail from", [&] { c.command("MAIL FROM:<" + from->Address + ">", 250); });
  // Any code from 250 to 259 will do, as a server may answer 251 when it forwards the message.
  step("rcpt to", [&] { c.command("RCPT TO:<" + to->Address + ">", 25); });
  step("data", [&] {
    c.command("DATA", 354);
    c.write(dotStuffed(data));
    c.expect(250);
  });
  // An error thrown here would report a message as failed that the server has already taken.
  try {
    c.command("QUIT", 221);
  } catch (...) {
    // the message is accepted; how the server says goodbye changes nothing
  }
  // This is the id the message came with, not one assigned by the server.
  return e.MessageID;
}

}  // namespace velmora::notify
