/*
 * Exercises printing from the service down to the labels: choice of format, counting of reprints,
 * the cash drawer, and the full document of a sale and of an entry. The database tests run once
 * per dialect on a fixture that adds two more users and helpers writing rows straight into the
 * tables. A typical test issues a ticket, changes its surroundings with those helpers, then prints
 * and compares. The last test needs no database and checks addresses and labels alone. Print
 * counts build up within a test, so the order of reprints matters.
 */
#include <future>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/ticketing/fixture_testing.h"
#include "store/tickets.h"

namespace velmora::ticketing {
namespace {

// Adds a manager, who may reprint, and a viewer, who may only print, to the cashier of the base
// fixture.
class Printing : public TicketTest {
 protected:
  void SetUp() override {
    TicketTest::SetUp();
    // A skip raised in the base SetUp does not end this function, so without the check the lines
    // below would run on a fixture that was not set up.
    if (IsSkipped()) return;
    manager_ = Person("capo@example.com", "manager");
    viewer_ = Person("guarda@example.com", "viewer");
  }

  // Replaces the whole address, so parts left out of a later call become empty. The row is read
  // first to pass its current version, which lets a test call this more than once.
  void Establish(const std::string& locale, const store::Address& address) {
    auto e = store::GetEstablishment(ctx_, db(), scope_);
    e.DefaultLocale = locale;
    e.Address = address;
    e.Theme.LogoURL = "https://cdn.example/logo.png";
    ASSERT_TRUE(store::UpdateEstablishmentIfVersion(ctx_, db(), scope_, e, e.Version));
  }
  // Stores the footer under "it" only, so a print in another language shows the fallback. It
  // inserts a row and does not replace one; a later change goes through an UPDATE.
  void Settings(const char* format, const char* footer_it) {
    db().Exec(ctx_,
              "INSERT INTO daily_sale_settings (establishment_id, print_format, footer_text, created_at, updated_at) "
              "VALUES ($1, $2, $3, $4, $4)",
              {scope_.ID(), std::string(format), nlohmann::json{{"it", footer_it}}.dump(), kT0});
  }
  // Table, extra columns and extra values are pasted into the SQL text, so they must be literals
  // from the tests. The extras need a leading comma and must pair up. The English name gets " EN"
  // at the end, which shows in a document which language was picked.
  std::string Named(const char* table, const char* code, const char* it, const char* extra_cols = "",
                    const char* extra_vals = "") {
    auto id = store::NewID();
    db().Exec(ctx_,
              fmt::format("INSERT INTO {} (id, establishment_id, code, name{}, created_at, updated_at) VALUES ($1, $2, "
                          "$3, $4{}, $5, $5)",
                          table, extra_cols, extra_vals),
              {id, scope_.ID(), std::string(code), nlohmann::json{{"it", it}, {"en", std::string(it) + " EN"}}.dump(),
               kT0});
    return id;
  }
  // Fills only the VAT part of the snapshot; the document's VAT lines are read from there and not
  // worked out from the ticket's total.
  void Priced(const std::string& booking, std::vector<pricing::VATBreakdown> vat) {
    pricing::PriceBreakdown b;
    b.VAT = std::move(vat);
    db().Exec(ctx_, "UPDATE bookings SET price_snapshot = $1 WHERE id = $2", {nlohmann::json(b).dump(), booking});
  }
  // Writes the line without going through the booking code, so nothing checks that its total
  // agrees with the ticket; the tests must choose matching amounts.
  void Line(const std::string& booking, const std::string& pack, int quantity, money::Cents total) {
    db().Exec(ctx_,
              "INSERT INTO booking_lines (id, establishment_id, booking_id, pack_id, zone_id, assignment_status, "
              "quantity, line_total, sort_order, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 'not_applicable', "
              "$6, $7, 0, $8, $8)",
              {store::NewID(), scope_.ID(), booking, pack, zone_, quantity, total, kT0});
  }
  // Makes a new booking each time, because a second ticket for the same booking is refused.
  Ticket Cash(const char* method = "cash") {
    auto in = Entry(Booking(db()));
    in.PaymentMethod = method;
    return IssueNow(in);
  }

