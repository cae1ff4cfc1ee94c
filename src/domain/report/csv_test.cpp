/*
 * Pins the exact bytes of the CSV encoding, the text of the format helpers and the behaviour on a
 * failing stream. Most cases go through a small helper or a table of input and expected pairs, and
 * the last tests run a whole report writer, so that guarding, quoting and formatting are checked
 * together.
 */
#include "domain/report/csv.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "domain/report/service.h"

namespace velmora::report {
namespace {

using calendar::Date;

// Rows are vectors so that a case can contain an empty record, and Flush runs before the text is
// taken because short outputs are still in the buffer until then.
std::string CSV(std::initializer_list<std::vector<std::string>> rows) {
  std::ostringstream out;
  CSVWriter w(out);
  for (const auto& r : rows) w.Row(std::span<const std::string>(r));
  w.Flush();
  return std::move(out).str();
}

TEST(ReportCSV, Encoding) {
  EXPECT_EQ(CSV({}), "\xEF\xBB\xBF");
  EXPECT_EQ(CSV({{"a", "", "b"}, {}, {"x"}}), "\xEF\xBB\xBF" "a;;b\r\n\r\nx\r\n");
  // The trailing space in "tail " stays unquoted, while the leading one in " lead" forces quotes.
  EXPECT_EQ(CSV({{"a;b", "say \"hi\"", " lead", "\\.", "tail "}}),
            "\xEF\xBB\xBF\"a;b\";\"say \"\"hi\"\"\";\" lead\";\"\\.\";tail \r\n");
  EXPECT_EQ(CSV({{"one\ntwo", "three\r\nfour", "five\rsix"}}),
            "\xEF\xBB\xBF\"one\r\ntwo\";\"three\r\nfour\";\"fivesix\"\r\n");
  // Larger than the buffer: every byte arrives.
  std::vector<std::string> wide(3000, "xy");
  std::ostringstream out;
  CSVWriter w(out);
  w.Row(wide);
  w.Row(wide);
  w.Flush();
  // Each row is 3000 cells of two bytes, 2999 separators and CR LF: 6000 + 2999 + 2 = 9001,
  // written above as 3000 * 3 + 1. Two rows and the three-byte mark make 18005.
  EXPECT_EQ(out.str().size(), 3 + 2 * (3000 * 3 + 1));
}

TEST(ReportCSV, GuardAndFormats) {
  const std::pair<const char*, const char*> guarded[] = {{"=SUM(A1)", "'=SUM(A1)"}, {"-x", "'-x"}, {"@me", "'@me"},
                                                         {"+1", "'+1"}, {"\tx", "'\tx"}, {" x", " x"}, {"", ""}};
  for (const auto& [in, want] : guarded) EXPECT_EQ(text(in), want) << in;
  const std::pair<std::int64_t, const char*> bp[] = {{1234, "12,34"}, {5, "0,05"}, {-250, "-2,50"},
                                                     {10000, "100,00"}, {0, "0,00"}, {-5, "-0,05"}};
  for (const auto& [v, want] : bp) EXPECT_EQ(FormatBP(v), want) << v;
  EXPECT_EQ(FormatEuro(123456), "1234,56");
  EXPECT_EQ(FormatEuro(0), "0,00");
  EXPECT_EQ(formatMetric("cents", -5), "-0,05");
  EXPECT_EQ(formatMetric("basis_points", 1234), "12,34");
  EXPECT_EQ(formatMetric("count", 1234), "1234");

  EXPECT_EQ(dayLabel(Date::Parse("2026-07-05")), "05/07/2026");
  EXPECT_EQ(dayLabel(Date{}), "");
  // The last day of 2026 and the first of 2027 share ISO week 53, so both labels must carry 2026.
  EXPECT_EQ(weekLabel(Date::Parse("2026-12-31")), "Settimana 53/2026");
  EXPECT_EQ(weekLabel(Date::Parse("2027-01-01")), "Settimana 53/2026");
  EXPECT_EQ(weekLabel(Date::Parse("2026-07-01")), "Settimana 27/2026");
  EXPECT_EQ(monthLabel(Date::Parse("2026-07-01")), "Luglio 2026");
  EXPECT_EQ(monthLabel(Date::Parse("2026-12-01")), "Dicembre 2026");

  // A blank Italian name must not win over a filled one in another language, and the chosen name
  // comes back trimmed.
  EXPECT_EQ(i18nName({{"it", "  "}, {"en", " Beach "}}, "Z1"), "Beach");
  EXPECT_EQ(i18nName({{"it", " Spiaggia "}, {"en", "Beach"}}, "Z1"), "Spiaggia");
  EXPECT_EQ(i18nName({{"it", ""}}, "Z1"), "Z1");
  EXPECT_EQ(displayName(" Anna ", " Rossi ", std::nullopt), "Anna Rossi");
  EXPECT_EQ(displayName("", "Rossi", std::nullopt), "Rossi");
  EXPECT_EQ(displayName("", "", std::nullopt), "");
  // A default Instant is enough: only the presence of the value counts, not the moment it holds.
  EXPECT_EQ(displayName("Anna", "Rossi", Instant{}), "Cliente anonimizzato");

  EXPECT_EQ(channelLabels("desk"), "Cassa");
  EXPECT_EQ(channelLabels("kiosk"), "kiosk");
  EXPECT_EQ(amountPerLabels("month"), "");
  EXPECT_EQ(statusLabels("awaiting_approval"), "Da approvare");
  EXPECT_EQ(leadTimeLabels("d61_plus"), "Oltre 60 giorni");
}

// Refuses both blocks and single characters, so the very first write puts the stream in a failed
// state.
class DeadBuf : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST(ReportCSV, FailingSink) {
  DeadBuf dead;
  std::ostream out(&dead);
  OpenBalances empty;
  try {
    WriteOpenBalancesCSV(out, empty);
    FAIL() << "a dead sink succeeded";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("report: write csv: ", 0), 0u) << e.what();
  }
}

TEST(ReportCSV, OpenBalancesAndTopCustomers) {
  OpenBalances ob;
  ob.Period = {Date::Parse("2026-07-01"), Date::Parse("2026-07-31")};
  // The code and the name both start with a formula character, and the name also holds a
  // semicolon, so it needs the apostrophe and the quotes. The amounts are consistent: 10000 - 2500
  // paid - 2000 from the partner leaves 5500.
  ob.Rows.push_back({"b1", "=AB12", "c1", "-Rossi; Anna", "no_show", Date::Parse("2026-07-02"), Date::Parse("2026-07-03"),
                     10000, 2500, 5500, 2000});
  // Only the balance total is set here, yet the expected last line also has totals for the other
  // amounts, so the writer has to get those from the rows.
  ob.TotalBalance = 5500;
  std::ostringstream out;
  WriteOpenBalancesCSV(out, ob);
  EXPECT_EQ(out.str(),
            "\xEF\xBB\xBF" "Codice;Cliente;Stato;Dal;Al;Totale;Pagato;A carico del partner;Saldo\r\n"
            "'=AB12;\"'-Rossi; Anna\";Non presentato;02/07/2026;03/07/2026;100,00;25,00;20,00;55,00\r\n"
            "Totale;;;;;100,00;25,00;20,00;55,00\r\n");

  std::ostringstream none;
  // Without rows the header and a totals line of zeroes are still expected.
  WriteOpenBalancesCSV(none, OpenBalances{});
  EXPECT_EQ(none.str(), "\xEF\xBB\xBF" "Codice;Cliente;Stato;Dal;Al;Totale;Pagato;A carico del partner;Saldo\r\n"
                        "Totale;;;;;0,00;0,00;0,00;0,00\r\n");
}

}  // namespace
}  // namespace velmora::report
