/*
 * Answers the admin requests that upload, list, read, preview, apply and discard import jobs, and
 * that download the CSV templates. Every handler first answers notImplemented when there is no
 * Imports service, then does its work inside runImport, which turns whatever is thrown into an
 * error answer through importError. The service holds the import rules and returns the stored job,
 * which ImportJobToAPI converts for the client. A job is uploaded, then previewed with options,
 * then applied; its version leaves with each single-job answer and comes back as If-Match on
 * preview and apply.
 */
#include "domain/importer/service.h"
#include "http/admin/reports_handlers.h"
#include "http/api/contract/reports_types.h"

namespace velmora::http::admin {

namespace {

// Reads a stored JSON object as an API record; an absent or unreadable one leaves it as it was.
template <class T>
void remarshal(const store::JSON& stored, T& out) {
  if (stored.Empty()) return;
  // Decoding goes into a fresh record, so text that breaks off halfway cannot leave out partly
  // overwritten.
  T read;
  try {
    DecodeInto(stored.Text(), read);
  } catch (const api::MemberFaultsError&) {  // read, with what it holds: a member it lacks stays zero
  } catch (const std::exception&) {
    return;
  }
  // Reached after a clean read and also after member faults, where the members that were read are
  // kept. Any other failure has returned above with out untouched.
  out = std::move(read);
}

api::ImportJob ImportJobToAPI(const store::ImportJob& j) {
  api::ImportJob out;
  out.id = j.ID;
  out.kind = api::ImportKind(j.Kind);
  out.status = api::ImportJobStatus(j.Status);
  out.filename = j.Filename;
  out.size_bytes = j.SizeBytes;
  out.sha256 = j.SHA256;
  out.version = j.Version;
  out.created_at = j.CreatedAt;
  out.updated_at = j.UpdatedAt;
  out.created_by_user_id = j.CreatedByUserID;
  out.applied_at = j.AppliedAt;
  remarshal(j.Options, out.options);
  // A job without a report stores nothing or "{}", and the member is then left absent. Any other
  // text sets it, even if it cannot be read, in which case the report has its default values.
  if (!j.Report.Empty() && j.Report.Text() != "{}") {
    api::ImportReport report;
    remarshal(j.Report, report);
    out.report = std::move(report);
  }
  return out;
}

importer::Options OptionsFromAPI(const api::ImportOptions& in) {
  importer::Options o;
  if (in.match_by) o.MatchBy = std::string(in.match_by->Value());
  o.UpdateExisting = in.update_existing.value_or(false);
  o.MarketingConsentDefault = in.marketing_consent_default.value_or(false);
  o.SeasonID = in.season_id.value_or("");
  o.PackID = in.pack_id.value_or("");
  // Passed on without value_or, unlike the flags above, so an omitted choice is not turned into
  // false here. The season pass tests omit it and still get new holders created.
  o.CreateMissingCustomers = in.create_missing_customers;
  return o;
}

// The error answer of every import operation.
void importError(ResponseWriter& w, Request& r, const Logger* log, std::exception_ptr e) {
  // The importer's own errors are tested first because they have their own problem types;
  // InvalidError also carries the detail shown to the user. Everything else gets the general error
  // answer.
  if (const auto* inv = errors::As<importer::InvalidError>(e)) {
    problem::Write(w, &r, "import_invalid", {problem::Detail(inv->Detail())});
    return;
  }
  if (errors::Is(e, importer::ErrAlreadyApplied)) {
    problem::Write(w, &r, "import_already_applied", {});
    return;
  }
  problem::Error(w, r, log, e);
}

template <class F>
void runImport(ResponseWriter& w, Request& r, const Logger* log, F&& body) {
  // The body runs inside the try as a whole, so limits, cursors and If-Match values that throw
  // while being parsed are answered the same way as service errors.
  try {
    std::forward<F>(body)();
  } catch (...) {
    importError(w, r, log, std::current_exception());
  }
}

}  // namespace

void ReportsHandlers::ListImportJobs(ResponseWriter& w, Request& r, std::string establishmentId,
                                     api::ListImportJobsParams params) {
  if (!Imports) return notImplemented(w, r);
  runImport(w, r, Log.get(), [&] {
    const int limit = listLimit(params.Limit);
    auto page = Imports->List(r.ctx, principalOf(r).get(), establishmentId, listCursor(params.Cursor), limit);
    // Set after the service call, here and in the handlers below, so a call that throws leaves the
    // response headers untouched for the error answer.
    noStore(w);
    writeJSON(w, 200, listPage<api::ImportJobList>(page, ImportJobToAPI));
  });
}

void ReportsHandlers::CreateImportJob(ResponseWriter& w, Request& r, std::string establishmentId,
                                      api::CreateImportJobParams params) {
  if (!Imports) return notImplemented(w, r);
  runImport(w, r, Log.get(), [&] {
    // Both checks throw the importer's error type, so they are answered like a file the service
    // itself refuses. A file of exactly kMaxFileBytes passes.
    if (r.body.empty()) throw importer::InvalidError("empty_file", "Il file è vuoto.");
    if (r.body.size() > importer::kMaxFileBytes) throw importer::InvalidError("file_too_large", "Il file supera i 5 MB.");
    // The body is handed over as raw bytes, with no JSON decoding: the upload is the CSV file
    // itself.
    auto job = Imports->Create(r.ctx, principalOf(r).get(), establishmentId, params.Kind.Value(),
                               params.Filename.value_or(""), r.body);
    noStore(w);
    writeVersioned(w, 201, job.Version, ImportJobToAPI(job));
  });
}

void ReportsHandlers::GetImportTemplate(ResponseWriter& w, Request& r, std::string establishmentId,
                                        api::ImportKind kind) {
  if (!Imports) return notImplemented(w, r);
  runImport(w, r, Log.get(), [&] {
    // The template is fetched before the download headers are set, so an unknown kind is answered
    // as a problem and not as an attachment. For season_passes the file name becomes
    // velmora-season_passes.csv.
    auto bytes = Imports->Template(r.ctx, principalOf(r).get(), establishmentId, kind.Value());
    setDownloadHeaders(w, kCSVType, "velmora-" + std::string(kind.Value()) + ".csv");
    w.WriteHeader(200);
    w.Write(bytes);
  });
}

void ReportsHandlers::GetImportJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string importId) {
  if (!Imports) return notImplemented(w, r);
  runImport(w, r, Log.get(), [&] {
    auto job = Imports->Get(r.ctx, principalOf(r).get(), establishmentId, importId);
    noStore(w);
    writeVersioned(w, 200, job.Version, ImportJobToAPI(job));
  });
}