  auth::Principal manager_, viewer_;
};

TEST_P(Printing, FormatComesFromTheRequestThenTheSettingsThenThermal80) {
  auto t = Cash();
  // No settings row exists yet, so this reaches the last default.
  EXPECT_EQ(svc_->Print(ctx_, &cashier_, scope_.ID(), t.ID, "").Format, "thermal_80");
  Settings("a5", "Grazie!");
  EXPECT_EQ(svc_->Print(ctx_, &cashier_, scope_.ID(), t.ID, "").Format, "a5");
  // With a4 stored, a result of thermal_58 can only come from the request.
  db().Exec(ctx_, "UPDATE daily_sale_settings SET print_format = 'a4'", {});
  auto d = svc_->Print(ctx_, &cashier_, scope_.ID(), t.ID, "thermal_58");
  EXPECT_EQ(d.Format, "thermal_58");
  EXPECT_EQ(d.FooterText, "Grazie!");
  EXPECT_EQ(d.QRPayload, t.GateToken);
  EXPECT_EQ(d.IssuedAt, t.CreatedAt);
  EXPECT_EQ(d.View.Ticket.ID, t.ID);

  // The format is checked before the caller, so a bad one is refused even to nobody.
  for (const char* bad : {"THERMAL_80", "thermal_70", "a3"}) {
    for (const auth::Principal* who : std::initializer_list<const auth::Principal*>{&cashier_, nullptr}) {
      try {
        svc_->Print(ctx_, who, scope_.ID(), t.ID, bad);
        ADD_FAILURE() << bad;
      } catch (const configerr::ValidationError& e) {
        EXPECT_EQ(e.Fields(),
                  (std::vector<configerr::FieldError>{{"format", "Usa thermal_80, thermal_58, a4 o a5."}}));
      }
    }
    ExpectIs([&] { svc_->Reprint(ctx_, &manager_, "", scope_.ID(), t.ID, bad); }, configerr::ErrValidationFailed);
  }
  // A fresh ID matches no ticket, and the store's error arrives translated into the ticket's own.
  ExpectIs([&] { svc_->Print(ctx_, &cashier_, scope_.ID(), store::NewID(), ""); }, ErrTicketNotFound);
}

TEST_P(Printing, ReprintCountsAuditsAndMarksEveryLaterPrint) {
  auto t = Cash();
  // This print is not counted, which is why the first reprint below gives 1 and not 2.
  EXPECT_FALSE(svc_->Print(ctx_, &cashier_, scope_.ID(), t.ID, "").Reprint);

  auto r = svc_->Reprint(ctx_, &manager_, "10.0.0.3", scope_.ID(), t.ID, "a4");
  EXPECT_TRUE(r.Reprint);
  EXPECT_EQ(r.Format, "a4");
  EXPECT_EQ(r.View.Ticket.PrintCount, 1);
  // A ticket is issued at version 1 and each reprint adds one.
  EXPECT_EQ(r.View.Ticket.Version, 2);
  // Reading the row again proves that the returned values, which Reprint adjusts in memory, agree
  // with the stored ones.
  auto stored = store::GetTicket(ctx_, db(), scope_, t.ID);
  EXPECT_EQ(stored.PrintCount, 1);
  EXPECT_EQ(stored.Version, 2);
  EXPECT_TRUE(svc_->Print(ctx_, &cashier_, scope_.ID(), t.ID, "").Reprint);

  EXPECT_EQ(svc_->Reprint(ctx_, &manager_, "", scope_.ID(), t.ID, "").View.Ticket.PrintCount, 2);
  auto audit = db().Query(ctx_,
                          "SELECT diff FROM audit_log WHERE entity_id = $1 AND action = 'ticket.reprinted'",
                          {t.ID});
  std::vector<nlohmann::json> diffs;
  while (auto row = audit.Next()) diffs.push_back(nlohmann::json::parse(row->Get<std::string>(0)));
  ASSERT_EQ(diffs.size(), 2u);
  // The query sets no order, so formats and counts are compared as sets. The empty text is the
  // second request as it was made, not the format it resolved to.
  std::set<std::string> formats{diffs[0]["format"], diffs[1]["format"]};
  EXPECT_EQ(formats, (std::set<std::string>{"a4", ""}));
  std::set<int> counts{diffs[0]["print_count"], diffs[1]["print_count"]};
  EXPECT_EQ(counts, (std::set<int>{1, 2}));

  // A voided ticket reprints and says so; a viewer may print but not reprint.
  t = Cash();
  // Voids the ticket directly in the table, so this test does not depend on the voiding code.
  db().Exec(ctx_, "UPDATE tickets SET status = 'voided', voided_at = $2 WHERE id = $1", {t.ID, kT0});
  EXPECT_EQ(svc_->Reprint(ctx_, &manager_, "", scope_.ID(), t.ID, "").View.State, "voided");
  EXPECT_NO_THROW(svc_->Print(ctx_, &viewer_, scope_.ID(), t.ID, ""));
  ExpectIs([&] { svc_->Reprint(ctx_, &viewer_, "", scope_.ID(), t.ID, ""); }, auth::ErrForbidden);
  ExpectIs([&] { svc_->Reprint(ctx_, &manager_, "", scope_.ID(), store::NewID(), ""); }, ErrTicketNotFound);
  // The refused attempt by the viewer left no trace: the count is still that of the manager's one
  // reprint.
  EXPECT_EQ(store::GetTicket(ctx_, db(), scope_, t.ID).PrintCount, 1);
}

TEST_P(Printing, ParallelReprintsEachGetTheirOwnCount) {
  auto t = Cash();
  // Returns the count seen by its own call, not a later read, so two callers sharing a number
  // would show.
  auto reprint = [&] { return svc_->Reprint(ctx_, &manager_, "", scope_.ID(), t.ID, "").View.Ticket.PrintCount; };
  auto a = std::async(std::launch::async, reprint), b = std::async(std::launch::async, reprint);
  // Either thread may come first, so the counts form a set. A lost update would give 1 twice and
  // shrink the set to one element.
  EXPECT_EQ((std::set<int>{a.get(), b.get()}), (std::set<int>{1, 2}));
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM audit_log WHERE entity_id = $1 AND action = 'ticket.reprinted'",
                          {t.ID})
                .Get<std::int64_t>(0),
            2);
  // Version 1 at issue plus two reprints.
  EXPECT_EQ(store::GetTicket(ctx_, db(), scope_, t.ID).Version, 3);
}

