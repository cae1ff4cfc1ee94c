/*
 * Applies a season rollover or answers the one already recorded, and lists the records. Rollover
 * checks the caller and the input, then looks for a record, once without a lock and again under
 * the season lock. If there is none, apply runs the copier, copies the closure days into the
 * season it made, and writes the record, the audit entry and the outbox event through the same
 * transaction. A dry run takes the same path up to the record, then leaves by an exception that
 * undoes the writes.
 */
#include "domain/rollover/service.h"

#include <fmt/format.h>

#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/rollover/records.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"

namespace velmora::rollover {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kPermission = "establishment.configure";

// Forwards to the pricing service and shares its ownership, so the service lives at least as long
// as the copier.
class Pricing : public SeasonCopier {
 public:
  explicit Pricing(std::shared_ptr<const pricingcfg::Service> s) : s_(std::move(s)) {}
  pricingcfg::CopySeasonResult CopySeasonInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                                              std::string_view ip, const store::EstablishmentScope& es,
                                              std::string_view source_id,
                                              const pricingcfg::CopySeasonInput& in) const override {
    return s_->CopySeasonInTx(ctx, tx, p, ip, es, source_id, in);
  }

 private:
  std::shared_ptr<const pricingcfg::Service> s_;
};

}  // namespace

std::shared_ptr<SeasonCopier> PricingCopier(std::shared_ptr<const pricingcfg::Service> pricing) {
  return std::make_shared<Pricing>(std::move(pricing));
}

std::pair<Result, bool> Service::Rollover(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                          std::string_view source_season_id, const Input& in) const {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  auto es = auth::Authorize(ctx, *deps_.DB, p, establishment, kPermission);
  if (in.TargetYear < 2000 || in.TargetYear > 2100)
    throw configerr::Invalid("target_year", "Anno non valido (2000-2100).");
  if (!deps_.Copier)
    throw errors::Prefix("rollover", std::make_exception_ptr(errors::WithDetail(configerr::ErrNotImplemented,
                                                                                "season copier not configured")));
  auto source = store::GetSeason(ctx, *deps_.DB, es, source_season_id);
  // Called for its checks alone. The copier gets the caller's optional dates, and the result shows
  // the dates of the season it made.
  TargetDates(in.TargetYear, in.OpensOn, in.ClosesOn, source);
  // Answers a repeat without opening a transaction. This look takes no lock, so it can miss a
  // rollover in progress; the one inside the transaction decides.
  if (auto r = recorded(ctx, *deps_.DB, es, source.ID, in.TargetYear)) return {std::move(*r), false};

  Result out;
  bool applied = false;
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // Two rollovers of one season run one after the other; the second finds the first's record.
      store::LockSeason(ctx, tx, es, source.ID);
      if (auto r = recorded(ctx, tx, es, source.ID, in.TargetYear)) {
        out = std::move(*r);
        return;
      }
      // Assigned before the throw below, so a dry run's result outlives the rollback.
      out = apply(ctx, tx, p, es, source, in);
      if (in.DryRun) throw ErrDryRun;
      applied = true;
    });
  } catch (...) {
    // Only the dry-run marker ends here; other failures pass on to the caller.
    if (!errors::Is(std::current_exception(), ErrDryRun)) throw;
  }
  return {std::move(out), applied};
}

store::Page<store::SeasonRollover> Service::List(const Context& ctx, const auth::Principal* p,
                                                 std::string_view establishment, std::string_view cursor,
                                                 int limit) const {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  auto es = auth::Authorize(ctx, *deps_.DB, p, establishment, kPermission);
  return store::ListSeasonRollovers(ctx, *deps_.DB, es, cursor, limit < 1 ? 50 : limit);
}

std::optional<Result> Service::recorded(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                                        std::string_view source_season_id, int target_year) const {
  const auto found =
      store::IfFound([&] { return store::GetSeasonRollover(ctx, q, es, source_season_id, target_year); });
  if (!found) return std::nullopt;
  const auto& row = *found;
  // The prefixes tell a record that cannot be decoded from a target season that cannot be read.
  auto decoded = errors::Prefixed("rollover: decode result", [&] { return decodeResult(row.Result); });
  auto target = errors::Prefixed("rollover: target season", [&] { return store::GetSeason(ctx, q, es, row.TargetSeasonID); });
  Result r;
  // DryRun keeps its default of false even when the repeat asks for a dry run, since the record
  // describes a real rollover.
  r.AlreadyApplied = true;
  r.RolloverID = row.ID;
  r.SourceSeasonID = row.SourceSeasonID;
  r.TargetYear = row.TargetYear;
  // Taken from the season as it is stored now, not from the dates in the record.
  r.OpensOn = target.OpensOn;
  r.ClosesOn = target.ClosesOn;
  r.Season = std::move(target);
  r.Counts = decoded.Counts;
  r.SeasonPasses = decoded.SeasonPasses;
  r.Warnings = std::move(decoded.Warnings);
  return r;
}

