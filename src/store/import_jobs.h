#pragma once
// Import jobs: an uploaded file with its fingerprint between upload, preview and apply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "store/db.h"
#include "store/json.h"
#include "store/page.h"
#include "store/scope.h"
#include "store/types.h"

namespace velmora::store {

struct ImportJob {
  std::string ID;
  std::string EstablishmentID;
  std::string Kind;              // "customers" or "season_passes"
  std::string Status = "uploaded";
  std::string Filename;
  std::int64_t SizeBytes = 0;
  std::string SHA256;
  std::optional<std::string> Content;  // none once the file is no longer needed
  JSON Options;                        // never null: an empty object
  JSON Report;                         // none: NULL
  std::optional<std::string> CreatedByUserID;
  std::optional<Instant> AppliedAt;    // exactly when applied
  std::int64_t Version = 1;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// Under the scope's establishment; options default to an empty object.
void InsertImportJob(const Context& ctx, Querier& q, const EstablishmentScope& scope, ImportJob job);
// Every column, content included; ErrNotFound when the establishment has no such job.
ImportJob GetImportJob(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// Newest first, without content; a limit below 1 is 50.
Page<ImportJob> ListImportJobs(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                               std::string_view cursor);
// Writes status, content, options, report, applied time, version and update time where the
// stored version is version_read. False when nothing matched; a second applied job of one file
// is ErrConflict.
bool UpdateImportJob(const Context& ctx, Querier& q, const EstablishmentScope& scope, const ImportJob& job,
                     std::int64_t version_read);
// One applied job of the establishment with that kind and fingerprint.
std::optional<std::string> AppliedImportJobID(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              std::string_view kind, std::string_view sha256);
// In every establishment: the files of jobs created before cutoff are dropped and the unfinished
// jobs among them discarded. The number of jobs changed.
std::int64_t ClearExpiredImportContent(const Context& ctx, Querier& q, Instant cutoff, Instant now);

// What a season-pass import matches its rows against.
struct ImportSpot {
  std::string ID, Label, ZoneID, MapID;
};
struct ImportPack {
  std::string ID, Code;
  I18nText Name;
  bool RequiresApproval = false;
};
// The active spots of the establishment by label, then id.
std::vector<ImportSpot> ImportActiveSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// The active packs of the establishment by sort order, then id.
std::vector<ImportPack> ImportActivePacks(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// A live season pass (any status but cancelled, expired, rejected, no_show) of the customer for
// the season with a line on the spot.
bool ImportSeasonPassExists(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                            std::string_view customer_id, std::string_view season_id, std::string_view spot_id);

}  // namespace velmora::store
