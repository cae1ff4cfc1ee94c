/*
 * Turns an image file into 1-bit printer dots: DecodeImage yields RGBA pixels, and Dither scales
 * them down, converts them to grey on white and reduces them to black and white. EncodeRaster and
 * DecodeRaster convert the result to and from a compact byte form with a four-byte size header.
 * Failures come back as an empty optional, an empty raster, empty bytes or a false flag, depending
 * on the function.
 */
#include "escpos/raster.h"

#include <algorithm>

#include <stb/stb_image.h>

namespace velmora::escpos {

// On failure the reason goes to why, which may be null. The upper size limit exists because stb
// takes the length as an int.
std::optional<Image> DecodeImage(std::string_view bytes, std::string* why) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
    if (why) *why = "empty image";
    return std::nullopt;
  }
  int w = 0, h = 0, channels = 0;
  // stb reads the first frame of a GIF; a cut-off file fails.
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                            static_cast<int>(bytes.size()), &w, &h, &channels, 4);
  if (px == nullptr) {
    if (why) *why = stbi_failure_reason() ? stbi_failure_reason() : "unknown format";
    return std::nullopt;
  }
  // Asking stb for 4 channels gives RGBA whatever the file holds, so the size uses 4 and not
  // channels. The pixels are copied because stb's buffer is freed next.
  Image img{w, h, std::vector<std::uint8_t>(px, px + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4)};
  stbi_image_free(px);
  return img;
}

int MaxDots(int paper_width_mm) { return paper_width_mm == 58 ? 384 : 576; }

// Two thirds of the paper width, rounded down to whole bytes of 8 dots: 256 for 58 mm, 384
// otherwise.
int LogoBoxDots(int paper_width_mm) { return MaxDots(paper_width_mm) * 2 / 3 / 8 * 8; }

// Expects 16-bit channels already multiplied by alpha. Adding 65535 - a blends with white, so a
// fully transparent pixel gives 255, not black; dividing by 257 returns to the 0 to 255 range.
double Luminance(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  const double k = 65535.0 - a;
  return (0.299 * (r + k) + 0.587 * (g + k) + 0.114 * (b + k)) / 257.0;
}

