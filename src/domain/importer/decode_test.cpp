// Decoding of import files: encodings, separators, headers, records and every whole-file refusal.
#include "domain/importer/decode.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::importer {
namespace {

const std::string kBOM = "\xEF\xBB\xBF";

// Gives the text "code: message" of a refusal, or "accepted" when the file decodes. Exceptions of
// other types are not caught and fail the test.
std::string Refusal(std::string_view kind, std::string_view bytes) {
  try {
    decodeCSV(kind, bytes);
  } catch (const decodeError& e) {
    return e.what();
  }
  return "accepted";
}

// n counted customer rows under a minimal header, with a blank line between every two.
std::string CustomerRows(int n) {
  // The blank lines make the file about twice as long as its number of records: 2000 rows take
  // 4001 lines and must still be accepted, so the limit can't be counting lines.
  std::string out = "cognome;nome\n";
  for (int i = 0; i < n; ++i) out += "Rossi" + std::to_string(i) + ";Anna\n\n";
  return out;
}

TEST(ImportDecode, WholeFileRefusals) {
  struct Case {
    std::string name, kind, bytes, want;
  };
  // Has no valid header either, yet the size is what gets reported, since it is checked before
  // anything is decoded.
  std::string big(kMaxFileBytes + 1, 'a');
  const std::vector<Case> cases = {
      {"over 5 MiB", "customers", big, "file_too_large: Il file supera i 5 MB."},
      {"only a byte order mark", "customers", kBOM, "empty_file: Il file è vuoto."},
      {"mark and blank lines", "customers", kBOM + "\r\n  \n\t\n", "empty_file: Il file è vuoto."},
      {"header only", "customers", "cognome;nome\n", "empty_file: Il file non contiene righe da importare."},
      {"rows of separators only", "customers", "cognome;nome\n;;\n ; \n",
       "empty_file: Il file non contiene righe da importare."},
      {"duplicate through an alias", "customers", "cognome;email;Mail\nRossi;a@b.it;c@d.it\n",
       "duplicate_column: La colonna email compare più di una volta."},
      {"no last name", "customers", "nome;email\nAnna;a@b.it\n",
       "missing_column: Manca la colonna obbligatoria cognome."},
      {"no last name and no spot: last name first", "season_passes", "nome\nAnna\n",
       "missing_column: Manca la colonna obbligatoria cognome."},
      {"no spot", "season_passes", "cognome;nome\nRossi;Anna\n", "missing_column: Manca la colonna obbligatoria posto."},
      // Its first line holds no separator, so the semicolon is taken and the header is one cell.
      {"comma file after a blank line", "customers", "\ncognome,nome\nRossi,Anna\n",
       "missing_column: Manca la colonna obbligatoria cognome."},
      {"quote never closed", "customers", "cognome;note\nRossi;ok\nBianchi;\"aperta\nsenza fine\n",
       "invalid_csv: Riga 3 non leggibile: controlla le virgolette."},
      {"header quote never closed", "customers", "\"cognome;nome\n", "invalid_csv: Impossibile leggere l'intestazione del file."},
      {"one customer row too many", "customers", CustomerRows(2001), "too_many_rows: Il file supera le 2000 righe."},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.kind, c.bytes), c.want) << c.name;

  EXPECT_EQ(decodeCSV("customers", CustomerRows(2000)).rows.size(), 2000u);
  // Season passes have their own lower limit, so 501 rows are refused here while customers may
  // have 2000.
  std::string passes = "cognome;posto\n";
  for (int i = 0; i < 501; ++i) passes += "Rossi;A" + std::to_string(i) + "\n";
  EXPECT_EQ(Refusal("season_passes", passes), "too_many_rows: Il file supera le 500 righe.");
  // The limit counts the bytes given, the mark included: exactly 5 MiB is read.
  std::string exact = "cognome\nRossi\n";
  // The padding forms a last line of spaces only, which is dropped as blank, so one row remains.
  exact += std::string(kMaxFileBytes - exact.size(), ' ');
  EXPECT_EQ(decodeCSV("customers", exact).rows.size(), 1u);
}

