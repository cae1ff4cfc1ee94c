/*
 * Writes a one-sheet workbook piece by piece and converts semicolon-separated CSV into one.
 * NewWriter puts the fixed package parts into the zip and leaves the worksheet entry open; Row
 * adds XML to a buffer that is flushed into that entry, so the whole sheet is never held here;
 * Close adds the tail and ends the archive. FromCSV takes records from CSVReader, types the fields
 * with ParseCell and passes them to Row. The first write error is kept in err_, and later calls to
 * Row and Close throw it again.
 */
#include "xlsx/xlsx.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <optional>
#include <vector>

#include "errors/errors.h"
#include "errors/prefixed.h"
#include "xlsx/zip.h"

namespace velmora::xlsx {
namespace {

constexpr std::size_t kSheetBuffer = 32'768;
constexpr std::size_t kReadBuffer = 4'096;

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPkgRel = "http://schemas.openxmlformats.org/package/2006/relationships";

// The code point at s[i] and its length; {0xFFFD, 1} for a byte that is not valid UTF-8.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  // A length of 1 lets callers step over one bad byte and pick up again at the next valid one. A
  // genuine U+FFFD in the input has length 3, which is how escapeText tells the two apart.
  constexpr std::pair<char32_t, std::size_t> bad{0xFFFD, 1};
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t n;
  char32_t cp;
  // The lead byte gives the length and the top bits, and each following byte adds six more. For E2
  // 82 AC, n is 3 and cp goes from 0x2 to 0x82 to 0x20AC, the euro sign.
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07;
  } else {
    return bad;
  }
  if (i + n > s.size()) return bad;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses values written in more bytes than they need, surrogates, and anything above 0x10FFFF.
  // C0 80, for example, decodes to 0 in two bytes and is rejected.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return bad;
  }
  return {cp, n};
}

// The first n code points of s (an invalid byte counts as one).
std::string_view firstRunes(std::string_view s, std::size_t n) {
  // Advancing by whole code points keeps a length limit from cutting a multi-byte character in
  // half.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decode(s, i).second;
  return s.substr(0, i);
}

void escapeText(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = decode(s, i);
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // These three go out as character references because an XML parser turns a literal CR into
      // LF, and in an attribute such as the sheet name turns tabs and line breaks into spaces.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        // XML 1.0 cannot carry the remaining control characters even as references, so they become
        // U+FFFD, as does an invalid byte. A genuine U+FFFD has n of 3 and is copied as it is.
        if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF || (cp == 0xFFFD && n == 1)) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
}

// Integer arithmetic keeps the amount exact: 123456 gives 1234.56. The sign is written separately
// because -5 / 100 is 0 and would lose it; this way -5 gives -0.05.
void hundredths(std::string& out, std::int64_t n) {
  // Magnitude as unsigned so that the smallest value has one too.
  std::uint64_t a = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  fmt::format_to(std::back_inserter(out), "{}{}.{:02}", n < 0 ? "-" : "", a / 100, a % 100);
}

// Counts days from 30 December 1899, the base that matches spreadsheet serials from March 1900 on:
// 1 January 2024 is 45292. Dividing whole hours by 24 drops the time of day.
std::int64_t serial(Instant t) {
  using namespace std::chrono;
  constexpr sys_days epoch = sys_days{year{1899} / December / 30};
  return duration_cast<hours>(t - time_point_cast<Instant::duration>(epoch)).count() / 24;
}

std::string fixedPart(std::string_view body) {
  std::string s(kDecl);
  s += body;
  return s;
}

// SheetName runs before the escaping, so its length limit counts characters and not the longer
// entities. The rId1 written here has to match the sheet's entry in workbookRels.
std::string workbookPart(std::string_view sheet) {
  std::string s(kDecl);
  s += fmt::format("<workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets><sheet name=\"", kMain, kRel);
  escapeText(s, SheetName(sheet));
  s += "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  return s;
}

// Every part that NewWriter creates needs a type here, by extension or by name, so adding a part
// means extending this list as well.
std::string contentTypes() {
  return fixedPart(
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/docProps/app.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
      "</Types>");
}

