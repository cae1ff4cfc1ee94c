// What the booking view writes, with the Italian catalog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/notify/view.h"
#include "domain/policy/resolve.h"

namespace velmora::notify {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Amounts carry a no-break space (U+00A0) before the euro sign, so they never break across lines.
// An expected text typed with an ordinary space would look the same and still fail to match.
const std::string kEuro = "\u00A0€";

calendar::Date D(std::string_view s) { return calendar::Date::Parse(s); }

// catalogFor returns more than the catalog; its second element is all these tests need.
catalog Italian() { return std::get<1>(catalogFor("it")); }

// Builds the policy as policy::Marshal writes it, so the tests read real snapshot text and not
// JSON typed by hand. An empty tier list leaves the cancellation rule unset.
std::string Snapshot(std::vector<policy::CancellationTier> tiers, std::optional<std::int64_t> modify_until = {},
                     std::optional<std::string> balance_due = {}) {
  policy::Snapshot s;
  s.Version = 1;
  s.Channel = "online";
  if (!tiers.empty()) s.Rules.Cancellation = std::move(tiers);
  // The optional is tested for presence, not for its value: a limit of 0 days still makes a
  // modification rule, which the policy lines then print.
  if (modify_until) s.Rules.Modification = policy::Modification{modify_until, std::nullopt};
  if (balance_due) s.Rules.Payment = policy::Payment{std::nullopt, std::nullopt, balance_due};
  return policy::Marshal(s);
}

store::BookingLine Line(std::string pack, std::string zone, std::string status, int qty = 1) {
  store::BookingLine l;
  l.PackID = std::move(pack);
  l.ZoneID = std::move(zone);
  l.AssignmentStatus = std::move(status);
  l.Quantity = qty;
  return l;
}

// Two zones, two packs (one line of three), a waiting line, two extras and one that is gone.
bookingData Stay() {
  // Amounts are in cents: 12000 reads "120,00" and 3000 reads "30,00". The policy snapshot is left
  // unset, which gives no policy lines and no balance due date.
  bookingData d;
  d.Est.Name = "Lido Sole";
  d.Est.Timezone = "Europe/Rome";
  d.Est.Currency = "EUR";
  d.Est.DefaultLocale = "it";
  d.Est.ContactEmail = "info@lido.example";
  d.Est.ContactPhone = "+39 0541 000000";
  d.Est.Address = {"Via Roma 1", "Rimini", "RN", "47921", "IT"};
  d.Booking.ID = "0190a1b2-0000-7000-8000-000000000042";
  d.Booking.Code = "VM-2026-000042";
  d.Booking.Status = "confirmed";
  d.Booking.StartsOn = D("2026-07-10");
  d.Booking.EndsOn = D("2026-07-12");
  d.Booking.Slots = calendar::Slots("FULL");
  d.Booking.TotalAmount = 12000;
  d.Booking.DepositDue = 3000;
  d.Booking.Version = 3;
  d.Customer.FirstName = "Mario";
  d.Customer.LastName = "Rossi";
  // The middle line is still pending. It adds "assegnata all'arrivo" after the spot labels, and
  // its quantity of 3 shows as "Lettino × 3", while a quantity of 1 shows no count.
  d.Lines = {Line("p1", "z1", "assigned"), Line("p2", "z2", "pending", 3), Line("p1", "z1", "assigned")};
  d.Zones["z1"].Name = {{"it", "Prima fila"}, {"en", "Front row"}};
  // A blank name counts as no name, so this zone drops out of the "Zona" row and only "Prima fila"
  // remains.
  d.Zones["z2"].Name = {{"it", " "}};
  d.Packs["p1"].Name = {{"it", "Ombrellone e 2 lettini"}};
  d.Packs["p2"].Name = {{"it", "Lettino"}};
  // "gone" gets no definition below, so its row must be skipped and not printed without a name.
  for (const auto& [id, qty] : {std::pair{"e1", 1}, std::pair{"gone", 4}, std::pair{"e2", 2}}) {
    store::BookingLineExtra x;
    x.ExtraID = id;
    x.Quantity = qty;
    d.Extras.push_back(x);
  }
  d.ExtraDef["e1"].Name = {{"it", "Telo mare"}};
  // With only a German name, the Italian e-mail still shows "Safe": any name is better than losing
  // the extra.
  d.ExtraDef["e2"].Name = {{"de", "Safe"}};
  // One label for each of the two assigned lines. Repeats are kept, so the row reads "A1, A1".
  d.Spots = {"A1", "A1"};
  return d;
}

TEST(BookingContent, SummaryTotalsAndVariablesOfAStay) {
  const auto m = bookingContent(Italian(), Stay(), {});
  EXPECT_EQ(m.Locale, "it");
  EXPECT_EQ(m.Code, "VM-2026-000042");
  EXPECT_THAT(m.Summary,
              ElementsAre(Row{"Codice", "VM-2026-000042"}, Row{"Intestatario", "Mario Rossi"},
                          Row{"Date", "Dal venerdì 10 luglio 2026 al domenica 12 luglio 2026"},
                          Row{"Fascia", "Giornata intera"}, Row{"Zona", "Prima fila"},
                          Row{"Postazioni", "A1, A1, assegnata all'arrivo"},
                          Row{"Pacchetto", "Ombrellone e 2 lettini, Lettino × 3, Ombrellone e 2 lettini"},
                          Row{"Extra", "Telo mare × 1, Safe × 2"}));
  // The balance is the total less what was paid, 12000 - 0, and is not reduced by the deposit
  // still asked for. "Pagato" is left out while nothing is paid.
  EXPECT_THAT(m.Totals, ElementsAre(Row{"Totale", "120,00" + kEuro}, Row{"Acconto richiesto", "30,00" + kEuro},
                                    Row{"Saldo da pagare", "120,00" + kEuro}));
  EXPECT_THAT(m.Contacts, ElementsAre("+39 0541 000000", "info@lido.example", "Via Roma 1, 47921 Rimini (RN)"));
  EXPECT_THAT(m.Policy, IsEmpty());
  EXPECT_EQ(m.BalanceNotice, "");
  EXPECT_FALSE(m.ShowQR || m.ICSNote || m.Manager);
  EXPECT_EQ(m.ManageURL, "");
  EXPECT_FALSE(m.Texts);

  // The whole map is compared, so a variable too many fails as well as a missing one. "manage_url"
  // is present but empty when no link is given.
  const std::map<std::string, std::string> want{
      {"establishment.name", "Lido Sole"},
      {"customer.first_name", "Mario"},
      {"customer.last_name", "Rossi"},
      {"booking.code", "VM-2026-000042"},
      {"booking.period", "dal venerdì 10 luglio 2026 al domenica 12 luglio 2026"},
      {"booking.total", "120,00" + kEuro},
      {"booking.paid", "0,00" + kEuro},
      {"booking.balance", "120,00" + kEuro},
      {"manage_url", ""},
      {"booking.spots", "A1, A1, assegnata all'arrivo"},
  };
  EXPECT_EQ(m.Vars, want);  // an unreadable policy snapshot: no balance due date
}

TEST(BookingContent, RowsThatDependOnTheBooking) {
  // Each case changes a fresh Stay() through a lambda without captures, which is why a plain
  // function pointer is enough.
  struct Case {
    const char* what;
    void (*change)(bookingData&);
    std::vector<Row> summary_from_guest;  // the rows after "Codice"
  } cases[] = {
      {"season pass, half day, no spots yet, only a last name",
       [](bookingData& d) {
         // A season pass puts its own "Pacchetto" row right after the dates, and the row with the
         // names of the packs disappears.
         d.Booking.IsSeasonPass = true;
         d.Booking.Slots = calendar::Slots("PM");
         d.Customer.FirstName = " ";
         // With no labels left, the pending line alone still fills "Postazioni" with the waiting
         // text.
         d.Spots.clear();
         d.Extras.clear();
         // Start and end on the same day give a single date with a capital letter, without "Dal
         // ... al".
         d.Booking.StartsOn = d.Booking.EndsOn;
       },
       {{"Intestatario", "Rossi"},
        {"Date", "Domenica 12 luglio 2026"},
        {"Pacchetto", "Abbonamento stagionale"},
        {"Fascia", "Pomeriggio"},
        {"Zona", "Prima fila"},
        {"Postazioni", "assegnata all'arrivo"}}},
      {"nothing known of zones, packs and extras, no slots, no guest",
       [](bookingData& d) {
         // Rows whose names can't be found are left out altogether. The dates and the spots remain
         // because they don't depend on these maps.
         d.Zones.clear();
         d.Packs.clear();
         d.ExtraDef.clear();
         d.Booking.Slots = calendar::Slots("");
         d.Customer = {};
         // No line is pending any more, so the waiting text goes and only the labels stay.
         for (auto& l : d.Lines) l.AssignmentStatus = "assigned";
       },
       {{"Date", "Dal venerdì 10 luglio 2026 al domenica 12 luglio 2026"}, {"Postazioni", "A1, A1"}}},
  };
  for (const auto& c : cases) {
    auto d = Stay();
    c.change(d);
    auto m = bookingContent(Italian(), d, {});
    // An assertion and not an expectation, because front() and erase() below need at least one
    // row.
    ASSERT_FALSE(m.Summary.empty()) << c.what;
    EXPECT_EQ(m.Summary.front(), (Row{"Codice", "VM-2026-000042"})) << c.what;
    // The code row is the same in both cases; it is checked once above and cut off so that the
    // tables list only what differs.
    m.Summary.erase(m.Summary.begin());
    EXPECT_EQ(m.Summary, c.summary_from_guest) << c.what;
  }
  auto d = Stay();
  // A greeting needs some name, so the first name variable takes the last name when the first is
  // empty.
  d.Customer.FirstName = "";
  EXPECT_EQ(bookingContent(Italian(), d, {}).Vars.at("customer.first_name"), "Rossi");
}

TEST(BookingContent, BalanceFollowsStatusPaymentsAndDueDate) {
  // Built by a lambda called on the spot, so the options can be const and shared by the blocks
  // below.
  const auto options = [] {
    contentOptions o;
    o.Balance = true;
    return o;
  }();
  {
    // Cancelled with money still unpaid: nothing is due any more.
    auto d = Stay();
    d.Booking.Status = "cancelled";
    d.Booking.PaidAmount = 2000;
    // Three days before the arrival on 10 July is 7 July, the date expected in "balance.due".
    d.Booking.PolicySnapshot = store::JSON(Snapshot({}, {}, "days_before:3"));
    const auto m = bookingContent(Italian(), d, options);
    EXPECT_EQ(m.Vars.at("booking.balance"), "0,00" + kEuro);
    // The deposit row shows what is left of the deposit, 3000 - 2000 = 1000. The balance row is
    // missing because the balance of a cancelled booking counts as zero.
    EXPECT_THAT(m.Totals, ElementsAre(Row{"Totale", "120,00" + kEuro}, Row{"Pagato", "20,00" + kEuro},
                                      Row{"Acconto richiesto", "10,00" + kEuro}));
    EXPECT_EQ(m.BalanceNotice, "");
    EXPECT_EQ(m.Vars.at("balance.due"), "martedì 7 luglio 2026");
  }
  {
    auto d = Stay();
    d.Booking.PaidAmount = 3000;  // the deposit is paid
    d.Booking.PolicySnapshot = store::JSON(Snapshot({}, {}, "days_before:3"));
    const auto m = bookingContent(Italian(), d, options);
    // 3000 - 3000 leaves no deposit to ask for, so that row goes; the balance is 12000 - 3000 =
    // 9000.
    EXPECT_THAT(m.Totals, ElementsAre(Row{"Totale", "120,00" + kEuro}, Row{"Pagato", "30,00" + kEuro},
                                      Row{"Saldo da pagare", "90,00" + kEuro}));
    EXPECT_EQ(m.BalanceNotice, "Saldo da pagare: 90,00" + kEuro + ", entro martedì 7 luglio 2026.");
    EXPECT_EQ(bookingContent(Italian(), d, {}).BalanceNotice, "");  // only when asked
  }
  {
    auto d = Stay();
    // This snapshot is readable but sets no due date, which means payment on arrival. An
    // unreadable one leaves "balance.due" out of the variables instead.
    d.Booking.PolicySnapshot = store::JSON(Snapshot({}));
    const auto m = bookingContent(Italian(), d, options);
    EXPECT_EQ(m.Vars.at("balance.due"), "all'arrivo");
    EXPECT_EQ(m.BalanceNotice, "Saldo da pagare: 120,00" + kEuro + ", all'arrivo.");
  }
  {
    // Paid in full, a deposit as large as the total: neither deposit nor balance rows.
    auto d = Stay();
    d.Booking.DepositDue = 12000;
    d.Booking.PaidAmount = 12000;
    EXPECT_THAT(bookingContent(Italian(), d, options).Totals,
                ElementsAre(Row{"Totale", "120,00" + kEuro}, Row{"Pagato", "120,00" + kEuro}));
  }
}

TEST(BookingContent, OptionsLinkAndVariables) {
  contentOptions o;
  o.ShowQR = o.ICSNote = o.Manager = o.Policy = true;
  o.LinkURL = "https://lido.example/b/sole/m/tok";
  // Rome is two hours ahead of UTC in September, so 22:30 UTC is 00:30 of the next day there. The
  // date has to be taken in the establishment's time zone, or the e-mail would name 30 September.
  o.LinkExpiresAt = *ParseRFC3339("2026-09-30T22:30:00Z");  // already 1 October in Rome
  // The caller's variables replace the booking's own, as "booking.code" shows, and may add new
  // ones. "booking.spots" is the exception: the computed text wins. The Code field keeps the real
  // code either way.
  o.Vars = {{"booking.code", "X"}, {"booking.spots", "ignored"}, {"extra", "1"}};
  auto d = Stay();
  d.Booking.PolicySnapshot = store::JSON(Snapshot({{2, 50, ""}}));
  const auto m = bookingContent(Italian(), d, o);
  EXPECT_TRUE(m.ShowQR && m.ICSNote && m.Manager);
  EXPECT_EQ(m.ManageURL, o.LinkURL);
  EXPECT_EQ(m.Vars.at("manage_url"), o.LinkURL);
  EXPECT_EQ(m.Vars.at("link.expires"), "Il link è personale e resta valido fino al giovedì 1 ottobre 2026.");
  EXPECT_EQ(m.Vars.at("booking.code"), "X");
  EXPECT_EQ(m.Vars.at("extra"), "1");
  EXPECT_EQ(m.Vars.at("booking.spots"), "A1, A1, assegnata all'arrivo");
  EXPECT_EQ(m.Code, "VM-2026-000042");
  EXPECT_THAT(m.Policy, ElementsAre("Fino a 2 giorni prima dell'arrivo: rimborso del 50%",
                                    "Dopo questi termini l'importo pagato non è rimborsabile."));

  // The expiry sentence needs both a link and an expiry: each pair leaves one of them out, a
  // default Instant standing for no expiry.
  for (auto [url, expiry] : {std::pair{std::string(), o.LinkExpiresAt}, std::pair{o.LinkURL, Instant{}}}) {
    contentOptions half;
    half.LinkURL = url;
    half.LinkExpiresAt = expiry;
    EXPECT_FALSE(bookingContent(Italian(), d, half).Vars.contains("link.expires")) << url;
  }
}

TEST(BookingContent, PolicyLines) {
  // The first case gives its tiers out of order, 7, 30, 2: the lines run from the earliest limit
  // to the latest, and the tier of 0% gets no line because the closing sentence covers it. When no
  // tier gives anything back, one sentence says so.
  struct Case {
    std::string snapshot;
    std::vector<std::string> want;
  } cases[] = {
      {Snapshot({{7, 50, "credit"}, {30, 100, ""}, {2, 0, ""}}),
       {"Fino a 30 giorni prima dell'arrivo: rimborso del 100%", "Fino a 7 giorni prima dell'arrivo: credito del 50%",
        "Dopo questi termini l'importo pagato non è rimborsabile."}},
      {Snapshot({{5, 0, ""}}, 0),
       {"Questa prenotazione non prevede rimborsi in caso di cancellazione.",
        "Puoi modificare la prenotazione fino a 0 giorni prima dell'arrivo."}},
      {Snapshot({}), {"Questa prenotazione non prevede rimborsi in caso di cancellazione."}},
      {"", {}},
      {"{not json", {}},
      {R"({"version":2,"rules":{}})", {}},
  };
  // The last three snapshots, empty, broken and of version 2, must give no lines at all and must
  // not throw.
  for (const auto& c : cases) EXPECT_EQ(policyLines(Italian(), c.snapshot), c.want) << c.snapshot;
}

TEST(BookingContent, MessageLanguage) {
  struct Case {
    // The booking's language is tried first, then the customer's, then the establishment's. Region
    // and case are dropped, so "de-CH" becomes "de" and "EN_gb" becomes "en". A language without a
    // catalog, such as "es", passes the choice on, and Italian is the last resort.
    std::optional<std::string> booking;
    const char* customer;
    const char* establishment;
    const char* want;
  } cases[] = {
      {"de-CH", "en", "it", "de"}, {"es", "EN_gb", "it", "en"}, {std::nullopt, "", "fr", "fr"},
      {"", "pt", "es", "it"},
  };
  for (const auto& c : cases) {
    bookingData d;
    d.Booking.Locale = c.booking;
    d.Customer.Locale = c.customer;
    d.Est.DefaultLocale = c.establishment;
    EXPECT_EQ(d.messageLocale(), c.want) << c.booking.value_or("-") << " " << c.customer;
  }
}

TEST(BookingICS, TheBookingsOneEvent) {
  const auto stamp = *ParseRFC3339("2026-06-01T08:00:00Z");
  auto d = Stay();
  // The port and the closing slash of the base URL must not reach the UID, which takes the host
  // alone.
  auto cal = bookingICS(Italian(), d, "https://prenota.lido.example:8443/", "https://lido.example/b/sole/m/tok", stamp);
  EXPECT_EQ(cal.Name, "Lido Sole");
  ASSERT_EQ(cal.Events.size(), 1u);
  const auto& e = cal.Events[0];
  EXPECT_EQ(e.UID, "0190a1b2-0000-7000-8000-000000000042@prenota.lido.example");
  EXPECT_EQ(e.Summary, "Lido Sole – prenotazione VM-2026-000042");
  // Whole days: no slot line.
  EXPECT_EQ(e.Description,
            "Prenotazione VM-2026-000042 presso Lido Sole.\nPostazioni: A1, A1\nhttps://lido.example/b/sole/m/tok");
  EXPECT_EQ(e.Location, "Lido Sole, Via Roma 1, 47921 Rimini (RN)");
  EXPECT_EQ(e.URL, "https://lido.example/b/sole/m/tok");
  EXPECT_EQ(e.OrganizerName, "Lido Sole");
  EXPECT_EQ(e.OrganizerEmail, "info@lido.example");
  EXPECT_EQ(e.From, D("2026-07-10"));
  EXPECT_EQ(e.To, D("2026-07-12"));
  EXPECT_FALSE(e.StartTime || e.EndTime);
  ASSERT_TRUE(e.TZ);
  EXPECT_EQ(e.TZ->Name(), "Europe/Rome");
  EXPECT_EQ(e.Stamp, stamp);
  // The sequence is the booking's version less one: 3 gives 2 here and 1 gives 0 below. Calendar
  // programs use it to tell a newer state of the event with the same UID.
  EXPECT_EQ(e.Sequence, 2);
  EXPECT_FALSE(e.Cancelled);

  // Half a day adds a "Fascia" line to the description, and with no labels the "Postazioni" line
  // goes.
  d.Booking.Slots = calendar::Slots("AM");
  d.Spots.clear();
  d.Booking.Version = 1;
  // An expired booking counts as cancelled in the calendar, just like one the customer called off.
  d.Booking.Status = "expired";
  // An unknown zone name falls back to UTC, so the calendar file can still be made.
  d.Est.Timezone = "Mars/Olympus";
  d.Est.Address = {};
  // This replaces the events that e refers to, so the checks from here on go through e2. Without a
  // usable host the UID ends in velmora.invalid, and an empty event URL leaves out the last line
  // of the description.
  cal = bookingICS(Italian(), d, "not a url", "", stamp);
  const auto& e2 = cal.Events[0];
  EXPECT_EQ(e2.UID, "0190a1b2-0000-7000-8000-000000000042@velmora.invalid");
  EXPECT_EQ(e2.Description, "Prenotazione VM-2026-000042 presso Lido Sole.\nFascia: Mattina");
  EXPECT_EQ(e2.Location, "Lido Sole");
  EXPECT_EQ(e2.Sequence, 0);
  EXPECT_TRUE(e2.Cancelled);
  EXPECT_EQ(e2.TZ->Name(), "UTC");
  // The file it makes is an all-day event over the whole stay.
  const auto bytes = cal.Bytes();
  // DTEND is exclusive in iCalendar while To is inclusive, so a stay until 12 July ends on the
  // 13th.
  EXPECT_NE(bytes.find("DTSTART;VALUE=DATE:20260710\r\nDTEND;VALUE=DATE:20260713\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("STATUS:CANCELLED\r\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora::notify
