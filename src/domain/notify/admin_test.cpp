// Message administration: test e-mails, the masked log, confirmations sent again and manage
// links replaced, each with its audit entry.
#include <gtest/gtest.h>

#include "domain/auth/auth.h"
#include "domain/configerr/testing.h"
#include "domain/notify/fixture_testing.h"
#include "errors/testing.h"

namespace velmora::notify {
namespace {

using configerr::testing::FieldsOf;
using errors::ExpectIs;

// Gives the suite its own name; services, principals and seeded data come from the shared fixture.
class Admin : public testing::Fixture {};

// Two valid requests to one address must give two rows and two audit entries, and refused requests
// must add nothing.
TEST_P(Admin, TestEmailsQueueOneRowEachWithAMaskedAuditEntry) {
  // Blanks and capitals are deliberate: the address has to be normalised before it is stored,
  // which the lower-case mask in the audit entry below confirms.
  auto a = svc_->SendTest(ctx_, &owner_, est_.ID(), " Staff@Example.IT ");
  auto b = svc_->SendTest(ctx_, &owner_, est_.ID(), "staff@example.it");
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(a.Template, "test");
  EXPECT_EQ(a.Locale, "it");
  EXPECT_FALSE(a.BookingID);
  EXPECT_TRUE(svc_->TakeWake());
  auto audit = AuditRows();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].Action, "notify.test_email_queued");
  EXPECT_EQ(audit[0].EntityID, a.ID);
  EXPECT_EQ(audit[0].Diff, nlohmann::json({{"recipient", "s***f@e***.it"}}));

  // A mailbox with a display name is refused, although it is valid e-mail syntax: this field takes
  // a bare address.
  EXPECT_EQ(FieldsOf([&] { svc_->SendTest(ctx_, &owner_, est_.ID(), "Staff <staff@example.it>"); }),
            (std::vector<configerr::FieldError>{{"to", "Indirizzo email non valido."}}));
  // The viewer lacks "establishment.configure"; the next call uses an establishment ID that does
  // not exist.
  ExpectIs([&] { svc_->SendTest(ctx_, &viewer_, est_.ID(), "staff@example.it"); }, auth::ErrForbidden);
  ExpectIs([&] { svc_->SendTest(ctx_, &owner_, store::NewID(), "staff@example.it"); }, ErrEstablishment);
  // Still the two rows from the start, so none of the three refused calls queued anything.
  EXPECT_EQ(Messages(est_), 2);
}

// Three messages are queued and read with a page size of 2, which forces a second page through the
// cursor.
TEST_P(Admin, ListsMaskedMessagesNewestFirstWithFiltersAndCursor) {
  auto first = svc_->ResendConfirmation(ctx_, &owner_, est_.ID(), booking_);
  auto test = svc_->SendTest(ctx_, &owner_, est_.ID(), "staff@example.it");
  auto wiped = svc_->SendTest(ctx_, &owner_, est_.ID(), "gone@example.it");
  // Removing the stored recipient makes it unreadable, to reach the "***" fallback. The "failed"
  // status gives the filter below exactly one match.
  db().Exec(ctx_, "UPDATE message_log SET recipient_enc = NULL, status = 'failed' WHERE id = $1", {wiped.ID});

  // Read as the viewer, who may list messages though not send them.
  auto page = svc_->ListMessages(ctx_, &viewer_, est_.ID(), "", 2, {});
  ASSERT_EQ(page.Items.size(), 2u);
  EXPECT_EQ(page.Items[0].Row.ID, wiped.ID);
  EXPECT_EQ(page.Items[0].RecipientMasked, "***");
  EXPECT_EQ(page.Items[1].RecipientMasked, "s***f@e***.it");
  // A test message belongs to no booking, so its code is empty.
  EXPECT_EQ(page.Items[1].BookingCode, "");
  auto rest = svc_->ListMessages(ctx_, &viewer_, est_.ID(), page.NextCursor, 2, {});
  ASSERT_EQ(rest.Items.size(), 1u);
  EXPECT_EQ(rest.Items[0].Row.ID, first.ID);
  EXPECT_EQ(rest.Items[0].BookingCode, "LIDO-1");
  EXPECT_EQ(rest.Items[0].RecipientMasked, "a***a@e***.it");
  // An empty cursor marks the last page: 2 items, then the remaining 1.
  EXPECT_TRUE(rest.NextCursor.empty());

  // The filter holds booking ID and status, and an empty string leaves that part open. Only the
  // confirmation is tied to the booking.
  EXPECT_EQ(svc_->ListMessages(ctx_, &viewer_, est_.ID(), "", 50, {booking_, ""}).Items.size(), 1u);
  auto failed = svc_->ListMessages(ctx_, &viewer_, est_.ID(), "", 50, {"", "failed"});
  ASSERT_EQ(failed.Items.size(), 1u);
  EXPECT_EQ(failed.Items[0].Row.ID, wiped.ID);
  // The same viewer sees nothing under another establishment, so rows do not leak across scopes.
  EXPECT_TRUE(svc_->ListMessages(ctx_, &viewer_, other_.ID(), "", 50, {}).Items.empty());
  EXPECT_EQ(FieldsOf([&] { svc_->ListMessages(ctx_, &viewer_, est_.ID(), "nonsense", 50, {}); }),
            (std::vector<configerr::FieldError>{{"cursor", "Cursore non valido."}}));
  (void)test;
}