std::string packageRels() {
  return fixedPart(fmt::format(
      "<Relationships xmlns=\"{0}\">"
      "<Relationship Id=\"rId1\" Type=\"{1}/officeDocument\" Target=\"xl/workbook.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"{1}/extended-properties\" Target=\"docProps/app.xml\"/>"
      "</Relationships>",
      kPkgRel, kRel));
}

std::string appProps() {
  return fixedPart(
      "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
      "<Application>Velmora</Application></Properties>");
}

// These targets are relative to the xl folder, while those in packageRels start at the package
// root.
std::string workbookRels() {
  return fixedPart(fmt::format(
      "<Relationships xmlns=\"{0}\">"
      "<Relationship Id=\"rId1\" Type=\"{1}/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"{1}/styles\" Target=\"styles.xml\"/>"
      "</Relationships>",
      kPkgRel, kRel));
}

// Row refers to the cellXfs entries by position: 1 is the bold header, 2 an integer, 3 two
// decimals, 4 the date. Inserting an entry before these would restyle existing cells, and the
// count attributes must follow the number of entries. Formats 1 and 4 are built in; 164 is the
// first id free for custom ones.
std::string styles() {
  constexpr std::string_view font = "<sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/>";
  return fixedPart(fmt::format(
      "<styleSheet xmlns=\"{0}\">"
      "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"dd/mm/yyyy\"/></numFmts>"
      "<fonts count=\"2\"><font>{1}</font><font><b/>{1}</font></fonts>"
      "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
      "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"5\">"
      "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
      "<xf numFmtId=\"1\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"4\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "</cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
      "</styleSheet>",
      kMain, font));
}

// With a header the first row is frozen and scrolling starts at A2. The schema fixes the order of
// elements, so sheetViews has to stay ahead of sheetFormatPr and sheetData.
std::string sheetHead(bool header) {
  std::string s = fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<worksheet xmlns=\"{}\" xmlns:r=\"{}\">",
                              kMain, kRel);
  if (header) {
    s += "<sheetViews><sheetView workbookViewId=\"0\">"
         "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
         "</sheetView></sheetViews>";
  }
  s += "<sheetFormatPr defaultRowHeight=\"15\" baseColWidth=\"18\"/><sheetData>";
  return s;
}

constexpr std::string_view kSheetTail =
    "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
    "footer=\"0.3\"/></worksheet>";

// True for an empty string too, so callers check the length themselves.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Has no overflow check and relies on short input: ParseCell passes at most 15 digits, which fit
// in 64 bits even after its multiplication by 100.
std::int64_t digits(std::string_view s) {
  std::int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Takes dd/mm/yyyy with leading zeros only; 1/2/2024 fails the length test.
std::optional<Instant> parseDate(std::string_view s) {
  if (s.size() != 10 || s[2] != '/' || s[5] != '/') return std::nullopt;
  auto d = s.substr(0, 2), m = s.substr(3, 2), y = s.substr(6, 4);
  if (!allDigits(d) || !allDigits(m) || !allDigits(y)) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{static_cast<int>(digits(y))}, month{static_cast<unsigned>(digits(m))},
                     day{static_cast<unsigned>(digits(d))}};
  // Turns down days that do not exist, such as 31/02/2024, which ParseCell then keeps as text.
  if (!ymd.ok()) return std::nullopt;
  return time_point_cast<Instant::duration>(sys_days{ymd});
}

}  // namespace

// Counts from 1 in base 26 without a zero digit, hence the k - 1. For 28, 27 % 26 gives B and 27 /
// 26 leaves 1, which gives A: AB. Zero gives an empty string.
std::string ColumnLetters(std::size_t k) {
  std::string s;
  while (k > 0) {
    s.insert(s.begin(), static_cast<char>('A' + (k - 1) % 26));
    k = (k - 1) / 26;
  }
  return s;
}

std::string SheetName(std::string_view name) {
  auto trimmable = [](char c) { return c == '\'' || c == ' '; };
  while (!name.empty() && trimmable(name.front())) name.remove_prefix(1);
  while (!name.empty() && trimmable(name.back())) name.remove_suffix(1);
  std::string s;
  for (char c : name) {
    // Without the cast, the bytes of accented letters would be negative where char is signed, pass
    // as control characters and turn into underscores.
    bool bad = static_cast<unsigned char>(c) < 0x20 || std::string_view("[]:*?/\\").find(c) != std::string_view::npos;
    s += bad ? '_' : c;
  }
  s = std::string(firstRunes(s, 31));
  // A name made only of spaces and apostrophes is trimmed to nothing and gets this default.
  return s.empty() ? "Foglio1" : s;
}

