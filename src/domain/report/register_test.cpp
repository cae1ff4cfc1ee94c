// The agreements register built from its sources: which agreements enter, their category, order,
// counters and the text of their conditions; and its CSV.
#include <sstream>

#include <gtest/gtest.h>

#include "domain/report/service.h"

namespace velmora::report {
namespace {

using calendar::Date;

Date D(const char* s) { return Date::Parse(s); }

// Builds an agreement that is active and otherwise untouched: no partner, category, dates, seasons
// or documents. Each test then sets only the fields it is about, and a test of an inactive
// agreement has to switch Active off itself.
store::Agreement Agreement(std::string id, std::string name) {
  store::Agreement a;
  a.ID = std::move(id);
  a.Name = std::move(name);
  a.Active = true;
  return a;
}

// Table test of the conditions sentence. Each case changes one fresh agreement and compares the
// whole string, so the order of the phrases and the full stop between them are checked along with
// the words. An agreement with no conditions gives an empty string, not a placeholder.
TEST(ConditionsText, PhrasesInOrder) {
  const std::map<std::string, std::string> packs{{"p1", "Ombrellone"}, {"p2", "Lettino"}};
  struct Case {
    const char* name;
    std::function<void(store::Agreement&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", [](store::Agreement&) {}, ""},
      {"pack price without name or per",
       [](store::Agreement& a) { a.PackPrices = store::JSON(R"([{"pack_id":"zz","amount":1200}])"); },
       "Prezzo fisso pack: 12,00 € al giorno"},
      {"pack price then action on the other packs",
       [](store::Agreement& a) {
         // Amounts are in cents, so 500 reads 5,00 €. A known pack is called by its name from
         // packs, while the unknown "zz" above falls back to the word "pack". Because a pack price
         // is set, the percentage that follows is said to cover the other packs.
         a.PackPrices = store::JSON(R"([{"pack_id":"p1","amount":500,"per":"booking"}])");
         a.Action = store::JSON(R"({"type":"percent_off","percent":"10"})");
       },
       "Prezzo fisso Ombrellone: 5,00 € per prenotazione. Sconto del 10% sugli altri pack"},
      {"amount off without per", [](store::Agreement& a) { a.Action = store::JSON(R"({"type":"amount_off","amount":250})"); },
       "Sconto di 2,50 € per prenotazione"},
      {"amount off of 0", [](store::Agreement& a) { a.Action = store::JSON(R"({"type":"amount_off","amount":0})"); }, ""},
      {"percent past two decimals",
       [](store::Agreement& a) { a.Action = store::JSON(R"({"type":"percent_off","percent":"12.345"})"); }, ""},
      {"percent with a trailing zero",
       [](store::Agreement& a) { a.Action = store::JSON(R"({"type":"percent_off","percent":"12.50"})"); },
       "Sconto del 12,5%"},
      {"factor", [](store::Agreement& a) { a.Action = store::JSON(R"({"type":"multiply","factor":"0.90"})"); },
       "Prezzo moltiplicato per 0,9"},
      {"free days", [](store::Agreement& a) { a.Action = store::JSON(R"({"type":"free_days","every":7,"free":1})"); },
       "Ogni 7 giorni, 1 gratis"},
      {"scope with only unknown packs",
       [](store::Agreement& a) { a.Scope = store::JSON(R"({"pack_ids":["zz"]})"); }, "Solo per: . Extra esclusi"},
      {"scope sorted, extras",
       [](store::Agreement& a) { a.Scope = store::JSON(R"({"pack_ids":["p1","p2"],"apply_to_extras":true})"); },
       "Solo per: Lettino, Ombrellone. Anche sugli extra"},
      {"validity both", [](store::Agreement& a) { a.ValidFrom = D("2025-06-01"), a.ValidTo = D("2025-09-30"); },
       "Valida dal 01/06/2025 al 30/09/2025"},
      {"validity end only", [](store::Agreement& a) { a.ValidTo = D("2025-09-30"); }, "Valida fino al 30/09/2025"},
      {"quota of 0 and a reservation without release days",
       [](store::Agreement& a) { a.Quota = store::JSON(R"({"max_per_day":0,"reserved_per_day":2})"); },
       "Massimo 0 postazioni per mezza giornata. 2 postazioni riservate fino a 3 giorni prima"},
      {"reservation of 0", [](store::Agreement& a) { a.Quota = store::JSON(R"({"reserved_per_day":0})"); }, ""},
      {"requirement and channels",
       [](store::Agreement& a) {
         a.Requirement = "Tessera";
         // "desk" has a label and becomes "cassa"; "phone" has none and is printed as it is.
         a.Channels = store::JSON(R"(["desk","phone"])");
       },
       "Requisito: Tessera. Canali: cassa, phone"},
      {"unreadable documents are skipped",
       [](store::Agreement& a) {
         // Two ways to be unreadable: the first text is not JSON, the second is valid JSON with a
         // number where a list belongs. Both phrases drop out without an exception and the
         // requirement still appears.
         a.Action = store::JSON("{nope");
         a.Scope = store::JSON(R"({"pack_ids":7})");
         a.Requirement = "Tessera";
       },
       "Requisito: Tessera"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agreement for each case, so nothing set by an earlier case carries over.
    auto a = Agreement("a", "A");
    c.set(a);
    EXPECT_EQ(ConditionsText(a, packs), c.want);
  }
}

// Eight agreements go in and five come out. The fixtures differ in one reason each for entering,
// staying out or landing in a category, and the stray booking checks that an unknown agreement
// adds to no counter.
TEST(AgreementsRegister, EntriesCategoriesAndTotals) {
  RegisterSources in;
  in.Period = {D("2025-06-01"), D("2025-06-30")};
  store::Partner hotel, body;
  hotel.ID = "ph";
  hotel.Name = "Hotel Sole";
  hotel.Kind = "struttura_ricettiva";
  body.ID = "pe";
  body.Name = "Comune";
  body.Kind = "ente";
  in.Partners = {{"ph", hotel}, {"pe", body}};
  store::CustomerCategory prot;
  prot.ID = "cp";
  prot.Name = "Disabili";
  // This category also belongs to an agreement with a hotel partner (a5), which shows that the
  // customer category's register category wins over the one derived from the partner's kind.
  prot.RegisterCategory = "protected";
  in.Categories = {{"cp", prot}};

  // Inactive and expired on 1 May, before the period starts, yet it enters the register because a
  // booking of the period refers to it. The next one, inactive without bookings, stays out.
  auto used_inactive = Agreement("a1", "Zeta");
  used_inactive.Active = false;
  used_inactive.ValidTo = D("2025-05-01");
  used_inactive.PartnerID = "ph";
  used_inactive.Target = "partner";
  auto unused_inactive = Agreement("a2", "Inattiva");
  unused_inactive.Active = false;
  auto future = Agreement("a3", "Futura");
  // Starts the day after the period ends, so it is left out although active.
  future.ValidFrom = D("2025-07-01");
  auto open = Agreement("a4", "Aperta");
  open.PartnerID = "pe";
  auto category = Agreement("a5", "Tutelati");
  category.CustomerCategoryID = "cp";
  category.PartnerID = "ph";
  auto own = Agreement("a6", "Residenti");
  // A register category set on the agreement itself is used directly, with no partner or customer
  // category behind it.
  own.RegisterCategory = "residents";
  auto other_season = Agreement("a7", "Altra stagione");
  // Its season list does not hold "s1", so it is out for as long as a season is given.
  other_season.SeasonIDs = store::JSON(R"(["s2"])");
  // Listed last but sorted before Zeta, which proves that names are ordered inside a category.
  auto hotel_b = Agreement("a8", "Albergo");
  hotel_b.PartnerID = "ph";
  in.Agreements = {used_inactive, unused_inactive, future, open, category, own, other_season, hotel_b};
  in.SeasonID = "s1";

  store::AffiliationReportBooking b;
  b.AgreementID = "a1";
  // The stay runs from 28 May to 2 June, so only 1 and 2 June fall in the period: 2 days by 2
  // units make 4 spot days. The revenue is not cut in proportion and stays at the full 10000.
  b.StartsOn = D("2025-05-28");
  b.EndsOn = D("2025-06-02");
  b.Units = 2;
  b.PartyAdults = 2;
  b.PartyChildren = 1;
  b.TotalAmount = 10000;
  b.PriceSnapshot = store::JSON(R"({"discounts":[{"source":"agreement:a1","amount":-1500}]})");
  // The copy still names agreement a1 in its price snapshot, but its own AgreementID matches
  // nothing. Zeta's discount must therefore stay 1500 and not double.
  auto stray = b;
  stray.AgreementID = "gone";
  in.Bookings = {b, stray};

  auto r = BuildAgreementsRegister(in);
  std::vector<std::string> got;
  for (const auto& e : r.Entries) got.push_back(e.RegisterCategory + ":" + e.Name);
  // Categories follow the register's own order, not the alphabet, and names are sorted within each
  // one.
  EXPECT_EQ(got, (std::vector<std::string>{"residents:Residenti", "accommodation:Albergo", "accommodation:Zeta",
                                           "protected:Tutelati", "other:Aperta"}));
  const auto& zeta = r.Entries[2];
  EXPECT_EQ(zeta.PartnerName, "Hotel Sole");
  EXPECT_EQ(zeta.Bookings, 1);
  EXPECT_EQ(zeta.SpotDays, 4);  // two days inside the period, two units
  EXPECT_EQ(zeta.People, 3);
  EXPECT_EQ(zeta.Revenue, 10000);
  EXPECT_EQ(zeta.Discount, 1500);
  EXPECT_EQ(registerRecipients(zeta.Target, zeta.PartnerName, zeta.CustomerCategoryName), "Ospiti di Hotel Sole");
  EXPECT_EQ(registerRecipients("", "", ""), "Singoli clienti");
  EXPECT_EQ(r.Entries[3].CustomerCategoryName, "Disabili");

  std::vector<std::string> cats;
  for (const auto& t : r.ByCategory) cats.push_back(t.RegisterCategory + "=" + std::to_string(t.Agreements));
  EXPECT_EQ(cats, (std::vector<std::string>{"residents=1", "accommodation=2", "protected=1", "other=1"}));
  EXPECT_EQ(r.Totals.Agreements, 5);
  EXPECT_EQ(r.Totals.Bookings, 1);  // the stray agreement's booking counts nowhere
  EXPECT_EQ(r.Totals.Discount, 1500);

  // Without a season the season lists are not looked at.
  in.SeasonID.clear();
  // Agreement a7 comes back, making six; a2 and a3 stay out for reasons that have nothing to do
  // with seasons.
  EXPECT_EQ(BuildAgreementsRegister(in).Entries.size(), 6u);

  // Partners and categories stay filled in, to show that they create no rows by themselves.
  in.Agreements.clear();
  in.Bookings.clear();
  auto empty = BuildAgreementsRegister(in);
  EXPECT_TRUE(empty.Entries.empty());
  EXPECT_TRUE(empty.ByCategory.empty());
  EXPECT_EQ(empty.Totals.Agreements, 0);
}

TEST(AgreementsRegister, CSV) {
  AgreementsRegister r;
  RegisterEntry e;
  e.Agreements = 1;
  // A leading equals sign would be read as a formula by a spreadsheet, so the expected output has
  // an apostrophe before it.
  e.Name = "=Hotel";
  e.Target = "partner";
  e.PartnerName = "Hotel Sole";
  e.RegisterCategory = "accommodation";
  e.ValidFrom = D("2025-06-01");
  e.Bookings = 2;
  e.Revenue = 12345;
  r.Entries = {e};
  RegisterCategoryTotal t;
  // Copies only the counters part of the entry, leaving the other fields of the total alone. The
  // category and grand totals thus carry the same figures as the single entry.
  static_cast<RegisterCounters&>(t) = e;
  t.RegisterCategory = "accommodation";
  r.ByCategory = {t};
  r.Totals = e;
  std::ostringstream out;
  WriteAgreementsRegisterCSV(out, r);
  // The byte order mark lets spreadsheets recognise UTF-8. Fields are split by semicolons because
  // the comma is the decimal sign, lines end in CRLF, and a missing end date leaves its field
  // empty.
  EXPECT_EQ(out.str(),
            "\xEF\xBB\xBF"
            "Categoria;Convenzione;Codice;Destinatari;Condizioni;Dal;Al;Prenotazioni;Giorni-postazione;Persone;"
            "Incasso;Sconto concesso\r\n"
            "Strutture ricettive;'=Hotel;;Ospiti di Hotel Sole;;01/06/2025;;2;0;0;123,45;0,00\r\n"
            "Totale Strutture ricettive;1 convenzioni;;;;;;2;0;0;123,45;0,00\r\n"
            "Totale generale;1 convenzioni;;;;;;2;0;0;123,45;0,00\r\n");
}

}  // namespace
}  // namespace velmora::report