Raster Dither(const Image& img, int max_width, int max_height) {
  const int W = img.Width, H = img.Height;
  if (W <= 0 || H <= 0 || max_width < 8 || max_height <= 0) return {};
  if (img.RGBA.size() != static_cast<std::size_t>(W) * static_cast<std::size_t>(H) * 4) return {};
  std::int64_t w = W, h = H;
  // Images are only ever shrunk, keeping their proportions: 1000x500 limited to 384x100 becomes
  // 384x192, then 200x100. The floor of 1 keeps very thin images from vanishing.
  if (max_width < W) {
    w = max_width;
    h = std::max<std::int64_t>(std::int64_t{H} * w / W, 1);
  }
  if (h > max_height) {
    w = std::max<std::int64_t>(std::int64_t{max_height} * w / h, 1);
    h = max_height;
  }
  // the luminance of every source pixel once, then box means
  std::vector<double> lum(static_cast<std::size_t>(W) * static_cast<std::size_t>(H));
  for (std::size_t i = 0; i < lum.size(); ++i) {
    const auto* p = &img.RGBA[i * 4];
    // 257 stretches 8 bits to 16 exactly, as 255 × 257 is 65535.
    const std::uint32_t a = p[3] * 257u;
    auto pre = [&](std::uint8_t c) { return static_cast<std::uint32_t>(std::uint64_t{c * 257u} * a / 65535u); };
    lum[i] = Luminance(pre(p[0]), pre(p[1]), pre(p[2]), a);
  }
  // The half-open range of source pixels behind target pixel x. Neighbouring ranges meet without
  // gap or overlap: 10 pixels onto 4 give 0-2, 2-5, 5-7 and 7-10.
  auto span = [](std::int64_t x, std::int64_t src, std::int64_t dst) {
    const auto from = x * src / dst;
    return std::pair{from, std::max(from + 1, (x + 1) * src / dst)};
  };
  std::vector<double> v(static_cast<std::size_t>(w * h));
  for (std::int64_t y = 0; y < h; ++y) {
    const auto [y0, y1] = span(y, H, h);
    for (std::int64_t x = 0; x < w; ++x) {
      const auto [x0, x1] = span(x, W, w);
      double sum = 0;
      for (auto sy = y0; sy < y1; ++sy)
        for (auto sx = x0; sx < x1; ++sx) sum += lum[static_cast<std::size_t>(sy * W + sx)];
      v[static_cast<std::size_t>(y * w + x)] = sum / static_cast<double>((y1 - y0) * (x1 - x0));
    }
  }
  Raster r;
  // Rounds up to whole bytes; the unused bits at the end of a row stay 0, which is white.
  r.WidthBytes = static_cast<int>((w + 7) / 8);
  r.Height = static_cast<int>(h);
  r.Data.assign(static_cast<std::size_t>(r.WidthBytes) * static_cast<std::size_t>(h), 0);
  auto at = [&](std::int64_t x, std::int64_t y) -> double& { return v[static_cast<std::size_t>(y * w + x)]; };
  // Floyd-Steinberg error diffusion: the scan must run left to right and top to bottom, since each
  // pixel is decided after its earlier neighbours have passed on their error. A value of 100
  // prints black and hands 43.75 to the right; shares falling outside the image are dropped.
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      const double old = at(x, y);
      const double out = old < 128 ? 0 : 255;
      if (out == 0)
        r.Data[static_cast<std::size_t>(y * r.WidthBytes + x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      const double err = old - out;
      if (x + 1 < w) at(x + 1, y) += err * 7 / 16;
      if (y + 1 < h) {
        if (x > 0) at(x - 1, y + 1) += err * 3 / 16;
        at(x, y + 1) += err * 5 / 16;
        if (x + 1 < w) at(x + 1, y + 1) += err * 1 / 16;
      }
    }
  return r;
}

namespace {
// The 0xFFFF bound matches the two-byte size fields of the encoded form.
bool consistent(const Raster& r) {
  return r.WidthBytes > 0 && r.Height > 0 && r.WidthBytes <= 0xFFFF && r.Height <= 0xFFFF &&
         r.Data.size() == static_cast<std::size_t>(r.WidthBytes) * static_cast<std::size_t>(r.Height);
}
}  // namespace

// Sizes are written high byte first, unlike in the printer's own raster command, so these bytes
// cannot be sent to it directly. An inconsistent raster gives empty bytes, which DecodeRaster
// rejects.
Bytes EncodeRaster(const Raster& r) {
  if (!consistent(r)) return {};
  Bytes out{static_cast<std::uint8_t>(r.WidthBytes >> 8), static_cast<std::uint8_t>(r.WidthBytes & 0xFF),
            static_cast<std::uint8_t>(r.Height >> 8), static_cast<std::uint8_t>(r.Height & 0xFF)};
  out.insert(out.end(), r.Data.begin(), r.Data.end());
  return out;
}

std::pair<Raster, bool> DecodeRaster(const Bytes& b) {
  if (b.size() < 4) return {{}, false};
  Raster r;
  r.WidthBytes = (b[0] << 8) | b[1];
  r.Height = (b[2] << 8) | b[3];
  // The length must match exactly, so both truncated data and trailing bytes are refused.
  if (r.WidthBytes == 0 || r.Height == 0 ||
      b.size() != static_cast<std::size_t>(r.WidthBytes) * static_cast<std::size_t>(r.Height) + 4)
    return {{}, false};
  r.Data.assign(b.begin() + 4, b.end());
  return {std::move(r), true};
}

}  // namespace velmora::escpos