// Covers the accepted states, then each reason for refusal.
TEST_P(Admin, ConfirmationIsSentAgainOnlyForConfirmedBookingsWithAnAddress) {
  auto a = svc_->ResendConfirmation(ctx_, &owner_, est_.ID(), booking_);
  auto b = svc_->ResendConfirmation(ctx_, &owner_, est_.ID(), booking_);
  // A second request is not swallowed as a duplicate, since each has its own key.
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(a.Template, "booking_confirmed");
  EXPECT_EQ(a.BookingID, booking_);
  EXPECT_EQ(a.CustomerID, customer_);
  // The row stores the recipient sealed, so the service has to open it for the comparison.
  EXPECT_EQ(svc_->recipient(a), "anna@example.it");
  auto audit = AuditRows();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].Action, "booking.confirmation_resent");
  EXPECT_EQ(audit[0].EntityID, booking_);
  EXPECT_EQ(audit[0].Diff, nlohmann::json({{"message_id", a.ID}}));

  auto checked_in = Booking("LIDO-2", "checked_in");
  EXPECT_NO_THROW(svc_->ResendConfirmation(ctx_, &owner_, est_.ID(), checked_in));
  auto awaiting = Booking("LIDO-3", "awaiting_approval");
  ExpectIs([&] { svc_->ResendConfirmation(ctx_, &owner_, est_.ID(), awaiting); }, ErrNotConfirmed);
  // A customer seeded with no e-mail address; the booking itself is confirmed, so the address is
  // the only obstacle.
  auto silent = seed_.Customer(est_, "Verdi");
  auto no_email = Booking("LIDO-4", "confirmed", silent);
  ExpectIs([&] { svc_->ResendConfirmation(ctx_, &owner_, est_.ID(), no_email); }, ErrCustomerNoEmail);
  ExpectIs([&] { svc_->ResendConfirmation(ctx_, &owner_, est_.ID(), store::NewID()); }, ErrBooking);
  ExpectIs([&] { svc_->ResendConfirmation(ctx_, &viewer_, est_.ID(), booking_); }, auth::ErrForbidden);
  // Two for the first booking and one for the checked-in one; the four refusals add none.
  EXPECT_EQ(Messages(est_), 3);
}

