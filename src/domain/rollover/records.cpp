/*
 * Turns rollover options, counts, warnings and results into JSON text for storage, and reads
 * stored results back. Reading comes in two strengths: decodeResult throws on a value of the wrong
 * kind, while CountsOf leaves that count at zero. Both walk kCountNames and store through
 * CountField, so the names there must match the members that countsJSON writes.
 */
#include "domain/rollover/records.h"

#include <string>

namespace velmora::rollover {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kCountNames[] = {"rate_periods", "closure_days", "price_rules", "fixed_prices", "policies"};

// A name other than the first four falls through to Policies, so a new entry in kCountNames also
// needs its own branch here.
int* CountField(Counts& c, std::string_view name) {
  if (name == "rate_periods") return &c.RatePeriods;
  if (name == "closure_days") return &c.ClosureDays;
  if (name == "price_rules") return &c.PriceRules;
  if (name == "fixed_prices") return &c.FixedPrices;
  return &c.Policies;
}

// The text member, or empty when absent; another kind throws.
std::string TextMember(const json& j, const char* name) {
  auto it = j.find(std::string(name));
  return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
}

}  // namespace

ordered_json countsJSON(const Counts& c) {
  return ordered_json{{"rate_periods", c.RatePeriods},
                      {"closure_days", c.ClosureDays},
                      {"price_rules", c.PriceRules},
                      {"fixed_prices", c.FixedPrices},
                      {"policies", c.Policies}};
}

ordered_json warningJSON(const Warning& w) {
  ordered_json j{{"code", w.Code}};
  if (!w.Date.empty()) j["date"] = w.Date;
  if (!w.TargetDate.empty()) j["target_date"] = w.TargetDate;
  if (!w.Text.empty()) j["text"] = w.Text;
  return j;
}

store::JSON recordedOptions(const Input& in) {
  return store::JSON(ordered_json{{"include_rate_periods", in.IncludeRatePeriods},
                                  {"include_closure_days", in.IncludeClosureDays},
                                  {"include_price_rules", in.IncludePriceRules},
                                  {"include_fixed_prices", in.IncludeFixedPrices},
                                  {"include_policies", in.IncludePolicies}}
                         .dump());
}

store::JSON recordedResult(const Result& r) {
  ordered_json j{{"opens_on", r.OpensOn.String()}, {"closes_on", r.ClosesOn.String()}};
  // The object needs a name of its own: items() only refers to it, and a temporary could be gone
  // before the loop body ran.
  const auto counts = countsJSON(r.Counts);
  for (const auto& [k, v] : counts.items()) j[k] = v;
  j["season_passes"] = r.SeasonPasses;
  auto warnings = ordered_json::array();
  for (const auto& w : r.Warnings) warnings.push_back(warningJSON(w));
  j["warnings"] = std::move(warnings);
  return store::JSON(j.dump());
}

// An absent or null member keeps its default, so {} decodes to zero counts and no warnings. The
// season's dates are written but not read here; recorded takes them from the target season.
RecordedResult decodeResult(const store::JSON& stored) {
  auto j = json::parse(stored.Text());
  if (!j.is_object()) throw json::type_error::create(302, "result is not an object", &j);
  RecordedResult out;
  for (auto name : kCountNames) {
    auto it = j.find(std::string(name));
    if (it != j.end() && !it->is_null()) *CountField(out.Counts, name) = it->get<int>();
  }
  if (auto it = j.find("season_passes"); it != j.end() && !it->is_null()) out.SeasonPasses = it->get<std::int64_t>();
  if (auto it = j.find("warnings"); it != j.end() && !it->is_null()) {
    for (const auto& w : it->get<std::vector<json>>()) {
      if (!w.is_object()) throw json::type_error::create(302, "warning is not an object", &w);
      out.Warnings.push_back(
          {w.at("code").get<std::string>(), TextMember(w, "date"), TextMember(w, "target_date"), TextMember(w, "text")});
    }
  }
  return out;
}

Counts CountsOf(const store::SeasonRollover& row) {
  Counts c;
  // With exceptions off, broken text parses to a discarded value, which is no object, so the
  // counts stay zero.
  auto j = json::parse(row.Result.Text(), nullptr, false);
  if (!j.is_object()) return c;
  for (auto name : kCountNames) {
    auto it = j.find(std::string(name));
    // Each count stands alone: with rate_periods "three" and policies 4, the first stays 0 and the
    // second reads 4.
    if (it != j.end() && it->is_number_integer()) *CountField(c, name) = it->get<int>();
  }
  return c;
}

}  // namespace velmora::rollover
