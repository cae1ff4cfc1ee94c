// QR codes of short texts, as SVG or as a two-colour PNG.
#include <qrencode.h>
#include <zlib.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "domain/notify/service.h"

namespace velmora::notify {
namespace {

// Counted in bytes, not characters, so accented text reaches the limit sooner.
constexpr std::size_t kMaxQRText = 256;
constexpr int kQuietZone = 4;
// Must stay 8: qrPNG writes each module as one whole byte of one-bit pixels.
constexpr int kPixelsPerModule = 8;

// The symbol with its quiet zone: side × side modules, row by row.
struct moduleGrid {
  int side = 0;
  std::vector<bool> dark;
  // Does no bounds check: x and y must lie in [0, side).
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * side + x]; }
};

// Version 0 lets the library choose the smallest symbol that fits at error correction level M. The
// result is copied into a larger grid whose border stays light.
moduleGrid encodeQR(std::string_view text) {
  // Cleared so that a failure below does not report the error of some earlier call.
  errno = 0;
  QRcode* raw;
  if (text.find('\0') == std::string_view::npos) {
    // Mixes numeric, alphanumeric and byte segments for the smallest symbol.
    const std::string data(text);
    // The last argument keeps lower-case letters as they are; with 0 they would be encoded as
    // capitals.
    raw = QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  } else {
    // A C string would end at the first NUL, so such text goes in with its length, all of it as
    // bytes.
    raw = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                            QR_ECLEVEL_M);
  }
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(raw, &QRcode_free);
  if (!qr) {
    const std::string cause = std::strerror(errno != 0 ? errno : EINVAL);
    throw errors::Wrap(std::make_exception_ptr(errors::Error(cause)), "notify: qr: " + cause);
  }
  moduleGrid g;
  const int w = qr->width;
  g.side = w + 2 * kQuietZone;
  g.dark.assign(static_cast<std::size_t>(g.side) * g.side, false);
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      // Only the lowest bit of a library module is its colour; the others describe its role in the
      // symbol. Module (0, 0) lands at (4, 4).
      g.dark[static_cast<std::size_t>(y + kQuietZone) * g.side + x + kQuietZone] = (qr->data[y * w + x] & 1) != 0;
    }
  }
  return g;
}

std::string qrSVG(const moduleGrid& g) {
  std::string path;
  for (int y = 0; y < g.side; ++y) {
    // The header has no step: a light module advances x by one, a dark run by its whole length.
    for (int x = 0; x < g.side;) {
      if (!g.at(x, y)) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < g.side && g.at(x, y)) ++x;
      // A run of seven from (4, 4) becomes "M4 4h7v1h-7z", a closed rectangle one unit high.
      fmt::format_to(std::back_inserter(path), "M{} {}h{}v1h-{}z", start, y, x - start, x - start);
    }
  }
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\" "
      "role=\"img\"><rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path fill=\"#000\" d=\"{1}\"/></svg>",
      g.side, path);
}

void putUint32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void putChunk(std::string& out, std::string_view type, std::string_view data) {
  putUint32(out, static_cast<std::uint32_t>(data.size()));
  // Taken after the length is written, because the CRC covers type and data but not the length.
  const auto start = out.size();
  out.append(type);
  out.append(data);
  const auto crc = ::crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start),
                           static_cast<uInt>(out.size() - start));
  putUint32(out, static_cast<std::uint32_t>(crc));
}

// One bit per pixel, palette white then black: a module of 8 pixels is exactly one byte.
std::string qrPNG(const moduleGrid& g) {
  // For a side of 29 this is 232 pixels. Each row takes 1 + 29 bytes, so the reserve of 232 × 30
  // is exact.
  const auto side_px = static_cast<std::uint32_t>(g.side * kPixelsPerModule);
  std::string rows;
  rows.reserve(static_cast<std::size_t>(side_px) * (g.side + 1));
  for (int y = 0; y < g.side; ++y) {
    std::string row(1, '\0');  // filter: none
    for (int x = 0; x < g.side; ++x) row += g.at(x, y) ? '\xFF' : '\0';
    for (int i = 0; i < kPixelsPerModule; ++i) rows += row;
  }
  uLongf size = ::compressBound(static_cast<uLong>(rows.size()));
  std::string deflated(size, '\0');
  // On entry size is the room available, on return the bytes used, hence the resize afterwards.
  if (const int rc = ::compress2(reinterpret_cast<Bytef*>(deflated.data()), &size,
                                 reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()),
                                 Z_BEST_COMPRESSION);
      rc != Z_OK) {
    const std::string cause = fmt::format("zlib error {}", rc);
    throw errors::Wrap(std::make_exception_ptr(errors::Error(cause)), "notify: qr png: " + cause);
  }
  deflated.resize(size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  putUint32(header, side_px);
  putUint32(header, side_px);
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  header += std::string("\x01\x03\x00\x00\x00", 5);  // bit depth 1, paletted, deflate, no filter set, no interlace
  putChunk(png, "IHDR", header);
  // The palette has to come before the image data. Index 0 is white, so a set bit is a dark
  // module.
  putChunk(png, "PLTE", std::string_view("\xFF\xFF\xFF\x00\x00\x00", 6));
  putChunk(png, "IDAT", deflated);
  putChunk(png, "IEND", {});
  return png;
}

}  // namespace

// An empty format means SVG and names are matched exactly. Refused input throws ErrQR before any
// encoding starts.
std::pair<std::string, std::string> RenderQR(std::string_view text, std::string_view format) {
  if (text.empty() || text.size() > kMaxQRText || (!format.empty() && format != "svg" && format != "png")) {
    throw ErrQR;
  }
  const auto grid = encodeQR(text);
  if (format == "png") return {qrPNG(grid), "image/png"};
  return {qrSVG(grid), "image/svg+xml"};
}

}  // namespace velmora::notify
