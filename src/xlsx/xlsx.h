#pragma once
// Single-sheet workbooks (Office Open XML, transitional), written as a stream: the fixed parts
// first, then the sheet row by row, so the writer never holds more than one row.
#include <cstdint>
#include <exception>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "core/time.h"

namespace velmora::xlsx {

class ZipWriter;

// What a cell holds; any other value is written like KindEmpty.
enum Kind : std::uint8_t {
  KindEmpty = 0,       // no element; the column is still used up
  KindText = 1,        // inline string
  KindInteger = 2,     // whole number
  KindHundredths = 3,  // N is the value times 100, two decimals with grouping
  KindDate = 4,        // T is the day at 00:00 UTC, shown dd/mm/yyyy
};

struct Cell {
  xlsx::Kind Kind = KindEmpty;
  std::string S;
  std::int64_t N = 0;
  Instant T{};
};

inline constexpr std::int64_t kMaxRows = 1'048'576;
inline constexpr std::size_t kMaxColumns = 16'384;
inline constexpr std::size_t kMaxTextRunes = 32'767;

class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes one row; throws the first error met, kept for every later call.
  void Row(std::span<const Cell> cells);
  // Ends the sheet and the archive; throws the kept error. Only the first call does anything.
  void Close();

 private:
  friend std::unique_ptr<Writer> NewWriter(std::ostream& out, std::string_view sheet, bool header);
  Writer(std::ostream& out, bool header);
  void put(std::string_view text);
  void flushSheet();
  [[noreturn]] void fail(std::exception_ptr e);

  std::unique_ptr<ZipWriter> zw_;
  std::string sheet_;  // the sheet entry's 32 KiB buffer
  std::int64_t rows_ = 0;
  bool header_ = false;
  std::exception_ptr err_;
  bool closed_ = false;
};

// Writes the six fixed parts and opens the sheet; throws "xlsx: <cause>" when that fails.
std::unique_ptr<Writer> NewWriter(std::ostream& out, std::string_view sheet, bool header);

// Rewrites a report CSV (";" separated, optional byte-order mark) as a workbook whose first record
// is the header and whose other fields are typed by ParseCell. The output is usable only when
// this returns; a syntax error throws "xlsx: read csv: <cause>".
void FromCSV(std::ostream& out, std::istream& in, std::string_view sheet);

// The cell a text field of a CSV becomes.
Cell ParseCell(std::string_view text);

// The name cleaned of what sheet names may not hold, at most 31 code points, "Foglio1" when empty.
std::string SheetName(std::string_view name);

// Column letters of a 1-based column number: 1 "A", 27 "AA", 16384 "XFD".
std::string ColumnLetters(std::size_t k);

}  // namespace velmora::xlsx
