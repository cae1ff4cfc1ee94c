#pragma once
// A ZIP archive written forward only: every entry Deflate-compressed, sizes and CRC in a data
// descriptor after the data, so nothing is ever seeked or held beyond one buffer.
#include <zlib.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::xlsx {

class ZipWriter {
 public:
  explicit ZipWriter(std::ostream& out);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the entry being written, if any, and starts the next one.
  void Create(std::string_view name);
  // Compresses data into the open entry.
  void Write(std::string_view data);
  // Ends the open entry and writes the central directory.
  void Close();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };
  void finishEntry();
  void deflateChunk(const char* data, std::size_t n, int flush);
  void emit(std::string_view bytes);

  std::ostream& out_;
  z_stream z_{};
  bool z_ready_ = false;
  bool open_ = false;
  std::uint64_t written_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace velmora::xlsx
