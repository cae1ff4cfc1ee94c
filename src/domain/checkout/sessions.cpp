/*
 * Opens, reads, changes and abandons a visitor's online checkout, which pairs a held booking with
 * a session row that keeps only the hash of the visitor's token. Creation checks the selection,
 * then holds the places and writes the row in one transaction. The later calls first resolve
 * establishment and row from slug, booking id and token, and those that change something write
 * booking and row together. What the visitor sees is derived on each read from the row, the
 * booking, the accepted terms and the latest payment, so the stored state alone does not decide
 * the next step.
 */
#include <algorithm>

#include "config/ip_prefix.h"
#include "core/freetext.h"
#include "core/text.h"
#include "domain/checkout/selection.h"
#include "domain/customer/normalize.h"
#include "domain/customer/service.h"
#include "domain/notify/service.h"
#include "reqctx/reqctx.h"
#include "store/checkout_caps.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/reference.h"

namespace velmora::checkout {

namespace {

// In bytes. A longer origin is dropped without an error and the checkout still opens: 255 bytes
// are stored, 256 are not.
constexpr std::size_t kMaxEmbedOrigin = 255;
// 1000 pass, 1001 are refused. The message in validateCustomer spells the number out, so the two
// have to change together.
constexpr std::size_t kMaxNotes = 1000;
// Open held checkouts one client address may keep per establishment: without it one address at
// the creation rate keeps about a hundred places held for the whole hold time.
constexpr std::int64_t kMaxOpenPerClient = 5;

// Exact and case-sensitive, so callers trim and lower first: "EN " has to arrive here as "en".
bool supportedLocale(std::string_view l) {
  return std::find(std::begin(kSupportedLocales), std::end(kSupportedLocales), l) != std::end(kSupportedLocales);
}

// The visitor is named by the session row's id, not by the token, so the token itself stays out of
// what the actor is used for.
audit::Actor customerActor(const Context& ctx, const std::string& session_id) {
  return {"customer", session_id, reqctx::From(ctx)->ClientIP};
}

// No intent gives a default-constructed state. A status not named here reads as pending, so a new
// final status has to be added to one of the branches.
PaymentState paymentStateOf(const std::optional<store::PaymentIntent>& intent) {
  if (!intent) return {};
  PaymentState p{.Amount = intent->Amount};
  if (intent->Status == "succeeded") {
    p.Status = "succeeded";
  } else if (intent->Status == "failed" || intent->Status == "expired" || intent->Status == "cancelled") {
    p.Status = "failed";
    p.FailureReason = intent->FailureReason.value_or("");
  } else {
    p.Status = "pending";
  }
  return p;
}

// Collects the errors of all fields instead of stopping at the first, so a form can mark them
// together; the caller throws them with ThrowIfAny. A field gets at most one message.
void validateCustomer(configerr::ValidationError& v, const CustomerInput& in) {
  if (BlankText(in.FirstName))
    v.Add("first_name", "Il nome è obbligatorio.");
  else if (HasControlChars(in.FirstName))
    v.Add("first_name", kControlCharsMessage);
  if (BlankText(in.LastName))
    v.Add("last_name", "Il cognome è obbligatorio.");
  else if (HasControlChars(in.LastName))
    v.Add("last_name", kControlCharsMessage);
  // Only the check uses the trimmed, lower-case form; UpdateCustomer hands the booking service the
  // address as typed.
  const std::string email = ToLowerASCII(TrimSpace(in.Email));
  if (email.empty() || !customer::ValidEmail(email)) v.Add("email", "Indirizzo email non valido.");
  // The phone is optional: blank passes, anything else must normalize.
  const auto phone = TrimSpace(in.Phone);
  if (!phone.empty() && !customer::NormalizePhone(phone).second) {
    v.Add("phone", "Numero di telefono non valido: usa il formato internazionale, es. +39 333 1234567.");
  }
  // Characters, not bytes: the notes are mostly Italian text.
  std::size_t chars = 0;
  // UTF-8 continuation bytes look like 10xxxxxx, so counting the other bytes counts code points:
  // "è" is C3 A8 and adds 1.
  for (unsigned char c : in.Notes) chars += (c & 0xC0) != 0x80;
  if (HasControlChars(in.Notes, true))
    v.Add("notes", kControlCharsMessage);
  else if (chars > kMaxNotes)
    v.Add("notes", "Al massimo 1000 caratteri.");
}

}  // namespace

// The order matters: the budget is first only asked, then the selection is checked, and one
// transaction holds the places, writes the row and spends the budget. A throw inside it undoes all
// of that together. The plain token leaves only in the returned value.
checkout::Session Service::Create(const Context& ctx, std::string_view slug, const CreateInput& in) const {
  const PublicEstablishment pe = establishment(ctx, slug, true);
  // The establishment's budget is shared by every visitor, so only a creation that holds places
  // spends it (below); selections that fail cannot use it up for real customers.
  allow(ctx, createLimit.get(), pe.Establishment.ID, true);
  // One reference version for the checks before the hold and the quote after it.
  const auto reads = store::WithReferenceReads(ctx);
  // A copy, because the formula is filled in on it: the checks and the booking must both see the
  // completed selection.
  Selection sel = in.Selection;
  fillFormula(sel);
  validateSelection(loadCatalog(reads, *deps_.DB, pe.Scope, spotIDs(sel)), today(pe.Establishment), sel, pe.Flow);

  // An empty or unsupported language falls back to the establishment's default here, while
  // UpdateCustomer refuses an unsupported one.
  std::string locale = ToLowerASCII(TrimSpace(in.Locale));
  if (!supportedLocale(locale)) locale = pe.Establishment.DefaultLocale;
  const Token token = NewToken();
  store::CheckoutSession row;
  // Made before the transaction because CreateOnline already needs it for the actor, ahead of the
  // row being written.
  row.ID = store::NewID();
  row.EstablishmentID = pe.Establishment.ID;
  row.TokenHash = token.Hash;
  row.State = "open";
  row.Locale = locale;
  const std::string origin(TrimSpace(in.EmbedOrigin));
  if (!origin.empty() && origin.size() <= kMaxEmbedOrigin) row.EmbedOrigin = origin;

  booking::CreateInput bi;
  bi.Channel = "online";
  bi.StartsOn = sel.StartsOn;
  bi.EndsOn = sel.EndsOn;
  bi.Slots = calendar::Slots(sel.Slots);
  bi.Formula = sel.Formula;
  bi.Lines = sel.Lines;
  bi.Extras = sel.Extras;
  // With promo codes switched off, a code sent anyway is not passed to the booking.
  if (pe.Flow.PromoCodesEnabled) bi.PromoCode = std::string(TrimSpace(sel.PromoCode));
  bi.AgreementCode = sel.AgreementCode;
  bi.HoldTTL = std::chrono::duration_cast<decltype(bi.HoldTTL)>(deps_.HoldTTL);

  // Only a hash of the client's network is kept, enough to count its checkouts.
  const std::string ip = reqctx::From(ctx)->ClientIP;
  // Without a known address the key stays empty and the limit below is skipped, so such requests
  // are not counted together under one key.
  const std::string client_key = ip.empty() ? std::string() : HashToken(config::IPPrefixKey(ip));
  booking::Detail created;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    if (!client_key.empty()) {
      const auto open = store::CountOpenCheckouts(ctx, tx, pe.Scope, client_key, deps_.Clock->Now());
      // The wait runs to the first expiry among the open checkouts: a ten-minute hold from minute
      // 0, refused at minute 2, gives 8 minutes.
      if (open.Count >= kMaxOpenPerClient)
        throw auth::RateLimitError(open.FirstExpiry.value_or(deps_.Clock->Now()) - deps_.Clock->Now());
    }
    created = deps_.Bookings->CreateOnline(ctx, tx, customerActor(ctx, row.ID), pe.Scope, bi);
    row.BookingID = created.Booking.ID;
    // The booking's own expiry wins over the computed one, so session and hold end at the same
    // moment.
    row.ExpiresAt = created.Booking.HoldExpiresAt.value_or(deps_.Clock->Now() + deps_.HoldTTL);
    row.CreatedAt = row.UpdatedAt = deps_.Clock->Now();
    // On PostgreSQL parallel creations take the numbering lock in turn until their commit: the
    // session goes to the server with the commit, not in an exchange of its own under the lock.
    store::InsertCheckoutSessionLater(ctx, tx, pe.Scope, row, client_key);
    allow(ctx, createLimit.get(), pe.Establishment.ID, false, &tx);  // refused: the hold is rolled back
  });
  return {.BookingID = created.Booking.ID,
          .Token = token.Plain,
          .Status = created.Booking.Status,
          .HoldExpiresAt = row.ExpiresAt,
          .Quote = quoteOf(reads, *deps_.DB, pe, created)};
}

