#pragma once
// Images turned into printer rasters: box-average scaling into a box, luminance over white,
// Floyd–Steinberg dithering; and the cached form of a raster kept in the printer row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "escpos/escpos.h"

namespace velmora::escpos {

// Straight (not premultiplied) 8-bit RGBA pixels, row after row.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> RGBA;
};

// Decodes PNG, JPEG or GIF (its first frame); nullopt with the decoder's reason in *why.
std::optional<Image> DecodeImage(std::string_view bytes, std::string* why);

// Printable dots across the paper: 384 on 58 mm, 576 otherwise.
int MaxDots(int paper_width_mm);
// The logo box width: two thirds of the printable width, down to a multiple of 8.
int LogoBoxDots(int paper_width_mm);
inline constexpr int kLogoMaxRows = 160;

// 0 (black) to 255 (white) of one pixel laid over white, from premultiplied 16-bit channels.
double Luminance(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a);

// The image scaled into max_width × max_height (never enlarged) and dithered; empty when
// nothing can be made.
Raster Dither(const Image& img, int max_width, int max_height);

// Two bytes width in bytes and two bytes height (big-endian), then the data; empty for an
// inconsistent raster.
Bytes EncodeRaster(const Raster& r);
// The raster and whether the bytes were a valid cached raster.
std::pair<Raster, bool> DecodeRaster(const Bytes& b);

}  // namespace velmora::escpos