// Tries a date, then an integer, then a decimal comma, and keeps whatever fits none of them as
// text, so no input is refused.
Cell ParseCell(std::string_view text) {
  if (text.empty()) return {};
  // An apostrophe ahead of one of these characters marks text that must not be taken for a formula
  // or a number. It is dropped and the rest stays text, so '-5 becomes the text -5.
  if (text.size() >= 2 && text[0] == '\'' && std::string_view("=+-@\t\r").find(text[1]) != std::string_view::npos) {
    return {KindText, std::string(text.substr(1))};
  }
  if (auto t = parseDate(text)) return {KindDate, {}, 0, *t};
  bool negative = text.front() == '-';
  auto d = negative ? text.substr(1) : text;
  auto comma = d.find(',');
  auto i = d.substr(0, comma);
  // Spreadsheets keep 15 significant digits, so a longer number stays text. So does one with a
  // leading zero, since 00123 would lose its zeros as a number.
  if (!i.empty() && i.size() <= 15 && allDigits(i) && (i[0] != '0' || i.size() == 1)) {
    if (comma == std::string_view::npos) return {KindInteger, {}, negative ? -digits(i) : digits(i)};
    auto f = d.substr(comma + 1);
    if (!f.empty() && f.size() <= 2 && allDigits(f)) {
      // A single decimal counts as tenths: 12,5 gives 1200 + 50 = 1250, while 12,05 gives 1205.
      // Three decimals stay text and are not rounded. The sign comes last, so that -0,50 gives
      // -50.
      std::int64_t v = digits(i) * 100 + digits(f) * (f.size() == 1 ? 10 : 1);
      return {KindHundredths, {}, negative ? -v : v};
    }
  }
  return {KindText, std::string(text)};
}

// ---- Writer -------------------------------------------------------------------------------

Writer::Writer(std::ostream& out, bool header) : zw_(std::make_unique<ZipWriter>(out)), header_(header) {
  sheet_.reserve(kSheetBuffer);
}

Writer::~Writer() = default;

// The Writer comes back with the worksheet entry open and the sheet's opening XML in its buffer,
// ready for Row. out must outlive it, because rows and the end of the archive are written later.
std::unique_ptr<Writer> NewWriter(std::ostream& out, std::string_view sheet, bool header) {
  return errors::Prefixed("xlsx", [&] {
    std::unique_ptr<Writer> w(new Writer(out, header));
    const std::pair<std::string_view, std::string> parts[] = {
        {"[Content_Types].xml", contentTypes()},   {"_rels/.rels", packageRels()},
        {"docProps/app.xml", appProps()},          {"xl/workbook.xml", workbookPart(sheet)},
        {"xl/_rels/workbook.xml.rels", workbookRels()}, {"xl/styles.xml", styles()},
    };
    for (const auto& [name, body] : parts) {
      w->zw_->Create(name);
      w->zw_->Write(body);
    }
    // Created after the other parts because this entry stays open while rows arrive.
    w->zw_->Create("xl/worksheets/sheet1.xml");
    w->sheet_ = sheetHead(header);
    return w;
  });
}

// Keeps the error before throwing it, so that Row refuses further work and Close reports the same
// error.
void Writer::fail(std::exception_ptr e) {
  err_ = e;
  std::rethrow_exception(err_);
}

void Writer::flushSheet() {
  zw_->Write(sheet_);
  sheet_.clear();
}

void Writer::put(std::string_view text) {
  try {
    // Flushing first keeps the order: by the time an oversized text is written directly, the
    // buffer is empty and nothing can be overtaken.
    if (sheet_.size() + text.size() > kSheetBuffer) flushSheet();
    if (text.size() >= kSheetBuffer) {
      zw_->Write(text);
    } else {
      sheet_ += text;
    }
  } catch (...) {
    fail(std::make_exception_ptr(errors::Prefix("xlsx", std::current_exception())));
  }
}