// The stored address is broken by hand, so the failure strikes after the old link was revoked and
// the new one issued. This shows that the rollback covers those steps as well.
TEST_P(Admin, StoredAddressThatIsNoAddressUndoesTheNewLink) {
  db().Exec(ctx_, "UPDATE customers SET email = 'not-an-address' WHERE id = $1", {customer_});
  auto old = svc_->IssueMagicLink(ctx_, db(), est_, booking_, std::nullopt);
  ExpectIs([&] { svc_->RegenerateLink(ctx_, &owner_, est_.ID(), booking_, true); }, ErrRecipient);
  // The old token resolves again, so its revocation was undone.
  EXPECT_NO_THROW(svc_->ResolveMagicLink(ctx_, db(), est_, old.Token));
  // One link remains, the old one, so the new link was undone too.
  EXPECT_EQ(store::ListMagicLinks(ctx_, db(), est_, booking_).size(), 1u);
  ExpectIs([&] { svc_->ResendConfirmation(ctx_, &owner_, est_.ID(), booking_); }, ErrRecipient);
  EXPECT_TRUE(AuditRows().empty());
}

// Regenerates three times: without e-mail, with e-mail, and for an anonymised customer. Each step
// relies on the link and message counts left by the one before.
TEST_P(Admin, RegeneratedLinkRevokesTheOldOnesAndMayBeEmailed) {
  auto old = svc_->IssueMagicLink(ctx_, db(), est_, booking_, std::nullopt);
  auto quiet = svc_->RegenerateLink(ctx_, &owner_, est_.ID(), booking_, false);
  EXPECT_FALSE(quiet.Sent);
  // With no message queued there is nothing to wake the sender for.
  EXPECT_FALSE(svc_->TakeWake());
  EXPECT_EQ(Messages(est_), 0);
  ExpectIs([&] { svc_->ResolveMagicLink(ctx_, db(), est_, old.Token); }, ErrLink);
  // The new link records the user who asked for it, whereas the old one was issued without a
  // creator.
  EXPECT_EQ(svc_->ResolveMagicLink(ctx_, db(), est_, quiet.Link.Token).CreatedByUserID, owner_.UserID);

  auto sent = svc_->RegenerateLink(ctx_, &owner_, est_.ID(), booking_, true);
  EXPECT_TRUE(sent.Sent);
  EXPECT_TRUE(svc_->TakeWake());
  ExpectIs([&] { svc_->ResolveMagicLink(ctx_, db(), est_, quiet.Link.Token); }, ErrLink);
  // Reads without a WHERE clause, because the quiet call queued nothing and this message is the
  // only row.
  auto row = db().QueryOne(ctx_, "SELECT template, dedupe_key, payload FROM message_log");
  EXPECT_EQ(row.Get<std::string>(0), "manage_link");
  EXPECT_EQ(row.Get<std::string>(1), "regenerate:" + sent.Link.ID);
  // Parsed before comparing, so spacing in the stored text does not matter.
  EXPECT_EQ(nlohmann::json::parse(row.Get<std::string>(2)), nlohmann::json({{"keep_link_id", sent.Link.ID}}));

  auto audit = AuditRows();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].Action, "booking.magic_link_regenerated");
  EXPECT_EQ(audit[0].Diff, nlohmann::json({{"link_id", quiet.Link.ID}, {"emailed", false}}));
  EXPECT_EQ(audit[1].Diff, nlohmann::json({{"link_id", sent.Link.ID}, {"emailed", true}}));

  // An anonymised customer still gets a link for the staff, and no e-mail.
  db().Exec(ctx_, "UPDATE customers SET anonymized_at = $1 WHERE id = $2", {clock_->Now(), customer_});
  // E-mail is asked for but not possible: the call succeeds and reports Sent as false, and the
  // message count stays at 1.
  auto anon = svc_->RegenerateLink(ctx_, &owner_, est_.ID(), booking_, true);
  EXPECT_FALSE(anon.Sent);
  EXPECT_EQ(Messages(est_), 1);
  ExpectIs([&] { svc_->RegenerateLink(ctx_, &viewer_, est_.ID(), booking_, true); }, auth::ErrForbidden);
}

// TEST_P bodies run only through an instantiation; this one repeats the suite for each database
// dialect that the store offers for testing.
INSTANTIATE_TEST_SUITE_P(Dialects, Admin, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::notify
