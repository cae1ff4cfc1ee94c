// The page scripts and the pairing form in a real browser engine: Debian's chromium, headless,
// loading pages from a loopback server of the test so that the page has a web origin.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/pairing_html.h"
#include "desktop/testing.h"
#include "desktop/window_script.h"

namespace velmora::desktop {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// Answers every request with one page until it is destroyed.
class PageServer {
 public:
  // Binds to port 0 on the loopback address, so the kernel picks a free port, and getsockname
  // reads the choice back for Port. The thread starts last, when the socket is already listening;
  // a browser may therefore connect as soon as the constructor returns.
  explicit PageServer(std::string page) : page_(std::move(page)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("page server");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageServer() {
    // The flag is set before the socket is shut down, so a Serve busy with a connection stops at
    // its next loop test. One blocked in accept is woken by the shutdown and returns on the error;
    // without that, the join below could wait forever.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  // Handles one connection at a time and ignores the path, except for the favicon, so a test may
  // choose whatever page address it needs.
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[8192];
      std::string req;
      // A request may arrive in several reads, so the loop collects until the blank line that ends
      // the headers. A closed or failed connection leaves the loop early.
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // Browsers ask for the icon by themselves; the empty 404 keeps the test page from being
      // served as one.
      const bool favicon = req.starts_with("GET /favicon");
      std::string body = favicon ? "" : page_;
      std::string res = std::string(favicon ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                        "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(c, res.data(), res.size());
      ::close(c);
    }
  }

  std::string page_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The DOM chromium gives for url once its scripts have run.
std::string DumpDOM(const std::string& url) {
  // Each run gets its own profile, so no cache or settings carry over from another page. Being
  // declared first, it outlives the browser process that uses it.
  testing::TempDir profile;
  // The virtual time budget lets the page's timers run before the dump without waiting in real
  // time: the 50 ms timer of the pairing test falls well within the 5000 ms.
  const std::string cmd = std::string(kChromium) +
                          " --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions"
                          " --virtual-time-budget=5000 --user-data-dir='" + profile.str() + "' --dump-dom '" + url +
                          "' 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  // An empty string has no result element, so Results gives null and the caller's is_object
  // assertion reports the failure.
  if (!p) return "";
  std::string out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The JSON the page wrote into <pre id="out">.
nlohmann::json Results(const std::string& dom) {
  const std::string open = "<pre id=\"out\">";
  auto b = dom.find(open);
  if (b == std::string::npos) return nullptr;
  b += open.size();
  auto e = dom.find("</pre>", b);
  std::string text = dom.substr(b, e - b);
  // The dump escapes the text of the element, so the entities are undone before parsing. The
  // ampersand comes last: the pairing test's &lt;b&gt; is dumped as &amp;lt;b&amp;gt;, and undoing
  // &amp; first would let the later steps turn it into a real tag.
  for (auto [from, to] : {std::pair<std::string, std::string>{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (std::size_t i; (i = text.find(from)) != std::string::npos;) text.replace(i, from.size(), to);
  }
  // With exceptions off, broken JSON gives a discarded value, which is not an object either, so
  // callers need a single check.
  return nlohmann::json::parse(text, nullptr, false);
}

// Clicks, middle clicks, window.open and a navigation; each outcome and the addresses handed
// to velmoraOpenExternal end up in #out.
constexpr const char* kLinksPage = R"HTML(
<body>
<a id="ext" href="https://other.example/x">x</a>
<a id="mail" href="mailto:info@example.it">m</a>
<a id="pub" href="/b/lido?x=1">p</a>
<a id="adm" href="/admin/seasons"><span id="admspan">s</span></a>
<a id="api" href="../api/v1/export">e</a>
<a id="dl" href="https://other.example/f.pdf" download>d</a>
<a id="tel" href="tel:+39055">t</a>
<pre id="out"></pre>
<script>
var calls = [];
window.velmoraOpenExternal = function (u) { calls.push(u); };
var r = {};
function record(e) {
  var a = e.target.closest("a");
  r[(e.type === "auxclick" ? "aux" + e.button + ":" : "") + a.id] = e.defaultPrevented;
  e.preventDefault();
}
document.addEventListener("click", record, false);
document.addEventListener("auxclick", record, false);
function fire(id, type, button) {
  document.getElementById(id).dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true, button: button}));
}
["ext", "mail", "pub", "admspan", "api", "dl", "tel"].forEach(function (id) { fire(id, "click", 0); });
fire("ext", "auxclick", 1);
fire("pub", "auxclick", 2);
r.openOutside = window.open("https://other.example/popup") === null;
location.href = "https://other.example/nav";
var d = window.velmoraDesktop;
r.desktop = JSON.stringify(d);
r.frozen = Object.isFrozen(d);
try { window.velmoraDesktop = {mode: "x"}; } catch (e) {}
try { d.mode = "x"; } catch (e) {}
try { Object.defineProperty(window, "velmoraDesktop", {value: 1}); } catch (e) {}
r.modeAfter = window.velmoraDesktop.mode;
r.calls = calls;
document.getElementById("out").textContent = JSON.stringify(r);
</script>
</body>)HTML";

class Chromium : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so machines without the browser report these
  // tests as skipped and not as failed.
  void SetUp() override {
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed at " << kChromium;
  }
};

// The panel script runs in the head, before the body installs velmoraOpenExternal, which also
// proves the late lookup. The page's recorder listens in the bubble phase, after the script's
// capture listeners, so defaultPrevented tells what the script decided; the recorder then cancels
// the event itself to keep the page loaded.
TEST_F(Chromium, PageScriptsSendLinksLeavingThePanelOut) {
  struct Case {
    std::string script;
    std::string desktop;
  };
  // The first version holds a quote and a closing script tag. Unescaped, the tag would end the
  // inline script early; here it must come back unchanged through JSON.stringify.
  const Case cases[] = {
      {InitScript("1.2.3 \"</script>"), R"({"mode":"local","shell":"window","version":"1.2.3 \"</script>"})"},
      {RemoteInitScript("0.1.0-dev", true), R"({"kiosk":true,"mode":"remote","version":"0.1.0-dev"})"},
  };
  for (const auto& c : cases) {
    PageServer server("<!doctype html><html><head><meta charset=\"utf-8\"><script>" + c.script + "</script></head>" +
                      kLinksPage + "</html>");
    const auto origin = "http://127.0.0.1:" + std::to_string(server.Port());
    auto r = Results(DumpDOM(origin + "/admin/page"));
    ASSERT_TRUE(r.is_object()) << c.desktop;
    // Compared as text, not as parsed JSON, so the order of the keys is checked too.
    EXPECT_EQ(r["desktop"], c.desktop);
    EXPECT_EQ(r["frozen"], true);
    // By now the page has tried to assign the property, change its mode and redefine it. The
    // original mode must survive all three.
    EXPECT_EQ(r["modeAfter"], nlohmann::json::parse(c.desktop)["mode"]);
    // Cancelled by the page script: leaving the panel. Left alone: the panel, the API, downloads, other schemes.
    for (auto id : {"ext", "mail", "pub", "aux1:ext"}) EXPECT_EQ(r[id], true) << id;
    // "adm" is clicked through its inner span, so the script has to climb to the link. "api" is
    // relative: ../api/v1/export from /admin/page resolves to /api/v1/export, which belongs to the
    // panel's origin. "aux2:pub" does leave the panel, but a right click is not a request to open
    // it.
    for (auto id : {"adm", "api", "dl", "tel", "aux2:pub"}) EXPECT_EQ(r[id], false) << id;
    EXPECT_EQ(r["openOutside"], true);
    // The order follows the page: three clicks, the middle click, the popup, then the assignment
    // to location.href. That last address comes from the navigate listener, which must have run
    // before the page serialised its results.
    EXPECT_EQ(r["calls"], (nlohmann::json{"https://other.example/x", "mailto:info@example.it", origin + "/b/lido?x=1",
                                          "https://other.example/x", "https://other.example/popup",
                                          "https://other.example/nav"}));
  }
}

