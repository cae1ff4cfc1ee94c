/*
 * Checks the QR images by reading them back in two independent ways. Small parsers turn the PNG
 * and the SVG into the same grid of '#' and '.', so the two formats can be compared module by
 * module. The last test hands the files to command-line tools instead and expects the original
 * text, which also proves the symbol itself right. Refused lengths and formats are covered in
 * between.
 */
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/text.h"
#include "domain/configerr/configerr.h"
#include "domain/notify/service.h"
#include "domain/notify/tools_testing.h"

namespace velmora::notify {
namespace {

using Grid = std::vector<std::string>;  // rows of '#' and '.'

// Needs four bytes from at onwards. The cast to unsigned char stops a byte above 0x7F from being
// sign-extended over the higher ones.
std::uint32_t BigEndian(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

struct PNGImage {
  std::uint32_t width = 0, height = 0;
  int depth = 0, colour_type = 0;
  std::string palette;
  Grid modules;  // sampled at the middle of each 8 × 8 cell
};

// Reads back the one form we write: chunks checked by CRC, one IDAT, rows without filters.
PNGImage ReadPNG(const std::string& png) {
  PNGImage img;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  // A chunk has 12 bytes besides its data: length, type and CRC, four each. With fewer than that
  // left the loop ends.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const auto len = BigEndian(png, at);
    const auto type = png.substr(at + 4, 4);
    const auto data = png.substr(at + 8, len);
    // Type and data are summed together, hence the start at at + 4 and the length len + 4.
    const auto crc = ::crc32(0L, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
    EXPECT_EQ(BigEndian(png, at + 8 + len), crc) << type;
    if (type == "IHDR") {
      img.width = BigEndian(data, 0);
      img.height = BigEndian(data, 4);
      img.depth = data[8];
      img.colour_type = data[9];
    } else if (type == "PLTE") {
      img.palette = data;
    } else if (type == "IDAT") {
      idat += data;
    }
    at += 12 + len;
  }
  // One filter byte, then eight pixels to a byte: 232 / 8 + 1 = 30.
  const std::size_t stride = img.width / 8 + 1;
  std::string raw(stride * img.height, '\0');
  uLongf size = raw.size();
  // The buffer has exactly the size the header promises, so image data that inflates to more than
  // that is reported as an error.
  EXPECT_EQ(::uncompress(reinterpret_cast<Bytef*>(raw.data()), &size, reinterpret_cast<const Bytef*>(idat.data()),
                         static_cast<uLong>(idat.size())),
            Z_OK);
  // Starting at 4 in steps of 8 samples one pixel row near the middle of each module, so the other
  // seven rows are not compared.
  for (std::uint32_t y = 4; y < img.height; y += 8) {
    EXPECT_EQ(raw[y * stride], '\0');
    std::string row;
    for (std::uint32_t x = 4; x < img.width; x += 8) {
      // The 1 skips the filter byte at the start of the row.
      const auto byte = static_cast<unsigned char>(raw[y * stride + 1 + x / 8]);
      // The leftmost pixel is the highest bit, so x = 4 reads bit 3.
      row += (byte >> (7 - x % 8) & 1) ? '#' : '.';
    }
    img.modules.push_back(row);
  }
  return img;
}

// The modules the SVG path draws, and its side from the viewBox.
Grid SVGModules(const std::string& svg) {
  // Accepts only the path form that qrSVG writes and checks its geometry while it fills the grid,
  // so a malformed or overlapping path fails here and not just in the later comparison.
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex(R"re(viewBox="0 0 (\d+) (\d+)")re")));
  const int side = std::stoi(m[1]);
  EXPECT_EQ(m[1], m[2]);
  Grid g(side, std::string(side, '.'));
  const std::regex run(R"(M(\d+) (\d+)h(\d+)v1h-(\d+)z)");
  std::smatch d;
  // The leading space keeps the pattern from matching the end of a longer attribute name.
  EXPECT_TRUE(std::regex_search(svg, d, std::regex(R"re( d="([^"]*)")re")));
  const std::string path = d[1];
  // Each match must begin where the previous one ended. Together with the final size check this
  // shows that nothing but runs is in the path.
  std::size_t consumed = 0;
  for (auto it = std::sregex_iterator(path.begin(), path.end(), run); it != std::sregex_iterator(); ++it) {
    const auto& r = *it;
    EXPECT_EQ(r.position(0), static_cast<std::ptrdiff_t>(consumed)) << "text between runs";
    consumed += r.length(0);
    const int x = std::stoi(r[1]), y = std::stoi(r[2]), w = std::stoi(r[3]);
    // The stroke back must be as long as the stroke forward, or the shape would not be a
    // rectangle.
    EXPECT_EQ(r[3], r[4]);
    EXPECT_LT(x + w, side + 1);
    for (int i = x; i < x + w; ++i) {
      EXPECT_EQ(g[y][i], '.') << "drawn twice";
      g[y][i] = '#';
    }
    // Runs are maximal: the next module is light.
    if (x + w < side) {
      // After "M4 4h7" no run may start with "M11 4h", since the two should have been one.
      EXPECT_EQ(path.find(fmt::format("M{} {}h", x + w, y)), std::string::npos);
    }
  }
  EXPECT_EQ(consumed, path.size());
  return g;
}

TEST(QR, SVGAndPNGDrawTheSameSmallestSymbolWithItsQuietZone) {
  // 16 characters of the alphanumeric set: version 1 at level M holds them only in that mode.
  const auto [svg, svg_type] = RenderQR("VELMORA:AB12CD34", "");
  const auto [png, png_type] = RenderQR("VELMORA:AB12CD34", "png");
  EXPECT_EQ(svg_type, "image/svg+xml");
  EXPECT_EQ(png_type, "image/png");

  // Version 1 has 21 modules, and a quiet zone of 4 on both sides makes 29. The first run is the
  // seven-module top edge of the upper left finder pattern.
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" "
                              "shape-rendering=\"crispEdges\" role=\"img\"><rect width=\"29\" height=\"29\" "
                              "fill=\"#fff\"/><path fill=\"#000\" d=\"M4 4h7v1h-7z"))
      << svg;
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
  EXPECT_EQ(svg.find('\n'), std::string::npos);
  const auto grid = SVGModules(svg);
  // Has to stop the test on failure, because the loop below indexes rows up to 28.
  ASSERT_EQ(grid.size(), 29u);
  for (int i = 0; i < 29; ++i) {
    const bool quiet = i < 4 || i >= 25;
    if (quiet) {
      EXPECT_EQ(grid[i], std::string(29, '.')) << "row " << i;
    }
    // Checked in every row, so the left and right margins are covered along the whole height.
    for (int k : {0, 1, 2, 3, 25, 26, 27, 28}) EXPECT_EQ(grid[i][k], '.') << i << "," << k;
  }

  const auto img = ReadPNG(png);
  EXPECT_EQ(img.width, 29u * 8);
  EXPECT_EQ(img.height, 29u * 8);
  EXPECT_EQ(img.depth, 1);
  // Colour type 3 means that pixels are indices into the palette.
  EXPECT_EQ(img.colour_type, 3);
  EXPECT_EQ(img.palette, std::string("\xFF\xFF\xFF\x00\x00\x00", 6));
  EXPECT_EQ(img.modules, grid);
}

TEST(QR, LengthsAndFormatsRefused) {
  // 256 bytes is the longest text accepted; the cases below include 257.
  EXPECT_NO_THROW(RenderQR(std::string(256, 'a'), "png"));
  struct Case {
    std::string text, format;
  } cases[] = {
      {"", ""}, {std::string(257, 'a'), "svg"}, {"VELMORA:AB12", "PNG"}, {"VELMORA:AB12", "gif"},
      {"VELMORA:AB12", " svg"},
  };
  for (const auto& c : cases) {
    // The error is caught by hand because it must match two sentinels through errors::Is: ErrQR
    // itself and the general validation failure.
    try {
      RenderQR(c.text, c.format);
      ADD_FAILURE() << c.text.size() << " bytes as " << Quote(c.format) << " rendered";
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::Is(e, ErrQR)) << e.what();
      EXPECT_TRUE(errors::Is(e, configerr::ErrValidationFailed)) << e.what();
    }
  }
}

// What a phone at the desk does: the images decode to the very text.
TEST(QR, DecodedByZbarFromThePNGAndFromTheRasterisedSVG) {
  // The second text is 8 + 40 + 208 = 256 bytes, the limit, and mixes lower case with a long run
  // of capitals. The third is digits only, the fourth a link with reserved characters.
  const std::string texts[] = {
      "VELMORA:AB12CD34",
      "VELMORA:" + std::string("0123456789abcdefghijklmnopqrstuvwxyz-_.~") + std::string(208, 'Q'),
      "12345678901234567890",
      "https://lido.example/b/lido-sole/m/Zx9_aQ-42?x=1&y=2",
  };
  testing::ScratchDir dir;
  // Numbers the files so that no text overwrites the images of another.
  int n = 0;
  for (const auto& text : texts) {
    ASSERT_LE(text.size(), 256u);
    const auto png = dir.Write(fmt::format("q{}.png", n), RenderQR(text, "png").first);
    const auto svg = dir.Write(fmt::format("q{}.svg", n), RenderQR(text, "svg").first);
    const auto raster = png + ".svg.png";
    ++n;
    auto decode = [](const std::string& file) {
      // With --raw the tool prints the content without the symbol type in front. It ends the
      // output with a newline, which is stripped next, so a test text must not end in one itself.
      auto r = testing::RunTool("zbarimg --quiet --raw " + file + " 2>/dev/null");
      while (!r.Output.empty() && r.Output.back() == '\n') r.Output.pop_back();
      return r;
    };
    const auto from_png = decode(png);
    // A missing tool fails the test here instead of skipping it.
    ASSERT_EQ(from_png.Status, 0) << "zbarimg (zbar-tools) is missing or could not read " << text;
    EXPECT_EQ(from_png.Output, text);
    // The SVG has no pixel size of its own, so it is drawn at 400 × 400 on white before the same
    // decoder reads it.
    ASSERT_EQ(testing::RunTool("rsvg-convert -w 400 -h 400 -b white -o " + raster + " " + svg).Status, 0)
        << "rsvg-convert (librsvg2-bin) is missing";
    const auto from_svg = decode(raster);
    ASSERT_EQ(from_svg.Status, 0) << text;
    EXPECT_EQ(from_svg.Output, text);
  }
}

}  // namespace
}  // namespace velmora::notify