void Writer::Row(std::span<const Cell> cells) {
  if (err_) std::rethrow_exception(err_);
  if (closed_) throw errors::Error("xlsx: row after close");
  // Passing through fail makes the limit permanent: Close throws too, and a cut-off sheet does not
  // pass for a complete one.
  if (rows_ >= kMaxRows) fail(std::make_exception_ptr(errors::Error("xlsx: too many rows")));
  // Cells beyond the column limit are dropped without an error.
  if (cells.size() > kMaxColumns) cells = cells.first(kMaxColumns);
  ++rows_;
  const bool head = header_ && rows_ == 1;
  std::string row = fmt::format("<row r=\"{}\">", rows_);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto& c = cells[i];
    // Other kinds write nothing but keep their place, because the reference comes from i: with the
    // second of three skipped, row 1 holds A1 and C1.
    if (c.Kind < KindText || c.Kind > KindDate) continue;
    auto ref = ColumnLetters(i + 1) + std::to_string(rows_);
    switch (c.Kind) {
      case KindText:
        // Inline strings avoid a shared table that would have to be gathered over the whole sheet.
        // xml:space keeps leading and trailing blanks.
        fmt::format_to(std::back_inserter(row), "<c r=\"{}\" t=\"inlineStr\"{}><is><t xml:space=\"preserve\">", ref,
                       head ? " s=\"1\"" : "");
        escapeText(row, firstRunes(c.S, kMaxTextRunes));
        row += "</t></is></c>";
        break;
      case KindInteger:
        fmt::format_to(std::back_inserter(row), "<c r=\"{}\" s=\"{}\"><v>{}</v></c>", ref, head ? 1 : 2, c.N);
        break;
      case KindHundredths:
        fmt::format_to(std::back_inserter(row), "<c r=\"{}\" s=\"{}\"><v>", ref, head ? 1 : 3);
        hundredths(row, c.N);
        row += "</v></c>";
        break;
      default:
        fmt::format_to(std::back_inserter(row), "<c r=\"{}\" s=\"{}\"><v>{}</v></c>", ref, head ? 1 : 4, serial(c.T));
    }
  }
  row += "</row>";
  put(row);
}

void Writer::Close() {
  // A second Close does nothing after a success and repeats the error after a failure.
  if (closed_) {
    if (err_) std::rethrow_exception(err_);
    return;
  }
  closed_ = true;
  // After an error the sheet stays unfinished, but the archive is still closed.
  try {
    if (!err_) {
      put(kSheetTail);
      flushSheet();
    }
  } catch (...) {
    // An error from put is already in err_ through fail, so only one from flushSheet itself is
    // wrapped here, and the first error wins.
    if (!err_) err_ = std::make_exception_ptr(errors::Prefix("xlsx", std::current_exception()));
  }
  try {
    zw_->Close();
  } catch (...) {
    if (!err_) err_ = std::make_exception_ptr(errors::Prefix("xlsx", std::current_exception()));
  }
  if (err_) std::rethrow_exception(err_);
}

// ---- CSV ----------------------------------------------------------------------------------

namespace {

// Reads ";" records with strict quoting; a blank line is a record without fields.
class CSVReader {
 public:
  explicit CSVReader(std::istream& in) : in_(in) { buf_.resize(kReadBuffer); }

  // False at the end of the input.
  bool Next(std::vector<std::string>& fields) {
    fields.clear();
    int c = peek();
    if (c == EOF) return false;
    // Leaves fields empty to report a blank line. A line holding just "" is different: it has one
    // empty field.
    if (c == '\n' || (c == '\r' && peek2() == '\n')) {
      if (c == '\r') get();
      get();
      ++line_;
      return true;
    }
    for (;;) {
      std::string f;
      c = peek();
      if (c == '"') {
        get();
        for (;;) {
          c = get();
          if (c == EOF) syntax("extraneous or missing \" in quoted-field");
          // A quote inside a quoted field is either half of a doubled quote or the end of the
          // field: "a""b" reads as a"b, while "a"b is an error.
          if (c == '"') {
            int n = peek();
            if (n == '"') {
              get();
              f += '"';
              continue;
            }
            if (n == ';' || n == '\n' || n == EOF || (n == '\r' && peek2() == '\n')) break;
            syntax("extraneous or missing \" in quoted-field");
          }
          if (c == '\r' && peek() == '\n') continue;  // CR LF inside a field reads as LF
          if (c == '\n') ++line_;
          f += static_cast<char>(c);
        }
      } else {
        for (;;) {
          c = peek();
          // A CR ends the field only when LF follows; on its own it is data.
          if (c == EOF || c == ';' || c == '\n' || (c == '\r' && peek2() == '\n')) break;
          if (c == '"') syntax("bare \" in non-quoted-field");
          f += static_cast<char>(get());
        }
      }
      fields.push_back(std::move(f));
      c = peek();
      // A separator always opens another field, so a; gives two fields, the second empty, even at
      // the end of the input.
      if (c == ';') {
        get();
        continue;
      }
      if (c == '\r') get();
      if (peek() == '\n') get();
      ++line_;
      return true;
    }
  }

