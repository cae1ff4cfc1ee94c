/*
 * Checks the receipt-printer documents by turning their byte streams into readable text with Dump
 * and comparing that text, whole or in fragments. The builders header, receipt and ticket return
 * fixed sample documents, and tests that need a variant change a local copy. Layouts use
 * designated initialisers, so a setting left out takes its default. Label and value lines are
 * padded to the full paper width, 32 characters on 58 mm and 48 on 80 mm, so a longer label or
 * amount changes the expected spaces. The tests share no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "calendar/zone.h"
#include "core/time.h"
#include "escpos/dump.h"
#include "printout/printout.h"

namespace velmora::printout {
namespace {

using escpos::Dump;

// The literal must be a valid RFC 3339 instant, since the parse result is dereferenced without a
// check.
Instant at(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

// Moves on one character after each match, so overlapping matches count too. Text inside a longer
// line also counts, which is why some callers put the quotes or the line end into the needle.
std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The fields are filled by position: name, address, VAT number, phone. All four are strings, so
// reordering them in Header would still compile and print values under the wrong label.
Header header() { return {"Lido Azzurro", "Via Roma 1, 47921 Rimini (RN)", "IT01234567890", "0541 123456"}; }

// Amounts are in cents. The two lines add up to the total, 2500 + 1000 = 3500, and the VAT line
// splits the same sum at 22%: 2869 taxable + 631 tax = 3500.
ReceiptDoc receipt() {
  ReceiptDoc d;
  d.Header = header();
  d.Number = "2025/0042";
  d.Date = at("2025-07-25T07:05:00Z");
  d.Location = "Europe/Rome";
  d.BookingCode = "BK7QX2";
  // The amount belongs to the whole line, not to one piece: two Lettino print as 10,00. The first
  // line has quantity 1 and so prints no count before its label.
  d.Lines = {{"Ombrellone A12", 1, 2500}, {"Lettino", 2, 1000}};
  d.Total = 3500;
  d.VAT = {{2200, 2869, 631}};
  d.PaymentMethod = "Contanti";
  d.Operator = "Giulia";
  return d;
}

// Compares the entire stream, so moving, adding or dropping one command fails here. \xD5 is the
// euro sign in code page 858, written as the dump's escape text and not as a raw byte. TOTALE is
// double height only (SIZE 1x2), so it still fills 32 columns: 6 for the label, 19 spaces, 7 for
// the amount.
TEST(ReceiptTest, LaidOutByteForByte) {
  const auto got = Dump(Receipt(receipt(), {.PaperWidthMM = 58, .FeedLines = 3, .DrawerPin = 2}));
  EXPECT_EQ(got,
            "INIT\nCODEPAGE 19\n"
            "ALIGN 1\nBOLD 1\nSIZE 2x2\nTEXT \"Lido Azzurro\"\nSIZE 1x1\nBOLD 0\n"
            "TEXT \"Via Roma 1, 47921 Rimini (RN)\"\nTEXT \"P.IVA IT01234567890\"\nTEXT \"Tel. 0541 123456\"\n"
            "ALIGN 0\nTEXT \"================================\"\n"
            "ALIGN 1\nBOLD 1\nTEXT \"RICEVUTA NON FISCALE\"\nBOLD 0\nALIGN 0\n"
            "TEXT \"N.                     2025/0042\"\n"
            "TEXT \"Data            25/07/2025 09:05\"\n"
            "TEXT \"Codice                    BK7QX2\"\n"
            "TEXT \"--------------------------------\"\n"
            "TEXT \"Ombrellone A12           \\xD5 25,00\"\n"
            "TEXT \"2 x Lettino              \\xD5 10,00\"\n"
            "TEXT \"--------------------------------\"\n"
            "BOLD 1\nSIZE 1x2\nTEXT \"TOTALE                   \\xD5 35,00\"\nSIZE 1x1\nBOLD 0\n"
            "TEXT \"IVA 22% su \\xD5 28,69        \\xD5 6,31\"\n"
            "TEXT \"Pagamento               Contanti\"\n"
            "TEXT \"Operatore                 Giulia\"\n"
            "FEED 1\nALIGN 1\nTEXT \"Documento non fiscale\"\nALIGN 0\n"
            "FEED 1\nALIGN 1\nFONTB 1\nTEXT \"Velmora\"\nFONTB 0\nALIGN 0\n"
            "FEED 3\nCUT partial\nDRAWER 2\n");
}

TEST(ReceiptTest, CopiesCarryTheMarkAndTheDrawerOpensOnce) {
  // Each copy is a full document with its own INIT, footer and cut, hence 3 of each. The first is
  // the original, which leaves 2 marks.
  const auto got = Dump(Receipt(receipt(), {.PaperWidthMM = 80, .Copies = 3, .DrawerPin = 5}));
  EXPECT_EQ(count(got, "INIT\n"), 3u);
  EXPECT_EQ(count(got, "TEXT \"*** COPIA ***\""), 2u);
  EXPECT_EQ(count(got, "TEXT \"Velmora\"\n"), 3u);
  EXPECT_EQ(count(got, "CUT partial\n"), 3u);
  EXPECT_EQ(count(got, "DRAWER"), 1u);
  // Both searches must stop at the same place, which proves that the drawer command directly
  // follows the first cut and comes before the second copy starts.
  EXPECT_EQ(got.find("CUT partial\nDRAWER 5\nINIT\n"), got.find("CUT partial\n"));
  EXPECT_LT(got.find("COPIA"), got.rfind("INIT"));
  // Searching from 1 skips the INIT that opens the stream and finds the one of the second copy.
  // The first mark must lie after it, so the original carries none.
  EXPECT_GT(got.find("COPIA"), got.find("INIT", 1));

  // A reprint of the whole job: every copy says so, and the drawer never opens.
  const auto again = Dump(Receipt(receipt(), {.PaperWidthMM = 80, .Copies = 2, .DrawerPin = 5, .Reprint = true}));
  // With Reprint set the first copy is marked as well: 2 copies give 2 marks, where 3 copies of a
  // first printing also gave 2.
  EXPECT_EQ(count(again, "TEXT \"*** COPIA ***\""), 2u);
  EXPECT_LT(again.find("COPIA"), again.find("RICEVUTA"));
  EXPECT_EQ(count(again, "DRAWER"), 0u);

  const auto none = Dump(Receipt(receipt(), {.CutMode = "none", .DrawerPin = 0}));
  EXPECT_EQ(count(none, "CUT"), 0u);
  EXPECT_EQ(count(none, "DRAWER"), 0u);
}

TEST(LayoutTest, InvalidSettings) {
  struct Case {
    Layout layout;
    std::string want;
  };
  const Case cases[] = {
      {{.PaperWidthMM = 57, .CharsPerLine = 99, .Copies = 9}, "templates: invalid layout: paper width 57"},
      {{.CharsPerLine = 70}, "templates: invalid layout: chars per line 70"},
      {{.Codepage = "utf8"}, "templates: invalid layout: codepage \"utf8\""},
      {{.CutMode = "half"}, "templates: invalid layout: cut \"half\""},
      {{.FeedLines = 11}, "templates: invalid layout: feed lines 11"},
      {{.Copies = 4}, "templates: invalid layout: copies 4"},
      {{.DrawerPin = 3}, "templates: invalid layout: drawer pin 3"},
  };
  for (const auto& c : cases) {
    try {
      Receipt(receipt(), c.layout);
      // Reached only when nothing was thrown; without it a bad setting that was accepted would
      // pass the test.
      ADD_FAILURE() << c.want;
    } catch (const errors::Error& e) {
      // The text pins the offending setting and its value, while errors::Is proves that callers
      // can still recognise the sentinel after the setting has been added.
      EXPECT_EQ(std::string(e.what()), c.want);
      EXPECT_TRUE(errors::Is(e, ErrInvalidLayout));
    }
  }
}

// The header stays empty because the ticket tests look only at the part below it. The pack and the
// extras make up the total: 2500 + 1000 = 3500.
TicketDoc ticket() {
  TicketDoc d;
  d.Number = "#042";
  d.Date = calendar::Date::FromYMD(2025, 7, 25);
  d.IssuedAt = at("2025-07-25T06:30:00Z");
  d.Location = "Europe/Rome";
  d.Zone = "Prima fila";
  d.Spot = "A12";
  d.Holder = "Mario Rossi";
  d.Formula = "Giornata intera";
  d.Pack = "Ombrellone + 2 lettini";
  d.PackAmount = 2500;
  d.Extras = {{"Lettino", 2, 1000}};
  d.Total = 3500;
  d.VAT = {{2200, 2869, 631}};
  d.PaymentMethod = "Carta";
  d.BookingCode = "BK7QX2";
  d.QRPayload = "GATE2TOKEN";
  d.Notes = "Buona giornata";
  return d;
}

TEST(TicketTest, Body) {
  const auto got = Dump(Ticket(ticket(), {.PaperWidthMM = 80}));
  // The QR code carries QRPayload, while the bold text under it is the booking code for reading by
  // eye. Issue time 06:30 UTC prints as 08:30, Rome summer time.
  const std::string body =
      "ALIGN 1\nBOLD 1\nSIZE 2x1\nTEXT \"BIGLIETTO #042\"\nSIZE 1x1\nBOLD 0\nALIGN 0\n"
      "TEXT \"Giorno                                25/07/2025\"\n"
      "TEXT \"Emesso                          25/07/2025 08:30\"\n"
      "TEXT \"------------------------------------------------\"\n"
      "TEXT \"Zona                                  Prima fila\"\n"
      "BOLD 1\nTEXT \"Postazione                                   A12\"\nBOLD 0\n"
      "TEXT \"Nome                                 Mario Rossi\"\n"
      "TEXT \"Formula                          Giornata intera\"\n"
      "TEXT \"------------------------------------------------\"\n"
      "TEXT \"Ombrellone + 2 lettini                   \\xD5 25,00\"\n"
      "TEXT \"2 x Lettino                              \\xD5 10,00\"\n"
      "TEXT \"------------------------------------------------\"\n"
      "BOLD 1\nSIZE 1x2\nTEXT \"TOTALE                                   \\xD5 35,00\"\nSIZE 1x1\nBOLD 0\n"
      "TEXT \"IVA 22% su \\xD5 28,69                        \\xD5 6,31\"\n"
      "TEXT \"Pagamento                                  Carta\"\n"
      "FEED 1\nALIGN 1\nQR size=6 ec=1 \"GATE2TOKEN\"\nFEED 1\n"
      "ALIGN 1\nBOLD 1\nTEXT \"BK7QX2\"\nBOLD 0\nALIGN 0\n"
      "TEXT \"------------------------------------------------\"\nTEXT \"Buona giornata\"\n"
      "ALIGN 1\nBOLD 1\nTEXT \"Non valido ai fini fiscali\"\nBOLD 0\nALIGN 0\n";
  // The rule in front and the feed behind anchor the fragment, so an extra line at either end of
  // the body also fails the search.
  EXPECT_NE(got.find("TEXT \"================================================\"\n" + body + "FEED 1\n"),
            std::string::npos)
      << got;
}

TEST(TicketTest, Variants) {
  // Sets all three flags at once to pin their order: the entry title, then REPRINT, then VOIDED.
  // This Reprint belongs to the ticket and is separate from the one in Layout.
  auto entry = ticket();
  entry.Entry = true;
  entry.Reprint = true;
  entry.Voided = true;
  entry.QRPayload.clear();
  auto got = Dump(Ticket(entry, {.PaperWidthMM = 58, .Locale = "en-GB"}));
  EXPECT_NE(got.find("TEXT \"ENTRY #042\"\nSIZE 1x1\nBOLD 0\nBOLD 1\nTEXT \"REPRINT\"\nBOLD 0\n"
                     "BOLD 1\nSIZE 2x1\nTEXT \"VOIDED\"\nSIZE 1x1\nBOLD 0\n"),
            std::string::npos)
      << got;
  // Spot still holds A12 here, so this shows that an entry ticket leaves the line out even when a
  // value is present.
  EXPECT_EQ(count(got, "Spot"), 0u);
  // Without a payload the QR code falls back to the booking code. Its size is 5 on 58 mm paper and
  // 6 on 80 mm.
  EXPECT_NE(got.find("QR size=5 ec=1 \"BK7QX2\"\nFEED 1\nALIGN 1\nBOLD 1\nTEXT \"BK7QX2\""), std::string::npos);

  auto bare = ticket();
  bare.Spot.clear();
  bare.QRPayload.clear();
  bare.BookingCode.clear();
  got = Dump(Ticket(bare, {.PaperWidthMM = 58}));
  // An ordinary ticket without a spot keeps the line and prints a placeholder in it, unlike the
  // entry ticket above.
  EXPECT_NE(got.find("BOLD 1\nTEXT \"Postazione          da assegnare\"\nBOLD 0\n"), std::string::npos) << got;
  // Neither a payload nor a booking code is left to encode, so the QR command is dropped instead
  // of being sent empty.
  EXPECT_EQ(count(got, "QR"), 0u);
}

TEST(ZSummaryTest, OpenAndClosed) {
  ZDoc d;
  d.Register = "Cassa 1";
  d.Session = "0190f3a2-7c1e-7abc-9def-00119a8b7c6d";
  d.OpenedAt = at("2025-07-25T06:00:00Z");
  d.Location = "Europe/Rome";
  d.Operators = {"Giulia", "Marco"};
  // The float counts towards the expected cash but not towards the takings: 10000 + 2000 = 12000
  // in ByMethod. That is why the expected total is 200,00 and the takings total 100,00.
  d.OpeningFloat = 10000;
  d.Takings = {{"Contanti", 0, 2000}, {"Carta", 0, 8000}};
  // Taxable plus tax gives the gross of each rate: 1818 + 182 = 2000 and 6557 + 1443 = 8000. The
  // summed lines are 8375 and 1625, which again make the 10000 of the takings.
  d.VAT = {{1000, 1818, 182, 2000}, {2200, 6557, 1443, 8000}};
  d.ByMethod = {{"Contanti", 0, 12000}, {"Carta", 0, 8000}};
  // ClosedAt is not set, so the summary is marked as not closed. Movements is empty, and its
  // section still prints with a line saying there are none.
  auto open = Dump(ZSummary(d, {.PaperWidthMM = 58}));
  EXPECT_NE(open.find("TEXT \"CHIUSURA DI CASSA (Z)\"\nTEXT \"*** NON CHIUSA ***\"\nBOLD 0\nALIGN 0\n"
                      "TEXT \"Cassa                    Cassa 1\"\n"
                      "TEXT \"Sessione                9A8B7C6D\"\n"
                      "TEXT \"Apertura        25/07/2025 08:00\"\n"
                      "TEXT \"Operatori: Giulia, Marco\"\n"
                      "TEXT \"--------------------------------\"\n"
                      "TEXT \"Fondo cassa             \\xD5 100,00\"\n"
                      "TEXT \"--------------------------------\"\n"
                      "BOLD 1\nTEXT \"Incassi per metodo\"\nBOLD 0\n"
                      "TEXT \"Contanti                 \\xD5 20,00\"\n"
                      "TEXT \"Carta                    \\xD5 80,00\"\n"
                      "BOLD 1\nTEXT \"Totale incassato        \\xD5 100,00\"\nBOLD 0\n"
                      "TEXT \"--------------------------------\"\n"
                      "BOLD 1\nTEXT \"Incassi per aliquota IVA\"\nBOLD 0\n"
                      "TEXT \"IVA 10%                  \\xD5 20,00\"\n"
                      "TEXT \"  Imponibile             \\xD5 18,18\"\n"
                      "TEXT \"  Imposta                 \\xD5 1,82\"\n"
                      "TEXT \"IVA 22%                  \\xD5 80,00\"\n"
                      "TEXT \"  Imponibile             \\xD5 65,57\"\n"
                      "TEXT \"  Imposta                \\xD5 14,43\"\n"
                      "BOLD 1\nTEXT \"Totale IVA inclusa      \\xD5 100,00\"\nBOLD 0\n"
                      "TEXT \"  Imponibile             \\xD5 83,75\"\n"
                      "TEXT \"  Imposta                \\xD5 16,25\"\n"
                      "TEXT \"--------------------------------\"\nBOLD 1\nTEXT \"Atteso per metodo\"\nBOLD 0\n"
                      "TEXT \"Contanti                \\xD5 120,00\"\n"
                      "TEXT \"Carta                    \\xD5 80,00\"\n"
                      "BOLD 1\nTEXT \"Totale atteso           \\xD5 200,00\"\nBOLD 0\n"
                      "TEXT \"--------------------------------\"\nBOLD 1\nTEXT \"Movimenti\"\nBOLD 0\n"
                      "TEXT \"  nessuno\"\nFEED 1\n"),
            std::string::npos)
      << open;
  EXPECT_EQ(count(open, "Contato"), 0u);
  auto one_rate = d;
  // With one rate left, the total over all rates would only repeat the figures above it, and the
  // line must vanish.
  one_rate.VAT.pop_back();
  EXPECT_EQ(count(Dump(ZSummary(one_rate, {.PaperWidthMM = 58})), "Totale IVA inclusa"), 0u);
  EXPECT_EQ(count(open, "DIFFERENZA"), 0u);

  d.ClosedAt = at("2025-07-25T18:00:00Z");
  // Cash counted is 11950 against 12000 expected, a difference of -50. The document carries that
  // difference as a field, so the two have to be kept in step here.
  d.Counted = {{"Contanti", 0, 11950}};
  d.Difference = -50;
  auto closed = Dump(ZSummary(d, {.PaperWidthMM = 58, .Locale = "de"}));
  EXPECT_EQ(count(closed, "NICHT ABGESCHLOSSEN"), 0u);
  EXPECT_NE(closed.find("TEXT \"Geschlossen     25/07/2025 20:00\"\n"), std::string::npos) << closed;
  EXPECT_NE(closed.find("BOLD 1\nTEXT \"Gez\\x84hlt gesamt          \\xD5 119,50\"\nBOLD 0\n"
                        "TEXT \"================================\"\nBOLD 1\nSIZE 1x2\n"
                        "TEXT \"DIFFERENZ                \\xD5 -0,50\"\nSIZE 1x1\nBOLD 0\n"),
            std::string::npos)
      << closed;
}

TEST(TestPageTest, ShowsTheDefaults) {
  TestDoc d{{}, "Banco", "192.168.1.50", 9100, at("2025-07-25T07:05:00Z"), "Europe/Rome"};
  // CharsPerLine and Codepage are left unset, so the page must show the values filled in for them,
  // 48 and CP858.
  auto got = Dump(TestPage(d, {.PaperWidthMM = 80}));
  EXPECT_NE(got.find("TEXT \"Carta                        80 mm, 48 caratteri\"\n"
                     "TEXT \"Codepage                                   CP858\"\n"
                     "TEXT \"Data                            25/07/2025 09:05\"\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("TEXT \"Indirizzo                      192.168.1.50:9100\"\n"), std::string::npos);
  // Compared as code page bytes, so this checks the character conversion as well as the layout.
  EXPECT_NE(got.find("TEXT \"\\x85\\x8A\\x82\\x8D\\x95\\x97 \\xB7\\xD4\\x90\\xDE\\xE3\\xEB \\x87 \\xA4 \\x81 \\xE1 \\xD5 "
                     "1.234,50\"\n"),
            std::string::npos);
  EXPECT_NE(got.find("QR size=6 ec=1 \"VELMORA-TEST\"\nFEED 1\nTEXT \"Se leggi questa pagina la stampante "
                     "funziona.\"\n"),
            std::string::npos);
  // the size 2x2 line and the tables are measured at the doubled width
  EXPECT_NE(got.find("SIZE 2x2\nTEXT \"Doppia\"\nSIZE 1x1\nALIGN 1\nTEXT \"<- center ->\"\nALIGN 2\nTEXT \"right\""),
            std::string::npos);

  // A table number set by hand is both sent to the printer and shown beside the code page name;
  // the page above, without one, shows the name alone.
  auto table = Dump(TestPage(d, {.PaperWidthMM = 58, .Codepage = "cp852", .CodepageTable = 46, .Locale = "fr-BE"}));
  EXPECT_NE(table.find("CODEPAGE 46\n"), std::string::npos);
  EXPECT_NE(table.find("TEXT \"Codepage        CP852 (ESC t 46)\"\n"), std::string::npos) << table;
  EXPECT_NE(table.find("PAGE DE TEST"), std::string::npos);
  EXPECT_NE(table.find("QR size=5"), std::string::npos);
}

TEST(FormatTest, Table) {
  EXPECT_EQ(FormatMoney(123456), "€ 1.234,56");
  // The minus sign stands after the euro sign, and cents below ten keep their leading zero.
  EXPECT_EQ(FormatMoney(-5), "€ -0,05");
  EXPECT_EQ(FormatMoney(0), "€ 0,00");
  EXPECT_EQ(FormatMoney(-1234567), "€ -12.345,67");
  EXPECT_EQ(FormatMoney(100000000), "€ 1.000.000,00");
  EXPECT_EQ(FormatRate(2200), "22%");
  // A trailing zero is dropped from the decimals, so 550 gives 5,5 while 425 keeps both digits.
  EXPECT_EQ(FormatRate(550), "5,5%");
  EXPECT_EQ(FormatRate(425), "4,25%");
  EXPECT_EQ(FormatRate(1000), "10%");
  EXPECT_EQ(FormatDate(calendar::Date::FromYMD(2025, 7, 5)), "05/07/2025");
  EXPECT_EQ(FormatDate(calendar::Date{}), "");
  EXPECT_EQ(FormatDateTime(at("2025-07-25T07:05:00Z"), "Europe/Rome"), "25/07/2025 09:05");
  // Seconds are cut off, not rounded: 07:05:59 stays 07:05. An empty zone means UTC.
  EXPECT_EQ(FormatDateTime(at("2025-07-25T07:05:59Z"), ""), "25/07/2025 07:05");
  EXPECT_EQ(ShortID("0190f3a2-7c1e-7abc-9def-00119a8b7c6d"), "9A8B7C6D");
  // An identifier with fewer than 8 characters left after removing the dashes is returned whole.
  EXPECT_EQ(ShortID("ab-c"), "ABC");
}

TEST(LabelTest, Languages) {
  struct Case {
    std::string_view locale, want;
  };
  // The language match is case-sensitive and needs two letters, so "EN" and "e" fall back to
  // Italian just as the unsupported "pt" does.
  const Case cases[] = {{"it", "COPIA"}, {"en-GB", "COPY"}, {"de", "KOPIE"}, {"fr-BE", "COPIE"},
                        {"EN", "COPIA"}, {"pt", "COPIA"},   {"e", "COPIA"},  {"", "COPIA"}};
  for (const auto& c : cases) EXPECT_EQ(Label(c.locale, "copy"), c.want) << c.locale;
  EXPECT_EQ(Label("en", "unknown_key"), "unknown_key");
}

}  // namespace
}  // namespace velmora::printout
