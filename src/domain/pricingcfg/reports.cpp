// The price matrix and the coverage report of a season.
#include <fmt/format.h>

#include "domain/pricingcfg/service.h"
#include "store/seasons.h"

namespace velmora::pricingcfg {

namespace {

bool ValidSlots(std::string_view s) { return calendar::Slots(s).Valid(); }

}  // namespace

// Picks the packs for Matrix and Coverage. A list that is empty once cleaned selects the catalog's
// active packs, while a pack named on purpose is taken even when it is inactive, since only its
// presence in the catalog is tested.
std::vector<std::string> SelectPacks(const PriceList& pl, const std::vector<std::string>& ids) {
  auto cleaned = CleanIDs(ids);
  if (cleaned.empty()) {
    for (const auto& p : pl.Catalog.Packs)
      if (p.Active) cleaned.push_back(p.ID);
    return cleaned;
  }
  configerr::ValidationError errs;
  // Every unknown id is reported at once, numbered by its place in the cleaned list: with "", "
  // p1" and "px", where only p1 exists, the error is on pack_ids[1].
  for (std::size_t i = 0; i < cleaned.size(); ++i)
    if (std::ranges::none_of(pl.Catalog.Packs, [&](const pricing::Pack& p) { return p.ID == cleaned[i]; }))
      errs.Add(fmt::format("pack_ids[{}]", i), "Pack inesistente.");
  errs.ThrowIfAny();
  return cleaned;
}

// Linear search instead of a set, because the result must keep the order of the zones rather than
// sort them.
std::vector<std::string> ZoneCategories(const PriceList& pl) {
  std::vector<std::string> out;
  for (const auto& z : pl.Catalog.Zones)
    if (std::ranges::find(out, z.PriceCategory) == out.end()) out.push_back(z.PriceCategory);
  return out;
}

std::set<calendar::Date> ClosedDays(const std::vector<store::ClosureDay>& days, std::string_view slots) {
  auto halves = calendar::Slots(slots).Expand();
  std::set<calendar::Date> out;
  for (const auto& d : days) {
    // Starts false when the slots expand to no halves; otherwise every listed day would count as
    // closed without a single half being compared.
    bool all = !halves.empty();
    for (auto h : halves)
      if (std::ranges::find(d.Slots, calendar::SlotText(h)) == d.Slots.end()) all = false;
    if (all) out.insert(d.Date);
  }
  return out;
}

// Cuts each gap into its runs of open days, keeping pack, category and channel. With the 12th
// closed, a gap from the 10th to the 15th becomes 10 to 11 and 13 to 15; a gap of closed days
// alone vanishes.
std::vector<pricing::CoverageGap> WithoutClosedDays(std::vector<pricing::CoverageGap> gaps,
                                                    const std::set<calendar::Date>& closed) {
  if (closed.empty()) return gaps;
  std::vector<pricing::CoverageGap> out;
  for (const auto& g : gaps) {
    std::optional<pricing::CoverageGap> run;
    for (auto d = g.From; !d.After(g.To); d = d.AddDays(1)) {
      if (closed.contains(d)) {
        // Emits the run and clears it in one step, so a second closed day in a row adds nothing
        // and the next open day starts afresh.
        if (run) out.push_back(*std::exchange(run, std::nullopt));
        continue;
      }
      if (!run) run = pricing::CoverageGap{g.PackID, g.PriceCategory, g.Channel, d, d};
      run->To = d;
    }
    // A run that reaches the gap's last day has no closed day after it to emit it.
    if (run) out.push_back(*run);
  }
  return out;
}

MatrixResult Service::Matrix(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             MatrixInput in) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment, "establishment.configure");
  // Defaults come before validation, and slots before formula, because the formula's default
  // depends on the slots: "FULL" gives "day", "AM" gives "half_day".
  if (in.Channel.empty()) in.Channel = "desk";
  if (in.Slots.empty()) in.Slots = "FULL";
  if (in.Formula.empty()) in.Formula = in.Slots == "FULL" ? "day" : "half_day";
  configerr::ValidationError errs;
  if (!pricing::ValidChannel(in.Channel)) errs.Add("channel", "Canale sconosciuto.");
  if (!ValidSlots(in.Slots)) errs.Add("slots", "Usa AM, PM o FULL.");
  if (in.Formula != "day" && in.Formula != "half_day")
    errs.Add("formula", "La matrice mostra prezzi giornalieri: usa day o half_day.");
  if (in.Formula == "half_day" && in.Slots == "FULL") errs.Add("slots", "La formula half_day richiede AM o PM.");
  errs.ThrowIfAny();

  // Called for its check alone: a missing or unknown season is refused here as a season_id error.
  SeasonOf(ctx, *deps_.DB, es, in.SeasonID);
  auto pl = LoadPriceList(ctx, *deps_.DB, es, in.SeasonID, {});

  MatrixResult out;
  out.SeasonID = in.SeasonID;
  out.Channel = in.Channel;
  out.Slots = in.Slots;
  out.Formula = in.Formula;
  out.PackIDs = SelectPacks(pl, in.PackIDs);
  out.Categories = ZoneCategories(pl);
  // A rate period without ranges covers no date, so it gets no place in the matrix.
  for (const auto& rp : pl.RatePeriods)
    if (!rp.Ranges.empty()) out.RatePeriods.push_back(rp.Code);
  // With one axis empty there is no cell to price; the axes found so far are still returned,
  // without an error.
  if (out.PackIDs.empty() || out.Categories.empty() || out.RatePeriods.empty()) return out;
  try {
    out.Cells = pricing::Matrix(pl.Rules, out.PackIDs, out.Categories, out.RatePeriods, out.Channel, out.Slots,
                                out.Formula, pl.Catalog);
  } catch (...) {
    FromEngine(std::current_exception(), "");
  }
  return out;
}

CoverageResult Service::Coverage(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 const CoverageInput& in) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment, "establishment.configure");
  const std::string slots = in.Slots.empty() ? "FULL" : in.Slots;
  configerr::ValidationError errs;
  for (std::size_t i = 0; i < in.Channels.size(); ++i)
    if (!pricing::ValidChannel(in.Channels[i])) errs.Add(fmt::format("channels[{}]", i), "Canale sconosciuto.");
  if (!ValidSlots(slots)) errs.Add("slots", "Usa AM, PM o FULL.");
  errs.ThrowIfAny();

  auto season = SeasonOf(ctx, *deps_.DB, es, in.SeasonID);
  auto pl = LoadPriceList(ctx, *deps_.DB, es, season.ID, {});
  auto packs = SelectPacks(pl, in.PackIDs);
  auto categories = ZoneCategories(pl);

  CoverageResult out{season.ID, season.OpensOn, season.ClosesOn, {}};
  // Nothing to price means no gaps, so Complete() is true and the closures are not read.
  if (packs.empty() || categories.empty()) return out;
  try {
    out.Gaps = pricing::Coverage(pl.Rules, season.OpensOn, season.ClosesOn, packs, categories, in.Channels, slots,
                                 pl.Catalog);
  } catch (...) {
    FromEngine(std::current_exception(), "");
  }
  auto closures =
      Wrapped([&] { return store::PricingListClosureDays(ctx, *deps_.DB, es, season.OpensOn, season.ClosesOn); });
  // The closures are matched with the same slots the engine was asked about, so a closed morning
  // removes a day from an "AM" report but not from a "FULL" one.
  out.Gaps = WithoutClosedDays(std::move(out.Gaps), ClosedDays(closures, slots));
  return out;
}

}  // namespace velmora::pricingcfg
