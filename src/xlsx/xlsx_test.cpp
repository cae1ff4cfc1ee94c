/*
 * Checks the workbook code from the outside, through its public functions. Cell typing, sheet
 * names and column letters are compared directly with tables of expected values. The other tests
 * write whole workbooks into a string stream, let ReadBack turn the bytes into JSON and look cells
 * up there by reference. FailingBuf replaces the destination where a test needs writes to fail or
 * needs to count the bytes that have arrived so far.
 */
#include "xlsx/xlsx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <streambuf>

#include "xlsx/readback_testing.h"

namespace velmora::xlsx {
namespace {

using testing::CellAt;
using testing::ReadBack;

// Midnight UTC of a calendar date. sys_days counts whole days, so the cast only changes the unit
// to that of Instant.
Instant Day(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return time_point_cast<Instant::duration>(sys_days{year{y} / month{m} / day{d}});
}

TEST(XLSXTest, ParseCell) {
  struct Case {
    const char* text;
    Kind kind;
    std::int64_t n;
    const char* s;
  };
  // Amounts are scaled by 100, so "1234,5" gives 1234 * 100 + 50 = 123450, while three decimals or
  // a grouping point leave the field as text. Leading zeros also mean text, which keeps codes such
  // as "007" intact. Fifteen digits are still a number and sixteen are not. A leading apostrophe
  // goes only when a character such as =, - or @ follows it, so "'abc" keeps its own.
  const Case cases[] = {
      {"", KindEmpty, 0, ""},
      {"42", KindInteger, 42, ""},
      {"-7", KindInteger, -7, ""},
      {"0", KindInteger, 0, ""},
      {"007", KindText, 0, "007"},
      {"1234,5", KindHundredths, 123450, ""},
      {"1234,56", KindHundredths, 123456, ""},
      {"-0,05", KindHundredths, -5, ""},
      {"0,5", KindHundredths, 50, ""},
      {"12,345", KindText, 0, "12,345"},
      {"1.234,56", KindText, 0, "1.234,56"},
      {"5,", KindText, 0, "5,"},
      {",5", KindText, 0, ",5"},
      {"+5", KindText, 0, "+5"},
      {"-", KindText, 0, "-"},
      {"--5", KindText, 0, "--5"},
      {"999999999999999", KindInteger, 999999999999999, ""},
      {"1234567890123456", KindText, 0, "1234567890123456"},
      {"12 ", KindText, 0, "12 "},
      {"31/02/2024", KindText, 0, "31/02/2024"},
      {"1/2/2024", KindText, 0, "1/2/2024"},
      {"3a/12/2024", KindText, 0, "3a/12/2024"},
      {"'=1+1", KindText, 0, "=1+1"},
      {"'-3", KindText, 0, "-3"},
      {"'@x", KindText, 0, "@x"},
      {"'abc", KindText, 0, "'abc"},
      {"'", KindText, 0, "'"},
      {"=SUM(A1)", KindText, 0, "=SUM(A1)"},
  };
  for (const auto& c : cases) {
    auto got = ParseCell(c.text);
    EXPECT_EQ(got.Kind, c.kind) << c.text;
    // Both N and S are compared in each case, so a number must leave S empty and a text must leave
    // N at 0.
    EXPECT_EQ(got.N, c.n) << c.text;
    EXPECT_EQ(got.S, c.s) << c.text;
  }
  auto d = ParseCell("31/12/2024");
  EXPECT_EQ(d.Kind, KindDate);
  EXPECT_EQ(d.T, Day(2024, 12, 31));
  // 2024 is a leap year and 2023 is not: an impossible day stays text instead of rolling over to 1
  // March.
  EXPECT_EQ(ParseCell("29/02/2024").Kind, KindDate);
  EXPECT_EQ(ParseCell("29/02/2023").Kind, KindText);
}

TEST(XLSXTest, NamesAndLetters) {
  // Spaces and apostrophes are stripped from both ends first, then each forbidden character
  // becomes one underscore. A name made only of strippable characters ends up empty and gets the
  // default. The limit counts code points, not bytes: 30 x's and two "è" are 32 code points, so
  // one "è" is cut and the other stays whole.
  const std::pair<std::string, std::string> names[] = {
      {std::string(40, 'x'), std::string(31, 'x')},
      {"  'Q1/Q2: [plan]?' ", "Q1_Q2_ _plan__"},
      {"' ' '", "Foglio1"},
      {"", "Foglio1"},
      {"a\tb*c\\d", "a_b_c_d"},
      {std::string(30, 'x') + "èè", std::string(30, 'x') + "è"},
      {std::string(30, 'x') + " yy", std::string(30, 'x') + " "},  // no trim after the cut
  };
  for (const auto& [in, want] : names) EXPECT_EQ(SheetName(in), want) << in;
  // The letters have no zero digit, so Z (26) is followed by AA (27) and ZZ (26 * 26 + 26 = 702)
  // by AAA. XFD is 24 * 676 + 6 * 26 + 4 = 16384.
  const std::pair<std::size_t, std::string> letters[] = {{1, "A"}, {26, "Z"}, {27, "AA"}, {52, "AZ"},
                                                         {53, "BA"}, {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
  for (const auto& [k, want] : letters) EXPECT_EQ(ColumnLetters(k), want) << k;
}

std::string Book(std::string_view sheet, bool header, const std::vector<std::vector<Cell>>& rows) {
  std::ostringstream out;
  auto w = NewWriter(out, sheet, header);
  for (const auto& r : rows) w->Row(r);
  // The archive's directory is written only here, so the bytes can't be read back before this
  // call.
  w->Close();
  return std::move(out).str();
}

Cell Text(std::string s) { return {KindText, std::move(s)}; }
// The empty braces fill S, which comes before N in Cell.
Cell Int(std::int64_t n) { return {KindInteger, {}, n}; }

TEST(XLSXTest, PackageReadBack) {
  // The third row mixes an empty cell, a kind outside the enum and a byte that is not valid UTF-8,
  // to show that none of them spoils the cells around it.
  const auto book = ReadBack(Book("Conti & Ricavi", true,
                                  {
                                      {Text("Nome"), Int(2024), Text("Note"), Text("Data")},
                                      {Text("=SUM(A1)"), {KindHundredths, {}, 123456}, Text("  riga\nnuova  "),
                                       {KindDate, {}, 0, Day(2026, 7, 5)}},
                                      {Text("a"), {}, Int(-7), Cell{Kind(9)}, Text("bad \xFF byte")},
                                  }));
  // Stops the test here, since the lookups below mean nothing when the package could not be read.
  ASSERT_FALSE(book.contains("error")) << book;
  const char* order[] = {"[Content_Types].xml",        "_rels/.rels",   "docProps/app.xml",        "xl/workbook.xml",
                         "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml"};
  ASSERT_EQ(book["entries"].size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& e = book["entries"][i];
    EXPECT_EQ(e["name"], order[i]);
    EXPECT_EQ(e["method"], 8) << order[i];  // Deflate
    EXPECT_EQ(e["dir"], false);
    EXPECT_EQ(e["dos"], nlohmann::json::array({0, 0, 0}));
    EXPECT_EQ(e["date"], "1980-01-01") << order[i];  // a valid DOS date, the same in every workbook
  }
  EXPECT_EQ(book["sheets"], nlohmann::json::array({"Conti & Ricavi"}));
  // The parsed name above is already unescaped, so the escaping itself has to be checked in the
  // raw XML.
  EXPECT_NE(book["workbook_xml"].get<std::string>().find("name=\"Conti &amp; Ricavi\""), std::string::npos);
  // A2 is the first cell that scrolls, which means that row 1 stays in view.
  EXPECT_EQ(book["freeze"], "A2");
  EXPECT_EQ(book["formulas"], false);
  EXPECT_EQ(book["shared_strings"], false);

  // The header is bold everywhere, a number in it keeps its value with the general format.
  for (const char* ref : {"A1", "B1", "C1", "D1"}) EXPECT_EQ(CellAt(book, ref)["bold"], true) << ref;
  EXPECT_EQ(CellAt(book, "B1")["value"], 2024);
  EXPECT_EQ(CellAt(book, "B1")["format"], "General");

  EXPECT_EQ(CellAt(book, "A2")["value"], "=SUM(A1)");
  EXPECT_EQ(CellAt(book, "A2")["type"], "s");
  EXPECT_EQ(CellAt(book, "A2")["bold"], false);
  EXPECT_EQ(CellAt(book, "B2")["value"], 1234.56);
  EXPECT_EQ(CellAt(book, "B2")["format"], "#,##0.00");
  EXPECT_EQ(CellAt(book, "C2")["value"], "  riga\nnuova  ");
  EXPECT_EQ(CellAt(book, "D2")["kind"], "date");
  EXPECT_EQ(CellAt(book, "D2")["value"], "2026-07-05");
  EXPECT_EQ(CellAt(book, "D2")["format"], "dd/mm/yyyy");

  // Empty and unknown kinds write nothing, later cells keep their columns.
  EXPECT_EQ(CellAt(book, "B3"), nullptr);
  EXPECT_EQ(CellAt(book, "D3"), nullptr);
  EXPECT_EQ(CellAt(book, "C3")["value"], -7);
  EXPECT_EQ(CellAt(book, "C3")["format"], "0");
  // The invalid byte is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(CellAt(book, "E3")["value"], "bad \xEF\xBF\xBD byte");
  // Four cells in each of the first two rows and three in the last: the empty and the unknown one
  // are not counted.
  EXPECT_EQ(book["cells"].size(), 11u);
}

TEST(XLSXTest, EmptyWorkbookWithoutHeader) {
  const auto raw = Book("", false, {});
  const auto book = ReadBack(raw);
  ASSERT_FALSE(book.contains("error")) << book;
  EXPECT_EQ(book["sheets"], nlohmann::json::array({"Foglio1"}));
  EXPECT_EQ(book["freeze"], nullptr);
  EXPECT_EQ(book["cells"].size(), 0u);
}

TEST(XLSXTest, Limits) {
  std::ostringstream out;
  auto w = NewWriter(out, "x", false);
  // One cell more than a row can hold. The surplus cell is a text, so it could not be mistaken for
  // the integers before it.
  std::vector<Cell> wide(kMaxColumns + 1, Int(1));
  wide.back() = Text("cut");
  w->Row(wide);
  // Starts at 1 because the wide row was the first. Rows without cells count towards the limit
  // too.
  for (std::int64_t i = 1; i < kMaxRows; ++i) w->Row({});
  try {
    w->Row({});
    FAIL() << "row past the last";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "xlsx: too many rows");
  }
  // The error from the refused row is kept, so closing reports it again.
  EXPECT_THROW(w->Close(), std::exception);

  std::ostringstream out2;
  auto w2 = NewWriter(out2, "x", true);
  w2->Row(std::vector<Cell>{Text(std::string(kMaxTextRunes + 5, 'x'))});
  w2->Close();
  w2->Close();  // a second close does nothing
  try {
    w2->Row({});
    FAIL() << "row after close";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "xlsx: row after close");
  }
  const auto book = ReadBack(out2.str());
  EXPECT_EQ(CellAt(book, "A1")["value"].get<std::string>().size(), kMaxTextRunes);

  std::ostringstream out3;
  auto w3 = NewWriter(out3, "x", false);
  w3->Row(wide);
  w3->Close();
  const auto wide_book = ReadBack(out3.str());
  // The last permitted column holds the integer, so the text in column 16385 was dropped without
  // an error.
  EXPECT_EQ(CellAt(wide_book, "XFD1")["value"], 1);
  EXPECT_EQ(wide_book["cells"].size(), kMaxColumns);
}

// Takes budget bytes, then fails every write.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::size_t budget) : budget_(budget) {}
  std::size_t taken = 0;

