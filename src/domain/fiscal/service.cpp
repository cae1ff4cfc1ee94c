/*
 * Holds the shared steps of the fiscal service: reading settings, storing and reading payloads,
 * asking a driver, and writing its answer onto a document. Recording, re-issue and the job all
 * pass through these, so a document reaches "issued" or "failed" by the same rules whichever path
 * asked the driver. Settings are read leniently because defaults exist, while a payload that does
 * not decode throws. The service itself holds only its dependencies.
 */
#include "domain/fiscal/service.h"

#include <fmt/format.h>

#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/fiscal/internal.h"
#include "errors/prefixed.h"
#include "store/errors.h"

namespace velmora::fiscal {

using nlohmann::json;
using nlohmann::ordered_json;

void to_json(ordered_json& j, const DocumentChange& c) {
  j = ordered_json::object();
  j["document_id"] = c.DocumentID;
  j["payment_id"] = c.PaymentID;
  // Absent values leave out their key instead of writing an empty string or null.
  if (!c.BookingID.empty()) j["booking_id"] = c.BookingID;
  j["driver"] = c.Driver;
  j["status"] = c.Status;
  j["sequence"] = c.Sequence;
  if (c.DocumentNumber) j["document_number"] = *c.DocumentNumber;
  j["business_date"] = c.BusinessDate.String();
  j["total"] = c.Total;
}

settings parseSettings(const store::JSON& doc) {
  settings s;
  if (doc.Empty()) return s;
  // Parsing without exceptions yields a discarded value for bad text. That is not an object, so
  // the defaults are returned.
  json j = json::parse(doc.Text(), nullptr, false);
  if (!j.is_object()) return s;
  if (auto f = j.find("fiscal"); f != j.end() && f->is_object()) {
    // An empty driver name counts as unset and leaves "none".
    if (auto d = f->find("driver"); d != f->end() && d->is_string() && !d->get<std::string>().empty()) {
      s.Driver = d->get<std::string>();
    }
  }
  if (auto p = j.find("pricing"); p != j.end() && p->is_object()) {
    // A rate written as text or with a fraction is ignored, which leaves 0.
    if (auto r = p->find("default_vat_rate_bp"); r != p->end() && r->is_number_integer()) {
      s.DefaultVATRateBP = r->get<std::int64_t>();
    }
  }
  return s;
}

store::JSON payloadJSON(const documentPayload& p) {
  ordered_json j;
  j["sequence"] = p.Sequence;
  j["request"] = p.Request;
  return store::JSON(j.dump());
}

documentPayload readPayload(const store::JSON& doc) {
  auto j = json::parse(doc.Text());
  documentPayload p;
  // A missing key or a wrong type throws here, and the job relies on that to log the document and
  // skip it.
  p.Sequence = j.at("sequence").get<std::int64_t>();
  p.Request = j.at("request").get<ext::FiscalDocumentRequest>();
  return p;
}

// 1 July 2026 with sequence 3 gives "20260701-0003". Four digits is a minimum, so 12345 is written
// in full.
std::string sequenceNumber(calendar::Date day, std::int64_t sequence) {
  return fmt::format("{:04}{:02}{:02}-{:04}", day.Year(), day.Month(), day.Day(), sequence);
}

// Catches whatever the driver throws, so exactly one of result and error is set and callers decide
// what a failure means.
driverAnswer issue(ext::FiscalDriver& driver, const Context& ctx, const ext::FiscalDocumentRequest& req) {
  driverAnswer a;
  try {
    a.Result = driver.Issue(ctx, req);
  } catch (...) {
    a.Error = std::current_exception();
  }
  return a;
}

// Changes the document in memory only; the caller stores it. A failure sets no document number,
// although the sequence stays in the payload.
void applyOutcome(store::FiscalDocument& doc, const std::string& sequence_number, const driverAnswer& answer) {
  if (answer.Error) {
    doc.Status = "failed";
    doc.Error = errors::Text(answer.Error);
    return;
  }
  const auto& result = answer.Result;
  doc.Status = "issued";
  // The device's own number wins. An empty one falls back to the day's sequence number, and the
  // response then has no "number" key.
  doc.DocumentNumber = result && !result->Number.empty() ? result->Number : sequence_number;
  if (!result) return;
  ordered_json r;
  r["ref"] = result->Ref;
  if (!result->Number.empty()) r["number"] = result->Number;
  r["issued_at"] = FormatRFC3339Nano(result->IssuedAt);
  if (!result->Raw.empty()) {
    // The driver's answer is JSON; anything else is kept as its text.
    auto raw = ordered_json::parse(result->Raw, nullptr, false);
    r["raw"] = raw.is_discarded() ? ordered_json(result->Raw) : std::move(raw);
  }
  doc.Response = store::JSON(r.dump());
}

Service::Service(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
}

// The copy shares the clock, audit, outbox, logger and drivers with this service. The handle is a
// plain pointer, so it must outlive the copy.
Service Service::WithDB(store::Querier* db) const {
  Deps copy = deps_;
  copy.DB = db;
  return Service(std::move(copy));
}

store::EstablishmentScope Service::authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  return auth::AuthorizeOr(ErrEstablishmentNotFound, ctx, *deps_.DB, p, establishment, permission);
}

void Service::publish(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      const store::FiscalDocument& doc, std::string_view booking_id, money::Cents total,
                      std::int64_t sequence) const {
  // Filled by position, so the order must follow the fields of DocumentChange.
  DocumentChange c{doc.ID,  doc.PaymentID,       std::string(booking_id), doc.Driver, doc.Status, sequence,
                   doc.DocumentNumber, doc.BusinessDate, total};
  deps_.Outbox->Write(ctx, q, EventDocumentRecorded, scope.ID(), 1, c);
}

store::Page<store::FiscalDocument> Service::ListDocuments(const Context& ctx, const auth::Principal* p,
                                                          std::string_view establishment,
                                                          const store::FiscalDocumentFilter& filter,
                                                          std::string_view cursor, int limit) const {
  // Access is checked before the filter, so a caller without the permission learns nothing about
  // the status.
  auto scope = authorize(ctx, p, establishment, "reports.read");
  const auto& s = filter.Status;
  if (!s.empty() && s != "pending" && s != "issued" && s != "failed" && s != "void") {
    throw configerr::Invalid("status", "Stato non valido.");
  }
  return errors::Prefixed("fiscal",
                          [&] { return store::ListFiscalDocuments(ctx, *deps_.DB, scope, limit, filter, cursor); });
}

std::vector<jobs::Job> Service::Jobs() const {
  jobs::Job job;
  job.Name = std::string(JobIssuePending);
  job.Interval = std::chrono::seconds(60);
  // The job keeps a pointer to this service, which must stay alive and in place for as long as the
  // job can run.
  job.Run = [this](const Context& ctx) { IssuePending(ctx); };
  return {std::move(job)};
}

}  // namespace velmora::fiscal
