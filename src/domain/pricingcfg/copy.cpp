// Copying a season's price list into another year: rate periods, price rules, fixed-duration
// prices and booking policies, all in one transaction.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "domain/auth/authorize.h"
#include "domain/pricing/shift.h"
#include "domain/pricingcfg/service.h"
#include "errors/prefixed.h"
#include "store/found.h"
#include "store/idempotency.h"
#include "store/ids.h"
#include "store/seasons.h"

namespace velmora::pricingcfg {

using configerr::ValidationError;
using nlohmann::json;

namespace {

// Writing the text as a JSON string adds the quotes and escapes the ones inside.
std::string Quoted(std::string_view s) { return json(s).dump(); }

// What a copy did, as its audit row tells it; also kept on the request's key, to answer a repeat.
json CopyRecord(const CopySeasonResult& r) {
  // CopyFromRecord reads these keys back when a request is repeated, so a key renamed here must be
  // renamed there. There a missing key does not fail but quietly gives its default.
  return json{{"source_season_id", r.SourceSeasonID},
              {"target_season_id", r.Season.ID},
              {"target_year", r.Season.Year},
              {"season_created", r.SeasonCreated},
              {"rate_periods", r.RatePeriods},
              {"price_rules", r.PriceRules},
              {"fixed_prices", r.FixedPrices},
              {"policies", r.Policies},
              {"warnings", r.Warnings}};
}

// The figures of a CopyRecord; the season is read by the caller.
CopySeasonResult CopyFromRecord(const json& j) {
  // A key that is absent gives its default, but one holding the wrong type makes value() throw,
  // which the caller has to catch.
  CopySeasonResult r;
  r.SourceSeasonID = j.value("source_season_id", "");
  r.SeasonCreated = j.value("season_created", false);
  r.RatePeriods = j.value("rate_periods", 0);
  r.PriceRules = j.value("price_rules", 0);
  r.FixedPrices = j.value("fixed_prices", 0);
  r.Policies = j.value("policies", 0);
  r.Warnings = j.value("warnings", std::vector<std::string>{});
  return r;
}

json SeasonRecord(const store::Season& s) {
  return json{{"ID", s.ID},
              {"EstablishmentID", s.EstablishmentID},
              {"Year", s.Year},
              {"OpensOn", s.OpensOn.String()},
              {"ClosesOn", s.ClosesOn.String()},
              {"Status", s.Status},
              {"Version", s.Version},
              {"CreatedAt", FormatRFC3339(s.CreatedAt)},
              {"UpdatedAt", FormatRFC3339(s.UpdatedAt)}};
}

}  // namespace

// Both season dates are inclusive. With a season from 1 June to 30 September, 1 May to 10 June
// becomes 1 June to 10 June. A range over October has its end pulled back to 30 September, before
// its own start, and is dropped.
ClippedRanges ClipRanges(const std::vector<pricing::DateRange>& ranges, calendar::Date opens, calendar::Date closes) {
  ClippedRanges out;
  for (auto r : ranges) {
    if (r.From.Before(opens)) {
      r.From = opens;
      out.Changed = true;
    }
    if (r.To.After(closes)) {
      r.To = closes;
      out.Changed = true;
    }
    // A range wholly outside the season is reversed by the clipping above, which is how it is
    // recognised.
    if (r.To.Before(r.From)) {
      out.Changed = true;
      continue;
    }
    out.Ranges.push_back({r.From, r.To});
  }
  return out;
}

CopySeasonResult Service::CopySeason(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                     std::string_view establishment, std::string_view source_id,
                                     const CopySeasonInput& in) const {
  CopySeasonResult out;
  // A copy made by an earlier run of the request whose answer was lost: its figures, kept on the
  // key, and the season as it is now.
  if (auto made = store::StoredIdempotentEffect(ctx, store::effect::kSeasonCopy)) {
    // Parsing with exceptions off yields a discarded value for broken text. That is not an object,
    // so kept stays empty and the record is treated as unreadable.
    const auto j = json::parse(*made, nullptr, false);
    std::optional<CopySeasonResult> kept;
    try {
      if (j.is_object()) kept = CopyFromRecord(j);
    } catch (const json::exception&) {
      // A figure of the wrong type: the record is unreadable, answered as such below.
    }
    if (!kept) store::ThrowEffectNotReadable(store::effect::kSeasonCopy, *made);
    out = std::move(*kept);
    // Nothing is copied again here. The season is looked up by the id in the record, not by the
    // input of the repeated request.
    Write(ctx, p, ip, establishment, [&](WriteCtx& w) {
      out.Season = Stored([&] { return store::PricingGetSeason(ctx, w.tx, w.es, j.value("target_season_id", "")); });
    });
    return out;
  }
  Write(ctx, p, ip, establishment, [&](WriteCtx& w) {
    // The copy and its record go through the same transaction, so a repeat finds either both or
    // neither.
    out = CopySeasonInTx(ctx, w.tx, p, ip, w.es, source_id, in);
    store::RecordIdempotentEffect(ctx, w.tx, store::effect::kSeasonCopy, CopyRecord(out).dump());
  });
  return out;
}

// For a caller that already holds a transaction: it checks the principal itself and leaves
// recording the effect for repeats to the caller. The target is found or created, locked and
// checked to be empty before rows are read, shifted and inserted. An exception can leave after
// some inserts, so the caller must not commit then.
CopySeasonResult Service::CopySeasonInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                                         std::string_view ip, const store::EstablishmentScope& es,
                                         std::string_view source_id, const CopySeasonInput& in) const {
  // Comes before the permission check, so a missing principal is reported as unauthenticated and
  // not as forbidden.
  if (p == nullptr) throw auth::ErrUnauthenticated;
  if (!auth::Can(p, es.ID(), es.OrganizationID(), "establishment.configure")) throw auth::ErrForbidden;
  const WriteCtx w{tx, es, p, std::string(ip)};

  auto source = Stored([&] { return store::PricingGetSeason(ctx, tx, es, source_id); });
  if (in.TargetYear < 2000 || in.TargetYear > 2200) throw configerr::Invalid("target_year", "Anno non valido.");
  if (in.TargetYear == source.Year)
    throw configerr::Invalid("target_year", "Deve essere diverso dall'anno della stagione di origine.");

  CopySeasonResult out;
  out.SourceSeasonID = source.ID;

  // The target: the year's season, locked so that a concurrent copy into it waits and then finds
  // it filled; or a new draft, which the one-season-per-year key keeps single.
  auto existing = errors::Prefixed("pricingconfig", [&] {
    return store::IfFound([&] { return store::PricingSeasonByYear(ctx, tx, es, in.TargetYear); });
  });
  store::Season target;
  if (existing) {
    target = std::move(*existing);
  } else {
    // Negative when copying into an earlier year: from 2026 to 2024 it is -2.
    const int years = in.TargetYear - source.Year;
    // Dates given in the input win over the shifted ones, each on its own.
    auto opens = in.OpensOn.value_or(pricing::ShiftDate(source.OpensOn, years, false));
    auto closes = in.ClosesOn.value_or(pricing::ShiftDate(source.ClosesOn, years, true));
    ValidationError errs;
    // Only the opening date is tied to the target year. Both problems are collected first, so one
    // answer can report the two together.
    if (opens.Year() != in.TargetYear) errs.Add("opens_on", "Deve cadere nell'anno di destinazione.");
    if (closes.Before(opens)) errs.Add("closes_on", "Deve essere successiva o uguale a opens_on.");
    errs.ThrowIfAny();
    const auto now = Now();
    target = store::Season{store::NewID(), "", in.TargetYear, opens, closes, "draft", 1, now, now};
    Stored([&] { store::PricingInsertSeason(ctx, tx, es, target); }, &ErrTargetHasPriceList);
    out.SeasonCreated = true;
    Wrapped([&] {
      deps_.Audit->Record(ctx, tx,
                          audit::Entry{es.ID(), auth::AuditActor(p, w.ip), "season.created", "season", target.ID,
                                       json{{"after", SeasonRecord(target)}, {"copied_from", source.ID}}});
    });
  }
  // Has to come before the rows are counted, or another copy could fill the season between the
  // count and the inserts. A season created above is still private to this transaction.
  if (!out.SeasonCreated) Stored([&] { store::LockSeason(ctx, tx, es, target.ID); });

  // Refuse a target that already holds rows of a kind being copied.
  const bool filled = Wrapped([&] {
    // Only the kinds asked for are looked at, so policies can still be copied into a season that
    // already has rules.
    return (in.IncludeRatePeriods && !store::PricingListRatePeriods(ctx, tx, es, target.ID).empty()) ||
           (in.IncludePriceRules && store::CountSeasonPriceRules(ctx, tx, es, target.ID) > 0) ||
           (in.IncludeFixedPrices && store::CountSeasonFixedPrices(ctx, tx, es, target.ID) > 0) ||
           (in.IncludePolicies && !store::ListSeasonBookingPolicies(ctx, tx, es, target.ID).empty());
  });
  if (filled) throw ErrTargetHasPriceList;

  // Read and shift.
  std::vector<store::RatePeriod> periods;
  std::vector<pricing::RatePeriod> engine_periods;
  std::vector<pricing::Rule> engine_rules;
  std::vector<pricing::FixedDurationPrice> engine_fixed;
  Wrapped([&] { periods = store::PricingListRatePeriods(ctx, tx, es, source.ID); });
  // A kind that is not included leaves its list empty, and the loops further down then insert
  // nothing for it.
  if (in.IncludeRatePeriods)
    for (const auto& r : periods) {
      pricing::RatePeriod e{r.ID, r.Code, {}};
      for (const auto& d : r.Ranges) e.Ranges.push_back({d.From, d.To});
      engine_periods.push_back(std::move(e));
    }
  if (in.IncludePriceRules)
    for (const auto& row : Wrapped([&] { return store::ListSeasonPriceRules(ctx, tx, es, source.ID); }))
      engine_rules.push_back(RuleFromRow(row).Engine());
  if (in.IncludeFixedPrices)
    for (const auto& f : Wrapped([&] { return store::ListSeasonFixedPrices(ctx, tx, es, source.ID); }))
      engine_fixed.push_back({f.ID, f.PackID, f.Formula, f.PriceCategory, f.RatePeriodCode, f.Amount});
  pricing::SeasonCopy copy;
  try {
    // The callback ignores its arguments and gives each copied record a new id.
    copy = pricing::CopySeason(source.Year, target.Year, engine_rules, engine_periods, engine_fixed,
                               [](std::string_view, std::string_view) { return store::NewID(); });
  } catch (...) {
    FromEngine(std::current_exception(), "target_year");
  }
  out.Warnings = copy.Warnings;
  // One time for the rows inserted below, so they all carry the same creation and update time.
  const auto now = Now();

  // The period codes a fixed price may refer to. When periods are not copied they are the target's
  // own; otherwise each code is added once its period is inserted.
  std::set<std::string> known;
  if (!in.IncludeRatePeriods)
    for (const auto& r : Wrapped([&] { return store::PricingListRatePeriods(ctx, tx, es, target.ID); }))
      known.insert(r.Code);

  for (const auto& rp : copy.Rules.RatePeriods) {
    auto clipped = ClipRanges(rp.Ranges, target.OpensOn, target.ClosesOn);
    if (clipped.Changed)
      out.Warnings.push_back(fmt::format("period {} was trimmed to the season dates {} - {}", Quoted(rp.Code),
                                         target.OpensOn, target.ClosesOn));
    // A period whose ranges were all dropped gets this warning after the one about trimming. Its
    // code does not enter known.
    if (clipped.Ranges.empty()) {
      out.Warnings.push_back(
          fmt::format("period {} falls outside the target season and was not copied", Quoted(rp.Code)));
      continue;
    }
    // The engine's period has no name, colour or sort order, so these come from the source row
    // with the same code. The result is used unchecked, which relies on the engine copy keeping
    // codes as they were.
    const auto& src = *std::ranges::find(periods, rp.Code, &store::RatePeriod::Code);
    store::RatePeriod row{rp.ID,       "", target.ID, rp.Code, src.Name, src.Color, std::move(clipped.Ranges),
                          src.SortOrder, 1,  now,       now};
    Stored([&] { store::PricingInsertRatePeriod(ctx, tx, es, row); }, &ErrTargetHasPriceList);
    known.insert(rp.Code);
    ++out.RatePeriods;
  }

  auto rules = copy.Rules.Rules;
  // New sequence numbers are given out in this order, so the rules keep their order relative to
  // one another: source numbers 4 and 9 become 20 and 21 when 20 is the next one free.
  std::ranges::stable_sort(rules, {}, &pricing::Rule::Seq);
  if (!rules.empty()) {
    // Asked for once and then counted up here, and not at all when there are no rules to copy.
    auto seq = Stored([&] { return store::NextPriceRuleSeq(ctx, tx, es); });
    for (const auto& r : rules) {
      store::PriceRule row;
      row.ID = r.ID;
      row.SeasonID = target.ID;
      row.Name = r.Name;
      row.TargetType = r.TargetType;
      row.TargetIDs = r.TargetIDs;
      row.Conditions = JSONOf(json(r.Conditions));
      row.Action = JSONOf(json(r.Action));
      row.Priority = static_cast<int>(r.Priority);
      row.Stage = r.Stage;
      row.Stackable = r.Stackable;
      row.Active = r.Active;
      row.Seq = seq++;
      row.Version = 1;
      row.CreatedAt = row.UpdatedAt = now;
      Stored([&] { store::InsertPriceRule(ctx, tx, es, row); });
      ++out.PriceRules;
    }
  }

  for (const auto& f : copy.Rules.FixedPrices) {
    // Has to follow the period loop, which completes known. A price without a period needs no such
    // check.
    if (f.RatePeriodCode && !known.contains(*f.RatePeriodCode))
      throw configerr::Invalid("include_rate_periods",
                               fmt::format("Il prezzo fisso usa il periodo {}, assente nella stagione di "
                                           "destinazione: copia anche i periodi.",
                                           Quoted(*f.RatePeriodCode)));
    store::FixedDurationPrice row{f.ID, "", target.ID, f.PackID, f.Formula, f.PriceCategory, f.RatePeriodCode,
                                  f.Amount, 1,  now, now};
    Stored([&] { store::InsertFixedPrice(ctx, tx, es, row); }, &ErrDuplicateFixedPrice);
    ++out.FixedPrices;
  }

  // Policies do not pass through the engine copy. Each row is taken by value and only its
  // identity, season, version and times are replaced; the rest carries over as it is.
  if (in.IncludePolicies)
    for (auto row : Wrapped([&] { return store::ListSeasonBookingPolicies(ctx, tx, es, source.ID); })) {
      row.ID = store::NewID();
      row.SeasonID = target.ID;
      row.Version = 1;
      row.CreatedAt = row.UpdatedAt = now;
      Stored([&] { store::InsertBookingPolicy(ctx, tx, es, row); });
      ++out.Policies;
    }

  // Set before the record is built, as CopyRecord takes the target's id and year from it. The
  // change is written last, when the counts and warnings are final.
  out.Season = target;
  Change(ctx, w, "season_copy", target.ID, "copied", target.ID, CopyRecord(out));
  return out;
}

}  // namespace velmora::pricingcfg
