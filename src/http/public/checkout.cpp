// The public site's quote and checkout: from a selection to a held booking, the customer's
// details, the payment, and the booking's documents, all behind the checkout token.
#include "domain/checkout/service.h"
#include "domain/customer/service.h"
#include "http/admin/bookings.h"
#include "http/middleware/idempotency.h"
#include "http/public/handlers.h"

namespace velmora::http::public_site {

namespace {

// A missing code and one made only of spaces both become an empty string, so the service has a
// single case for "no code".
std::string trimmed(const std::optional<std::string>& s) { return s ? std::string(TrimSpace(*s)) : std::string(); }

// Zero and negative amounts become absent: 1500 stays 1500, while 0 drops the field.
std::optional<std::int64_t> positive(std::int64_t v) { return v > 0 ? std::optional(v) : std::nullopt; }

api::PublicConfirmation confirmationToAPI(const checkout::Confirmation& c) {
  api::PublicConfirmation out;
  out.code = c.Code;
  out.qr_payload = c.QRPayload;
  out.qr_svg = admin::NonEmpty(c.QRSVG);
  out.manage_link_sent = c.ManageLinkSent;
  out.email_masked = admin::NonEmpty(c.EmailMasked);
  return out;
}

// None while the booking still belongs to the establishment's online placeholder.
std::optional<api::CheckoutCustomer> customerToAPI(const booking::Detail& d) {
  const auto& b = d.Booking;
  // Leaves before any customer field is read, so the placeholder's name and address are never
  // shown to the visitor as their own.
  if (b.CustomerID == customer::PlaceholderID(b.EstablishmentID)) return std::nullopt;
  const auto& c = d.Customer;
  api::CheckoutCustomer out;
  out.first_name = c.FirstName;
  out.last_name = c.LastName;
  out.email = c.Email.value_or("");
  if (c.Phone && !c.Phone->empty()) out.phone = c.Phone;
  if (b.TermsVersion && !b.TermsVersion->empty()) out.accepted_terms_version = b.TermsVersion;
  // Consent is stored as an optional value, and its mere presence counts as yes.
  out.marketing_consent = c.MarketingConsent.has_value();
  return out;
}

// The shared answer of GetPublicBooking and UpdatePublicBooking, so the page gets the same shape
// after reading and after saving. It does not contain the checkout token.
api::CheckoutState stateToAPI(const checkout::State& s) {
  const auto& b = s.Booking.Booking;
  api::CheckoutState out;
  out.booking_id = b.ID;
  out.status = api::BookingStatus(b.Status);
  out.checkout_state = api::CheckoutSessionState(s.Session.State);
  out.next_action = api::CheckoutNextAction(s.NextAction);
  out.hold_expires_at = b.HoldExpiresAt;
  // The summary also receives the quote, so its figures and the separate quote field below come
  // from the same calculation.
  out.summary = manageSummaryToAPI(s.Booking, &s.Quote, s.Labels);
  out.quote = quoteToAPI(s.Quote);
  out.payment = api::PublicPaymentState{s.Payment.Amount, admin::NonEmpty(s.Payment.FailureReason),
                                        api::PublicPaymentStateStatus(s.Payment.Status)};
  out.customer = customerToAPI(s.Booking);
  // Stays absent until the service supplies a confirmation, so the page can use its presence as
  // the sign to show one.
  if (s.Confirmation) out.confirmation = confirmationToAPI(*s.Confirmation);
  return out;
}

}  // namespace

// A missing list and an empty one both give an empty result. A caller that must tell them apart
// has to look at the input itself, as UpdatePublicBooking does.
std::vector<booking::ExtraInput> extrasFromAPI(const std::optional<std::vector<api::PublicExtraInput>>& in) {
  std::vector<booking::ExtraInput> out;
  if (!in) return out;
  out.reserve(in->size());
  for (const auto& e : *in) out.push_back({.ExtraID = e.extra_id, .Quantity = e.quantity});
  return out;
}

std::vector<api::PolicyViolation> violationsToAPI(const std::vector<policy::Violation>& violations) {
  std::vector<api::PolicyViolation> out;
  out.reserve(violations.size());
  for (const auto& v : violations) {
    api::PolicyViolation pv{v.Code, std::nullopt};
    // A violation without parameters leaves the field out instead of sending an empty object.
    if (!v.Params.empty()) pv.params = v.Params;
    out.push_back(std::move(pv));
  }
  return out;
}

// Which of the redirect address, client secret and publishable key are filled depends on how the
// payment goes on. Those the service left empty are dropped, so the page never meets an empty
// address or secret.
api::PayResult payToAPI(const checkout::PayOutcome& o) {
  api::PayResult out;
  out.mode = api::PayResultMode(o.Mode);
  out.status = api::BookingStatus(o.Status);
  out.redirect_url = admin::NonEmpty(o.RedirectURL);
  out.client_secret = admin::NonEmpty(o.ClientSecret);
  out.publishable_key = admin::NonEmpty(o.PublishableKey);
  // Sent only when there is something to pay.
  out.amount = positive(o.Amount);
  out.hold_expires_at = o.HoldExpiresAt;
  return out;
}

std::vector<booking::LineInput> linesFromAPI(const std::vector<api::PublicLineInput>& lines) {
  std::vector<booking::LineInput> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    booking::LineInput in;
    in.PackID = l.pack_id;
    // A line may name just a pack. Zone and spot then go in as empty strings and the quantity
    // counts as 1.
    in.ZoneID = l.zone_id.value_or("");
    in.SpotID = l.spot_id.value_or("");
    in.Quantity = l.quantity.value_or(1);
    in.Extras = extrasFromAPI(l.extras);
    out.push_back(std::move(in));
  }
  return out;
}

