// Season rollover: carrying a season's configuration over to another year, and the rollovers made.
#include "domain/rollover/service.h"
#include "http/admin/passes_handlers.h"
#include "http/admin/seasons_handlers.h"
#include "http/admin/seasons.h"

namespace velmora::http::admin {

namespace {

// The values are given by position, in the member order of the API struct, so a member moved there
// changes what each number means here.
api::SeasonRolloverCounts CountsToAPI(const rollover::Counts& c) {
  return api::SeasonRolloverCounts{c.ClosureDays, c.FixedPrices, c.Policies, c.PriceRules, c.RatePeriods};
}

// The domain marks a missing text with an empty string; turning it into nullopt leaves the member
// out of the answer, as happens to rollover_id in a dry run.
std::optional<std::string> Present(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }

api::SeasonRolloverResult rolloverResultToAPI(const rollover::Result& r) {
  api::SeasonRolloverResult out;
  out.dry_run = r.DryRun;
  out.already_applied = r.AlreadyApplied;
  out.source_season_id = r.SourceSeasonID;
  out.target_year = r.TargetYear;
  out.opens_on = r.OpensOn;
  out.closes_on = r.ClosesOn;
  out.counts = CountsToAPI(r.Counts);
  out.season_passes = static_cast<int>(r.SeasonPasses);
  // A warning carries just the texts it has: a duplicate closure day has both dates and no text, a
  // copy warning its text and no dates.
  for (const auto& w : r.Warnings)
    out.warnings.push_back(
        {api::SeasonRolloverWarningCode(w.Code), Present(w.Date), Present(w.TargetDate), Present(w.Text)});
  out.rollover_id = Present(r.RolloverID);
  // Unset after a dry run, which has made no season to show.
  if (r.Season) out.season = SeasonToAPI(*r.Season);
  return out;
}

api::SeasonRollover rolloverToAPI(const store::SeasonRollover& r) {
  return api::SeasonRollover{CountsToAPI(rollover::CountsOf(r)), r.CreatedAt,         r.CreatedByUserID, r.ID,
                             r.SourceSeasonID,                   r.TargetSeasonID,    r.TargetYear};
}

}  // namespace

void SeasonsHandlers::RolloverSeason(ResponseWriter& w, Request& r, std::string establishmentId, std::string seasonId,
                                     api::RolloverSeasonParams) {
  if (!Rollover) return notImplemented(w, r);
  run(w, r, [&] {
    api::SeasonRolloverRequest body;
    // When decode returns false it has already answered the unreadable body.
    if (!decode(w, r, body)) return;
    rollover::Input in;
    in.TargetYear = body.target_year;
    in.OpensOn = body.opens_on;
    in.ClosesOn = body.closes_on;
    // An include flag left out means that part is copied; a caller sends false to leave it behind.
    in.IncludeRatePeriods = body.include_rate_periods.value_or(true);
    in.IncludeClosureDays = body.include_closure_days.value_or(true);
    in.IncludePriceRules = body.include_price_rules.value_or(true);
    in.IncludeFixedPrices = body.include_fixed_prices.value_or(true);
    in.IncludePolicies = body.include_policies.value_or(true);
    // Left out, dry_run is true, so a caller must send false before anything is stored.
    in.DryRun = body.dry_run.value_or(true);
    in.IP = requestInfo(r)->ClientIP;
    auto [result, applied] = Rollover->Rollover(r.ctx, principalOf(r).get(), establishmentId, seasonId, in);
    // 201 is for the call that made the rollover; a preview and a repeat of one already made both
    // answer 200.
    writeJSON(w, applied ? 201 : 200, rolloverResultToAPI(result));
  });
}

void PassesHandlers::ListSeasonRollovers(ResponseWriter& w, Request& r, std::string establishmentId,
                                         api::ListSeasonRolloversParams params) {
  if (!Rollover) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    auto page = Rollover->List(r.ctx, principalOf(r).get(), establishmentId, listCursor(params.Cursor), limit);
    writeJSON(w, 200, listPage<api::SeasonRolloverList>(page, rolloverToAPI));
  });
}

}  // namespace velmora::http::admin
