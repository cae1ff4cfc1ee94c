/*
 * Takes an import job from upload through preview to apply or discard, and clears stored files
 * once they are too old. Calls made for a principal authorize it first and use the resulting scope
 * for store access. Create keeps the decoded text, Preview tries its rows and records options and
 * report, and Apply runs it again with those options, so a preview has to come first. These calls
 * update a job through save, which compares the version read earlier and so refuses the later of
 * two overlapping changes.
 */
#include "domain/importer/service.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "crypto/hash.h"
#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "errors/prefixed.h"
#include "store/booking_core.h"
#include "store/catalog.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/seasons.h"
#include "store/ids.h"
#include "store/idempotency.h"

namespace velmora::importer {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kPermission = "establishment.configure";
constexpr std::size_t kMaxFilename = 200;
constexpr auto kRetention = 7 * 24h;

// Built on first use, so configerr's error objects are not read during static initialisation. The
// same goes for the functions after it that return a static error.
const errors::Error& ImportNotFound() {
  static const errors::Error e = errors::WithDetail(configerr::ErrConfigNotFound, "import");
  return e;
}
const errors::Error& EstablishmentNotFound() {
  static const errors::Error e = errors::WithDetail(configerr::ErrConfigNotFound, "establishment");
  return e;
}
const errors::Error& Finished() {
  static const errors::Error e =
      errors::WithDetail(configerr::ErrConfigConflict, "importazione già applicata o scartata");
  return e;
}

const errors::Error& PreviewFirst() {
  static const errors::Error e =
      errors::WithDetail(configerr::ErrConfigConflict, "esegui prima l'anteprima dell'importazione");
  return e;
}
const errors::Error& TestModeOn() {
  static const errors::Error e = errors::WithDetail(
      configerr::ErrConfigConflict, "la modalità prova è attiva: spegnila prima di importare dati reali");
  return e;
}

bool KnownKind(std::string_view kind) { return kind == KindCustomers || kind == KindSeasonPasses; }

void CheckKind(std::string_view kind) {
  if (!KnownKind(kind)) throw configerr::Invalid("kind", "Tipo di importazione non valido.");
}

// Rejects a missing principal before the database is used. A not-found raised by the check is
// reported as the establishment's.
store::EstablishmentScope Authorize(const Context& ctx, store::DB& db, const auth::Principal* p,
                                    std::string_view establishment) {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  return store::NotFoundAs(EstablishmentNotFound(),
                           [&] { return auth::Authorize(ctx, db, p, establishment, kPermission); });
}

json IssueJSON(const Issue& i) {
  json j{{"row", i.Row}, {"code", i.Code}};
  if (!i.Column.empty()) j["column"] = i.Column;
  if (!i.Message.empty()) j["message"] = i.Message;
  return j;
}

}  // namespace

// The base class is initialised first, so code and detail are still whole when its message is
// built and are moved only afterwards.
InvalidError::InvalidError(std::string code, std::string detail, std::optional<importer::Report> report)
    : errors::Error("importer: " + code + ": " + detail),
      code_(std::move(code)),
      detail_(std::move(detail)),
      report_(std::move(report)) {}

std::string reportJSON(const Report& r) {
  json j{{"rows", r.Rows},         {"valid", r.Valid},         {"invalid", r.Invalid},
         {"to_create", r.ToCreate}, {"to_update", r.ToUpdate}, {"to_skip", r.ToSkip},
         {"errors", json::array()}, {"warnings", json::array()}};
  if (r.Created) j["created"] = *r.Created;
  if (r.Updated) j["updated"] = *r.Updated;
  if (r.Skipped) j["skipped"] = *r.Skipped;
  for (const auto& i : r.Errors) j["errors"].push_back(IssueJSON(i));
  for (const auto& i : r.Warnings) j["warnings"].push_back(IssueJSON(i));
  if (!r.Columns.empty()) j["columns"] = r.Columns;
  return j.dump();
}

std::string optionsJSON(const Options& o) {
  json j = json::object();
  if (!o.MatchBy.empty()) j["match_by"] = o.MatchBy;
  if (o.UpdateExisting) j["update_existing"] = true;
  if (o.MarketingConsentDefault) j["marketing_consent_default"] = true;
  if (!o.SeasonID.empty()) j["season_id"] = o.SeasonID;
  if (!o.PackID.empty()) j["pack_id"] = o.PackID;
  // Written even when false, since absent means yes; the other members are left out at their
  // defaults.
  if (o.CreateMissingCustomers) j["create_missing_customers"] = *o.CreateMissingCustomers;
  return j.dump();
}