TEST(ImportDecode, SeparatorIsTheCommonestOnTheFirstLine) {
  struct Case {
    std::string line;
    char want;
  };
  // "a,b;c" and "a\t,b;c" are ties, which the semicolon wins. In the quoted case the three
  // semicolons are hidden by the quotes and two commas decide. In the case with two lines only the
  // one comma of the first line counts.
  const std::vector<Case> cases = {
      {"a,b;c", ';'},  {"a,b,c;d", ','}, {"a\tb\tc", '\t'}, {"\"x;y;z;w\",b,c", ','},
      {"abc", ';'},    {"", ';'},        {"a,b\nc;d;e;f", ','}, {"a\t,b;c", ';'},
  };
  for (const auto& c : cases) EXPECT_EQ(detectSeparator(c.line), c.want) << c.line;
}

TEST(ImportDecode, HeadersResolveThroughTheirNormalForm) {
  struct Case {
    std::string header, normal, column;
  };
  // An empty column means that the header is not recognised. "N° posto" shows that the match is on
  // the whole normal form: "n_posto" is no alias, even though it contains "posto".
  const std::vector<Case> cases = {
      {"E-mail", "e_mail", "email"},
      {"  Data del consenso ", "data_del_consenso", "data_consenso"},
      {"Cell.", "cell", "telefono"},
      {"N° posto", "n_posto", ""},
      {"--!!", "", ""},
      {"Cognome", "cognome", "cognome"},
      {"ÉTICHETTE", "etichette", "etichette"},
      {"_Ombrellone_", "ombrellone", "posto"},
  };
  // The season pass table is needed because "_Ombrellone_" resolves to a column that customers
  // lack.
  const auto& passes = columnsOf(KindSeasonPasses);
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeHeader(c.header), c.normal) << c.header;
    EXPECT_EQ(canonicalColumn(passes, c.header), c.column) << c.header;
  }
  // Spot columns are not customer columns.
  EXPECT_EQ(canonicalColumn(columnsOf(KindCustomers), "Ombrellone"), "");
}

TEST(ImportDecode, RecordsKeepTheirLinesAndRecognisedCells) {
  const std::string text =
      kBOM +
      "Cognome;Nome;E-Mail;Cellulare;Colonna libera con un nome davvero troppo lungo per starci\r\n"
      "Rossi ; Anna ;anna@example.com;333 1234567;ignorata\r\n"
      ";;;;solo qui\r\n"
      "\r\n"
      "\"Bianchi\";\"Maria \"\"Mary\"\"\";;;\r\n"
      "Verdi;\"su due\r\nrighe\";x@y.it;;\r\n"
      "Neri;a\"b;;;;;oltre\r\n"
      "Gialli;\"c\"d\"\r\n";
  auto t = decodeCSV("customers", text);
  EXPECT_FALSE(t.converted);
  // Only the three bytes of the mark are gone. The CR LF pairs stay in the stored text, even
  // though a quoted break becomes LF in the value.
  EXPECT_EQ(t.text, text.substr(3));
  EXPECT_EQ(t.columns, (std::vector<std::string>{"cognome", "nome", "email", "telefono", ""}));
  // Cut after 40 code points, with the ellipsis added.
  EXPECT_EQ(t.unknown, (std::vector<std::string>{"Colonna libera con un nome davvero tropp…"}));
  ASSERT_EQ(t.rows.size(), 5u);
  EXPECT_EQ(t.rows[0].line, 2);
  EXPECT_EQ(t.rows[0]["cognome"], "Rossi");
  EXPECT_EQ(t.rows[0]["nome"], "Anna");
  EXPECT_EQ(t.rows[0]["telefono"], "333 1234567");
  // The cell "ignorata" stands under a column without a canonical name. It must be left out, not
  // stored under an empty key.
  EXPECT_FALSE(t.rows[0].values.contains(""));
  EXPECT_EQ(t.rows[1].line, 5);
  EXPECT_EQ(t.rows[1]["nome"], "Maria \"Mary\"");
  EXPECT_EQ(t.rows[2].line, 6);
  EXPECT_EQ(t.rows[2]["nome"], "su due\nrighe");
  // This row has seven fields under a header of five. The extra ones, with "oltre" at the end, are
  // ignored without a refusal.
  EXPECT_EQ(t.rows[3].line, 8);
  EXPECT_EQ(t.rows[3]["nome"], "a\"b");
  EXPECT_EQ(t.rows[4]["nome"], "c\"d");
  // The file has no such column, so the lookup gives an empty string.
  EXPECT_EQ(t.rows[4]["lingua"], "");

  // Decoding the stored text again gives the same records.
  auto again = decodeCSV("customers", t.text);
  ASSERT_EQ(again.rows.size(), t.rows.size());
  // Line numbers are compared too, so positions reported for the upload also hold for the stored
  // text.
  for (std::size_t i = 0; i < t.rows.size(); ++i) {
    EXPECT_EQ(again.rows[i].line, t.rows[i].line);
    EXPECT_EQ(again.rows[i].values, t.rows[i].values);
  }
}