// Takes any request body with these fields. Quoting and booking both go through it, so a selection
// is read by the same rules when it is priced and when it is held.
template <class T>
checkout::Selection selectionFromAPI(const T& in) {
  checkout::Selection s;
  s.StartsOn = in.starts_on;
  s.EndsOn = in.ends_on;
  // Slots are capitalised like in the browsing handlers, so "am" and "AM" select the same thing.
  s.Slots = ToUpperASCII(in.slots.Value());
  s.Formula = in.formula.Value();
  s.Lines = linesFromAPI(in.lines);
  s.Extras = extrasFromAPI(in.extras);
  // Codes lose the spaces around them, which often come along when pasted. Letter case is left as
  // typed.
  s.PromoCode = trimmed(in.promo_code);
  s.AgreementCode = trimmed(in.agreement_code);
  return s;
}

// The answer that hands the checkout token to the visitor. The later calls on the booking need it
// back.
api::CheckoutSession sessionToAPI(const checkout::Session& s) {
  api::CheckoutSession out;
  out.booking_id = s.BookingID;
  out.checkout_token = s.Token;
  out.hold_expires_at = s.HoldExpiresAt;
  out.status = api::BookingStatus(s.Status);
  out.quote = quoteToAPI(s.Quote);
  return out;
}

api::PublicQuote quoteToAPI(const checkout::Quote& q) {
  api::PublicQuote out;
  out.available = q.Available;
  out.currency = q.Currency;
  out.total = q.Total;
  out.deposit_due = q.DepositDue;
  out.due_now = q.DueNow;
  out.balance_later = q.BalanceLater;
  out.payment_plan = api::PaymentPlan(q.Plan);
  out.conflicts = admin::ConflictsToAPI(q.Conflicts);
  out.violations = violationsToAPI(q.Violations);
  for (const auto& i : q.Items) {
    api::PublicQuoteItem item;
    item.kind = api::PublicQuoteItemKind(i.Kind);
    item.amount = i.Amount;
    item.label = i.Label;
    item.ref_id = admin::NonEmpty(i.RefID);
    // A quantity of zero means the item has none, and the field is left out.
    if (i.Quantity > 0) item.quantity = static_cast<int>(i.Quantity);
    out.items.push_back(std::move(item));
  }
  // Absent when the quote has no promo code. When there is one, its status travels with it, so the
  // page can say what became of the code.
  if (q.Promo) out.promo = api::PromoStatus{q.Promo->Code, api::PromoStatusStatus(q.Promo->Status)};
  if (q.Agreement) {
    const auto& a = *q.Agreement;
    out.agreement = api::AgreementStatus{a.Code, admin::NonEmpty(a.Name), admin::NonEmpty(a.Requirement),
                                         api::AgreementStatusStatus(a.Status)};
  }
  return out;
}

// Needs no checkout token, because there is no booking yet. Conflicts and violations come back
// inside a normal 200 answer rather than as an error.
void Handlers::QuotePublicBooking(ResponseWriter& w, Request& r, std::string slug) {
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    api::PublicSelection body;
    if (!decode(w, r, body)) return;
    const auto q = quoteToAPI(Checkout->Quote(r.ctx, slug, selectionFromAPI(body)));
    w.Header().Set("Cache-Control", "no-store");
    writeJSON(w, 200, q);
  });
}