Result Service::apply(const Context& ctx, store::Tx& tx, const auth::Principal* p, const store::EstablishmentScope& es,
                      const store::Season& source, const Input& in) const {
  // The lock covers the source season only, so a rollover from another source can still make this
  // year's season after the check. The two catch blocks below turn that case into the same error.
  if (store::IfFound([&] { return store::GetSeasonByYear(ctx, tx, es, in.TargetYear); })) throw ErrTargetSeasonExists;

  pricingcfg::CopySeasonResult copy;
  try {
    copy = deps_.Copier->CopySeasonInTx(ctx, tx, p, in.IP, es, source.ID,
                                        pricingcfg::CopySeasonInput{in.TargetYear, in.OpensOn, in.ClosesOn,
                                                                    in.IncludeRatePeriods, in.IncludePriceRules,
                                                                    in.IncludeFixedPrices, in.IncludePolicies});
  } catch (...) {
    // No season of the year existed a moment ago: a concurrent rollover (from another source)
    // has just made one.
    if (errors::Is(std::current_exception(), pricingcfg::ErrTargetHasPriceList)) throw ErrTargetSeasonExists;
    throw;
  }

  Result r;
  r.DryRun = in.DryRun;
  r.SourceSeasonID = source.ID;
  r.TargetYear = in.TargetYear;
  r.OpensOn = copy.Season.OpensOn;
  r.ClosesOn = copy.Season.ClosesOn;
  // The closure count starts at 0 and is filled below if closure days are asked for.
  r.Counts = Counts{copy.RatePeriods, 0, copy.PriceRules, copy.FixedPrices, copy.Policies};
  for (auto& text : copy.Warnings) r.Warnings.push_back(Warning{"season_copy", {}, {}, std::move(text)});

  // One reading of the clock stamps both the closure days and the record.
  const auto now = deps_.Clock->Now();
  if (in.IncludeClosureDays) {
    // Needs the copied season, whose dates bound the days and whose year gives the shift. Its
    // warnings follow those of the copier.
    auto [inserted, warnings] = copyClosures(ctx, tx, es, source, copy.Season, now);
    r.Counts.ClosureDays = inserted;
    r.Warnings.insert(r.Warnings.end(), warnings.begin(), warnings.end());
  }
  r.SeasonPasses = store::CountRenewableSeasonPasses(ctx, tx, es, source.ID);
  // Up to here a dry run has made real writes, which gives it true counts. It stops before the
  // record, so it has no RolloverID and no Season.
  if (in.DryRun) return r;

  store::SeasonRollover row;
  row.ID = store::NewID();
  row.SourceSeasonID = source.ID;
  row.TargetSeasonID = copy.Season.ID;
  row.TargetYear = in.TargetYear;
  row.Options = recordedOptions(in);
  row.Result = recordedResult(r);
  row.CreatedAt = now;
  // Stays unset for an API key, which is no user; the audit entry names the actor in either case.
  if (p->Kind == auth::KindUser && !p->UserID.empty()) row.CreatedByUserID = p->UserID;
  try {
    store::InsertSeasonRollover(ctx, tx, es, row);
  } catch (...) {
    if (errors::Is(std::current_exception(), store::ErrConflict)) throw ErrTargetSeasonExists;
    throw;
  }
  r.RolloverID = row.ID;
  r.Season = copy.Season;

  // Both the audit entry and the event below use tx, so they are kept or undone together with the
  // copied rows. A failure in either throws and undoes the rollover.
  errors::Prefixed("rollover: audit", [&] {
    deps_.Audit->Record(ctx, tx,
                        audit::Entry{es.ID(), auth::AuditActor(p, in.IP), "season.rolled_over", "season_rollover",
                                     row.ID,
                                     json{{"source_season_id", source.ID},
                                          {"target_season_id", copy.Season.ID},
                                          {"target_year", in.TargetYear},
                                          {"opens_on", r.OpensOn.String()},
                                          {"closes_on", r.ClosesOn.String()},
                                          {"counts", json(countsJSON(r.Counts))},
                                          {"season_passes", r.SeasonPasses},
                                          {"warnings", r.Warnings.size()}}});
  });
  errors::Prefixed("rollover: outbox", [&] {
    deps_.Outbox->Write(ctx, tx, "season.rolled_over", es.ID(), 1,
                        ordered_json{{"rollover_id", row.ID},
                                     {"source_season_id", source.ID},
                                     {"target_season_id", copy.Season.ID},
                                     {"target_year", in.TargetYear},
                                     {"counts", countsJSON(r.Counts)}});
  });
  if (deps_.Log)
    deps_.Log->Info("season rolled over",
                    {{"establishment_id", es.ID()}, {"rollover_id", row.ID}, {"target_year", in.TargetYear}});
  return r;
}

std::pair<int, std::vector<Warning>> Service::copyClosures(const Context& ctx, store::Tx& tx,
                                                           const store::EstablishmentScope& es,
                                                           const store::Season& source, const store::Season& target,
                                                           Instant now) const {
  // Days outside the source season are not read, so they give neither a copy nor a warning.
  auto days = store::RolloverClosureDays(ctx, tx, es, source.OpensOn, source.ClosesOn);
  std::set<std::string> closed;
  // Read before the inserts below, so the set holds no day that this copy adds.
  for (const auto& d : store::RolloverClosureDays(ctx, tx, es, target.OpensOn, target.ClosesOn))
    closed.insert(d.Date.String());
  auto plan = PlanClosureDays(std::move(days), target.Year - source.Year, target.OpensOn, closed, target.ClosesOn);
  int inserted = 0;
  for (auto& c : plan.Copies) {
    // A failed insert names the target day in its error; the exception leaves the transaction, so
    // days inserted before it go too.
    errors::Prefixed(fmt::format("rollover: closure {}", c.Date.String()), [&] {
      store::InsertClosureDay(ctx, tx, es,
                              store::ClosureDay{store::NewID(), "", c.Date, std::move(c.Slots), std::move(c.Reason), 1,
                                                now, now});
    });
    ++inserted;
  }
  return {inserted, std::move(plan.Warnings)};
}

}  // namespace velmora::rollover
