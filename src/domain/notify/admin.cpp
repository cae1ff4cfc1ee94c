// Message administration: test e-mail, message log, confirmation again, new manage link.
#include "domain/auth/authorize.h"
#include "domain/notify/internal.h"
#include "domain/notify/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "reqctx/reqctx.h"
#include "store/booking_status.h"
#include "store/errors.h"
#include "store/ids.h"

namespace velmora::notify {

namespace internal {

// Writes through the caller's querier, so inside a transaction the entry is kept or undone
// together with the change it describes. Does nothing when no audit recorder is configured, and
// records an empty client address when the context carries no request information.
void audit(const Service& s, const Context& ctx, store::Querier& q, const auth::Principal* p,
           const store::EstablishmentScope& scope, std::string action, std::string entity_type, std::string entity_id,
           nlohmann::json changes) {
  if (!s.D().Audit) return;
  auto info = reqctx::From(ctx);
  s.D().Audit->Record(ctx, q,
                      audit::Entry{scope.ID(), auth::AuditActor(p, info ? std::string_view(info->ClientIP) : ""),
                                   std::move(action), std::move(entity_type), std::move(entity_id),
                                   std::move(changes)});
}

}  // namespace internal

namespace {

using internal::audit;


}  // namespace

// Queues a test message in the establishment's default locale, as there is no booking or customer
// to take one from. The address is checked before the transaction opens, so a bad one writes
// nothing.
store::Message Service::SendTest(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 std::string_view address) const {
  const auto scope = authorize(ctx, p, establishment, "establishment.configure");
  std::string to;
  try {
    to = normalizeRecipient(address);
  } catch (...) {
    throw configerr::Invalid("to", "Indirizzo email non valido.");
  }
  store::Establishment est = errors::Prefixed("notify", [&] { return store::GetEstablishment(ctx, *deps_.DB, scope); });
  store::Message row;
  errors::Prefixed("notify: send test", [&] {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      notify::Enqueue req;
      req.Template = "test";
      req.Recipient = to;
      req.Locale = est.DefaultLocale;
      // A fresh ID in the key keeps repeated tests to the same address apart, each with its own
      // row.
      req.DedupeKey = "test:" + store::NewID();
      row = enqueue(ctx, tx, scope, req).Row;
      // The log entry gets the masked address only, never the full one.
      audit(*this, ctx, tx, p, scope, "notify.test_email_queued", "message", row.ID, {{"recipient", MaskEmail(to)}});
    });
  });
  // Comes after the transaction, so the new row is in place before sending is prompted, and an
  // exception above skips it.
  Wake();
  return row;
}

// Returns one page of the message log with recipients masked, so reading it takes only
// "bookings.read". NextCursor is passed on from the store for the following call.
MessagePage Service::ListMessages(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                  std::string_view cursor, int limit, const MessageFilter& f) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.read");
  store::Page<store::ListedMessage> page;
  try {
    page = store::ListMessages(ctx, *deps_.DB, scope, {f.BookingID, f.Status}, cursor, limit);
  } catch (...) {
    // Only a bad cursor is the caller's mistake and becomes a field error; other failures go on
    // with a prefix.
    if (errors::Is(std::current_exception(), store::ErrInvalidCursor)) {
      throw configerr::Invalid("cursor", "Cursore non valido.");
    }
    errors::Rethrow("notify: list messages");
  }
  MessagePage out;
  out.NextCursor = std::move(page.NextCursor);
  out.Items.reserve(page.Items.size());
  for (auto& m : page.Items) {
    MessageView v;
    // The try surrounds a single row, so one unreadable recipient shows as "***" and the rest of
    // the page is still listed.
    try {
      v.RecipientMasked = MaskEmail(recipient(m.Row));
    } catch (...) {
      // wiped after an anonymisation, or sealed under a retired key
      v.RecipientMasked = "***";
    }
    v.BookingCode = m.BookingCode.value_or("");
    // Moves the row out, so it has to follow the use of m.Row above.
    v.Row = std::move(m.Row);
    out.Items.push_back(std::move(v));
  }
  return out;
}

// Queues another confirmation for a booking that is confirmed or checked in. Checks, message and
// audit entry share one transaction, so a refusal leaves nothing behind.
store::Message Service::ResendConfirmation(const Context& ctx, const auth::Principal* p,
                                           std::string_view establishment, std::string_view booking_id) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.write");
  store::Message row;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto r = bookingRecipient(ctx, tx, scope, booking_id);
    // Status is tested before the customer, so a booking that fails both reports ErrNotConfirmed.
    if (!store::BookingStatus(r.Booking.Status).IsConfirmedOrCheckedIn()) throw ErrNotConfirmed;
    if (!r.Customer) throw ErrCustomerNoEmail;
    auto req = customerMessage(r, "booking_confirmed", "resend:" + store::NewID());
    // What this e-mail shows, so that a later change the guest cannot see sends no modification.
    req.Payload = nlohmann::json{
        {"fingerprint", bookingFingerprint(loadBooking(ctx, tx, scope, r.Booking.ID, MoneyBack::Skipped))}};
    row = enqueue(ctx, tx, scope, req).Row;
    audit(*this, ctx, tx, p, scope, "booking.confirmation_resent", "booking", r.Booking.ID, {{"message_id", row.ID}});
  });
  Wake();
  return row;
}

// Replaces a booking's manage links with a new one and optionally e-mails it. Revoking, issuing,
// queuing and auditing are one transaction: if the message cannot be queued, the old links stay
// valid.
RegeneratedLink Service::RegenerateLink(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                        std::string_view booking_id, bool send_email) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.write");
  std::optional<std::string> creator;
  // Only a signed-in user is recorded as creator; for another kind of principal it stays unset.
  if (p && p->Kind == "user" && !p->UserID.empty()) creator = p->UserID;
  RegeneratedLink out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto r = bookingRecipient(ctx, tx, scope, booking_id);
    // Must come before the new link is issued, or that link would be revoked with the others.
    store::RevokeMagicLinks(ctx, tx, scope, r.Booking.ID, deps_.Clock->Now());
    out.Link = IssueMagicLink(ctx, tx, scope, r.Booking.ID, creator);
    // A missing customer is no error here, unlike in ResendConfirmation: the caller still gets the
    // link, and Sent stays false.
    if (send_email && r.Customer) {
      // The new link's ID serves as the dedupe key and goes into the payload, tying the message to
      // this link.
      auto req = customerMessage(r, "manage_link", "regenerate:" + out.Link.ID);
      req.Payload = nlohmann::json{{"keep_link_id", out.Link.ID}};
      enqueue(ctx, tx, scope, req);
      // Means queued, not delivered. It is set before the audit call, which stores it as
      // "emailed".
      out.Sent = true;
    }
    audit(*this, ctx, tx, p, scope, "booking.magic_link_regenerated", "booking", r.Booking.ID,
          {{"link_id", out.Link.ID}, {"emailed", out.Sent}});
  });
  if (out.Sent) Wake();
  return out;
}

}  // namespace velmora::notify
