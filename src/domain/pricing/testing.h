/*
 * Builds shared fixtures for pricing tests: a catalog, rules with their actions, and a quote
 * request. Cat and Req fit together through their ids, as the request's single line names pack p1
 * and zone z1 from the catalog.
 */
#pragma once
// A small catalog and rule builders for the engine's tests.
#include <functional>

#include "domain/pricing/types.h"

namespace velmora::pricing::testing {

inline Date D(const char* s) { return Date::Parse(s); }

inline Catalog Cat() {
  Catalog c;
  c.Settings.HalfDayFactor = ParseDecimal("0.5");
  c.Settings.DefaultVATRateBP = 2200;
  c.Packs = {{"p1", "ombrellone", std::nullopt, true}, {"p2", "lettino", 1000, true}};
  // One extra for each of the three pricing units.
  c.Extras = {{"xs", "sdraio", "per_slot", std::nullopt, true},
              {"xd", "cassetta", "per_day", std::nullopt, true},
              {"xb", "pulizia", "per_booking", 1000, true}};
  c.Zones = {{"z1", "prima", "A"}, {"z2", "seconda", "B"}};
  // s3 lies in z1, whose category is "A", but overrides it with "B"; s1 and s2 have no override.
  c.Spots = {{"s1", "1-1", "z1", "", {"vista"}}, {"s2", "2-1", "z2", "", {}}, {"s3", "1-2", "z1", "B", {}}};
  return c;
}

inline Rule MakeRule(std::string id, std::string stage, Action a, std::function<void(Rule&)> f = {}) {
  Rule r;
  r.ID = std::move(id);
  r.TargetType = "pack";
  r.Stage = std::move(stage);
  r.Action = std::move(a);
  r.Active = true;
  r.Stackable = true;
  // Runs last, so the callback can replace the defaults set above, including Active and Stackable.
  if (f) f(r);
  return r;
}
inline Rule Base(std::string id, Cents amount, std::function<void(Rule&)> f = {}) {
  return MakeRule(std::move(id), "base", Action{.Type = "set", .Amount = amount}, std::move(f));
}
inline Action Pct(const char* p) { return Action{.Type = "percent_off", .Percent = ParseDecimal(p)}; }
inline Action Off(Cents a, std::string per = "") { return Action{.Type = "amount_off", .Amount = a, .Per = per}; }
inline Action Mul(const char* f) { return Action{.Type = "multiply", .Factor = ParseDecimal(f)}; }
inline Action Add(Cents a) { return Action{.Type = "add", .Amount = a}; }

inline QuoteInput Req(const char* from, const char* to, const char* slots = "FULL", const char* formula = "day") {
  QuoteInput in;
  in.Channel = "desk";
  in.StartsOn = D(from);
  in.EndsOn = D(to);
  // Today equals the first day, so the request is made with no lead time unless a test changes it.
  in.Today = D(from);
  in.Slots = calendar::Slots(slots);
  in.Formula = formula;
  in.Lines = {{"p1", "z1", "", {}, {}}};
  return in;
}

}  // namespace velmora::pricing::testing
