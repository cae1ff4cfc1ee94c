#include "domain/fiscal/internal.h"
#include "domain/fiscal/service.h"
#include "errors/prefixed.h"
#include "ext/errors.h"
#include "store/establishments.h"

namespace velmora::fiscal {

namespace {

constexpr int kPendingBatch = 100;
// A passing device fault (paper out, printer off) is asked again at the next runs; past this
// age the document fails with the error, so a fault that does not pass cannot keep it for ever.
constexpr auto kTemporaryWindow = std::chrono::hours(1);

bool isDeferred(const std::exception_ptr& e) { return e && ext::IsDeferred(e); }

}  // namespace

void Service::IssuePending(const Context& ctx) const {
  std::vector<store::FiscalDocument> pending =
      errors::Prefixed("fiscal", [&] { return store::ListPendingFiscalDocuments(ctx, *deps_.DB, kPendingBatch); });
  for (auto& doc : pending) {
    ctx.Check();
    auto driver = deps_.Drivers ? deps_.Drivers->FiscalDriver(doc.Driver) : nullptr;
    if (!driver) {
      deps_.Log->Warn("fiscal driver not registered", {{"driver", doc.Driver}, {"document_id", doc.ID}});
      continue;
    }
    documentPayload payload;
    try {
      payload = readPayload(doc.Payload);
    } catch (const std::exception& e) {
      deps_.Log->Error("fiscal document payload", {{"document_id", doc.ID}, {"error", std::string(e.what())}});
      continue;
    }
    // Outside any transaction: the same request, and so the same idempotency key, at every run.
    auto answer = issue(*driver, ctx, payload.Request);
    if (isDeferred(answer.Error)) continue;
    if (answer.Error && ext::IsTemporary(answer.Error) && deps_.Clock->Now() - doc.CreatedAt < kTemporaryWindow) {
      deps_.Log->Warn("fiscal driver failed for now, asked again at the next run",
                      {{"driver", doc.Driver}, {"document_id", doc.ID}, {"error", errors::Text(answer.Error)}});
      continue;
    }
    applyOutcome(doc, sequenceNumber(doc.BusinessDate, payload.Sequence), answer);
    doc.UpdatedAt = deps_.Clock->Now();

    store::EstablishmentScope scope = errors::Prefixed(
        "fiscal", [&] { return store::SystemEstablishmentScope(ctx, *deps_.DB, doc.EstablishmentID); });
    errors::Prefixed("fiscal: store outcome", [&] {
      store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
        if (!store::UpdateFiscalDocumentOutcome(ctx, tx, scope, doc)) return;
        nlohmann::json number = doc.DocumentNumber ? nlohmann::json(*doc.DocumentNumber) : nlohmann::json(nullptr);
        deps_.Audit->Record(
            ctx, tx,
            audit::Entry{scope.ID(), audit::SystemActor(), "fiscal_document." + doc.Status, "fiscal_document", doc.ID,
                         nlohmann::json{
                             {"driver", doc.Driver}, {"status", doc.Status}, {"document_number", std::move(number)}}});
        publish(ctx, tx, scope, doc, payload.Request.BookingID, payload.Request.Total, payload.Sequence);
      });
    });
  }
}

}  // namespace velmora::fiscal
