// Import rows: parsing of every column, the checks across rows, the report and write errors.
#include "domain/importer/rows.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "domain/availability/availability.h"
#include "domain/configerr/configerr.h"
#include "domain/pricing/types.h"
#include "store/errors.h"

namespace velmora::importer {
namespace {

// Validation judges consent dates against this moment, which makes 01/06/2026 today and 02/06/2026
// tomorrow in the row checks.
const Instant kNow = *ParseRFC3339("2026-06-01T08:00:00Z");

// Renders issues as "row column code" in list order, so comparisons pin the order too. An empty
// column leaves two spaces, as in "1  converted_encoding".
std::vector<std::string> Codes(const std::vector<Issue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(std::to_string(i.Row) + " " + i.Column + " " + i.Code);
  return out;
}

// fileReport comes first because validateRows adds its errors and Invalid to that report. Valid is
// filled in here, before the rows are moved out to the caller.
Report Validate(std::string_view kind, const std::string& csv, std::vector<row>* valid = nullptr) {
  auto t = decodeCSV(kind, csv);
  auto r = fileReport(t);
  auto rows = validateRows(kind, t, kNow, r);
  r.Valid = static_cast<int>(rows.size());
  if (valid) *valid = std::move(rows);
  return r;
}

TEST(ImportRows, WordsAndDates) {
  // Case, surrounding blanks and the accent make no difference: "Sì" and " SI " both read as true.
  for (auto yes : {"Sì", "X", "oui", "1", " SI "}) EXPECT_EQ(parseBool(yes), std::pair(true, true)) << yes;
  for (auto no : {"NO", "nein", "0", "Falso"}) EXPECT_EQ(parseBool(no), std::pair(false, true)) << no;
  EXPECT_FALSE(parseBool("forse").second);

  EXPECT_EQ(parseSlots("Giornata    intera").first, "FULL");
  EXPECT_EQ(parseSlots("Mattina").first, "AM");
  EXPECT_EQ(parseSlots("pomeriggio").first, "PM");
  EXPECT_FALSE(parseSlots("sera").second);

  struct Case {
    std::string cell, want;  // empty: refused
  };
  // Two-digit years split between 68 and 69: 31/12/68 is 2068, 5/7/69 is 1969. Single-digit day
  // and month pass with slashes but not with dots or year first. parseDate does not trim, hence
  // the refused leading blank.
  const std::vector<Case> dates = {
      {"2024-07-05", "2024-07-05"}, {"05/07/2024", "2024-07-05"}, {"5/7/2024", "2024-07-05"},
      {"05.07.2024", "2024-07-05"}, {"05-07-2024", "2024-07-05"}, {"05/07/24", "2024-07-05"},
      {"5/7/69", "1969-07-05"},     {"31/12/68", "2068-12-31"},   {"31/04/2024", ""},
      {"29/02/2023", ""},           {"29/02/2024", "2024-02-29"}, {"2024-7-5", ""},
      {" 05/07/2024", ""},          {"05/07/2024 ore 10", ""},    {"5.7.2024", ""},
  };
  for (const auto& c : dates) {
    auto [d, ok] = parseDate(c.cell);
    EXPECT_EQ(ok ? d.String() : "", c.want) << c.cell;
  }
}

TEST(ImportRows, EachRowIsCheckedColumnByColumnInOrder) {
  const std::string long_name(101, 'a');
  auto r = Validate("customers",
                    "cognome;nome;email;telefono;lingua;consenso_marketing;data_consenso\n"
                    ";" + long_name + ";senza-chiocciola;;;;\n"                 // line 2: three errors
                    "Rossi;Anna;anna@example.com;abc;es;forse;01/06/2026\n"   // line 3: today passes
                    "Bianchi;;;;;;02/06/2026\n"                                // line 4: tomorrow refused
                    "Verdi;;;;EN;sì;31/02/2026\n");                            // line 5
  // A bad cell does not stop its row: row 2 gives three errors, in column order.
  EXPECT_EQ(Codes(r.Errors), (std::vector<std::string>{
                                 "2 cognome required", "2 nome too_long", "2 email invalid_email",
                                 "3 telefono invalid_phone", "3 lingua invalid_locale",
                                 "3 consenso_marketing invalid_boolean", "4 data_consenso invalid_date",
                                 "5 data_consenso invalid_date"}));
  // Index 6 is row 4's error. Row 5 has the same code for a day that does not exist, so only the
  // message tells a future date apart.
  EXPECT_EQ(r.Errors[6].Message, "La data del consenso non può essere nel futuro.");
  EXPECT_EQ(r.Invalid, 4);
  EXPECT_EQ(r.Valid, 0);
  EXPECT_EQ(r.Rows, 4);
}

TEST(ImportRows, RepeatsInsideTheFileAreRefusedAfterTheFirst) {
  std::vector<row> valid;
  auto r = Validate("customers",
                    "cognome;email;telefono\n"
                    "Rossi;Anna@Example.com;\n"
                    "Bianchi;;+39 333 1234567\n"
                    "Verdi;;\n"
                    "Neri;anna@example.com;3331234567\n"
                    "Gialli;;\n"
                    "Blu;ANNA@example.com;\n",
                    &valid);
  // Row 5 collides with two different earlier rows, by email with row 2 and by phone with row 3,
  // where +39 333 1234567 and 3331234567 compare equal. Rows 4 and 6 have neither value, and
  // blanks are no repeats.
  EXPECT_EQ(Codes(r.Errors), (std::vector<std::string>{"5 email duplicate_in_file", "5 telefono duplicate_in_file",
                                                       "7 email duplicate_in_file"}));
  EXPECT_EQ(r.Valid, 4);
  ASSERT_EQ(valid.size(), 4u);
  EXPECT_EQ(valid[0].email, "anna@example.com");
  EXPECT_EQ(valid[0].has, (std::set<std::string>{"cognome", "email"}));

  // Season passes: one holder may repeat, a spot may not, whatever its case.
  r = Validate("season_passes",
               "cognome;email;posto;note;dal;al;fascia\n"
               "Rossi;a@b.it;A12;paga a rate;2026-06-01;2026-09-30;\n"
               "Rossi;a@b.it;a12;;;;\n"
               "Rossi;a@b.it;B1;;2026-09-30;2026-06-01;sera\n"
               "Rossi;a@b.it;B2;;ieri;2026-06-01;\n"
               "Rossi;a@b.it;B3;;2026-07-01;2026-07-01;mattina\n"
               "Rossi;a@b.it;B4;;31/12/1899;9999-12-31;\n",
               &valid);
  // Row 6 starts and ends on the same day and passes. In rows 5 and 7 unreadable or out-of-range
  // dates bring no extra invalid_range error.
  EXPECT_EQ(Codes(r.Errors), (std::vector<std::string>{"3 posto duplicate_in_file", "4 al invalid_range",
                                                       "4 fascia invalid_slot", "5 dal invalid_date",
                                                       "7 dal invalid_date", "7 al invalid_date"}));
  // 9999-12-31 is a real day, refused only for lying past the upper bound.
  EXPECT_EQ(r.Errors[5].Message, "Data fuori dall'intervallo ammesso, dal 1900-01-01 al 2200-12-31.");
  ASSERT_EQ(valid.size(), 2u);
  EXPECT_EQ(valid[0].passNotes, "paga a rate");
  EXPECT_EQ(valid[0].customer.Notes, "");
  EXPECT_EQ(valid[0].slots, "FULL");
  EXPECT_EQ(valid[1].slots, "AM");
}

TEST(ImportRows, TheReportCapsItsListsAndShowsFileWarnings) {
  std::string csv = "cognome;extra;nome\n";
  for (int i = 0; i < 501; ++i) csv += ";;Anna\n";
  auto r = Validate("customers", csv);
  EXPECT_EQ(r.Errors.size(), 500u);
  // The cap trims the list only; the count still has all 501 rows.
  EXPECT_EQ(r.Invalid, 501);
  EXPECT_EQ(r.Columns, (std::vector<std::string>{"cognome", "nome"}));

  // Byte 0x92 is not valid UTF-8 here and forces the conversion. The literal is split because A is
  // a hex digit and would be taken into the escape.
  auto t = decodeCSV("customers", "cognome;Colonna A;Colonna B\nD\x92" "Amico;1;2\n");
  auto upload = fileReport(t);
  EXPECT_EQ(Codes(upload.Warnings), (std::vector<std::string>{"1  converted_encoding", "1 Colonna A unknown_column",
                                                              "1 Colonna B unknown_column"}));
  // The text kept from the first decode is already converted, so decoding it again loses that
  // warning and repeats the unknown columns.
  auto preview = fileReport(decodeCSV("customers", t.text));
  EXPECT_EQ(Codes(preview.Warnings),
            (std::vector<std::string>{"1 Colonna A unknown_column", "1 Colonna B unknown_column"}));
}

TEST(ImportRows, WriteErrorsBecomeIssuesOrFailTheRun) {
  struct Case {
    std::string name;
    std::exception_ptr e;
    std::string want;  // "column code", or empty: not recognised
  };
  // The wrapped spot error shows that recognition looks through prefixes. A conflict's own detail,
  // x, is replaced by the general message, and a field with no column of its own gives an empty
  // column.
  const std::vector<Case> cases = {
      {"customer field", std::make_exception_ptr(configerr::Invalid("customer.phone", "Numero strano.")),
       "telefono invalid Numero strano."},
      {"unmapped field", std::make_exception_ptr(configerr::Invalid("guest_names", "No.")), " invalid No."},
      {"spot taken", std::make_exception_ptr(errors::Prefix("booking", std::make_exception_ptr(availability::ErrSpotUnavailable))),
       "posto spot_unavailable Il posto non è libero in tutte le date richieste."},
      {"no price", std::make_exception_ptr(pricing::ErrNoPrice),
       "pacchetto no_price Nessun prezzo configurato per questo pacchetto e periodo."},
      {"config conflict", std::make_exception_ptr(errors::WithDetail(configerr::ErrConfigConflict, "x")),
       " conflict La riga non può essere importata."},
      {"busy database", std::make_exception_ptr(store::ErrBusy), ""},
  };
  for (const auto& c : cases) {
    auto [issue, ok] = rowIssue(7, c.e);
    EXPECT_EQ(ok ? issue.Column + " " + issue.Code + " " + issue.Message : "", c.want) << c.name;
    if (ok) {
      EXPECT_EQ(issue.Row, 7) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora::importer