TEST_P(Printing, DrawerOpensOnlyForAFirstCopyOfAValidCashTicket) {
  auto cash = Cash(), card = Cash("card"), reprinted = Cash(), voided = Cash();
  svc_->Reprint(ctx_, &manager_, "", scope_.ID(), reprinted.ID, "");
  db().Exec(ctx_, "UPDATE tickets SET status = 'voided', voided_at = $2 WHERE id = $1", {voided.ID, kT0});
  // The references point to tickets as they were issued, before the reprint and the voiding. That
  // does no harm, as only ID and number are used and the service reads the row anew.
  struct Case {
    const Ticket& t;
    bool drawer, reprint;
  } cases[] = {{cash, true, false}, {card, false, false}, {reprinted, false, true}, {voided, false, false}};
  for (const auto& c : cases) {
    auto doc = svc_->PrintableTicket(ctx_, scope_, c.t.ID);
    EXPECT_EQ(doc.OpenDrawer, c.drawer) << c.t.TicketNumber;
    EXPECT_EQ(doc.Doc.Reprint, c.reprint) << c.t.TicketNumber;
  }
  EXPECT_TRUE(svc_->PrintableTicket(ctx_, scope_, voided.ID).Doc.Voided);
  // Unlike Print, this call lets the store's error through unchanged.
  ExpectIs([&] { svc_->PrintableTicket(ctx_, scope_, store::NewID()); }, store::ErrNotFound);
}

