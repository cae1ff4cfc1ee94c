#pragma once
// Season rollover: a season's setup copied into a new draft season of another year in one
// transaction (rate periods, price rules, fixed-duration prices and booking policies through the
// pricing configuration's copy, closure days here), recorded once per source season and target
// year. A dry run does all of it and rolls back.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/date.h"
#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/event/outbox.h"
#include "domain/pricingcfg/service.h"
#include "errors/errors.h"
#include "store/db.h"
#include "store/page.h"
#include "store/scope.h"
#include "store/season_rollovers.h"
#include "store/seasons.h"

namespace velmora::rollover {

inline const errors::Sentinel ErrTargetSeasonExists("rollover: target season already exists");
// Leaves a dry run's transaction so that it rolls back; never reaches callers.
inline const errors::Sentinel ErrDryRun("rollover: dry run");

// The pricing configuration's season copy, inside the caller's transaction.
class SeasonCopier {
 public:
  virtual ~SeasonCopier() = default;
  virtual pricingcfg::CopySeasonResult CopySeasonInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                                                      std::string_view ip, const store::EstablishmentScope& es,
                                                      std::string_view source_id,
                                                      const pricingcfg::CopySeasonInput& in) const = 0;
};

// The pricing configuration service as the copier.
std::shared_ptr<SeasonCopier> PricingCopier(std::shared_ptr<const pricingcfg::Service> pricing);

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;              // none: nothing logged
  std::shared_ptr<SeasonCopier> Copier;     // none: every rollover is refused as not implemented
};

struct Input {
  int TargetYear = 0;
  std::optional<calendar::Date> OpensOn;   // none: the source's first day moved into the target year
  std::optional<calendar::Date> ClosesOn;  // none: likewise its last day
  bool IncludeRatePeriods = false;
  bool IncludeClosureDays = false;
  bool IncludePriceRules = false;
  bool IncludeFixedPrices = false;
  bool IncludePolicies = false;
  bool DryRun = false;
  std::string IP;
};

struct Counts {
  int RatePeriods = 0;
  int ClosureDays = 0;
  int PriceRules = 0;
  int FixedPrices = 0;
  int Policies = 0;
  bool operator==(const Counts&) const = default;
};

// Codes: "season_copy" (Text), "closure_outside_season", "closure_already_closed" and
// "closure_duplicate" (Date and TargetDate). JSON members "code", "date", "target_date" and
// "text", the last three left out when empty.
struct Warning {
  std::string Code;
  std::string Date;
  std::string TargetDate;
  std::string Text;
  bool operator==(const Warning&) const = default;
};

struct Result {
  bool DryRun = false;
  bool AlreadyApplied = false;
  std::string RolloverID;  // empty on a dry run
  std::string SourceSeasonID;
  int TargetYear = 0;
  calendar::Date OpensOn, ClosesOn;  // the new season's
  std::optional<store::Season> Season;  // none on a dry run
  rollover::Counts Counts;
  std::int64_t SeasonPasses = 0;
  std::vector<Warning> Warnings;
};

// One planned closure day.
struct ClosureCopy {
  calendar::Date From;
  calendar::Date Date;
  std::vector<store::Slot> Slots;
  std::string Reason;
};

struct ClosurePlan {
  std::vector<ClosureCopy> Copies;
  std::vector<Warning> Warnings;
};

class Service {
 public:
  explicit Service(Deps deps) : deps_(std::move(deps)) {}

  // The result and whether this call applied and recorded a new rollover. A rollover recorded
  // earlier answers its recorded result (not applied), whatever the input asks.
  std::pair<Result, bool> Rollover(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                   std::string_view source_season_id, const Input& in) const;
  // Newest first; a limit below 1 is 50.
  store::Page<store::SeasonRollover> List(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                          std::string_view cursor, int limit) const;

 private:
  std::optional<Result> recorded(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                                 std::string_view source_season_id, int target_year) const;
  Result apply(const Context& ctx, store::Tx& tx, const auth::Principal* p, const store::EstablishmentScope& es,
               const store::Season& source, const Input& in) const;
  std::pair<int, std::vector<Warning>> copyClosures(const Context& ctx, store::Tx& tx,
                                                    const store::EstablishmentScope& es, const store::Season& source,
                                                    const store::Season& target, Instant now) const;

  Deps deps_;
};

// The counts of a record's result; what cannot be read stays zero.
Counts CountsOf(const store::SeasonRollover& row);
// The new season's first and last day, or a ValidationError.
std::pair<calendar::Date, calendar::Date> TargetDates(int target_year, std::optional<calendar::Date> opens_on,
                                                      std::optional<calendar::Date> closes_on,
                                                      const store::Season& source);
// Each source day moved by years; days that leave the new season, fall on a day already
// closed or on a day an earlier source day took are warnings instead of copies.
ClosurePlan PlanClosureDays(std::vector<store::ClosureDay> days, int years, calendar::Date opens,
                            const std::set<std::string>& closed, calendar::Date closes);

}  // namespace velmora::rollover
