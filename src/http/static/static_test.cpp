/*
 * Checks the front-end handler through a running test server and RenderMeta on its own. Each
 * fixture test calls Start with a file tree, sends requests through Get and compares status,
 * headers and body. The trees are small and made for the purpose: some files lie above the
 * compression threshold and some below, and marker files must never be served. One test runs with
 * no front-end files at all, to see the placeholder answers.
 */
#include "http/static/static.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "http/server/server.h"
#include "http/server/testing.h"

namespace velmora::http::statics {
namespace {

using namespace std::chrono_literals;
using server::testing::Client;

// Carries a title, a description and an og:title that RenderMeta has to remove, and lang "it" that
// it has to change. It is well under 1024 bytes, so Send neither compresses it nor adds Vary.
const std::string kIndex =
    "<!doctype html>\n<html lang=\"it\">\n<head>\n  <meta charset=\"utf-8\">\n  <title>Prenota</title>\n"
    "  <meta name=\"description\" content=\"generic\">\n  <meta property=\"og:title\" content=\"generic\">\n"
    "</head>\n<body><div id=\"app\"></div></body>\n</html>\n";

// Unpacks in one call into a fixed 64 KiB buffer, ample for fixtures of at most 2000 bytes; a
// larger fixture needs a larger buffer. Adding 16 to the window bits makes zlib expect a gzip
// wrapper.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

class FrontEndTest : public ::testing::Test {
 protected:
  // The order matters: the handler is built and given its metadata source before the server
  // starts, since SetMeta is not guarded against requests already running.
  void Start(Files files) {
    handler_ = std::make_unique<Handler>(std::move(files), Instant(std::chrono::seconds(1'780'000'000)));
    // Knows one slug. The "&" and "<in>" show that values are escaped, and the wide image asks for
    // the large card. SiteName, URL and Locale stay empty, so their tags must be absent.
    handler_->SetMeta([](const api::Request&, const std::string& slug) -> std::optional<PageMeta> {
      if (slug != "lido") return std::nullopt;
      PageMeta m;
      m.Title = "Lido Sole & Mare";
      m.Description = "Ombrelloni <in> prima fila";
      m.Image = "https://x/og.png";
      m.ImageWidth = 1200;
      m.ImageHeight = 630;
      m.Lang = "en";
      return m;
    });
    running_ = std::make_unique<server::testing::Running>([this](api::ResponseWriter& w, api::Request& r) {
      // The handler never reads the method and writes a full answer either way; leaving the body
      // out of a HEAD reply happens around it.
      if (r.method == "HEAD") r.method = "GET";
      handler_->Serve(w, r);
    });
  }
  // headers holds raw lines, each ending in "\r\n". The result is the response head, then the
  // body.
  std::pair<std::string, std::string> Get(const std::string& target, const std::string& headers = "",
                                          const std::string& method = "GET") {
    return running_->client->Exchange(method, target, headers);
  }
  // The tests take "" to mean that the header is absent.
  static std::string H(const std::string& head, const std::string& name) { return Client::HeaderOf(head, name); }

  // running_ is declared after handler_ and so destroyed first; the server's callback must not
  // outlive the handler it calls.
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<server::testing::Running> running_;
};

// The panel script has 2000 bytes and embed.js 1511, both above the 1024 limit for compression;
// X.js has 14 and stays below it.
Files Tree() {
  return {
      {"admin/.keep", ""},
      {"admin/index.html", "<html><head></head><body>panel</body></html>"},
      {"admin/manifest.webmanifest", "{}"},
      {"admin/assets/app-1a2b.js", std::string(2000, 'x')},
      {"booking/.keep", ""},
      {"booking/index.html", kIndex},
      {"booking/assets/X.js", "console.log(1)"},
      {"booking/embed.js", "/* embed */" + std::string(1500, ' ')},
      {"booking/og-image.png", std::string("\x89PNG\r\n", 6)},
  };
}

// Covers three outcomes: a file, the index for whatever is not found, and 404 under assets/.
// "/admin/.keep" exists in the tree but is hidden, and the "../../etc/passwd" path stays inside
// the table, so both end at the index.
TEST_F(FrontEndTest, PanelFilesIndexFallbackAndCaching) {
  Start(Tree());
  struct Case {
    std::string target;
    int status;
    std::string cache;
    std::string type;
    std::string body;  // prefix
  } cases[] = {
      {"/admin/", 200, "no-cache", "text/html; charset=utf-8", "<html><head></head><body>panel"},
      {"/admin/e/123/mappa", 200, "no-cache", "text/html; charset=utf-8", "<html><head></head><body>panel"},
      {"/admin/index.html", 200, "no-cache", "text/html; charset=utf-8", "<html>"},
      {"/admin/.keep", 200, "no-cache", "text/html; charset=utf-8", "<html>"},
      {"/admin/../../etc/passwd", 200, "no-cache", "text/html; charset=utf-8", "<html>"},
      {"/admin/x/../manifest.webmanifest", 200, "public, max-age=3600", "application/manifest+json", "{}"},
      {"/admin/assets/app-1a2b.js", 200, "public, max-age=31536000, immutable", "text/javascript; charset=utf-8", "xxx"},
      {"/admin/assets/missing.js", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto [head, body] = Get(tc.target);
    EXPECT_NE(head.find("HTTP/1.1 " + std::to_string(tc.status)), std::string::npos) << head;
    EXPECT_EQ(H(head, "Cache-Control"), tc.cache);
    EXPECT_EQ(H(head, "Content-Type"), tc.type);
    // rfind starting at 0 can match only at the very beginning, which makes this a prefix test.
    EXPECT_EQ(body.rfind(tc.body, 0), 0u) << body;
  }
}

// Takes the booking paths in the order the handler tries them: a file, a file below a slug, a
// missing asset, the plain index, then the rendered page.
TEST_F(FrontEndTest, BookingSiteFilesSlugsAndMetaTags) {
  Start(Tree());
  // The second path finds the file only after the slug is dropped from its front, as happens when
  // a page under /b/lido/ names an asset relative to itself.
  for (auto target : {"/b/assets/X.js", "/b/lido/assets/X.js"}) {
    auto [head, body] = Get(target);
    EXPECT_EQ(body, "console.log(1)") << target;
  }
  EXPECT_NE(Get("/b/assets/Y.js").first.find("HTTP/1.1 404"), std::string::npos);
  auto [png_head, png] = Get("/b/og-image.png");
  EXPECT_EQ(H(png_head, "Content-Type"), "image/png");

  // No slug (a dot in it) or an unknown one: the plain index, as stored.
  for (auto target : {"/b/foto.png", "/b/altro"}) {
    auto [head, body] = Get(target);
    EXPECT_EQ(body, kIndex) << target;
    // Only rendered pages carry an ETag; the stored index has just its date.
    EXPECT_EQ(H(head, "ETag"), "") << target;
  }
  // All three have the slug lido. The last names a missing file, but "assets" does not come
  // directly after /b/, so the page is served and not a 404.
  for (auto target : {"/b/lido", "/b/lido/m/abc", "/b/lido/assets/Y.js"}) {
    SCOPED_TRACE(target);
    auto [head, body] = Get(target);
    EXPECT_EQ(H(head, "Cache-Control"), "no-cache");
    EXPECT_EQ(H(head, "Vary"), "Accept-Encoding");
    // 24 hex digits and the two quotes.
    EXPECT_EQ(H(head, "ETag").size(), 26u);
    // Compared as a whole, so the order of the tags, their indent and the removal of the generic
    // ones are all pinned; a change to RenderMeta's layout must be repeated here.
    EXPECT_EQ(body,
              "<!doctype html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">"
              "\n    <title>Lido Sole &amp; Mare</title>"
              "\n    <meta name=\"description\" content=\"Ombrelloni &lt;in&gt; prima fila\" />"
              "\n    <meta property=\"og:type\" content=\"website\" />"
              "\n    <meta property=\"og:title\" content=\"Lido Sole &amp; Mare\" />"
              "\n    <meta property=\"og:description\" content=\"Ombrelloni &lt;in&gt; prima fila\" />"
              "\n    <meta property=\"og:image\" content=\"https://x/og.png\" />"
              "\n    <meta property=\"og:image:width\" content=\"1200\" />"
              "\n    <meta property=\"og:image:height\" content=\"630\" />"
              "\n    <meta name=\"twitter:card\" content=\"summary_large_image\" />"
              "\n    <meta name=\"twitter:title\" content=\"Lido Sole &amp; Mare\" />"
              "\n    <meta name=\"twitter:description\" content=\"Ombrelloni &lt;in&gt; prima fila\" />"
              "\n    <meta name=\"twitter:image\" content=\"https://x/og.png\" />"
              "\n  </head>\n<body><div id=\"app\"></div></body>\n</html>\n");
  }
}

TEST_F(FrontEndTest, BookingPageETagAnswers304AndHeadHasNoBody) {
  Start(Tree());
  auto [head, body] = Get("/b/lido");
  auto tag = H(head, "ETag");
  // The tag is hashed from the page, so it matches only if the second rendering gives the same
  // bytes.
  auto [again, none] = Get("/b/lido", "If-None-Match: " + tag + "\r\n");
  EXPECT_NE(again.find("HTTP/1.1 304"), std::string::npos) << again;
  EXPECT_EQ(none, "");
  EXPECT_EQ(H(again, "ETag"), tag);
  // A tag that does not match brings the full page again.
  auto [other, full] = Get("/b/lido", "If-None-Match: \"other\"\r\n");
  EXPECT_EQ(full, body);

  auto [hhead, hbody] = Get("/b/lido", "", "HEAD");
  EXPECT_NE(hhead.find("HTTP/1.1 200"), std::string::npos);
  // HEAD must announce the length a GET would deliver, though no body follows.
  EXPECT_EQ(H(hhead, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(hbody, "");
  // The connection is still in step: the HEAD sent no body.
  EXPECT_EQ(Get("/b/lido").second, body);

  // Static files revalidate by date.
  auto [file_head, file] = Get("/admin/manifest.webmanifest");
  // The date goes back exactly as received and equals the file's time, which counts as not
  // modified.
  auto [ims, nothing] = Get("/admin/manifest.webmanifest", "If-Modified-Since: " + H(file_head, "Last-Modified") + "\r\n");
  EXPECT_NE(ims.find("HTTP/1.1 304"), std::string::npos) << ims;
}

// Pairs Accept-Encoding values with the expected coding. The first case fills the handler's gzip
// cache and the next two read from it. A refused or unnamed gzip still brings Vary, because the
// file has two forms; the file under 1024 bytes has one and gets none.
TEST_F(FrontEndTest, CompressesWhatIsLargeEnoughWhenAccepted) {
  Start(Tree());
  struct Case {
    std::string target, accept;
    bool gzip;
    std::string vary;
  } cases[] = {
      {"/admin/assets/app-1a2b.js", "gzip", true, "Accept-Encoding"},
      {"/admin/assets/app-1a2b.js", "GZIP", true, "Accept-Encoding"},
      {"/admin/assets/app-1a2b.js", "br, gzip", true, "Accept-Encoding"},
      {"/admin/assets/app-1a2b.js", "gzip;q=0", false, "Accept-Encoding"},
      {"/admin/assets/app-1a2b.js", "br", false, "Accept-Encoding"},
      {"/b/assets/X.js", "gzip", false, ""},  // under 1024 bytes
      {"/embed.js", "gzip", true, "Accept-Encoding"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target + " " + tc.accept);
    auto [head, body] = Get(tc.target, "Accept-Encoding: " + tc.accept + "\r\n");
    EXPECT_EQ(H(head, "Content-Encoding"), tc.gzip ? "gzip" : "");
    EXPECT_EQ(H(head, "Vary"), tc.vary);
    auto plain = tc.gzip ? Gunzip(body) : body;
    // The body, unpacked where needed, must equal the fixture byte for byte.
    EXPECT_EQ(plain, Tree()[(tc.target == "/embed.js" ? "booking/embed.js"
                             : tc.target.starts_with("/b/") ? "booking/assets/X.js"
                                                            : "admin/assets/app-1a2b.js")]);
  }
  EXPECT_EQ(H(Get("/embed.js").first, "Cache-Control"), "public, max-age=300");
}

// Hidden marker files alone leave both areas without an index. The metadata source still knows
// lido, yet its page cannot be rendered either, so /b/lido gets the placeholder too.
TEST_F(FrontEndTest, RedirectsAndPlaceholdersWithoutBuiltFrontEnds) {
  Start({{"admin/.keep", ""}, {"booking/.keep", ""}});
  auto [root, _1] = Get("/");
  EXPECT_NE(root.find("HTTP/1.1 302"), std::string::npos) << root;
  // Both redirects go straight to "/admin/", so the root takes one hop and not two.
  EXPECT_EQ(H(root, "Location"), "/admin/");
  auto [admin, _2] = Get("/admin");
  EXPECT_NE(admin.find("HTTP/1.1 301"), std::string::npos) << admin;
  EXPECT_EQ(H(admin, "Location"), "/admin/");

  auto [panel_head, panel] = Get("/admin/e/1");
  EXPECT_EQ(H(panel_head, "Cache-Control"), "no-cache");
  auto [booking_head, booking] = Get("/b/lido");
  auto [js_head, js] = Get("/embed.js");
  EXPECT_EQ(H(js_head, "Cache-Control"), "no-cache");
  EXPECT_EQ(H(js_head, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.rfind("/*", 0), 0u) << js;
  EXPECT_NE(js.find("/api/public/"), std::string::npos) << js;
  // Each says, in its own gender, that the front-end is not part of the project and the API is the
  // way in, as the README does; none asks for files the project does not have.
  struct Page {
    // A reference into the bodies received above, which live to the end of the test.
    const std::string& text;
    std::string title, missing, api;
  };
  for (const Page& p : {Page{panel, "Velmora — pannello", "il pannello del gestore non è incluso", "/api/admin/"},
                        Page{booking, "Velmora — prenotazioni", "la pagina di prenotazione non è inclusa",
                             "/api/public/"}}) {
    SCOPED_TRACE(p.title);
    EXPECT_NE(p.text.find("<title>" + p.title + "</title>"), std::string::npos) << p.text;
    EXPECT_NE(p.text.find(p.missing + ": le interfacce web non fanno parte del progetto."), std::string::npos)
        << p.text;
    EXPECT_NE(p.text.find("si fa con le API, sotto <code>" + p.api + "</code>"), std::string::npos) << p.text;
    for (const char* doc : {"<code>docs/setup-wizard.md</code>", "<code>docs/first-booking.md</code>"})
      EXPECT_NE(p.text.find(doc), std::string::npos) << doc;
    // Phrases about building or copying files must not appear, since the reader has no such files
    // to work with.
    for (const char* asked : {"stato incluso", "copia", "src/http/static", "npm"})
      EXPECT_EQ(p.text.find(asked), std::string::npos) << asked;
  }
  for (const char* asked : {"put the built files", "src/http/static", "rebuild"})
    EXPECT_EQ(js.find(asked), std::string::npos) << asked;
}

// Calls RenderMeta directly for cases the server tests do not reach: a square image, empty
// metadata and a page without "</head>".
TEST(RenderMeta, CardKindsAndPagesWithoutHead) {
  PageMeta square;
  square.ImageWidth = 400;
  square.ImageHeight = 400;
  auto page = RenderMeta("<html><head></head></html>", square);
  // 400 by 400 is the boundary: the image is not wider than tall, so the card is small, but its
  // size is still stated.
  EXPECT_NE(page.find("twitter:card\" content=\"summary\""), std::string::npos) << page;
  EXPECT_NE(page.find("og:image:width\" content=\"400\""), std::string::npos);
  auto bare = RenderMeta("<html><head></head></html>", PageMeta{});
  // With empty metadata the title tag stays, blank, while the image size is left out.
  EXPECT_NE(bare.find("<title></title>"), std::string::npos);
  EXPECT_NE(bare.find("twitter:card\" content=\"summary\""), std::string::npos);
  EXPECT_EQ(bare.find("og:image:width"), std::string::npos);
  // The old title must survive here too, which shows that the original comes back and not the copy
  // already stripped.
  std::string headless = "<html><title>t</title><body></body></html>";
  EXPECT_EQ(RenderMeta(headless, square), headless);
}

}  // namespace
}  // namespace velmora::http::statics