TEST_P(Printing, DocumentOfASaleAndOfAnEntryInTheEstablishmentsLanguage) {
  // The blanks around the street must vanish from the printed address.
  Establish("en", {.Street = " Via Roma 1 ", .City = "Rimini", .Province = "RN", .PostalCode = "47921",
                      .Country = "IT"});
  db().Exec(ctx_, "UPDATE organizations SET vat_number = 'IT01234567890' WHERE id = $1", {org_.ID});
  // No English name is given, so the English document has to fall back to the Italian one.
  db().Exec(ctx_, "UPDATE zones SET name = $1 WHERE id = $2",
            {nlohmann::json{{"it", "Prima fila"}}.dump(), zone_});
  Settings("thermal_80", "Buona giornata");

  auto pack = Named("packs", "std", "Ombrellone");
  // Extras need a pricing unit as well, passed in as an additional column and value.
  auto extra = Named("extras", "lettino", "Lettino", ", pricing_unit", ", 'per_day'");
  auto booking = Booking(db());
  // The line's 2500 and the extra's 500 make up the 3000 of the ticket, so the pack amount worked
  // out by subtraction can be checked.
  Line(booking, pack, 1, 2500);
  db().Exec(ctx_,
            "INSERT INTO booking_line_extras (id, establishment_id, booking_id, extra_id, quantity, total, created_at, "
            "updated_at) VALUES ($1, $2, $3, $4, 1, 500, $5, $5)",
            {store::NewID(), scope_.ID(), booking, extra, kT0});
  // Of the three rates, 22 gives 2200 basis points and 10.5 gives 1050. The third, 10.125, falls
  // between two whole values and must be missing from the document.
  Priced(booking, {{pricing::ParseDecimal("22"), 2049, 451},
                   {pricing::ParseDecimal("10.5"), 100, 11},
                   {pricing::ParseDecimal("10.125"), 100, 10}});
  auto in = Entry(booking);
  in.Kind = "sale";
  in.TotalAmount = 3000;
  in.PaymentMethod = "card";
  in.HolderName = "Anna Rossi";
  auto sale = IssueNow(in);

  auto print = svc_->Print(ctx_, &cashier_, scope_.ID(), sale.ID, "");
  EXPECT_EQ(print.Establishment.Name, "Bagno Sole");
  EXPECT_EQ(print.Establishment.LegalName, "Lidi");
  EXPECT_EQ(print.Establishment.VATNumber, "IT01234567890");
  EXPECT_EQ(print.Establishment.Address, "Via Roma 1, 47921 Rimini (RN)");
  EXPECT_EQ(print.Establishment.LogoURL, "https://cdn.example/logo.png");
  // No English footer: the Italian one.
  EXPECT_EQ(print.FooterText, "Buona giornata");

  auto doc = svc_->PrintableTicket(ctx_, scope_, sale.ID).Doc;
  EXPECT_EQ(doc.Number, "#001");
  EXPECT_FALSE(doc.Entry);
  EXPECT_EQ(doc.Date, calendar::Date::Parse("2026-07-15"));
  EXPECT_EQ(doc.Zone, "Prima fila");
  EXPECT_EQ(doc.Holder, "Anna Rossi");
  EXPECT_EQ(doc.Formula, "Full day");
  EXPECT_EQ(doc.Pack, "Ombrellone EN");
  EXPECT_EQ(doc.PackAmount, 2500);
  ASSERT_EQ(doc.Extras.size(), 1u);
  EXPECT_EQ(doc.Extras[0].Label, "Lettino EN");
  EXPECT_EQ(doc.Extras[0].Amount, 500);
  EXPECT_EQ(doc.Total, 3000);
  ASSERT_EQ(doc.VAT.size(), 2u);
  EXPECT_EQ(doc.VAT[0].RateBP, 2200);
  EXPECT_EQ(doc.VAT[0].Tax, 451);
  EXPECT_EQ(doc.VAT[1].RateBP, 1050);
  EXPECT_EQ(doc.PaymentMethod, "Card");
  EXPECT_EQ(doc.QRPayload, sale.GateToken);
  EXPECT_EQ(doc.Notes, "Buona giornata");
  // The ticket document leaves header and location blank, although the print data above does hold
  // the establishment's details.
  EXPECT_TRUE(doc.Header.Name.empty());
  EXPECT_TRUE(doc.Location.empty());

  // An entry ticket: no pack, one line per entry item; a locale outside the four is Italian.
  Establish("es", {.Province = "RN"});
  auto entry_booking = Booking(db());
  Line(entry_booking, Named("packs", "ingresso", "Ingresso"), 2, 1200);
  auto entry = IssueNow(Entry(entry_booking));
  doc = svc_->PrintableTicket(ctx_, scope_, entry.ID).Doc;
  EXPECT_TRUE(doc.Entry);
  EXPECT_EQ(doc.Pack, "");
  EXPECT_EQ(doc.PackAmount, 0);
  // The booking's line turns up here as an entry item, with its quantity of 2, and not as a pack.
  ASSERT_EQ(doc.Extras.size(), 1u);
  EXPECT_EQ(doc.Extras[0].Label, "Ingresso");
  EXPECT_EQ(doc.Extras[0].Quantity, 2);
  EXPECT_EQ(doc.PaymentMethod, "Contanti");
  EXPECT_EQ(doc.Formula, "Giornata intera");
  EXPECT_EQ(svc_->Print(ctx_, &cashier_, scope_.ID(), entry.ID, "").Establishment.Address, "(RN)");
}