Options optionsFrom(std::string_view text) {
  Options o;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // yields default options. A member of the wrong type also falls back to its default.
  auto j = json::parse(text, nullptr, false);
  if (!j.is_object()) return o;
  // contains comes first because operator[] on a non-const json would insert a missing key.
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  auto flag = [&](const char* k) -> std::optional<bool> {
    if (j.contains(k) && j[k].is_boolean()) return j[k].get<bool>();
    return std::nullopt;
  };
  o.MatchBy = str("match_by");
  o.UpdateExisting = flag("update_existing").value_or(false);
  o.MarketingConsentDefault = flag("marketing_consent_default").value_or(false);
  o.SeasonID = str("season_id");
  o.PackID = str("pack_id");
  o.CreateMissingCustomers = flag("create_missing_customers");
  return o;
}

// Keeps the last path component: "C:\liste\clienti.csv" becomes "clienti.csv", while a name ending
// in a slash leaves nothing and becomes "import.csv".
std::string cleanFilename(std::string_view name) {
  std::string kept;
  for (char c : name) {
    // Without the cast, bytes of multi-byte characters could be negative where char is signed, and
    // be dropped as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    kept += c;
  }
  if (auto slash = kept.find_last_of("/\\"); slash != std::string::npos) kept.erase(0, slash + 1);
  std::string out(TrimSpace(kept));
  if (out.empty()) return "import.csv";
  if (RuneCount(out) <= kMaxFilename) return out;
  std::size_t i = 0, n = 0;
  // Steps by a lead byte plus its continuation bytes (10xxxxxx), so the cut cannot split a
  // character: "è" moves i by two and n by one.
  while (i < out.size() && n < kMaxFilename) {
    ++i;
    while (i < out.size() && (static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) ++i;
    ++n;
  }
  return out.substr(0, i) + "…";
}

Service::Service(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
}

store::ImportJob Service::load(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                               std::string_view id) const {
  return store::NotFoundAs(ImportNotFound(), "importer", [&] { return store::GetImportJob(ctx, q, es, id); });
}

// Writes the job only if the stored version is still version_read, and leaves the new version in
// the caller's object: read at 2, it is saved as 3.
void Service::save(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es, store::ImportJob& job,
                   std::int64_t version_read) const {
  job.Version = version_read + 1;
  job.UpdatedAt = deps_.Clock->Now();
  bool changed = false;
  try {
    changed = store::UpdateImportJob(ctx, q, es, job, version_read);
  } catch (...) {
    // An overlapping apply of the same file can finish after Apply's own lookup; the store's
    // conflict on this write is then reported in the same way.
    if (errors::Is(std::current_exception(), store::ErrConflict)) throw ErrAlreadyApplied;
    errors::Rethrow("importer");
  }
  if (!changed) throw configerr::VersionConflictError(load(ctx, q, es, job.ID).Version);
}

store::Page<store::ImportJob> Service::List(const Context& ctx, const auth::Principal* p,
                                            std::string_view establishment, std::string_view cursor,
                                            int limit) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment);
  try {
    return store::ListImportJobs(ctx, *deps_.DB, es, limit < 1 ? 50 : limit, cursor);
  } catch (...) {
    if (errors::Is(std::current_exception(), store::ErrInvalidCursor)) throw;
    errors::Rethrow("importer: list");
  }
}

store::ImportJob Service::Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                              std::string_view id) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment);
  return load(ctx, *deps_.DB, es, id);
}

std::string Service::Template(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                              std::string_view kind) const {
  Authorize(ctx, *deps_.DB, p, establishment);
  CheckKind(kind);
  // Qualified because the plain name would find this member function.
  return importer::Template(kind);
}

