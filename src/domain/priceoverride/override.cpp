/*
 * Moves a booking's price between the engine's own breakdown and a manual total laid over it.
 * EngineOf reads the stored text and yields the pair Apply needs, the engine breakdown and the
 * price to go back to; Apply stores that pair under "override", where EngineOf and Restore find it
 * again. Failures while parsing or converting JSON leave through errors::Rethrow with a
 * "priceoverride" prefix that tells which text was being handled.
 */
#include "domain/priceoverride/override.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace velmora::priceoverride {

const std::set<std::string, std::less<>> OverridableStatuses = {"draft",     "held",       "pending_payment",
                                                                "awaiting_approval", "confirmed", "checked_in"};

namespace {

template <class J>
J Read(std::string_view text, std::string_view what) {
  try {
    return J::parse(text);
  } catch (const std::exception&) {
    errors::Rethrow(what);
  }
}

}  // namespace

EngineRef EngineOf(const BookingPrice& b) {
  if (!b.PriceCurrent.empty()) {
    // Ordered JSON keeps the stored member order, so the previous price is dumped with its members
    // in the order they were saved.
    const auto j = Read<nlohmann::ordered_json>(b.PriceCurrent, "priceoverride: price current");
    auto o = j.is_object() ? j.find("override") : j.end();
    if (o != j.end() && !o->is_null()) {
      EngineRef r;
      try {
        auto prev = o->find("previous");
        // A stored null is dumped as the text "null", so Previous is then set rather than absent.
        // Apply parses it back to null, and Restore counts it as nothing to go back to.
        if (prev != o->end()) r.Previous = prev->dump();
        // The conversions are written for nlohmann::json, so the ordered value goes through text
        // first.
        r.Engine = nlohmann::json::parse(o->at("engine").dump()).get<pricing::PriceBreakdown>();
      } catch (const std::exception&) {
        errors::Rethrow("priceoverride: price current");
      }
      return r;
    }
  }
  // No override is in place here. With both texts empty the parse below fails, so a booking
  // without any price is an error.
  const std::string& text = b.PriceCurrent.empty() ? b.PriceSnapshot : b.PriceCurrent;
  EngineRef r;
  try {
    r.Engine = nlohmann::json::parse(text).get<pricing::PriceBreakdown>();
  } catch (const std::exception&) {
    errors::Rethrow("priceoverride: price");
  }
  if (!b.PriceCurrent.empty()) r.Previous = b.PriceCurrent;
  return r;
}

std::string Apply(const std::optional<std::string>& previous, Cents total, const pricing::PriceBreakdown& engine) {
  pricing::PriceBreakdown copy = engine;
  // The extra discount line carries the difference to the engine's total: 9000 over 12000 gives
  // -3000, and 15000 gives +3000.
  copy.Discounts.push_back({"manual_price_override", total - engine.Total});
  copy.Total = total;
  copy.VAT = RescaleVAT(engine.VAT, total);
  try {
    auto out = nlohmann::ordered_json::parse(nlohmann::json(copy).dump());
    nlohmann::ordered_json origin = nlohmann::ordered_json::object();
    origin["engine"] = nlohmann::ordered_json::parse(nlohmann::json(engine).dump());
    origin["previous"] = previous ? nlohmann::ordered_json::parse(*previous) : nlohmann::ordered_json();
    out["override"] = std::move(origin);
    return out.dump();
  } catch (const std::exception&) {
    errors::Rethrow("priceoverride");
  }
}

std::pair<std::optional<std::string>, Cents> Restore(const BookingPrice& b) {
  EngineRef r = EngineOf(b);
  std::optional<std::string> back;
  if (r.Previous && !r.Previous->empty() && *r.Previous != "null") back = std::move(r.Previous);
  return {std::move(back), r.Engine.Total};
}

std::vector<pricing::VATBreakdown> RescaleVAT(std::vector<pricing::VATBreakdown> entries, Cents total) {
  if (entries.empty()) return entries;
  // Sorting must come before the weights are taken, because parts[i] is matched to entries[i] by
  // position.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.Rate.Cmp(b.Rate) < 0; });
  std::vector<std::int64_t> weights;
  for (const auto& e : entries) weights.push_back(e.Taxable + e.Tax);
  const auto parts = money::Allocate(total, weights);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // With grosses 2000 at 10% and 10000 at 22%, a total of 9000 is shared as 1500 and 7500, then
    // split into 1364 + 136 and 6148 + 1352.
    const Cents gross = parts[i];
    auto [bp, ok] = entries[i].Rate.BasisPoints();
    if (ok) {
      const auto split = money::VATSplit(gross, bp);
      entries[i].Taxable = split.Taxable;
      entries[i].Tax = split.Tax;
    } else {
      entries[i].Taxable = gross;
      entries[i].Tax = 0;
    }
  }
  return entries;
}

}  // namespace velmora::priceoverride
