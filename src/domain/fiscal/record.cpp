/*
 * Turns a payment row into a fiscal document on the caller's transaction. The payment and the
 * establishment's settings give the driver's request, the business day gives the next sequence
 * number, and both are stored together as the document's payload. The driver "none" is asked on
 * the spot, while other documents are inserted as pending. The insert and its event share one
 * handle, and re-issue enters at the same recording step with a payload of its own.
 */
#include <fmt/format.h>

#include "domain/fiscal/internal.h"
#include "domain/fiscal/service.h"
#include "errors/prefixed.h"
#include "store/establishments.h"
#include "store/ids.h"

namespace velmora::fiscal {

namespace {

// What the driver is asked to issue for a payment: one line per VAT share, signed by direction.
ext::FiscalDocumentRequest documentRequest(const store::Establishment& est, const store::Payment& pm,
                                           std::int64_t default_rate, Instant now) {
  const bool refund = pm.Direction == "refund";
  const std::int64_t sign = refund ? -1 : 1;
  const std::string wording = pm.Description.empty() ? (refund ? "Reso" : "Corrispettivo") : pm.Description;
  ext::FiscalDocumentRequest r;
  r.EstablishmentID = est.ID;
  r.BookingID = pm.BookingID.value_or("");
  r.PaymentID = pm.ID;
  r.Currency = est.Currency;
  // The ledger amount carries no direction, so a refund of 1000 becomes a total of -1000 here, and
  // its payment and lines take the same sign.
  r.Total = sign * pm.Amount;
  r.IssuedAt = now;
  r.IdempotencyKey = "fiscal_" + pm.ID;
  r.Payments.push_back({pm.Method, sign * pm.Amount});
  // A split that does not add up to the amount cannot be trusted line by line.
  std::vector<store::VATShare> shares = pm.VATBreakdown;
  money::Cents sum = 0;
  for (const auto& s : shares) sum += s.Gross;
  // The sum is compared before the sign is applied. Shares of 600 and 300 against an amount of
  // 1000 give 900, so both are dropped for one line of 1000 at the default rate.
  if (shares.empty() || sum != pm.Amount) shares = {store::VATShare{default_rate, pm.Amount, 0, 0}};
  for (const auto& s : shares) {
    r.Lines.push_back(ext::FiscalLine{fmt::format("{} IVA {}%", wording, FormatRate(s.RateBP)), 1, sign * s.Gross,
                                      sign * s.Gross, s.RateBP});
  }
  return r;
}

}  // namespace

void Service::RecordPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                            const store::Establishment& est, const store::Payment& payment) const {
  if (payment.Test) return;
  const auto cfg = parseSettings(est.Settings);
  auto driver = deps_.Drivers ? deps_.Drivers->FiscalDriver(cfg.Driver) : nullptr;
  // Thrown before a number is taken and outside the prefix, so the caller gets this error as it
  // is.
  if (!driver) throw ErrUnknownDriver;

  errors::Prefixed("fiscal", [&] {
    documentPayload payload;
    payload.Request = documentRequest(est, payment, cfg.DefaultVATRateBP, deps_.Clock->Now());
    payload.Sequence = store::NextFiscalSequence(ctx, q, scope, payment.BusinessDate);
    recordDocument(ctx, q, scope, *driver, payload, payment.ID, payment.BusinessDate);
  });
}

store::FiscalDocument Service::recordDocument(const Context& ctx, store::Querier& q,
                                              const store::EstablishmentScope& scope, ext::FiscalDriver& driver,
                                              const documentPayload& payload, const std::string& payment_id,
                                              calendar::Date business_date) const {
  const Instant now = deps_.Clock->Now();
  store::FiscalDocument doc;
  doc.ID = store::NewID();
  doc.EstablishmentID = scope.ID();
  doc.PaymentID = payment_id;
  doc.Driver = driver.Code();
  doc.Status = "pending";
  doc.BusinessDate = business_date;
  doc.Payload = payloadJSON(payload);
  doc.CreatedAt = now;
  doc.UpdatedAt = now;
  // Without a device the document is issued here; a device's driver is called by the job, never
  // inside the payment's transaction.
  if (doc.Driver == "none") {
    // What the driver throws comes back inside the answer, so a failure is stored as a failed
    // document and does not undo the payment.
    applyOutcome(doc, sequenceNumber(doc.BusinessDate, payload.Sequence), issue(driver, ctx, payload.Request));
  }
  store::InsertFiscalDocument(ctx, q, scope, doc);
  publish(ctx, q, scope, doc, payload.Request.BookingID, payload.Request.Total, payload.Sequence);
  return doc;
}

}  // namespace velmora::fiscal
