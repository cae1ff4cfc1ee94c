/*
 * Lists an establishment's fiscal documents page by page and issues one again, both in the same
 * API form; without a fiscal service each request gets the not-implemented answer.
 */
#include "http/admin/fiscal.h"

#include "domain/fiscal/service.h"
#include "http/admin/payments_handlers.h"

namespace velmora::http::admin {

api::FiscalDocument FiscalDocumentToAPI(const store::FiscalDocument& doc) {
  api::FiscalDocument out;
  out.id = doc.ID;
  out.payment_id = doc.PaymentID;
  out.driver = doc.Driver;
  out.status = api::FiscalDocumentStatus(doc.Status);
  out.document_number = doc.DocumentNumber;
  out.business_date = doc.BusinessDate;
  out.error = doc.Error;
  out.created_at = doc.CreatedAt;
  return out;
}

void PaymentsHandlers::ListFiscalDocuments(ResponseWriter& w, Request& r, std::string establishmentId,
                                           api::ListFiscalDocumentsParams params) {
  if (!Fiscal) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    // An absent status is passed to the service as empty text.
    store::FiscalDocumentFilter filter{params.From, params.To, params.Status ? params.Status->Value() : ""};
    auto page = Fiscal->ListDocuments(r.ctx, principalOf(r).get(), establishmentId, filter, listCursor(params.Cursor),
                                      limit);
    // Each document on the page goes through the converter that the reissue uses too, so a new
    // field there appears in both answers.
    writeJSON(w, 200, listPage<api::FiscalDocumentList>(page, FiscalDocumentToAPI));
  });
}

// A receipt lost to a device fault, issued again under a new key; the service refuses all but a
// payment's latest document when it failed.
void PaymentsHandlers::ReissueFiscalDocument(ResponseWriter& w, Request& r, std::string establishmentId,
                                             std::string documentId, api::ReissueFiscalDocumentParams) {
  if (!Fiscal) return notImplemented(w, r);
  run(w, r, [&] {
    // The answer shows the document that Reissue returns, not the one named in the path, with 201
    // because it was newly issued.
    writeJSON(w, 201, FiscalDocumentToAPI(Fiscal->Reissue(r.ctx, principalOf(r).get(), establishmentId, documentId)));
  });
}

}  // namespace velmora::http::admin
