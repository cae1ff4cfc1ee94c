/*
 * Issues a failed document again by recording a new one for the same payment; the failed row is
 * left as it was. Checks, numbering, insert, event and audit entry run in one transaction, so a
 * refusal at any step leaves nothing behind. The driver comes from the establishment's present
 * settings, which may differ from the one that failed.
 */
#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/fiscal/internal.h"
#include "domain/fiscal/service.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "reqctx/reqctx.h"
#include "store/fiscal_bridges.h"
#include "store/found.h"

namespace velmora::fiscal {

store::FiscalDocument Service::Reissue(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                       std::string_view document_id) const {
  auto scope = authorize(ctx, p, establishment, "refunds.issue");
  store::FiscalDocument out;
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      store::FiscalDocument failed;
      failed =
          store::NotFoundAs(ErrDocumentNotFound, [&] { return store::GetFiscalDocument(ctx, tx, scope, document_id); });
      if (failed.Status != "failed") throw ErrNotReissuable;
      // Only the document the store now names for the payment may go on, so a failed one that
      // already has a successor is refused.
      if (store::FiscalDocumentIDForPayment(ctx, tx, scope, failed.PaymentID) != failed.ID) throw ErrAlreadyReissued;

      const auto cfg = parseSettings(store::GetEstablishment(ctx, tx, scope).Settings);
      auto driver = deps_.Drivers ? deps_.Drivers->FiscalDriver(cfg.Driver) : nullptr;
      if (!driver) throw ErrUnknownDriver;
      auto payload = readPayload(failed.Payload);
      // The old request is reused, but the number is the next one of the original business day,
      // not of today.
      payload.Sequence = store::NextFiscalSequence(ctx, tx, scope, failed.BusinessDate);
      // A key of its own: the driver already gave its final answer to the old one.
      payload.Request.IdempotencyKey = "fiscal_" + failed.PaymentID + "_" + failed.ID;
      payload.Request.IssuedAt = deps_.Clock->Now();
      try {
        out = recordDocument(ctx, tx, scope, *driver, payload, failed.PaymentID, failed.BusinessDate);
      } catch (...) {
        // Another re-issue of the payment got there first (one live document per payment).
        if (errors::Is(std::current_exception(), store::ErrConflict)) throw ErrAlreadyReissued;
        throw;
      }
      deps_.Audit->Record(ctx, tx,
                          audit::Entry{scope.ID(), auth::AuditActor(p, reqctx::From(ctx)->ClientIP),
                                       "fiscal_document.reissued", "fiscal_document", out.ID,
                                       nlohmann::json{{"previous_document_id", failed.ID},
                                                      {"payment_id", failed.PaymentID},
                                                      {"driver", out.Driver},
                                                      {"status", out.Status}}});
    });
  } catch (...) {
    auto e = std::current_exception();
    // Refusals that callers match as configuration errors leave unchanged; other failures get the
    // prefix.
    if (errors::Is(e, configerr::ErrConfigConflict) || errors::Is(e, configerr::ErrConfigNotFound)) throw;
    errors::Rethrow("fiscal: reissue");
  }
  return out;
}

}  // namespace velmora::fiscal