// Here the page never defines velmoraOpenExternal. The script must then leave even an outside link
// alone, since cancelling the click with nobody to hand the address to would make the link dead.
TEST_F(Chromium, NothingIsInterceptedWithoutTheOpener) {
  PageServer server("<!doctype html><html><head><script>" + InitScript("1") + "</script></head><body>" +
                    "<a id=\"ext\" href=\"https://other.example/x\">x</a><pre id=\"out\"></pre><script>"
                    "var r = {};"
                    "document.addEventListener('click', function (e) { r.ext = e.defaultPrevented; e.preventDefault(); });"
                    "document.getElementById('ext').click();"
                    "document.getElementById('out').textContent = JSON.stringify(r);"
                    "</script></body></html>");
  auto r = Results(DumpDOM("http://127.0.0.1:" + std::to_string(server.Port()) + "/admin/"));
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["ext"], false);
}

TEST_F(Chromium, PairingFormShowsTheAnswerAsText) {
  auto page = PairingHTML();
  // The program's page function, answering with a refusal holding an apostrophe.
  const std::string stub =
      "<script>window.velmoraPair = function (qr, url, code, name) {"
      "  window.args = [qr, url, code, name];"
      "  return Promise.resolve(\"l'indirizzo dell'istanza deve usare https <b>\"); };</script>";
  // The stub goes first in the head, so it is in place before the form's own code can look for it.
  page.replace(page.find("<head>"), 6, "<head>" + stub);
  // "during" is read in the same turn as the submit, before the resolved promise can be handled,
  // so it captures the waiting state. The timer reads the form again after the refusal has been
  // shown.
  const std::string driver =
      "<pre id=\"out\"></pre><script>"
      "document.getElementById('url').value = 'http://lido.example.it';"
      "document.getElementById('code').value = 'ABCD-EFGH';"
      "document.getElementById('qr').value = 'velmora://pair?d=x';"
      "document.getElementById('pair').requestSubmit();"
      "var during = {disabled: document.getElementById('submit').disabled,"
      "              message: document.getElementById('message').textContent};"
      "setTimeout(function () {"
      "  var m = document.getElementById('message');"
      "  document.getElementById('out').textContent = JSON.stringify({during: during, args: window.args,"
      "    message: m.textContent, html: m.innerHTML, cls: m.className,"
      "    disabled: document.getElementById('submit').disabled, stayed: location.pathname});"
      "}, 50);</script>";
  // Searching from the end finds the closing tag of the document, and the driver placed there runs
  // when the form's elements exist.
  page.replace(page.rfind("</body>"), 7, driver + "</body>");
  PageServer server(page);
  auto r = Results(DumpDOM("http://127.0.0.1:" + std::to_string(server.Port()) + "/pair"));
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["during"]["disabled"], true);
  EXPECT_EQ(r["during"]["message"], CurrentPairingTexts().InProgress);
  // The driver leaves the device name alone, so the fourth argument is the name the form was
  // prefilled with.
  EXPECT_EQ(r["args"], (nlohmann::json{"velmora://pair?d=x", "http://lido.example.it", "ABCD-EFGH",
                                       CurrentPairingTexts().NameValue}));
  EXPECT_EQ(r["message"], "l'indirizzo dell'istanza deve usare https <b>");
  // The escaped markup shows that the refusal was inserted as text: the b tag in it did not become
  // an element.
  EXPECT_EQ(r["html"], "l'indirizzo dell'istanza deve usare https &lt;b&gt;");
  EXPECT_EQ(r["cls"], "error");
  EXPECT_EQ(r["disabled"], false);
  // An unhandled submit would have loaded another address or reloaded the form; the path and the
  // stored results show that the page stayed.
  EXPECT_EQ(r["stayed"], "/pair");
}

}  // namespace
}  // namespace velmora::desktop
