#pragma once
// Fiscal documents: every non-test payment row of the ledger gets one, numbered per establishment
// and business day inside the payment's own transaction. With the driver "none" it is issued at
// once; any other driver's documents stay pending for the job "fiscal.issue_pending", which calls
// the driver outside any transaction and stores the outcome once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/establishment/access.h"
#include "domain/event/outbox.h"
#include "domain/fiscal/drivers.h"
#include "domain/fiscal/format.h"
#include "domain/fiscal/takings.h"
#include "ext/fiscal.h"
#include "jobs/jobs.h"
#include "store/db.h"
#include "store/establishments.h"
#include "store/fiscal_documents.h"
#include "store/page.h"
#include "store/payments.h"
#include "store/scope.h"

namespace velmora::fiscal {

// Both match themselves and the shared configuration error they extend.
inline const establishment::NotFoundError ErrEstablishmentNotFound("establishment");
inline const establishment::ConflictError ErrUnknownDriver("driver fiscale sconosciuto");
// Re-issue of failed documents.
inline const establishment::NotFoundError ErrDocumentNotFound("fiscal document");
inline const establishment::ConflictError ErrNotReissuable("solo un documento fiscale non emesso può essere riemesso");
inline const establishment::ConflictError ErrAlreadyReissued("il documento fiscale è già stato riemesso");

inline constexpr std::string_view EventDocumentRecorded = "fiscal_document.recorded";
inline constexpr std::string_view JobIssuePending = "fiscal.issue_pending";

struct Deps {
  store::Querier* DB = nullptr;  // the database, or a transaction (WithDB)
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;
  std::shared_ptr<const fiscal::Drivers> Drivers;
};

// The data of the event "fiscal_document.recorded".
struct DocumentChange {
  std::string DocumentID;
  std::string PaymentID;
  std::string BookingID;  // omitted when empty
  std::string Driver;
  std::string Status;
  std::int64_t Sequence = 0;
  std::optional<std::string> DocumentNumber;  // omitted when absent
  calendar::Date BusinessDate;
  money::Cents Total = 0;  // signed: negative for a refund
};

struct documentPayload;

class Service {
 public:
  explicit Service(Deps deps);

  // The same service on another handle (a caller's transaction).
  Service WithDB(store::Querier* db) const;

  // The document of a payment row just inserted, on q (the caller's transaction, or a store::Later
  // on it: the number is read at once, the document and its event may wait for the commit), with
  // est the establishment's row as that transaction read it. A test payment gets none.
  // ErrUnknownDriver when the establishment's driver is not registered; a failure of the "none"
  // driver is stored on the document and the payment goes through.
  void RecordPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     const store::Establishment& est, const store::Payment& payment) const;

  // "reports.read"; the status must be empty or a document status.
  store::Page<store::FiscalDocument> ListDocuments(const Context& ctx, const auth::Principal* p,
                                                   std::string_view establishment,
                                                   const store::FiscalDocumentFilter& filter, std::string_view cursor,
                                                   int limit) const;

  // A failed document issued again: a new pending document of the same payment, with the next
  // number of its business day and an idempotency key of its own, so the driver sees a new
  // request. "refunds.issue" (a manager); only the payment's latest document, and only a failed
  // one (ErrNotReissuable, ErrAlreadyReissued).
  store::FiscalDocument Reissue(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                std::string_view document_id) const;

  // One run of the job: up to 100 pending documents, oldest first. A driver's temporary failure
  // leaves a document pending for a day from its creation, then it fails.
  void IssuePending(const Context& ctx) const;

  // "fiscal.issue_pending", every 60 s.
  std::vector<jobs::Job> Jobs() const;

  // Daily takings: "reports.read"; at most 366 days, summed by the database.
  Report Corrispettivi(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       const CorrispettiviQuery& query) const;

 private:
  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view permission) const;
  // A new pending document of the payment on q with its event; the driver "none" issues it at
  // once. Failures unwrapped.
  store::FiscalDocument recordDocument(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                       ext::FiscalDriver& driver, const documentPayload& payload,
                                       const std::string& payment_id, calendar::Date business_date) const;
  // The event of the document's state, on q; failures unwrapped.
  void publish(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
               const store::FiscalDocument& doc, std::string_view booking_id, money::Cents total,
               std::int64_t sequence) const;

  Deps deps_;
};

}  // namespace velmora::fiscal
