#include <gtest/gtest.h>

#include <stb/stb_image_write.h>

#include "escpos/raster.h"

namespace velmora::escpos {
namespace {

Image solid(int w, int h, std::uint8_t grey, std::uint8_t alpha = 255) {
  Image img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.RGBA.insert(img.RGBA.end(), {grey, grey, grey, alpha});
  return img;
}

std::size_t blackDots(const Raster& r) {
  std::size_t n = 0;
  for (auto b : r.Data) n += static_cast<std::size_t>(__builtin_popcount(b));
  return n;
}

TEST(RasterTest, ScalesIntoTheLogoBox) {
  EXPECT_EQ(MaxDots(58), 384);
  EXPECT_EQ(MaxDots(80), 576);
  EXPECT_EQ(LogoBoxDots(58), 256);
  EXPECT_EQ(LogoBoxDots(80), 384);
  const auto big = Dither(solid(1000, 500, 0), LogoBoxDots(80), kLogoMaxRows);
  EXPECT_EQ(big.WidthBytes, 40);
  EXPECT_EQ(big.Height, 160);
  EXPECT_EQ(big.Data.size(), 6400u);
  EXPECT_EQ(EncodeRaster(big).size(), 6404u);
  EXPECT_EQ(blackDots(big), 320u * 160u);

  const auto small = Dither(solid(100, 50, 0), LogoBoxDots(80), kLogoMaxRows);
  EXPECT_EQ(small.WidthBytes, 13);
  EXPECT_EQ(small.Height, 50);
  for (int y = 0; y < small.Height; ++y) EXPECT_EQ(small.Data[static_cast<std::size_t>(y * 13 + 12)], 0xF0);

  EXPECT_TRUE(Dither(solid(0, 5, 0), 384, 160).Data.empty());
  EXPECT_TRUE(Dither(solid(5, 5, 0), 7, 160).Data.empty());
  EXPECT_TRUE(Dither(solid(5, 5, 0), 384, 0).Data.empty());
}

TEST(RasterTest, LuminanceOverWhiteAndDithering) {
  EXPECT_DOUBLE_EQ(Luminance(0, 0, 0, 0), 255.0);
  EXPECT_DOUBLE_EQ(Luminance(0, 0, 0, 65535), 0.0);
  // transparent pixels print white, whatever their colour
  EXPECT_EQ(blackDots(Dither(solid(16, 16, 0, 0), 384, 160)), 0u);
  EXPECT_EQ(blackDots(Dither(solid(16, 16, 255), 384, 160)), 0u);
  // mid grey gives about half the dots
  const auto grey = Dither(solid(64, 64, 128), 384, 160);
  const auto dots = blackDots(grey);
  EXPECT_GT(dots, 64u * 64u * 45 / 100);
  EXPECT_LT(dots, 64u * 64u * 55 / 100);
}

TEST(RasterTest, CachedFormRoundTripsAndRefusesBadLengths) {
  const Raster r{2, 3, {1, 2, 3, 4, 5, 6}};
  const auto b = EncodeRaster(r);
  EXPECT_EQ(b, (Bytes{0, 2, 0, 3, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(DecodeRaster(b), std::pair(r, true));
  EXPECT_FALSE(DecodeRaster(Bytes{0, 2, 0, 3, 1}).second);
  EXPECT_FALSE(DecodeRaster(Bytes{0, 0, 0, 0}).second);
  EXPECT_FALSE(DecodeRaster(Bytes{0, 1}).second);
  EXPECT_TRUE(EncodeRaster(Raster{2, 3, {1}}).empty());
}

void appendTo(void* ctx, void* data, int size) {
  auto* out = static_cast<std::string*>(ctx);
  out->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

TEST(RasterTest, DecodesAPNGWithAlpha) {
  // a transparent 8 × 2 picture with a black mark in its first half
  std::vector<std::uint8_t> px(8 * 2 * 4, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) px[static_cast<std::size_t>((y * 8 + x) * 4 + 3)] = 255;
  std::string png;
  ASSERT_NE(stbi_write_png_to_func(appendTo, &png, 8, 2, 4, px.data(), 8 * 4), 0);
  std::string why;
  auto img = DecodeImage(png, &why);
  ASSERT_TRUE(img) << why;
  EXPECT_EQ(Dither(*img, 384, 160).Data, (Bytes{0xF0, 0xF0}));
  EXPECT_FALSE(DecodeImage(png.substr(0, png.size() / 2), &why));
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(DecodeImage("not an image", &why));
}

}  // namespace
}  // namespace velmora::escpos