 protected:
  // Accepts a block whole or not at all, so taken counts only accepted bytes. Returning 0 makes
  // ostream::write set badbit, and the stream then refuses later writes by itself.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    if (taken + static_cast<std::size_t>(n) > budget_) return 0;
    taken += static_cast<std::size_t>(n);
    return n;
  }
  // Single characters arrive here because no put area is ever set. The null pointer is fine, as
  // xsputn looks only at the length.
  int_type overflow(int_type c) override { return xsputn(nullptr, 1) == 1 ? c : traits_type::eof(); }

 private:
  std::size_t budget_;
};

TEST(XLSXTest, WriteFailures) {
  FailingBuf none(0);
  std::ostream dead(&none);
  try {
    NewWriter(dead, "x", true);
    FAIL() << "opened on a dead sink";
  } catch (const std::exception& e) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind("xlsx: ", 0), 0u) << e.what();
  }

  // Dies after the fixed parts: the row that reaches the sink fails, and the error stays.
  FailingBuf some(3000);
  std::ostream late(&some);
  auto w = NewWriter(late, "x", true);
  // Each row carries 5000 characters, but they compress well and pass through buffers first. The
  // failing row is therefore not predictable, and the loop allows up to 1000 attempts.
  std::vector<Cell> row(50, Text(std::string(100, 'y')));
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) {
    try {
      w->Row(row);
    } catch (const std::exception& e) {
      failed = true;
      EXPECT_EQ(std::string(e.what()).rfind("xlsx: ", 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_THROW(w->Row(row), std::exception);
  EXPECT_THROW(w->Close(), std::exception);
}

// Bytes reach the destination while rows are written: nothing waits for Close.
TEST(XLSXTest, Streams) {
  // A budget this large never refuses a write, so the buffer serves only as a byte counter.
  FailingBuf counter(SIZE_MAX);
  std::ostream out(&counter);
  auto w = NewWriter(out, "x", true);
  std::vector<Cell> row{Text("Mario Rossi"), Int(12), {KindHundredths, {}, 123456}};
  for (int i = 0; i < 20000; ++i) {
    // Changing the number keeps the rows from being identical, which would compress to almost
    // nothing. The largest product, 19999 * 7919, still fits an int.
    row[1].N = i * 7919;
    w->Row(row);
  }
  const auto before_close = counter.taken;
  w->Close();
  EXPECT_GT(before_close, counter.taken / 2);
}

TEST(XLSXTest, FromCSV) {
  // Covers a byte-order mark, a blank line before the header, a header with an empty name, a
  // quoted separator with doubled quotes, a line break inside quotes and mixed line endings.
  const std::string csv =
      "\xEF\xBB\xBF" "\r\n" "2024;Nome;;Importo\r\n"
      "05/07/2026;'=SUM(A1);\"a;b \"\"c\"\"\";-12,50\r\n"
      "\r\n"
      "x;\"riga\r\nnuova\";007\n"
      "\r\n\n";
  std::istringstream in(csv);
  std::ostringstream out;
  FromCSV(out, in, "riepilogo");
  const auto book = ReadBack(out.str());
  ASSERT_FALSE(book.contains("error")) << book;
  EXPECT_EQ(book["sheets"], nlohmann::json::array({"riepilogo"}));
  EXPECT_EQ(CellAt(book, "A1")["value"], "2024");  // headers are never typed
  EXPECT_EQ(CellAt(book, "B1")["bold"], true);
  EXPECT_EQ(CellAt(book, "A2")["value"], "2026-07-05");
  EXPECT_EQ(CellAt(book, "B2")["value"], "=SUM(A1)");
  EXPECT_EQ(CellAt(book, "C2")["value"], "a;b \"c\"");
  EXPECT_EQ(CellAt(book, "D2")["value"], -12.5);
  // The blank record between two tables stays an empty row; the blank lines before the header
  // and after the last record are dropped.
  EXPECT_EQ(book["rows"], 4);
  for (const char* ref : {"A3", "B3", "C3", "D3"}) EXPECT_TRUE(CellAt(book, ref).is_null()) << ref;
  EXPECT_EQ(CellAt(book, "A4")["value"], "x");
  EXPECT_EQ(CellAt(book, "B4")["value"], "riga\nnuova");
  EXPECT_EQ(CellAt(book, "C4")["value"], "007");
  EXPECT_EQ(book["formulas"], false);

  // The literal is split because the "a" would otherwise be read as another digit of the \xBF
  // escape.
  std::istringstream only_header("\xEF\xBB\xBF" "a;b\r\n");
  std::ostringstream one;
  FromCSV(one, only_header, "h");
  EXPECT_EQ(ReadBack(one.str())["cells"].size(), 2u);

  // In order: a quote inside an unquoted field, a quote that is never closed, and text after a
  // closing quote.
  for (const char* bad : {"a;b\"c\r\n", "\"open;x\r\n", "\"a\"b;c\r\n"}) {
    std::istringstream in2(bad);
    std::ostringstream out2;
    try {
      FromCSV(out2, in2, "x");
      // Unlike FAIL, this does not leave the function, so the remaining inputs are still tried.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("xlsx: read csv: ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace velmora::xlsx