TEST(ImportDecode, BytesThatAreNotUTF8AreReadAsWindows1252) {
  EXPECT_EQ(fromWindows1252("Citt\xE0"), "Città");
  EXPECT_EQ(fromWindows1252("\x80"), "€");
  // 0x81 is not assigned in the code page. It keeps its number as a code point, which takes two
  // bytes in UTF-8.
  EXPECT_EQ(fromWindows1252("\x81"), "\xC2\x81");
  EXPECT_EQ(fromWindows1252("l\x92ombra \x96 \x9F"), "l’ombra – Ÿ");
  EXPECT_EQ(fromWindows1252("\xFF"), "ÿ");

  // The literal is split after \x92 because the A of "Amico" is a hexadecimal digit and would
  // otherwise become part of the escape.
  auto t = decodeCSV("customers", "cognome;note\nD\x92" "Amico;Citt\xE0\n");
  EXPECT_TRUE(t.converted);
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0]["cognome"], "D’Amico");
  EXPECT_EQ(t.rows[0]["note"], "Città");
  // The converted text is valid UTF-8, so decoding it again takes it as it is and does not convert
  // it twice.
  EXPECT_FALSE(decodeCSV("customers", t.text).converted);

  // Accepted as uploaded, the converted text outgrows the limit when read again.
  std::string legacy = "cognome\nRossi\n";
  while (legacy.size() < 5'000'000) legacy += "\xE0" "a";
  // The upload has 5,000,000 bytes, below the limit of 5,242,880. Nearly half of them are 0xE0,
  // which takes two bytes in UTF-8, so the text grows to about 7.5 million.
  auto big = decodeCSV("customers", legacy);
  EXPECT_GT(big.text.size(), kMaxFileBytes);
  EXPECT_EQ(Refusal("customers", big.text), "file_too_large: Il file supera i 5 MB.");
}

TEST(ImportDecode, TemplatesListTheCanonicalColumns) {
  EXPECT_EQ(Template("customers"),
            kBOM + "cognome;nome;email;telefono;lingua;note;etichette;consenso_marketing;data_consenso;"
                   "versione_informativa\n");
  EXPECT_EQ(Template("season_passes"),
            kBOM + "cognome;nome;email;telefono;lingua;note;etichette;consenso_marketing;data_consenso;"
                   "versione_informativa;posto;pacchetto;dal;al;fascia\n");
  // A template is itself a header the decoder accepts.
  EXPECT_EQ(Refusal("season_passes", Template("season_passes")), "empty_file: Il file non contiene righe da importare.");
}

}  // namespace
}  // namespace velmora::importer
