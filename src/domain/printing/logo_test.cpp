/*
 * Tests the logo path at two levels. The loader tests drive HTTPLogoLoader with scripted clients,
 * and once with its real one, to pin which URLs are fetched and the exact error texts. The cache
 * test runs the printing service against a database with a loader that counts its calls, so a
 * cached raster or a pause after a failure shows as a count that stays put. Its steps build on
 * each other through the printer row, the clock and that count, so their order matters.
 */
#include <gtest/gtest.h>

#include <stb/stb_image_write.h>

#include "domain/auth/testing.h"
#include "domain/printing/logo_loader.h"
#include "domain/printing/service.h"
#include "store/testing.h"

namespace velmora::printing {
namespace {

// Answers from a script, one per request, recording the URLs asked for.
class ScriptedClient : public event::HTTPClient {
 public:
  std::vector<event::HTTPResponse> Answers;
  std::vector<std::string> URLs;
  event::HTTPResponse Post(const Context&, const event::HTTPPost&) override { return {}; }
  event::HTTPResponse Get(const Context&, const event::HTTPGet& req) override {
    URLs.push_back(req.URL);
    // The URL is recorded first, so the count of URLs picks the answer: the first request gets
    // Answers[0]. Clearing URLs therefore rewinds the script, and one request too many throws
    // instead of repeating an answer.
    if (URLs.size() > Answers.size()) throw errors::Error("event: get: no answer");
    return Answers[URLs.size() - 1];
  }
};

void appendTo(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string png(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h * 4), 0);
  // Every fourth byte is alpha; setting it to 255 makes the black pixels opaque.
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  std::string out;
  stbi_write_png_to_func(appendTo, &out, w, h, 4, px.data(), w * 4);
  return out;
}

// The message of the failed load, or an empty string when it succeeds, so an unexpected success
// also fails the comparison.
std::string loadError(HTTPLogoLoader& l, std::string_view url) {
  try {
    l.LoadLogo(Context::Background(), url);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(LogoLoaderTest, AddressesRedirectsAndLimits) {
  auto ext = std::make_shared<ScriptedClient>();
  auto own = std::make_shared<ScriptedClient>();
  HTTPLogoLoader l("http://localhost:8080/panel", ext, own);
  EXPECT_EQ(loadError(l, "http://lido.example/logo.png"), "printing: unsupported logo url");
  EXPECT_EQ(loadError(l, "//lido.example/logo.png"), "printing: unsupported logo url");
  // Both URLs were refused before the client was asked.
  EXPECT_TRUE(ext->URLs.empty());
  HTTPLogoLoader no_base("", ext, own);
  EXPECT_EQ(loadError(no_base, "/logo.png"), "printing: unsupported logo url");

  own->Answers = {{200, png(10, 4), ""}};
  auto img = l.LoadLogo(Context::Background(), "/media/logo.png");
  EXPECT_EQ(img.Width, 10);
  // The base URL's own path, "/panel", is dropped: only its origin is put before the logo's path.
  EXPECT_EQ(own->URLs, std::vector<std::string>{"http://localhost:8080/media/logo.png"});

  // Two redirects and the image make three requests, the most a load may use.
  ext->Answers = {{302, "", "https://cdn.example/a"}, {301, "", "https://cdn.example/b"}, {200, png(2, 2), ""}};
  EXPECT_EQ(l.LoadLogo(Context::Background(), "https://lido.example/logo.png").Width, 2);
  ext->URLs.clear();
  // The third answer redirects again, so it is refused although its target is https.
  ext->Answers = {{302, "", "https://cdn.example/a"}, {302, "", "https://cdn.example/b"},
                  {302, "", "https://cdn.example/c"}};
  EXPECT_EQ(loadError(l, "https://lido.example/logo.png"), "printing: fetch logo: printing: logo redirect refused");
  ext->URLs.clear();
  // Here the first hop is refused for leaving https, well within the request limit.
  ext->Answers = {{302, "", "http://cdn.example/a"}};
  EXPECT_EQ(loadError(l, "https://lido.example/logo.png"), "printing: fetch logo: printing: logo redirect refused");
  ext->URLs.clear();
  ext->Answers = {{404, "", ""}};
  EXPECT_EQ(loadError(l, "https://lido.example/logo.png"), "printing: fetch logo: status 404");
  ext->URLs.clear();
  // One byte above the limit; the size is judged before the content, so this is not reported as a
  // bad image.
  ext->Answers = {{200, std::string(2 * 1024 * 1024 + 1, 'x'), ""}};
  EXPECT_EQ(loadError(l, "https://lido.example/logo.png"), "printing: decode logo: image cut off at 2 MiB");
  ext->URLs.clear();
  ext->Answers = {{200, "not an image", ""}};
  EXPECT_TRUE(loadError(l, "https://lido.example/logo.png").starts_with("printing: decode logo: "));
}

TEST(LogoLoaderTest, RefusesPrivateAddressesForExternalLogos) {
  // No clients are passed, so the loader builds its own, and the external one refuses private
  // addresses.
  HTTPLogoLoader l("");
  // the real client: a name that resolves to loopback is refused at connect time
  const auto err = loadError(l, "https://localhost:1/logo.png");
  EXPECT_TRUE(err.starts_with("printing: fetch logo: ")) << err;
  EXPECT_NE(err.find("destination address refused"), std::string::npos) << err;
}

class CountingLoader : public LogoLoader {
 public:
  int Calls = 0;
  bool Fail = false;
  escpos::Image LoadLogo(const Context&, std::string_view) override {
    ++Calls;
    if (Fail) throw errors::Error("printing: fetch logo: status 500");
    // An opaque black image wider than the raster on either paper, so both widths need it scaled
    // down.
    escpos::Image img{1000, 500, std::vector<std::uint8_t>(1000 * 500 * 4, 0)};
    for (std::size_t i = 3; i < img.RGBA.size(); i += 4) img.RGBA[i] = 255;
    return img;
  }
};

class LogoCacheTest : public auth::testing::EstablishmentWorld {};

TEST_P(LogoCacheTest, CachedInThePrinterRowAndFailuresPause) {
  auto loader = std::make_shared<CountingLoader>();
  Deps d;
  d.DB = &db();
  d.Clock = clock_;
  d.Audit = audit_;
  d.Available = true;
  d.AllowLoopback = true;
  d.Logos = loader;
  Service svc(d);
  db().Exec(ctx_, "UPDATE establishments SET theme = $1 WHERE id = $2",
            {std::string(R"({"logo_url":" https://lido.example/logo.png "})"), est_.ID()});
  PrinterInput in;
  in.Name = "Banco";
  in.Host = "127.0.0.1";
  in.PaperWidthMM = 80;
  in.PrintLogo = true;
  auto p = svc.CreatePrinter(ctx_, &owner_, est_.ID(), in);
  auto first = svc.RenderDocument(ctx_, est_, p, 1, "test_page", "", false);
  EXPECT_EQ(loader->Calls, 1);
  // The copy in p predates the render, so the row is read again to get the raster stored with it.
  auto stored = svc.GetPrinter(ctx_, &owner_, est_.ID(), p.ID);
  // 1000 x 500 scaled to 320 x 160 dots is 40 bytes a row for 160 rows, 6400 bytes, plus 4 more.
  EXPECT_EQ(stored.LogoRaster.data.size(), 6404u);
  EXPECT_EQ(stored.LogoSourceSHA256->size(), 64u);
  auto second = svc.RenderDocument(ctx_, est_, stored, 1, "test_page", "", false);
  EXPECT_EQ(loader->Calls, 1);
  EXPECT_EQ(first, second);
  // The raster command with its sizes, low byte first: 0x28 is 40 bytes a row, 0xA0 is 160 rows.
  // The length is given because the text holds zero bytes.
  const std::string raster("\x1Dv0\x00\x28\x00\xA0\x00", 8);
  EXPECT_NE(std::string(first.begin(), first.end()).find(raster), std::string::npos);

  // another paper width: fetched again; a failure waits 600 s before the next try
  in.PaperWidthMM = 58;
  auto narrow = svc.UpdatePrinter(ctx_, &owner_, est_.ID(), p.ID, std::nullopt, in);
  loader->Fail = true;
  // This render makes the second call, which fails without failing the document; the next one
  // falls within the pause and makes none.
  svc.RenderDocument(ctx_, est_, narrow, 1, "test_page", "", false);
  svc.RenderDocument(ctx_, est_, narrow, 1, "test_page", "", false);
  EXPECT_EQ(loader->Calls, 2);
  // Exactly 600 s is enough: the next render tries again.
  clock_->Advance(std::chrono::seconds(600));
  loader->Fail = false;
  auto back = svc.RenderDocument(ctx_, est_, narrow, 1, "test_page", "", false);
  EXPECT_EQ(loader->Calls, 3);
  // On 58 mm paper a row is 0x20, or 32 bytes, which is 256 dots; the height is left unchecked.
  EXPECT_NE(std::string(back.begin(), back.end()).find(std::string("\x1Dv0\x00\x20\x00", 6)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Dialects, LogoCacheTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::printing