store::ImportJob Service::Create(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 std::string_view kind, std::string_view filename, std::string_view bytes) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment);
  CheckKind(kind);
  // Taken over the bytes as uploaded, not the converted text; Apply uses it to recognise a file
  // applied before.
  const auto sha = crypto::Sha256Hex(bytes);
  table t;
  try {
    t = decodeCSV(kind, bytes);
  } catch (const decodeError& e) {
    throw InvalidError(e.Code(), e.Message());
  }
  const auto t0 = deps_.Clock->Now();
  store::ImportJob job;
  job.ID = store::NewID();
  job.EstablishmentID = es.ID();
  job.Kind = std::string(kind);
  job.Status = "uploaded";
  job.Filename = cleanFilename(filename);
  job.SizeBytes = static_cast<std::int64_t>(bytes.size());
  job.SHA256 = sha;
  job.Content = std::move(t.text);
  job.Options = store::JSON("{}");
  job.Report = store::JSON(reportJSON(fileReport(t)));
  if (p->Kind != auth::KindAPIKey && !p->UserID.empty()) job.CreatedByUserID = p->UserID;
  job.Version = 1;
  job.CreatedAt = job.UpdatedAt = t0;
  errors::Prefixed("importer: create", [&] {
    // One transaction, so a job is not stored without its created-resource record.
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      store::InsertImportJob(ctx, tx, es, job);
      store::RecordCreatedResource(ctx, tx, store::effect::kImports, job.ID);
    });
  });
  return job;
}

void Service::Discard(const Context& ctx, const auth::Principal* p, std::string_view ip,
                      std::string_view establishment, std::string_view id) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment);
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto job = load(ctx, tx, es, id);
    // An applied job refuses to be discarded, while discarding twice returns quietly with no new
    // version or audit entry.
    if (job.Status == "applied") throw Finished();
    if (job.Status == "discarded") return;
    const auto read = job.Version;
    job.Status = "discarded";
    job.Content.reset();
    save(ctx, tx, es, job, read);
    errors::Prefixed("importer", [&] {
      deps_.Audit->Record(ctx, tx,
                          audit::Entry{es.ID(), auth::AuditActor(p, ip), "import.discarded", "import_job", job.ID,
                                       json{{"kind", job.Kind}}});
    });
  });
}

void Service::checkTestMode(const Context& ctx, const store::EstablishmentScope& es) const {
  if (errors::Prefixed("importer", [&] { return store::TestModeEnabled(ctx, *deps_.DB, es); })) throw TestModeOn();
}

// Gathers field errors and throws them together at the end, so a bad match_by and a missing season
// are reported at once.
void Service::checkOptions(const Context& ctx, const store::EstablishmentScope& es, std::string_view kind,
                           Options& opts) const {
  configerr::ValidationError fields;
  if (opts.MatchBy == "external_ref") {
    fields.Add("match_by", "Il riconoscimento per codice esterno non è disponibile: usa email o telefono.");
  } else if (!opts.MatchBy.empty() && opts.MatchBy != "email" && opts.MatchBy != "phone") {
    fields.Add("match_by", "Criterio non valido: email o phone.");
  }
  // Missing is a field error; any other store failure ends the check.
  auto found = [](auto&& read) { return errors::Prefixed("importer", [&] { return store::IfFound(read); }); };
  if (kind == KindSeasonPasses) {
    if (opts.SeasonID.empty()) {
      fields.Add("season_id", "Scegli la stagione degli abbonamenti.");
    } else if (!found([&] { return store::GetSeason(ctx, *deps_.DB, es, opts.SeasonID); })) {
      fields.Add("season_id", "Stagione inesistente in questo stabilimento.");
    }
    if (!opts.PackID.empty()) {
      const auto pack = found([&] { return store::GetPack(ctx, *deps_.DB, es, opts.PackID); });
      if (!pack) {
        fields.Add("pack_id", "Pacchetto inesistente in questo stabilimento.");
      } else if (pack->RequiresApproval) {
        fields.Add("pack_id",
                   "Il pacchetto richiede l'approvazione del gestore: crea questi abbonamenti dal pannello.");
      }
    }
  } else {
    // Season, pack and the customer-creation choice apply to season passes alone; they are
    // cleared, unchecked, so that the options saved with a customers job do not carry them.
    opts.SeasonID.clear();
    opts.PackID.clear();
    opts.CreateMissingCustomers.reset();
  }
  fields.ThrowIfAny();
}

