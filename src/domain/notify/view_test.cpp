/*
 * Checks loading a booking from the database, its fingerprint, and the small text helpers behind
 * the e-mails and the calendar file. The database tests share one fixture: SetUp stores a booking
 * with its lines and extras, loadBooking reads it back, and the fingerprint test changes copies of
 * the loaded data in memory. They run once for each dialect, while the helper tests need no
 * database and go through tables of inputs and expected texts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/notify/view.h"
#include "errors/testing.h"
#include "store/bookings_fixture_testing.h"
#include "store/errors.h"

namespace velmora::notify {
namespace {

using ::testing::ElementsAre;
using store::D;

// A booking of two lines in two zones (spot A, then waiting), a second pack, two extras.
class View : public store::BookingFixture {
 protected:
  void SetUp() override {
    store::BookingFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the seeding
    // would go on for a skipped test.
    if (IsSkipped()) return;
    db().Exec(ctx_, R"(UPDATE zones SET name = '{"it":"Prima fila","en":"Front row"}' WHERE id = $1)", {zone_});
    db().Exec(ctx_, R"(UPDATE zones SET name = '{"it":"Seconda fila"}' WHERE id = $1)", {zone2_});
    db().Exec(ctx_, R"(UPDATE packs SET name = '{"it":"Ombrellone e 2 lettini"}' WHERE id = $1)", {pack_});
    db().Exec(ctx_, R"(UPDATE extras SET name = '{"it":"Telo mare"}' WHERE id = $1)", {extra_});
    // Seed hands back the id of the new row, which the lines and extras below refer to.
    pack2_ = Seed("INSERT INTO packs (id, establishment_id, code, name, created_at, updated_at) VALUES ($1, $2, 'P2', "
                  "'{\"it\":\"Lettino\"}', $3, $3)");
    extra2_ = Seed("INSERT INTO extras (id, establishment_id, code, name, pricing_unit, created_at, updated_at) VALUES "
                   "($1, $2, 'E2', '{\"de\":\"Safe\"}', 'per_booking', $3, $3)");
    booking_ = NewBooking("VM-2026-000042", D("2026-07-10"), D("2026-07-12"));
    booking_.TotalAmount = 12000;
    booking_.Version = 3;
    store::InsertBooking(ctx_, db(), a_, booking_);
    auto first = NewLine(booking_, spot_a_, 1);
    // No spot is given, so this line adds no label. Zone and pack are then replaced, which gives
    // the booking two distinct zones and two distinct packs over three lines.
    auto second = NewLine(booking_, std::nullopt, 2);
    second.ZoneID = zone2_;
    second.PackID = pack2_;
    second.Quantity = 3;
    auto third = NewLine(booking_, spot_a_, 3);  // the same spot again: its label repeats
    lines_ = {second, first, third};             // stored out of order; read by sort order
    store::InsertBookingLines(ctx_, db(), a_, lines_);
    std::vector<store::BookingLineExtra> extras;
    // Three rows but only two distinct extras: the repeated one shows whether its definition is
    // read twice.
    for (const auto& [id, qty] : {std::pair{extra_, 1}, std::pair{extra2_, 2}, std::pair{extra_, 2}}) {
      store::BookingLineExtra x;
      x.ID = store::NewID();
      x.BookingID = booking_.ID;
      x.ExtraID = id;
      x.Quantity = qty;
      x.CreatedAt = x.UpdatedAt = store::kT0;
      extras.push_back(x);
    }
    store::InsertBookingLineExtras(ctx_, db(), a_, extras);
  }

  std::string pack2_, extra2_;
  store::Booking booking_;
  std::vector<store::BookingLine> lines_;
};

TEST_P(View, LoadsEverythingWithOneReadPerDistinctPackAndExtra) {
  // Wraps the database and counts the reads. Three lines share two packs and three rows share two
  // extras, so a read for each line or row would give 14 and not 12.
  store::CountingQuerier counted(db());
  const auto d = loadBooking(ctx_, counted, a_, booking_.ID);
  // Establishment, booking, customer, payments, lines, zones, spot labels, extras; 2 packs; 2 extras.
  EXPECT_EQ(counted.count, 8 + 2 + 2);

  EXPECT_EQ(d.Est.ID, a_.ID());
  EXPECT_EQ(d.Booking.Code, "VM-2026-000042");
  EXPECT_EQ(d.Customer.LastName, "Rossi");
  ASSERT_EQ(d.Lines.size(), 3u);
  EXPECT_EQ(d.Lines[0].SortOrder, 1);
  EXPECT_EQ(d.Lines[1].SortOrder, 2);
  // Three lines but two labels, because the line without a spot adds none.
  EXPECT_THAT(d.Spots, ElementsAre("A", "A"));
  EXPECT_EQ(d.Zones.size(), 2u);
  EXPECT_EQ(d.Zones.at(zone_).Name.at("en"), "Front row");
  EXPECT_EQ(d.Packs.size(), 2u);
  EXPECT_EQ(d.Extras.size(), 3u);
  EXPECT_EQ(d.ExtraDef.size(), 2u);
  // The extras come back ordered by id, not in the order they were stored, so the e-mail lists
  // them the same way each time.
  EXPECT_TRUE(std::is_sorted(d.Extras.begin(), d.Extras.end(),
                             [](const auto& a, const auto& b) { return a.ID < b.ID; }));
}

TEST_P(View, AMissingBookingOrOneOfAnotherEstablishmentIsNotFound) {
  // The first pair has an id nobody stored, the second a real booking asked for under another
  // establishment. Both must end in the same error, so the scope hides the booking completely.
  for (const auto& [scope, id] : {std::pair{a_, store::NewID()}, std::pair{b_, booking_.ID}}) {
    try {
      loadBooking(ctx_, db(), scope, id);
      ADD_FAILURE() << "loaded";
    } catch (const errors::Error& e) {
      // ErrNotFound has to stay recognisable beneath the prefix that loadBooking puts before the
      // message.
      EXPECT_TRUE(errors::Is(e, store::ErrNotFound)) << e.what();
      EXPECT_TRUE(std::string_view(e.what()).starts_with("notify: booking: ")) << e.what();
    }
  }
}

// What a customer would call a change of the booking, and nothing else.
TEST_P(View, FingerprintFollowsTheCustomerVisibleFacts) {
  const auto base = loadBooking(ctx_, db(), a_, booking_.ID);
  const auto print = bookingFingerprint(base);
  EXPECT_EQ(print.size(), 32u);
  EXPECT_EQ(print.find_first_not_of("0123456789abcdef"), std::string::npos);

  using Change = void (*)(bookingData&);
  // The last field says whether the fingerprint must differ. Lines count as a set, so swapping two
  // changes nothing, and "checked_in" counts the same as the stored status, because arriving is no
  // change to announce.
  struct Case {
    const char* what;
    Change change;
    bool changes;
  } cases[] = {
      {"payment", [](bookingData& d) { d.Booking.PaidAmount = 5000; }, false},
      {"note", [](bookingData& d) { d.Booking.NotesCustomer = "ombra"; }, false},
      {"customer", [](bookingData& d) { d.Customer.FirstName = "Luigi"; }, false},
      {"extras", [](bookingData& d) { d.Extras.clear(); }, false},
      {"line order", [](bookingData& d) { std::swap(d.Lines[0], d.Lines[2]); }, false},
      {"moved spot", [](bookingData& d) { d.Spots[1] = "B"; }, true},
      {"start", [](bookingData& d) { d.Booking.StartsOn = D("2026-07-09"); }, true},
      {"end", [](bookingData& d) { d.Booking.EndsOn = D("2026-07-13"); }, true},
      {"slots", [](bookingData& d) { d.Booking.Slots = calendar::Slots("AM"); }, true},
      {"total", [](bookingData& d) { d.Booking.TotalAmount += 1; }, true},
      {"status", [](bookingData& d) { d.Booking.Status = "cancelled"; }, true},
      {"arrival", [](bookingData& d) { d.Booking.Status = "checked_in"; }, false},
      {"pack", [](bookingData& d) { d.Lines[0].PackID = "other"; }, true},
      {"zone", [](bookingData& d) { d.Lines[0].ZoneID = "other"; }, true},
      {"quantity", [](bookingData& d) { d.Lines[0].Quantity = 2; }, true},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy, so that one change can't hide or cause the next.
    auto d = base;
    c.change(d);
    EXPECT_EQ(bookingFingerprint(d) != print, c.changes) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, View, ::testing::ValuesIn(store::TestDialects()));

TEST(ViewHelpers, LocalisedNames) {
  // The order is the locale asked for, the fallback, Italian, then the first key with a value. A
  // blank text counts as missing at each step, so "en" passes on to "fr".
  const store::I18nText name{{"de", "Liege"}, {"en", "  "}, {"fr", "Transat"}, {"it", "Lettino "}};
  struct Case {
    store::I18nText text;
    const char* locale;
    const char* fallback;
    const char* want;
  } cases[] = {
      {name, "de", "it", "Liege"},
      {name, "en", "fr", "Transat"},  // blank: the establishment's language
      {name, "en", "es", "Lettino"},  // then Italian, trimmed
      {{{"fr", " "}, {"de", "Liege"}, {"en", "Lounger"}}, "it", "it", "Liege"},  // first key with a value
      {{}, "it", "it", ""},
      {{{"it", ""}}, "en", "de", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(i18nText(c.text, c.locale, c.fallback), c.want) << c.locale;
}

TEST(ViewHelpers, AddressAndContactLines) {
  // The country is never printed. Missing parts take their separators with them: without postcode
  // and province the result is "Via Roma 1, Rimini", with no stray spaces or brackets.
  struct Case {
    store::Address address;
    const char* want;
  } cases[] = {
      {{"Via Roma 1", "Rimini", "RN", "47921", "IT"}, "Via Roma 1, 47921 Rimini (RN)"},
      {{" Via Roma 1 ", " Rimini ", "", "", "IT"}, "Via Roma 1, Rimini"},
      {{"", "", "RN", "", ""}, "(RN)"},
      {{"Via Roma 1", "", "", "", "IT"}, "Via Roma 1"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatAddress(c.address), c.want) << c.want;

  store::Establishment est;
  est.ContactEmail = "info@lido.example";
  // A blank phone gives no contact line; once set, it comes before the e-mail address.
  est.ContactPhone = " ";
  est.Address = {"Via Roma 1", "Rimini", "RN", "47921", "IT"};
  EXPECT_THAT(establishmentContacts(est), ElementsAre("info@lido.example", "Via Roma 1, 47921 Rimini (RN)"));
  est.ContactPhone = "+39 0541 000000";
  EXPECT_EQ(establishmentContacts(est).front(), "+39 0541 000000");
}

TEST(ViewHelpers, SmallTextHelpers) {
  EXPECT_THAT(nonEmpty({" a ", "", "  ", "b"}), ElementsAre("a", "b"));
  EXPECT_EQ(firstNonEmpty({" ", "", " Rossi ", "x"}), "Rossi");
  EXPECT_EQ(firstNonEmpty({" "}), "");
  // The first letter may take more than one byte: "é" is two in UTF-8, so capitalising by byte
  // would break it.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"sabato 5 luglio", "Sabato 5 luglio"}, {"été", "Été"}, {"Già", "Già"}, {"5 luglio", "5 luglio"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(capitalize(c.in), c.want) << c.in;
}

TEST(ViewHelpers, HostsOfBaseURLs) {
  // Credentials, port, path and the brackets of an IPv6 address are dropped. Without a scheme or a
  // host the result is velmora.invalid, and so it is for a host with a line break, which would cut
  // the UID line of the calendar file in two.
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://prenota.lido.example", "prenota.lido.example"},
      {"https://prenota.lido.example:8443/base/", "prenota.lido.example"},
      {"http://user:pw@lido.example/x", "lido.example"},
      {"http://[::1]:8080/", "::1"},
      {"lido.example", "velmora.invalid"},
      {"https:///path", "velmora.invalid"},
      {"", "velmora.invalid"},
      {"https://lido.example\r\nX: y/", "velmora.invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(icsHost(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace velmora::notify
