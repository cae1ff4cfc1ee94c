#pragma once
// The import file format: the two kinds, their columns and header aliases, the template, and
// the decoding of uploaded bytes into a table of records. Pure: the same bytes always give the
// same table or the same refusal.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace velmora::importer {

inline constexpr std::string_view KindCustomers = "customers";
inline constexpr std::string_view KindSeasonPasses = "season_passes";

inline constexpr std::size_t kMaxFileBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kMaxCustomerRows = 2000;
inline constexpr std::size_t kMaxSeasonPassRows = 500;

struct column {
  std::string name;
  std::vector<std::string> aliases;  // normalised
  bool required = false;
};

// The kind's column table; any kind but "season_passes" is "customers".
const std::vector<column>& columnsOf(std::string_view kind);

struct record {
  int line = 0;  // physical line of the decoded text where the record begins, from 1
  std::map<std::string, std::string> values;
  // The value under a canonical column, empty when the column is missing.
  const std::string& operator[](const std::string& name) const;
};

struct table {
  std::vector<std::string> columns;  // per header cell: canonical name or empty
  std::vector<record> rows;
  bool converted = false;            // read as Windows-1252
  std::vector<std::string> unknown;  // unrecognised header texts, shortened
  std::string text;                  // the decoded content, what a job stores
};

// A refusal of the whole file; its text is "code: message".
class decodeError : public errors::Error {
 public:
  decodeError(std::string code, std::string message);
  const std::string& Code() const noexcept { return code_; }
  const std::string& Message() const noexcept { return message_; }

 private:
  std::string code_, message_;
};

// The byte order mark and the kind's canonical names, ";"-separated, ended by one line feed.
std::string Template(std::string_view kind);
// Throws decodeError.
table decodeCSV(std::string_view kind, std::string_view bytes);
char detectSeparator(std::string_view text);
std::string canonicalColumn(const std::vector<column>& columns, std::string_view header);
std::string normalizeHeader(std::string_view header);
std::string fromWindows1252(std::string_view bytes);

}  // namespace velmora::importer
