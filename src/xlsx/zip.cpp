/*
 * Writes each entry as a local header, raw Deflate data and a descriptor, then lists them all in a
 * central directory. Create ends the previous entry before starting the next, and Write works on
 * the last element of entries_. Close has to come last, because the directory repeats the final
 * CRCs, sizes and offsets. One z_stream is reset and reused for all entries, and emit counts the
 * bytes that those offsets are taken from.
 */
#include "xlsx/zip.h"

#include <algorithm>
#include <array>
#include <limits>

#include "errors/errors.h"

namespace velmora::xlsx {
namespace {

constexpr std::uint16_t kVersion = 20;      // 2.0: Deflate
constexpr std::uint16_t kFlags = 0x0008;    // sizes and CRC follow the data
// A fixed 1980-01-01 00:00 keeps the output byte-stable; the all-zero date is month 0, which
// readers reject or show as garbage.
constexpr std::uint16_t kDate = (1 << 5) | 1;  // (year - 1980) << 9 | month << 5 | day
constexpr std::uint16_t kDeflate = 8;
constexpr std::size_t kChunk = 4096;

// ZIP fields are little-endian; shifting gives that order on any host, so 0x0008 becomes 08 00.
void put16(std::string& b, std::uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}

void put32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t narrow32(std::uint64_t v) {
  // No ZIP64: a part of 4 GiB or more cannot be described.
  if (v > std::numeric_limits<std::uint32_t>::max()) throw errors::Error("zip: entry too large");
  return static_cast<std::uint32_t>(v);
}

}  // namespace

ZipWriter::ZipWriter(std::ostream& out) : out_(out) {
  // Negative window bits ask for raw Deflate without the zlib header and trailer, as ZIP entries
  // require.
  if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw errors::Error("zip: deflate init failed");
  }
  z_ready_ = true;
}

ZipWriter::~ZipWriter() {
  if (z_ready_) deflateEnd(&z_);
}

void ZipWriter::emit(std::string_view bytes) {
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out_) throw errors::Error("zip: write failed");
  // Counted here instead of asking the stream, which may not support tellp.
  written_ += bytes.size();
}

void ZipWriter::Create(std::string_view name) {
  // Must precede the reset, which would discard compressed data still pending for the previous
  // entry.
  finishEntry();
  if (deflateReset(&z_) != Z_OK) throw errors::Error("zip: deflate reset failed");
  Entry e;
  e.name = std::string(name);
  e.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  e.offset = written_;
  std::string h;
  put32(h, 0x04034b50);
  put16(h, kVersion);
  put16(h, kFlags);
  put16(h, kDeflate);
  put16(h, 0);  // time
  put16(h, kDate);
  // CRC and both sizes are unknown yet; kFlags tells readers to find them in the descriptor.
  put32(h, 0);
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<std::uint16_t>(e.name.size()));
  put16(h, 0);
  h += e.name;
  // Called only for its check, so an offset past 32 bits fails before the header is written.
  narrow32(e.offset);
  entries_.push_back(std::move(e));
  open_ = true;
  emit(h);
}

void ZipWriter::deflateChunk(const char* data, std::size_t n, int flush) {
  std::array<unsigned char, kChunk> buf;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z_.avail_in = static_cast<uInt>(n);
  auto& e = entries_.back();
  for (;;) {
    z_.next_out = buf.data();
    z_.avail_out = static_cast<uInt>(buf.size());
    int rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) throw errors::Error("zip: deflate failed");
    std::size_t have = buf.size() - z_.avail_out;
    if (have) {
      emit({reinterpret_cast<const char*>(buf.data()), have});
      e.compressed += have;
    }
    // A full output buffer may mean that more is pending, so the loop ends only once input is used
    // up and room is left. Finishing instead lasts until zlib reports the end of the stream.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
  }
}

void ZipWriter::Write(std::string_view data) {
  if (!open_) throw errors::Error("zip: no open entry");
  auto& e = entries_.back();
  while (!data.empty()) {
    // zlib counts in uInt; feed large writes in slices.
    std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
    // The CRC covers the uncompressed bytes.
    e.crc = static_cast<std::uint32_t>(crc32(e.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n)));
    e.size += n;
    deflateChunk(data.data(), n, Z_NO_FLUSH);
    data.remove_prefix(n);
  }
}

void ZipWriter::finishEntry() {
  if (!open_) return;
  // Cleared first, so that a failure below is not followed by a second attempt to finish the same
  // entry.
  open_ = false;
  deflateChunk(nullptr, 0, Z_FINISH);
  const auto& e = entries_.back();
  std::string d;
  put32(d, 0x08074b50);
  put32(d, e.crc);
  put32(d, narrow32(e.compressed));
  put32(d, narrow32(e.size));
  emit(d);
}

void ZipWriter::Close() {
  finishEntry();
  // Taken after the last descriptor is out, so it is where the directory begins.
  const std::uint64_t start = written_;
  std::string cd;
  for (const auto& e : entries_) {
    put32(cd, 0x02014b50);
    put16(cd, kVersion);  // made by: MS-DOS attributes, 2.0
    put16(cd, kVersion);
    put16(cd, kFlags);
    put16(cd, kDeflate);
    put16(cd, 0);  // time
    put16(cd, kDate);
    put32(cd, e.crc);
    put32(cd, narrow32(e.compressed));
    put32(cd, narrow32(e.size));
    put16(cd, static_cast<std::uint16_t>(e.name.size()));
    put16(cd, 0);  // extra
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, 0);  // external attributes
    put32(cd, narrow32(e.offset));
    cd += e.name;
  }
  // Measured before the end record joins the same string, since that record must state the
  // directory's size alone.
  const auto cd_size = cd.size();
  put32(cd, 0x06054b50);
  put16(cd, 0);
  put16(cd, 0);
  put16(cd, static_cast<std::uint16_t>(entries_.size()));
  put16(cd, static_cast<std::uint16_t>(entries_.size()));
  put32(cd, narrow32(cd_size));
  put32(cd, narrow32(start));
  put16(cd, 0);
  emit(cd);
  // Brings out errors that the stream's buffer would otherwise hold back until after the return.
  out_.flush();
  if (!out_) throw errors::Error("zip: write failed");
}

}  // namespace velmora::xlsx