// Blank parts must leave no stray comma or space behind, and the country is never printed.
TEST(PrintLabels, AddressesAndLabels) {
  struct {
    store::Address a;
    const char* want;
  } addresses[] = {
      {{.Street = "Via Roma 1", .City = "Rimini", .Province = "RN", .PostalCode = "47921", .Country = "IT"},
       "Via Roma 1, 47921 Rimini (RN)"},
      {{.Street = "Via Roma 1", .City = "Rimini", .Province = "RN"}, "Via Roma 1, Rimini (RN)"},
      {{.Street = "  ", .City = " Rimini ", .PostalCode = "47921"}, "47921 Rimini"},
      {{.Province = "RN", .Country = "IT"}, "(RN)"},
      {{.Street = "Via Roma 1", .Country = "IT"}, "Via Roma 1"},
      {{}, ""},
  };
  for (const auto& c : addresses) EXPECT_EQ(FormatAddress(c.a), c.want) << c.want;

  // "de-AT" shows that two letters decide the language, "es" and the empty locale fall to Italian,
  // and codes without a row come back unchanged.
  struct {
    const char *locale, *method, *slots, *method_label, *slots_label;
  } labels[] = {
      {"it", "cash", "FULL", "Contanti", "Giornata intera"},
      {"en", "card", "AM", "Card", "Morning"},
      {"de-AT", "bank_transfer", "PM", "Überweisung", "Nachmittag"},
      {"fr", "other", "FULL", "Autre", "Journée entière"},
      {"es", "card", "PM", "Carta", "Pomeriggio"},
      {"", "voucher", "AM+PM", "voucher", "AM+PM"},
  };
  for (const auto& c : labels) {
    EXPECT_EQ(MethodLabel(c.locale, c.method), c.method_label) << c.locale;
    EXPECT_EQ(SlotsLabel(c.locale, c.slots), c.slots_label) << c.locale;
  }
  // The English text exists but is empty and there is no Italian one, so the German text is the
  // last resort.
  EXPECT_EQ(Localized({{"en", ""}, {"de", "Tag"}}, "en"), "Tag");
  EXPECT_EQ(Localized({{"it", "Giorno"}, {"de", "Tag"}}, "fr"), "Giorno");
  EXPECT_EQ(Localized({}, "it"), "");
}

INSTANTIATE_TEST_SUITE_P(Dialects, Printing, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::ticketing
