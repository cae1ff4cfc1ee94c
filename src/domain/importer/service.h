#pragma once
// Import jobs: an uploaded CSV file kept with its fingerprint, read, listed, discarded, and
// dropped by the retention job after seven days.
#include <cstdint>
#include <functional>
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
#include "domain/customer/normalize.h"
#include "domain/importer/rows.h"
#include "errors/errors.h"
#include "jobs/jobs.h"
#include "store/db.h"
#include "store/import_jobs.h"
#include "store/page.h"

namespace velmora::importer {

inline const errors::Sentinel ErrAlreadyApplied("importer: file already applied");

// A file, or its rows, that cannot be imported: "importer: <code>: <detail>".
class InvalidError : public errors::Error {
 public:
  InvalidError(std::string code, std::string detail, std::optional<importer::Report> report = std::nullopt);
  const std::string& Code() const noexcept { return code_; }
  const std::string& Detail() const noexcept { return detail_; }
  const std::optional<importer::Report>& Report() const noexcept { return report_; }

 private:
  std::string code_, detail_;
  std::optional<importer::Report> report_;
};

// The run parameters of a preview, stored with the job under these JSON member names.
struct Options {
  std::string MatchBy;  // "match_by": "email" (also when empty) or "phone"
  bool UpdateExisting = false;
  bool MarketingConsentDefault = false;
  std::string SeasonID;
  std::string PackID;
  std::optional<bool> CreateMissingCustomers;  // absent: yes
};

// The customer service as the rows write through it, inside the import's transaction.
class CustomerWriter {
 public:
  virtual ~CustomerWriter() = default;
  // no_duplicate_check: the importer has looked for duplicates itself and only warns.
  virtual store::Customer Create(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                 std::string_view establishment, const customer::Input& in,
                                 bool no_duplicate_check) const = 0;
  // Without expected version no version check happens; an unchanged customer keeps its version.
  virtual store::Customer Update(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                 std::string_view establishment, std::string_view id,
                                 std::optional<std::int64_t> expected, const customer::Input& in) const = 0;
};

struct PassInput {
  std::string CustomerID, SeasonID, SpotID, PackID;
  std::optional<calendar::Date> StartsOn, EndsOn;
  std::string Slots;
  std::string NotesInternal;
};

// The season-pass service, inside the import's transaction.
class PassWriter {
 public:
  virtual ~PassWriter() = default;
  virtual void Create(const Context& ctx, const auth::Principal* p, std::string_view ip,
                      std::string_view establishment, const PassInput& in) const = 0;
};

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<Logger> Log;  // none: discarded
  // Writers bound to the database handle given (the running transaction).
  std::function<std::shared_ptr<const CustomerWriter>(store::Querier*)> Customers;
  std::function<std::shared_ptr<const PassWriter>(store::Querier*)> Passes;
};

class Service {
 public:
  explicit Service(Deps deps);

  store::Page<store::ImportJob> List(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     std::string_view cursor, int limit) const;
  store::ImportJob Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       std::string_view id) const;
  std::string Template(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       std::string_view kind) const;
  store::ImportJob Create(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view kind, std::string_view filename, std::string_view bytes) const;
  void Discard(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
               std::string_view id) const;
  // A full dry run of the rows, rolled back; the job keeps the options and the report.
  store::ImportJob Preview(const Context& ctx, const auth::Principal* p, std::string_view ip,
                           std::string_view establishment, std::optional<std::int64_t> expected,
                           std::string_view id, Options opts) const;
  // Every row in one transaction, or nothing; an applied job is answered unchanged.
  store::ImportJob Apply(const Context& ctx, const auth::Principal* p, std::string_view ip,
                         std::string_view establishment, std::optional<std::int64_t> expected,
                         std::string_view id) const;

  // "imports.retention": hourly and at start.
  std::vector<jobs::Job> Jobs() const;
  // Drops the files of jobs older than seven days; the number of jobs changed.
  std::int64_t ClearExpired(const Context& ctx) const;

 private:
  store::ImportJob load(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                        std::string_view id) const;
  void save(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es, store::ImportJob& job,
            std::int64_t version_read) const;

  struct prepared {
    table t;
    Report report;
    std::vector<row> rows;
  };
  prepared prepare(const store::ImportJob& job) const;
  Report run(const Context& ctx, const auth::Principal* p, std::string_view ip, const store::ImportJob& job,
             const store::EstablishmentScope& es, const Options& opts) const;
  Report runApply(const Context& ctx, const auth::Principal* p, std::string_view ip, const store::ImportJob& job,
                  const store::EstablishmentScope& es, const Options& opts,
                  const std::function<void(store::Tx&, const Report&)>& finish) const;
  void execute(const Context& ctx, store::Tx& tx, const auth::Principal* p, std::string_view ip,
               const store::ImportJob& job, const store::EstablishmentScope& es, const Options& opts,
               const prepared& pre, Report& report) const;
  void checkTestMode(const Context& ctx, const store::EstablishmentScope& es) const;
  void checkOptions(const Context& ctx, const store::EstablishmentScope& es, std::string_view kind,
                    Options& opts) const;

  friend class executor;
  Deps deps_;
};

// The stored file of a job is gone: it must be uploaded again.
const errors::Error& errContentGone();

// The file name as kept: no control characters, no folders, at most 200 characters.
std::string cleanFilename(std::string_view name);
// Records to and from the stored JSON objects.
std::string reportJSON(const Report& r);
std::string optionsJSON(const Options& o);
Options optionsFrom(std::string_view json);

}  // namespace velmora::importer