void Handlers::CreatePublicBooking(ResponseWriter& w, Request& r, std::string slug,
                                   api::CreatePublicBookingParams params) {
  // Set before anything can fail, so refusals and the 501 carry it too. The other handlers on a
  // booking below do the same.
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    api::PublicBookingCreate body;
    // When the body cannot be read the handler stops here, before anything is checked or held.
    if (!decode(w, r, body)) return;
    // Runs before Create, so a visitor without the preview token leaves no held booking behind.
    // Without a TestMode the check is skipped.
    if (TestMode) {
      try {
        TestMode->CheckPublicCreate(r.ctx, slug, params.XVelmoraPreview.value_or(""));
      } catch (...) {
        // Only the missing preview token gets its own problem code. Any other error is thrown on
        // unchanged for run to deal with.
        if (!errors::Is(std::current_exception(), ErrPreviewTokenRequired)) throw;
        return problem::Write(w, &r, "test_mode_preview_required");
      }
    }
    checkout::CreateInput in;
    in.Selection = selectionFromAPI(body);
    // The header comes from the client, so its length is limited before it is passed on.
    in.EmbedOrigin = boundedHeader(r, "X-Velmora-Embed-Origin", kMaxEmbedOrigin);
    in.Locale = body.locale.value_or("");
    const checkout::Session s = Checkout->Create(r.ctx, slug, in);
    // The token is shown once: a repeated request never gets it again.
    middleware::NoReplay(w);
    writeJSON(w, 201, sessionToAPI(s));
  });
}

void Handlers::GetPublicBooking(ResponseWriter& w, Request& r, std::string slug, std::string bookingId,
                                api::GetPublicBookingParams params) {
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  // The service gets the slug, the booking ID and the token together, so it can check that all
  // three belong to one checkout.
  run(w, r, [&] { writeJSON(w, 200, stateToAPI(Checkout->State(r.ctx, slug, bookingId, params.XVelmoraCheckout))); });
}

void Handlers::UpdatePublicBooking(ResponseWriter& w, Request& r, std::string slug, std::string bookingId,
                                   api::UpdatePublicBookingParams params) {
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    api::CheckoutCustomerInput body;
    if (!decode(w, r, body)) return;
    checkout::CustomerInput in;
    in.FirstName = body.first_name;
    in.LastName = body.last_name;
    in.Email = body.email;
    in.Phone = body.phone.value_or("");
    in.Locale = body.locale.value_or("");
    in.AcceptTermsVersion = body.accept_terms_version;
    in.MarketingConsent = body.marketing_consent;
    in.Notes = body.notes.value_or("");
    // Handed over as received, without the trimming that selectionFromAPI does.
    in.PromoCode = body.promo_code;
    // Separates "leave the extras alone" from "remove them all". Without the field ExtrasSet is
    // not raised; with an empty list it is raised and the list is empty. Without the flag the two
    // would look alike to the service.
    if (body.extras) {
      in.Extras = extrasFromAPI(body.extras);
      in.ExtrasSet = true;
    }
    writeJSON(w, 200, stateToAPI(Checkout->UpdateCustomer(r.ctx, slug, bookingId, params.XVelmoraCheckout, in)));
  });
}

void Handlers::AbandonPublicBooking(ResponseWriter& w, Request& r, std::string slug, std::string bookingId,
                                    api::AbandonPublicBookingParams params) {
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    Checkout->Abandon(r.ctx, slug, bookingId, params.XVelmoraCheckout);
    // There is nothing left to show, so the answer has no body.
    w.WriteHeader(204);
  });
}

void Handlers::PayPublicBooking(ResponseWriter& w, Request& r, std::string slug, std::string bookingId,
                                api::PayPublicBookingParams params) {
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    api::CheckoutPayRequest body;
    // The body may be left out entirely. Settlement and return address then go in as empty
    // strings.
    if (!decodeOptional(w, r, body)) return;
    checkout::PayInput in;
    in.Settlement = body.settlement ? body.settlement->Value() : "";
    // The key also goes to the service, so a repeated payment can be recognised there. It is empty
    // when the client sent none.
    in.IdempotencyKey = params.IdempotencyKey.value_or("");
    in.ReturnTo = body.return_to.value_or("");
    writeJSON(w, 200, payToAPI(Checkout->Pay(r.ctx, slug, bookingId, params.XVelmoraCheckout, in)));
  });
}

void Handlers::GetPublicBookingQr(ResponseWriter& w, Request& r, std::string slug, std::string bookingId,
                                  api::GetPublicBookingQrParams params) {
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    // Only "png" selects the bitmap. A request without a format gets the SVG.
    const bool png = params.Format && params.Format->Value() == "png";
    const auto doc = Checkout->Document(r.ctx, slug, bookingId, params.XVelmoraCheckout, png ? "qr_png" : "qr_svg");
    writeDocument(w, doc.ContentType, true, doc.Filename, doc.Body);
  });
}

void Handlers::GetPublicBookingIcs(ResponseWriter& w, Request& r, std::string slug, std::string bookingId,
                                   api::GetPublicBookingIcsParams params) {
  noStore(w);
  if (!Checkout) return notImplemented(w, r);
  run(w, r, [&] {
    // Goes through the same Document call and the same token as the QR code; only the requested
    // kind differs.
    const auto doc = Checkout->Document(r.ctx, slug, bookingId, params.XVelmoraCheckout, "ics");
    writeDocument(w, doc.ContentType, false, doc.Filename, doc.Body);
  });
}

}  // namespace velmora::http::public_site
