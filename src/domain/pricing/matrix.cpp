/*
 * Prices grids of one-day quotes, one engine run per cell or date. Both reports fill in defaults,
 * give each category a zone in a copy of the catalog, and build a single engine on that copy. They
 * then refill a one-line request and hand it to PriceDay, where a missing base price becomes an
 * empty result and other failures end the report. Matrix prices one representative day per rate
 * period, while Coverage walks a date range and joins neighbouring unpriced days.
 */
#include "domain/pricing/matrix.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "domain/pricing/engine.h"

namespace velmora::pricing {

namespace {

std::string Q(std::string_view s) { return velmora::Quote(s); }

// A given list passes through untouched, duplicates included; the default keeps the order in which
// categories first appear among the zones.
std::vector<std::string> Categories(const std::vector<std::string>& given, const Catalog& c) {
  if (!given.empty()) return given;
  std::vector<std::string> out;
  for (const auto& z : c.Zones) {
    if (std::find(out.begin(), out.end(), z.PriceCategory) == out.end()) out.push_back(z.PriceCategory);
  }
  return out;
}

// The Active filter applies only to the default list, so an inactive pack can still be asked for
// by its id.
std::vector<std::string> Packs(const std::vector<std::string>& given, const Catalog& c) {
  if (!given.empty()) return given;
  std::vector<std::string> out;
  for (const auto& p : c.Packs) {
    if (p.Active) out.push_back(p.ID);
  }
  return out;
}

// Each category stands on the first zone that carries it, or on a zone made up for it.
std::vector<std::string> WithCategoryZones(const std::vector<std::string>& cats, Catalog& c) {
  std::vector<std::string> zone_of;
  for (const auto& cat : cats) {
    // The search also covers zones added by earlier passes, so a category listed twice shares one
    // made-up zone.
    auto z = std::find_if(c.Zones.begin(), c.Zones.end(), [&](const Zone& x) { return x.PriceCategory == cat; });
    if (z == c.Zones.end()) {
      c.Zones.push_back({"matrix:" + cat, cat, cat});
      // push_back may reallocate and invalidate z, so the iterator is taken afresh.
      z = c.Zones.end() - 1;
    }
    zone_of.push_back(z->ID);
  }
  return zone_of;
}

// Takes the first Monday-to-Friday date that is no holiday, trying ranges by start date, and falls
// back to the earliest start. A range from Saturday 2025-06-07 skips two days and gives Monday the
// 9th; a lone weekend gives its Saturday.
std::optional<calendar::Date> RepresentativeDate(const RatePeriod& p, const calendar::Holidays& h) {
  if (p.Ranges.empty()) return std::nullopt;
  auto ranges = p.Ranges;
  std::stable_sort(ranges.begin(), ranges.end(), [](const DateRange& a, const DateRange& b) { return a.From < b.From; });
  for (const auto& r : ranges) {
    for (auto d = r.From; !d.After(r.To); d = d.AddDays(1)) {
      if (d.ISOWeekday() <= 5 && !h.IsHoliday(d)) return d;
    }
  }
  return ranges.front().From;
}

// One day of one pack in one zone, or none when no base price applies.
std::optional<Cents> PriceDay(const Engine& e, QuoteInput& in, calendar::Date d) {
  // Equal dates make this a one-day stay booked on the day itself, so modifiers that need lead
  // time stay out of the price.
  in.StartsOn = in.EndsOn = in.Today = d;
  try {
    return e.Quote(in).Lines.front().Days.front().Total;
  } catch (const std::exception& err) {
    // Only a missing price counts as unpriced; a broken rule or bad input must not pass for a gap.
    if (errors::Is(err, ErrNoPrice)) return std::nullopt;
    throw;
  }
}

QuoteInput OneDay(const Channel& channel, const std::string& slots, const Formula& formula) {
  QuoteInput in;
  in.Channel = channel;
  in.Slots = calendar::Slots(slots);
  in.Formula = formula;
  in.Lines.resize(1);
  return in;
}

}  // namespace

std::vector<MatrixCell> Matrix(const RuleSet& rules, const std::vector<std::string>& pack_ids,
                               const std::vector<std::string>& categories,
                               const std::vector<std::string>& period_codes, const Channel& channel_in,
                               const std::string& slots_in, const Formula& formula_in, const Catalog& catalog) {
  const Channel channel = channel_in.empty() ? Channel("desk") : channel_in;
  const std::string slots = slots_in.empty() ? std::string("FULL") : slots_in;
  const Formula formula = !formula_in.empty() ? formula_in : (slots == "FULL" ? "day" : "half_day");
  // Each cell prices a single day, which a fixed-duration formula cannot express.
  if (IsFixedDuration(formula)) throw InvalidInput(fmt::format("matrix: formula {} is not a day formula", Q(formula)));
  const auto packs = Packs(pack_ids, catalog);
  const auto cats = Categories(categories, catalog);
  std::vector<const RatePeriod*> periods;
  if (period_codes.empty()) {
    for (const auto& p : rules.RatePeriods) periods.push_back(&p);
  } else {
    for (const auto& code : period_codes) {
      // An unchanged size means the code matched nothing. A code given twice adds its periods
      // twice, and so repeats their cells.
      const auto before = periods.size();
      for (const auto& p : rules.RatePeriods) {
        if (p.Code == code) periods.push_back(&p);
      }
      if (periods.size() == before) throw InvalidInput("matrix: unknown rate period " + Q(code));
    }
  }
  // Made-up zones go into this copy before the engine is built on it; the caller's catalog stays
  // as it was.
  Catalog cat = catalog;
  const auto zones = WithCategoryZones(cats, cat);
  const Engine e(rules, cat);
  std::vector<std::optional<calendar::Date>> days;
  for (const RatePeriod* p : periods) days.push_back(RepresentativeDate(*p, e.holidays()));
  QuoteInput in = OneDay(channel, slots, formula);
  std::vector<MatrixCell> out;
  out.reserve(packs.size() * cats.size() * periods.size());
  for (const auto& pack : packs) {
    if (!e.HasPack(pack)) throw InvalidInput("matrix: unknown pack " + Q(pack));
    in.Lines[0].PackID = pack;
    for (std::size_t c = 0; c < cats.size(); ++c) {
      in.Lines[0].ZoneID = zones[c];
      for (std::size_t k = 0; k < periods.size(); ++k) {
        // Raised only once a cell needs the date, so an unknown pack is reported first and an
        // empty pack list raises nothing.
        if (!days[k]) throw InvalidInput(fmt::format("matrix: rate period {} has no dates", Q(periods[k]->Code)));
        const auto price = PriceDay(e, in, *days[k]);
        // Priced tells a true price of 0 from a missing one, which also carries 0.
        out.push_back({pack, cats[c], periods[k]->Code, zones[c], *days[k], price.has_value(), price.value_or(0)});
      }
    }
  }
  return out;
}

std::vector<CoverageGap> Coverage(const RuleSet& rules, calendar::Date first, calendar::Date last,
                                  const std::vector<std::string>& pack_ids, const std::vector<std::string>& categories,
                                  const std::vector<Channel>& channels_in, const std::string& slots_in,
                                  const Catalog& catalog) {
  if (first.IsZero() || last.IsZero() || last.Before(first)) throw InvalidInput("coverage: invalid range");
  const std::string slots = slots_in.empty() ? std::string("FULL") : slots_in;
  const Formula formula = slots == "FULL" ? "day" : "half_day";
  const std::vector<Channel> channels = channels_in.empty() ? std::vector<Channel>{"desk", "online"} : channels_in;
  const auto cats = Categories(categories, catalog);
  Catalog cat = catalog;
  const auto zones = WithCategoryZones(cats, cat);
  const Engine e(rules, cat);
  const auto packs = Packs(pack_ids, catalog);
  std::vector<CoverageGap> out;
  for (const auto& pack : packs) {
    if (!e.HasPack(pack)) throw InvalidInput("coverage: unknown pack " + Q(pack));
    for (std::size_t c = 0; c < cats.size(); ++c) {
      for (const auto& channel : channels) {
        QuoteInput in = OneDay(channel, slots, formula);
        in.Lines[0] = {pack, zones[c], "", {}, {}};
        // Starting closed for each channel keeps out.back() from stretching a gap that belongs to
        // another combination.
        bool open = false;  // the last gap of this pack, category and channel ends yesterday
        for (auto d = first; !d.After(last); d = d.AddDays(1)) {
          // With July 1 to 6 priced on the 4th only, the 1st opens a gap, the 2nd and 3rd move its
          // end, the 4th closes it, and the 5th opens another that the 6th extends.
          if (PriceDay(e, in, d)) {
            open = false;
          } else if (open) {
            out.back().To = d;
          } else {
            out.push_back({pack, cats[c], channel, d, d});
            open = true;
          }
        }
      }
    }
  }
  return out;
}

void to_json(nlohmann::json& j, const MatrixCell& v) {
  j = {{"pack_id", v.PackID}, {"price_category", v.PriceCategory}, {"rate_period", v.RatePeriod},
       {"zone_id", v.ZoneID}, {"date", v.Date},                     {"priced", v.Priced},
       {"price", v.Price}};
}

void to_json(nlohmann::json& j, const CoverageGap& v) {
  j = {{"pack_id", v.PackID}, {"price_category", v.PriceCategory}, {"channel", v.Channel},
       {"from", v.From},      {"to", v.To}};
}

}  // namespace velmora::pricing