// For callers without a detail at hand; UpdateCustomer uses the overload below with the one its
// change returned.
checkout::State Service::state(const Context& ctx, store::Querier& q, const PublicEstablishment& pe,
                               const store::CheckoutSession& row) const {
  return state(ctx, q, pe, row, deps_.Bookings->DetailIn(ctx, q, pe.Scope, row.BookingID));
}

// Builds the visitor's view without writing the session: the derived state goes into a copy of the
// row.
checkout::State Service::state(const Context& ctx, store::Querier& q, const PublicEstablishment& pe,
                               const store::CheckoutSession& row, booking::Detail detail) const {
  checkout::State out;
  out.Booking = std::move(detail);
  std::optional<store::PaymentIntent> intent;
  if (deps_.Payments) {
    try {
      intent = deps_.Payments->LatestForBooking(ctx, q, pe.Scope, row.BookingID);
    } catch (...) {
      const auto e = std::current_exception();
      // No payment yet, or no payment part, counts as no intent. Other errors go on to the caller,
      // so a failed read is not shown as a missing payment.
      if (!errors::Is(e, store::ErrNotFound) && !errors::Is(e, configerr::ErrNotImplemented)) throw;
    }
  }
  out.Payment = paymentStateOf(intent);
  const auto& b = out.Booking.Booking;
  // A booking still under the establishment's placeholder customer has no visitor details yet.
  const bool attached = b.CustomerID != customer::PlaceholderID(pe.Establishment.ID);
  // The accepted version must equal the current one: a booking with "v1" stops counting once "v2"
  // is published. Without terms, attached details are enough.
  const bool terms = attached && (!pe.Terms || b.TermsVersion.value_or("") == pe.Terms->Version);
  const DerivedState ds = deriveState(row.State, out.Booking, terms, out.Payment, deps_.Clock->Now());
  out.Session = row;
  out.Session.State = ds.State;
  out.NextAction = ds.NextAction;
  std::tie(out.Quote, out.Labels) = summarize(ctx, q, pe, out.Booking);
  if (ds.NextAction == "done") {
    Confirmation c{.Code = b.Code, .QRPayload = std::string(kQRPrefix) + b.Code};
    if (deps_.Notifier) {
      try {
        c.QRSVG = deps_.Notifier->QR(c.QRPayload, "svg").Body;
      } catch (...) {
        // The site draws the code from the payload when the image is missing.
      }
    }
    if (attached && out.Booking.Customer.Email && !out.Booking.Customer.Email->empty()) {
      c.ManageLinkSent = true;
      c.EmailMasked = notify::MaskEmail(*out.Booking.Customer.Email);
    }
    out.Confirmation = std::move(c);
  }
  return out;
}

