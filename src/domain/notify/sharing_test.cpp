// The booking's summary at the desk: the shared text with a fresh link that revokes the earlier
// ones, the WhatsApp link, and the printable record.
#include <gtest/gtest.h>

#include "domain/auth/auth.h"
#include "domain/notify/planning_fixture_testing.h"
#include "errors/testing.h"

namespace velmora::notify {
namespace {

using errors::ExpectIs;

// Checks the reduction of phone numbers to digits on its own, then the shared text and the
// printable record through the planning fixture, once per dialect. The Sharing tests edit the
// seeded booking or customer by SQL, call the service as owner or viewer, and compare the Italian
// output. Table counts and old tokens then show which calls leave something behind.
TEST(WaNumberTest, KeepsTheDigitsOfAUsableNumber) {
  for (const auto& [phone, digits] : std::vector<std::pair<std::string, std::string>>{
           {"+39 333 123 4567", "393331234567"},
           {"0039 333 1234567", "393331234567"},
           {"333 1234567", "3331234567"},
           {"+0039 333 1234567", "00393331234567"},
           {"(333) 12-34-567", "3331234567"},
           {"12-34-56", ""},
           {"", ""}}) {
    EXPECT_EQ(waNumber(phone), digits) << phone;
  }
}

class Sharing : public testing::PlanningFixture {
 protected:
  void SetUp() override {
    PlanningFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the update
    // below would still run on a fixture that was not set up.
    if (IsSkipped()) return;
    // Gives the booking a total, which the tests of the total and balance rows rely on.
    db().Exec(ctx_, "UPDATE bookings SET total_amount = 5000 WHERE id = $1", {booking_});
  }
};

TEST_P(Sharing, EachShareReplacesTheLinkAndSendsNothing) {
  db().Exec(ctx_, "UPDATE customers SET phone = '+39 333 123 4567' WHERE id = $1", {customer_});
  auto first = svc_->ShareSummary(ctx_, &owner_, est_.ID(), booking_);
  auto second = svc_->ShareSummary(ctx_, &owner_, est_.ID(), booking_);
  ASSERT_NE(first.ManageURL, second.ManageURL);
  // The token is whatever follows the last slash of the manage URL.
  auto token = [](const std::string& url) { return url.substr(url.rfind('/') + 1); };
  // Sharing a second time must have revoked the first token, while the second still resolves.
  ExpectIs([&] { svc_->ResolveMagicLink(ctx_, db(), est_, token(first.ManageURL)); }, ErrLink);
  EXPECT_NO_THROW(svc_->ResolveMagicLink(ctx_, db(), est_, token(second.ManageURL)));
  EXPECT_EQ(Messages(est_), 0);

  EXPECT_EQ(second.Locale, "it");
  EXPECT_EQ(second.Text.substr(0, second.Text.find('\n')),
            "Ciao Anna, ecco il riepilogo della tua prenotazione presso Bagno lido.");
  // The guest's row is left out of the shared text, since the greeting already names them.
  EXPECT_EQ(second.Text.find("Intestatario"), std::string::npos);
  EXPECT_NE(second.Text.find("\nCodice: LIDO-1\n"), std::string::npos);
  EXPECT_NE(second.Text.find("\n\nTotale: "), std::string::npos);
  EXPECT_NE(second.Text.find("\nSaldo da pagare: "), std::string::npos);
  EXPECT_TRUE(second.Text.ends_with("\n\nPer vedere o gestire la prenotazione:\n" + second.ManageURL));
  // Form escaping turns spaces into "+" and the comma into "%2C"; the number has lost its plus
  // sign and spaces.
  EXPECT_TRUE(second.WhatsAppURL.starts_with("https://wa.me/393331234567?text=Ciao+Anna%2C+ecco+"));

  // The viewer may print the summary but not share it.
  ExpectIs([&] { svc_->ShareSummary(ctx_, &viewer_, est_.ID(), booking_); }, auth::ErrForbidden);
  ExpectIs([&] { svc_->ShareSummary(ctx_, &owner_, est_.ID(), store::NewID()); }, ErrBooking);
}

TEST_P(Sharing, NamelessOrAnonymisedCustomersGetTheNeutralGreeting) {
  // The first name is a single space, so this covers trimming as well as an empty field. The phone
  // remains usable, and the WhatsApp link is still expected.
  db().Exec(ctx_, "UPDATE customers SET phone = '333 1234567', first_name = ' ', last_name = '' WHERE id = $1",
            {customer_});
  auto nameless = svc_->ShareSummary(ctx_, &owner_, est_.ID(), booking_);
  EXPECT_TRUE(nameless.Text.starts_with("Ecco il riepilogo della tua prenotazione presso Bagno lido.\n\n"));
  EXPECT_TRUE(nameless.WhatsAppURL.starts_with("https://wa.me/3331234567?text="));

  // The name is filled in again and the phone stays stored, so only the anonymisation date can
  // explain the neutral greeting and the missing WhatsApp link.
  db().Exec(ctx_, "UPDATE customers SET first_name = 'Anna', anonymized_at = $1 WHERE id = $2",
            {clock_->Now(), customer_});
  auto anonymous = svc_->ShareSummary(ctx_, &owner_, est_.ID(), booking_);
  EXPECT_TRUE(anonymous.Text.starts_with("Ecco il riepilogo"));
  EXPECT_TRUE(anonymous.WhatsAppURL.empty());
}

TEST_P(Sharing, ThePrintableSummaryShowsTheGuestAndWritesNothing) {
  auto p = svc_->SummaryPrint(ctx_, &viewer_, est_.ID(), booking_);
  EXPECT_EQ(p.Locale, "it");
  EXPECT_EQ(p.Establishment, "Bagno lido");
  EXPECT_EQ(p.Title, "Riepilogo della prenotazione");
  EXPECT_EQ(p.BookingCode, "LIDO-1");
  EXPECT_EQ(p.QRPayload, "VELMORA:LIDO-1");
  EXPECT_EQ(p.QRNote, "Mostra questo codice all'arrivo.");
  ASSERT_GE(p.Summary.size(), 2u);
  // Here the guest row must be present, in second place, in contrast to the shared text.
  EXPECT_EQ(p.Summary[1], (Row{"Intestatario", "Anna Rossi"}));
  EXPECT_EQ(p.Totals.at(0).Label, "Totale");
  // Counts the tokens of the whole table: printing must not issue a manage link.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM magic_link_tokens").Get<std::int64_t>(0), 0);
  ExpectIs([&] { svc_->SummaryPrint(ctx_, &viewer_, est_.ID(), store::NewID()); }, ErrBooking);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Sharing, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::notify
