#pragma once
// Import jobs: an uploaded CSV file kept with its fingerprint, read, listed, discarded, and
// dropped by the retention job after seven days.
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

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<Logger> Log;  // none: discarded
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

  // "imports.retention": hourly and at start.
  std::vector<jobs::Job> Jobs() const;
  // Drops the files of jobs older than seven days; the number of jobs changed.
  std::int64_t ClearExpired(const Context& ctx) const;

 private:
  Instant now() const;
  store::ImportJob load(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                        std::string_view id) const;
  void save(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es, store::ImportJob& job,
            std::int64_t version_read) const;

  Deps d_;
};

// The file name as kept: no control characters, no folders, at most 200 characters.
std::string cleanFilename(std::string_view name);
// Records to and from the stored JSON objects.
std::string reportJSON(const Report& r);
std::string optionsJSON(const Options& o);
Options optionsFrom(std::string_view json);

}  // namespace velmora::importer