checkout::State Service::State(const Context& ctx, std::string_view slug, std::string_view booking_id,
                               std::string_view token) const {
  const auto [pe, row] = session(ctx, slug, booking_id, token);
  return state(ctx, *deps_.DB, pe, row);
}

// The form, the terms and the language are checked before the transaction, so a refused request
// changes nothing.
checkout::State Service::UpdateCustomer(const Context& ctx, std::string_view slug, std::string_view booking_id,
                                        std::string_view token, const CustomerInput& in) const {
  auto [pe, row] = session(ctx, slug, booking_id, token);
  configerr::ValidationError v;
  validateCustomer(v, in);
  v.ThrowIfAny();
  // The terms resolved with the establishment for this request.
  const auto& terms = pe.Terms;
  const std::string accepted(TrimSpace(in.AcceptTermsVersion));
  if (terms && accepted != terms->Version) throw ErrTermsChanged;
  std::string locale = ToLowerASCII(TrimSpace(in.Locale));
  // An empty language keeps the one chosen at creation.
  if (locale.empty()) locale = row.Locale;
  if (!supportedLocale(locale)) throw configerr::Invalid("locale", "Lingua non supportata (it, en, de, fr).");

  booking::OnlineCustomerInput oc;
  oc.Customer = {.FirstName = in.FirstName, .LastName = in.LastName, .Email = in.Email, .Phone = in.Phone,
                 .Locale = locale};
  if (in.MarketingConsent) {
    oc.Customer.MarketingConsent = customer::MarketingConsent{
        .GivenAt = deps_.Clock->Now(), .Source = "online", .TextVersion = accepted.empty() ? "online" : accepted};
  }
  oc.TermsVersion = accepted;
  oc.Locale = locale;
  oc.NotesCustomer = in.Notes;
  oc.Extras = in.Extras;
  oc.ExtrasSet = in.ExtrasSet;
  if (pe.Flow.PromoCodesEnabled) oc.PromoCode = in.PromoCode;

  booking::Detail attached;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    attached = deps_.Bookings->AttachCustomer(ctx, tx, customerActor(ctx, row.ID), pe.Scope, row.BookingID, oc);
    // The row must carry the new language before state() below, which shows this copy and does not
    // read it again.
    row.Locale = locale;
    row.UpdatedAt = deps_.Clock->Now();
    store::UpdateCheckoutSessionLater(ctx, tx, pe.Scope, row);
  });
  // The detail the change answered with is the committed one.
  return state(ctx, *deps_.DB, pe, row, std::move(attached));
}

// The booking goes first: if it refuses, as for a confirmed one, the throw comes before the row is
// touched and the session keeps its state.
void Service::Abandon(const Context& ctx, std::string_view slug, std::string_view booking_id,
                      std::string_view token) const {
  auto [pe, row] = session(ctx, slug, booking_id, token);
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    deps_.Bookings->Abandon(ctx, tx, customerActor(ctx, row.ID), pe.Scope, row.BookingID);
    row.State = "abandoned";
    row.UpdatedAt = deps_.Clock->Now();
    store::UpdateCheckoutSessionLater(ctx, tx, pe.Scope, row);
  });
}

}  // namespace velmora::checkout
