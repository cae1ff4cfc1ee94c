// End to end against the pebble ACME test server on loopback, with pebble-challtestsrv as its
// DNS server (every name resolves to 127.0.0.1) and pebble's validation ports pointed at our
// listeners.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "http/acme/manager.h"
#include "http/acme/testing.h"
#include "http/server/testing.h"

extern char** environ;

namespace velmora::http::acme {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Looks in two fixed folders, not in PATH, and returns a full path, which Process needs because
// posix_spawn does no search of its own.
std::optional<std::string> FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    auto p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}


// Tries to connect every 50 ms, with a new socket each time, until something accepts or the time
// is up. The steady clock keeps the limit right if the system time is changed meanwhile.
bool WaitListening(int port, std::chrono::seconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A child process, ended (and waited for) with the test.
class Process {
 public:
  // Both output streams of the child go to the log file. A failed start does not throw; it shows
  // in Started().
  Process(std::vector<std::string> args, std::vector<std::string> env, const fs::path& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // All strings are gathered before any pointer to them is taken, because a growing vector moves
    // its strings and would leave earlier pointers dangling. The null at the end of each pointer
    // array marks its end for posix_spawn.
    std::vector<std::string> envs = std::move(env);
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open above: it makes stderr a copy of stdout, which by then is the log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    // Without this check a failed start would lead to kill(-1), which signals every process the
    // user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Leaves the child 100 rounds of 20 ms, about two seconds, to end by itself. After that it is
    // killed, and the blocking wait collects it so that no zombie stays behind.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Says only that the process was created; whether it is serving yet is for WaitListening to find
  // out.
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // libcurl takes any other count as a write error and aborts the transfer.
  return size * n;
}

// Returns the body, or an empty string when the transfer fails. The given file replaces the
// default trust store, which could not vouch for a self-signed server.
std::string HTTPSGet(const std::string& url, const std::string& ca_file) {
  std::string body;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  return rc == CURLE_OK ? body : std::string();
}

// A file that cannot be opened reads as empty, so this can be used in failure messages before a
// log exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both listeners stay up across the cases; each case brings its own manager.
class Switch : public server::CertificateSource {
 public:
  std::shared_ptr<const server::Certificate> GetCertificate(const Context& ctx, const std::string& name,
                                                            bool acme_alpn) override {
    // The lock is held only inside Current(), not during this call, which may last as long as a
    // whole issuance. The CA's validation handshake must get through here in the meantime. The
    // returned shared_ptr keeps the manager alive until the call is over, even if Set swaps it.
    return Current()->GetCertificate(ctx, name, acme_alpn);
  }
  void Set(std::shared_ptr<Manager> m) {
    std::lock_guard lock(mu_);
    // If this drops the last reference to the previous manager, its destructor runs here and joins
    // its renewal threads.
    m_ = std::move(m);
  }
  std::shared_ptr<Manager> Current() {
    std::lock_guard lock(mu_);
    return m_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Manager> m_;
};

TEST(Pebble, ObtainsCachesAndReusesCertificates) {
  auto pebble = FindProgram("pebble");
  auto challtestsrv = FindProgram("pebble-challtestsrv");
  if (!pebble || !challtestsrv) GTEST_SKIP() << "pebble is not installed (scripts/setup installs it)";

  testing::TempDir dir;
  // pebble's own TLS certificate, which is also the CA file of our client.
  auto pebble_key = Key::Generate();
  // The address is among the names because every URL in this test reaches pebble as 127.0.0.1.
  std::vector<std::string> pebble_names{"127.0.0.1", "localhost"};
  std::ofstream(dir.Path() / "pebble.pem") << SelfSigned(pebble_key, pebble_names, 2, {}, true);
  std::ofstream(dir.Path() / "pebble.key") << pebble_key.PEM();
  const auto ca_file = (dir.Path() / "pebble.pem").string();

  auto sw = std::make_shared<Switch>();
  auto so = server::testing::Loopback();
  so.TLS = sw;
  server::Server tls(so, [](api::ResponseWriter& w, api::Request& r) { w.Write(r.tls ? "over tls" : "plain"); }, nullptr);
  server::Server plain(server::testing::Loopback(), [sw](api::ResponseWriter& w, api::Request& r) {
    // The handler holds a bare pointer to its manager; the temporary from Current() lives to the
    // end of this statement and so covers the call.
    sw->Current()->HTTPHandler()(w, r);
  }, nullptr);
  // The listeners come up before pebble because their ports go into its configuration. No manager
  // is set yet, so nothing may connect to them before the first Set below.
  tls.Listen();
  plain.Listen();
  tls.Start();
  plain.Start();
  const int tls_port = server::SplitHostPort(tls.Addr()).second;
  const int http_port = server::SplitHostPort(plain.Addr()).second;

  using server::testing::UnusedPort;
  const int dns_port = UnusedPort(), dir_port = UnusedPort(), mgmt_port = UnusedPort(), chall_mgmt = UnusedPort();
  std::ofstream(dir.Path() / "pebble.json") << nlohmann::json{
      {"pebble",
       {{"listenAddress", "127.0.0.1:" + std::to_string(dir_port)},
        {"managementListenAddress", "127.0.0.1:" + std::to_string(mgmt_port)},
        {"certificate", ca_file},
        {"privateKey", (dir.Path() / "pebble.key").string()},
        {"httpPort", http_port},
        {"tlsPort", tls_port},
        {"ocspResponderURL", ""},
        {"externalAccountBindingRequired", false}}}}.dump();
  Process dns({*challtestsrv, "-dns01", "127.0.0.1:" + std::to_string(dns_port), "-http01", "", "-https01", "",
               "-tlsalpn01", "", "-management", "127.0.0.1:" + std::to_string(chall_mgmt), "-defaultIPv4",
               "127.0.0.1", "-defaultIPv6", ""},
              {}, dir.Path() / "challtestsrv.log");
  ASSERT_TRUE(dns.Started());
  // pebble looks names up through this server, so it has to be running before any validation
  // starts.
  ASSERT_TRUE(WaitListening(chall_mgmt, 15s)) << Slurp(dir.Path() / "challtestsrv.log");
  // No random validation delay; one nonce in twenty refused, so the badNonce retry is exercised.
  Process ca({*pebble, "-config", (dir.Path() / "pebble.json").string(), "-dnsserver",
              "127.0.0.1:" + std::to_string(dns_port)},
             {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=5"}, dir.Path() / "pebble.log");
  ASSERT_TRUE(ca.Started());
  ASSERT_TRUE(WaitListening(dir_port, 15s)) << Slurp(dir.Path() / "pebble.log");
  // The management port is awaited as well, because the root certificate is fetched from it next.
  ASSERT_TRUE(WaitListening(mgmt_port, 15s)) << Slurp(dir.Path() / "pebble.log");
  const auto directory = "https://127.0.0.1:" + std::to_string(dir_port) + "/dir";

  // The chain pebble issues ends at a root it makes up at start.
  std::ofstream(dir.Path() / "root.pem")
      << HTTPSGet("https://127.0.0.1:" + std::to_string(mgmt_port) + "/roots/0", ca_file);
  const auto root = (dir.Path() / "root.pem").string();

  struct Case {
    std::string challenge;
    std::string domain;
  } cases[] = {{"tls-alpn-01", "alpn.velmora.test"}, {"http-01", "http.velmora.test"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    // Each case has a folder of its own, so it cannot pick up the other's account key or
    // certificate. Neither level exists yet; the manager has to create both.
    const auto cache = dir.Path() / (c.challenge + "-cache") / "autocert";
    ManagerOptions mo;
    mo.Domains = {c.domain};
    mo.CacheDir = cache.string();
    mo.DirectoryURL = directory;
    mo.CAFile = ca_file;
    // Just one type, so a failure cannot be hidden by falling back to the other.
    mo.Challenges = {c.challenge};
    sw->Set(std::make_shared<Manager>(mo));

    // The whole issuance happens inside this handshake, hence the long timeout. While it waits,
    // pebble connects back to the TLS or the plain listener to validate the name, so the servers
    // must handle connections side by side.
    auto first = testing::Dial({.addr = tls.Addr(),
                                .sni = c.domain,
                                .alpn = {"http/1.1"},
                                .ca_file = root,
                                .request = "GET / HTTP/1.1\r\nHost: " + c.domain + "\r\nConnection: close\r\n\r\n",
                                .timeout_seconds = 120});
    ASSERT_TRUE(first.handshake) << Slurp(dir.Path() / "pebble.log");
    EXPECT_NE(first.answer.find("over tls"), std::string::npos) << first.answer;

    struct stat st{};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& f : {c.domain + ".pem", std::string("acme_account.key")}) {
      ASSERT_EQ(::stat((cache / f).c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }

    // A restart reuses the cached certificate and never asks the CA.
    mo.DirectoryURL = "https://127.0.0.1:1/directory";
    // The new manager starts with nothing in memory, and its directory address refuses
    // connections, so only the cache file can make the next handshake succeed.
    sw->Set(std::make_shared<Manager>(mo));
    auto again = testing::Dial({.addr = tls.Addr(), .sni = c.domain, .ca_file = root});
    ASSERT_TRUE(again.handshake);
    EXPECT_EQ(again.peer_pem, first.peer_pem);

    // Ten days before the end: the old certificate goes on serving while its successor comes.
    const auto cached = Slurp(cache / (c.domain + ".pem"));
    // The end is read from the certificate itself, because the CA decides how long it lasts.
    auto ends = CheckChain(cached, Key::FromPEM(cached), c.domain).NotAfter;
    mo.DirectoryURL = directory;
    // Ten days before the end lies inside the default window of 30 days, so the certificate is
    // still valid but due for renewal.
    mo.Clock = std::make_shared<clock::FakeClock>(ends - 10 * 24h);
    sw->Set(std::make_shared<Manager>(mo));
    // This handshake starts the renewal and gets the old certificate without waiting for the new
    // one.
    EXPECT_EQ(testing::Dial({.addr = tls.Addr(), .sni = c.domain}).peer_pem, first.peer_pem);
    std::string renewed;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      renewed = testing::Dial({.addr = tls.Addr(), .sni = c.domain, .ca_file = root}).peer_pem;
      // A failed handshake leaves the text empty, which must not pass for a new certificate.
      if (!renewed.empty() && renewed != first.peer_pem) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(renewed, first.peer_pem) << Slurp(dir.Path() / "pebble.log");
    // No waiting is needed here: Issue writes the file before it puts the certificate into
    // service, so once a handshake has shown the new one, the file has changed too.
    EXPECT_NE(Slurp(cache / (c.domain + ".pem")), cached);
  }
  tls.Shutdown(WithTimeout(Context::Background(), 2s).first);
  plain.Shutdown(WithTimeout(Context::Background(), 2s).first);
}

}  // namespace
}  // namespace velmora::http::acme