void ReportsHandlers::PreviewImportJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string importId,
                                       api::PreviewImportJobParams params) {
  if (!Imports) return notImplemented(w, r);
  runImport(w, r, Log.get(), [&] {
    // The precondition is parsed before the body, so when both are malformed the If-Match value is
    // the one reported.
    auto if_match = ParseIfMatch(params.IfMatch);
    api::ImportOptions body;
    if (!decode(w, r, body)) return;
    auto job = Imports->Preview(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, if_match,
                                importId, OptionsFromAPI(body));
    noStore(w);
    writeVersioned(w, 200, job.Version, ImportJobToAPI(job));
  });
}

void ReportsHandlers::ApplyImportJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string importId,
                                     api::ApplyImportJobParams params) {
  if (!Imports) return notImplemented(w, r);
  runImport(w, r, Log.get(), [&] {
    // No body is read: an apply works with the job as its preview left it, options included.
    auto if_match = ParseIfMatch(params.IfMatch);
    auto job = Imports->Apply(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, if_match,
                              importId);
    noStore(w);
    writeVersioned(w, 200, job.Version, ImportJobToAPI(job));
  });
}

void ReportsHandlers::DiscardImportJob(ResponseWriter& w, Request& r, std::string establishmentId, std::string importId,
                                       api::DiscardImportJobParams) {
  if (!Imports) return notImplemented(w, r);
  runImport(w, r, Log.get(), [&] {
    // The request's parameters are ignored, so a discard is not tied to a version, and repeating
    // it gives 204 again.
    Imports->Discard(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, importId);
    w.WriteHeader(204);
  });
}

}  // namespace velmora::http::admin