  void SkipBOM() {
    // Must run before the first Next; otherwise the mark would become part of the first header,
    // and a quoted header would fail as a bare quote.
    if (fill(3) >= 3 && buf_.compare(pos_, 3, "\xEF\xBB\xBF") == 0) pos_ += 3;
  }

 private:
  [[noreturn]] void syntax(std::string_view what) {
    throw errors::Error(fmt::format("parse error on line {}: {}", line_, what));
  }

  // Makes at least n bytes available when the input has them; returns how many are.
  std::size_t fill(std::size_t n) {
    if (end_ - pos_ >= n || eof_) return end_ - pos_;
    // Discards what has been consumed and moves the unread rest to the front, so both positions
    // shift with it and the buffer stays small on long input.
    buf_.erase(0, pos_);
    end_ -= pos_;
    pos_ = 0;
    buf_.resize(std::max(kReadBuffer, end_ + n));
    while (end_ < n && !eof_) {
      in_.read(buf_.data() + end_, static_cast<std::streamsize>(buf_.size() - end_));
      auto got = static_cast<std::size_t>(in_.gcount());
      end_ += got;
      // A short last block also sets the stream's fail state, so its bytes are counted before the
      // end is noted. bad() tells a real read error from the end of the input.
      if (got == 0 || !in_) {
        if (in_.bad()) throw errors::Error("read failed");
        eof_ = true;
      }
    }
    return end_ - pos_;
  }
  // The cast keeps a 0xFF byte apart from EOF, which is negative.
  int peek() { return fill(1) >= 1 ? static_cast<unsigned char>(buf_[pos_]) : EOF; }
  int peek2() { return fill(2) >= 2 ? static_cast<unsigned char>(buf_[pos_ + 1]) : EOF; }
  int get() {
    int c = peek();
    if (c != EOF) ++pos_;
    return c;
  }

  std::istream& in_;
  std::string buf_;
  // Unread bytes lie in buf_ from pos_ up to end_; whatever is after end_ is leftover space.
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  std::int64_t line_ = 1;
};

}  // namespace

void FromCSV(std::ostream& out, std::istream& in, std::string_view sheet) {
  CSVReader reader(in);
  auto read = [&](std::vector<std::string>& fields) {
    return errors::Prefixed("xlsx: read csv", [&] { return reader.Next(fields); });
  };
  errors::Prefixed("xlsx: read csv", [&] { reader.SkipBOM(); });
  // Created after the first read, so input that fails at once leaves out untouched.
  auto w = NewWriter(out, sheet, true);
  std::vector<std::string> fields;
  std::vector<Cell> cells;
  bool first = true;
  // A blank line between records is the empty record that separates two tables: it stays an
  // empty row. Blank lines before the header or after the last record are dropped.
  std::size_t blanks = 0;
  while (read(fields)) {
    if (fields.empty()) {
      if (!first) ++blanks;
      continue;
    }
    // Blank lines are written only once another record follows: header, blank line, record puts
    // the record in row 3.
    for (; blanks > 0; --blanks) w->Row({});
    cells.clear();
    for (auto& f : fields) {
      // Header fields stay text even when they look like a number or a date, such as 2024.
      cells.push_back(first ? Cell{KindText, std::move(f)} : ParseCell(f));
    }
    first = false;
    w->Row(cells);
  }
  // Has to be called explicitly, since the destructor does not write the sheet's tail. Input
  // without records still gives a workbook with an empty sheet.
  w->Close();
}

}  // namespace velmora::xlsx