store::ImportJob Service::Preview(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                  std::string_view establishment, std::optional<std::int64_t> expected,
                                  std::string_view id, Options opts) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment);
  auto job = load(ctx, *deps_.DB, es, id);
  if (expected && *expected != job.Version) throw configerr::VersionConflictError(job.Version);
  if (job.Status == "applied" || job.Status == "discarded") throw Finished();
  // Also catches a failed job, which passes the status test but lost its content in Apply.
  if (!job.Content) throw errContentGone();
  checkTestMode(ctx, es);
  checkOptions(ctx, es, job.Kind, opts);
  auto report = run(ctx, p, ip, job, es, opts);
  const auto read = job.Version;
  job.Status = "validated";
  job.Options = store::JSON(optionsJSON(opts));
  job.Report = store::JSON(reportJSON(report));
  // Saved through the plain handle, because the run's own transaction is rolled back.
  save(ctx, *deps_.DB, es, job, read);
  return job;
}

store::ImportJob Service::Apply(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                std::string_view establishment, std::optional<std::int64_t> expected,
                                std::string_view id) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment);
  auto job = load(ctx, *deps_.DB, es, id);
  // Comes before the version check so that a repeated call succeeds: previewed to version 2 and
  // applied as 3, a retry still expecting 2 gets the applied job, not a conflict.
  if (job.Status == "applied") return job;
  if (expected && *expected != job.Version) throw configerr::VersionConflictError(job.Version);
  if (job.Status == "discarded") throw Finished();
  // Uploaded and failed jobs both stop here.
  if (job.Status != "validated") throw PreviewFirst();
  if (!job.Content) throw errContentGone();
  checkTestMode(ctx, es);
  // The lookup goes by kind as well as fingerprint, so one file may serve once for customers and
  // once for season passes.
  const auto applied = errors::Prefixed(
      "importer: apply", [&] { return store::AppliedImportJobID(ctx, *deps_.DB, es, job.Kind, job.SHA256); });
  if (applied) throw ErrAlreadyApplied;
  auto opts = optionsFrom(job.Options.Text());
  // Checked again because the season or pack may have gone, or come to need approval, since the
  // preview.
  checkOptions(ctx, es, job.Kind, opts);
  const auto read = job.Version;
  // A copy for the callback to change, leaving job as read for the failure path below.
  auto done = job;
  try {
    // The callback runs inside the rows' transaction, so the applied status, the dropped content
    // and the audit entry are committed with the rows or not at all.
    runApply(ctx, p, ip, job, es, opts, [&](store::Tx& tx, const Report& report) {
      done.Status = "applied";
      done.Content.reset();
      done.Report = store::JSON(reportJSON(report));
      done.AppliedAt = deps_.Clock->Now();
      save(ctx, tx, es, done, read);
      errors::Prefixed("importer", [&] {
        deps_.Audit->Record(ctx, tx,
                            audit::Entry{es.ID(), auth::AuditActor(p, ip), "import.applied", "import_job", done.ID,
                                         json{{"kind", done.Kind},
                                              {"rows", report.Rows},
                                              {"created", report.Created.value_or(0)},
                                              {"updated", report.Updated.value_or(0)},
                                              {"skipped", report.Skipped.value_or(0)}}});
      });
    });
  } catch (const InvalidError& e) {
    // An error without a report leaves the job validated, as does an exception of another type, so
    // the apply may be tried again; one with a report marks it failed.
    if (!e.Report()) throw;
    auto failed = job;
    failed.Status = "failed";
    failed.Content.reset();
    failed.Report = store::JSON(reportJSON(*e.Report()));
    try {
      save(ctx, *deps_.DB, es, failed, read);
    } catch (const std::exception& se) {
      // Only logged, so the caller still gets the row errors rather than this failure.
      deps_.Log->Warn("import: cannot record the failed apply", {{"import_id", job.ID}, {"error", se.what()}});
    }
    throw;
  }
  return done;
}

std::vector<jobs::Job> Service::Jobs() const {
  // The lambda holds this, so the service must outlive the jobs and not be moved once they are
  // handed out.
  return {jobs::Job{"imports.retention", 1h, true, 60s, nullptr, [this](const Context& ctx) { ClearExpired(ctx); }}};
}

std::int64_t Service::ClearExpired(const Context& ctx) const {
  // Read once so the cutoff and the time passed with it agree: at 8 June 08:00 the cutoff is 1
  // June 08:00.
  const auto t = deps_.Clock->Now();
  auto n = errors::Prefixed("importer: retention",
                            [&] { return store::ClearExpiredImportContent(ctx, *deps_.DB, t - kRetention, t); });
  if (n > 0) deps_.Log->Info("import files cleared", {{"jobs", n}});
  return n;
}

}  // namespace velmora::importer
