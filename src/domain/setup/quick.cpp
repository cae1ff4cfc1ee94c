// The quick price list: one daily base price per price category and rate period.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "domain/event/records.h"
#include "domain/pricing/validate.h"
#include "domain/setup/internal.h"
#include "errors/prefixed.h"
#include "store/catalog.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/idempotency.h"
#include "store/pricing_rules.h"
#include "store/ids.h"
#include "store/setup.h"

namespace velmora::setup {

using configerr::ValidationError;
using nlohmann::json;

namespace {

// Turns a list of daily prices into base-stage "set" price rules for one season, which a later
// call can find again by the name prefix below. QuickPricelist checks access, then answers from
// the stored effect of an earlier run of the request, or opens a transaction and hands over to
// quickTx. There the input is checked against the season's periods, the categories in use and the
// catalog before earlier rules are deleted and new ones inserted. The audit row, the outbox event
// and the stored effect are written after the rules, in the same transaction.
constexpr std::string_view kQuickPrefix = "Listino rapido · ";
// Counts prices, not rules: with a half-day factor each price becomes three rules, so 500 prices
// write 1500.
constexpr std::size_t kMaxPrices = 500;
using money::kMaxAmount;

// Built once, on the first call, and thrown by quickTx when the season already has quick rules and
// the caller did not ask to replace them.
const errors::Error& errQuickRulesExist() {
  static const errors::Error e = errors::WithDetail(
      configerr::ErrConfigConflict,
      "La stagione ha già un listino rapido: per sostituirlo invia \"replace_existing\": true.");
  return e;
}

// Accepts 1 to 32 characters, the first a lower-case letter or digit: "vip_1" passes, while
// "-vip", "Vip" and the empty string fail. The pattern is compiled once and shared by later calls.
bool ValidCategory(std::string_view c) {
  static const RE2 re("^[a-z0-9][a-z0-9_-]{0,31}$");
  return RE2::FullMatch(c, re);
}

// Answers the pack ids without duplicates, in the order of their first appearance, and throws when
// the catalog lacks one of them. The result becomes the TargetIDs of the rules quickTx builds.
std::vector<std::string> validatePackIDs(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                                         const std::vector<std::string>& ids) {
  std::vector<std::string> distinct;
  for (const auto& id : ids)
    if (std::ranges::find(distinct, id) == distinct.end()) distinct.push_back(id);
  // No ids is valid input: the catalog is not read and the rules get an empty target list.
  if (distinct.empty()) return distinct;
  auto packs = errors::Prefixed("setup: load packs", [&] { return store::ListAllPacks(ctx, q, es); });
  std::set<std::string> known;
  for (const auto& p : packs) known.insert(p.ID);
  ValidationError errs;
  for (std::size_t i = 0; i < distinct.size(); ++i)
    if (!known.contains(distinct[i])) errs.Add(fmt::format("pack_ids[{}]", i), "Pack sconosciuto.");
  errs.ThrowIfAny();
  return distinct;
}

// Faults of the request as a whole throw at once, since the row checks would mean nothing without
// periods or prices. Row faults are collected and thrown together. The coverage check comes last
// because it relies on the pairs gathered from valid rows.
void validateQuickPrices(const std::vector<QuickPrice>& prices, const std::optional<pricing::Decimal>& factor,
                         const std::vector<store::RatePeriod>& periods, const std::vector<std::string>& in_use) {
  if (periods.empty())
    throw configerr::Invalid("season_id", "La stagione non ha periodi tariffari: creali prima del listino.");
  if (prices.empty()) throw configerr::Invalid("prices", "Indica almeno un prezzo.");
  if (prices.size() > kMaxPrices) throw configerr::Invalid("prices", fmt::format("Al massimo {} prezzi.", kMaxPrices));
  ValidationError errs;
  // An absent factor passes and means no half-day rules. A factor of 0.5 or exactly 1 is accepted,
  // 0 and 1.01 are not.
  if (factor && (factor->Sign() <= 0 || factor->Cmp(pricing::Decimal{1, 0}) > 0))
    errs.Add("half_day_factor", "Deve essere maggiore di 0 e al massimo 1.");
  std::set<std::string> codes;
  for (const auto& p : periods) codes.insert(p.Code);
  const std::set<std::string> used(in_use.begin(), in_use.end());
  std::set<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> request_categories;
  for (std::size_t i = 0; i < prices.size(); ++i) {
    const auto& p = prices[i];
    const auto field = fmt::format("prices[{}]", i);
    // The tests form one chain, so a row reports its first fault only, and a row reaches the pair
    // set only after passing the tests before it.
    if (!ValidCategory(p.PriceCategory)) {
      errs.Add(field + ".price_category", "Categoria non valida.");
    } else if (!used.empty() && !used.contains(p.PriceCategory)) {
      errs.Add(field + ".price_category", "Nessuna zona usa questa categoria di prezzo.");
    } else if (!codes.contains(p.RatePeriodCode)) {
      errs.Add(field + ".rate_period_code", "Periodo tariffario sconosciuto per questa stagione.");
    } else if (p.Amount < 0 || p.Amount > kMaxAmount) {
      // Zero is a valid price; only negative amounts and those above kMaxAmount end up here.
      errs.Add(field + ".amount", "Importo non valido.");
    } else if (!pairs.insert({p.PriceCategory, p.RatePeriodCode}).second) {
      // The insert in the condition both records the pair and detects the repeat, so a second row
      // for the same category and period is refused even with an equal amount.
      errs.Add(field, "Prezzo duplicato per categoria e periodo.");
    } else if (std::ranges::find(request_categories, p.PriceCategory) == request_categories.end()) {
      // Kept as a list rather than a set so that missing prices are later named in the order of
      // the request.
      request_categories.push_back(p.PriceCategory);
    }
  }
  // Must come before the coverage check: a rejected row may not be in the pair set, and its price
  // would be reported as missing as well.
  errs.ThrowIfAny();
  // Categories in use must all be priced in every period; with none in use, those of the request
  // must be. With front and rear in use, periods high and low, and prices for front/high,
  // front/low and rear/high, the error names rear/low.
  const auto& cover = in_use.empty() ? request_categories : in_use;
  std::vector<std::string> missing;
  for (const auto& c : cover)
    for (const auto& p : periods)
      if (!pairs.contains({c, p.Code})) missing.push_back(c + "/" + p.Code);
  if (!missing.empty())
    throw configerr::Invalid("prices", fmt::format("Mancano i prezzi per: {}.", fmt::join(missing, ", ")));
}

}  // namespace

// Loads and validates before its first write, so refused input deletes nothing. The rules come
// back in the order of the prices, each full-day rule followed by its AM and PM rules if there is
// a factor.
QuickPricelistResult Service::quickTx(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& es,
                                      const store::Season& season, const std::vector<std::string>& pack_ids,
                                      const std::vector<QuickPrice>& prices,
                                      const std::optional<pricing::Decimal>& half_day_factor, bool replace) const {
  auto periods = errors::Prefixed("setup: load rate periods",
                                  [&] { return store::ListSeasonRatePeriods(ctx, tx, es, season.ID); });
  // Gives the periods a fixed order, with the code breaking ties, which is the order in which
  // missing prices are listed.
  std::ranges::stable_sort(periods, [](const auto& a, const auto& b) {
    return a.SortOrder != b.SortOrder ? a.SortOrder < b.SortOrder : a.Code < b.Code;
  });
  auto in_use = categoriesInUse(ctx, tx, es);
  auto packs = validatePackIDs(ctx, tx, es, pack_ids);
  validateQuickPrices(prices, half_day_factor, periods, in_use);

  QuickPricelistResult out;
  // Earlier quick rules are recognised by season and name prefix, the same prefix that make puts
  // on each new rule. Changing the prefix would leave the existing rules unfound, and new ones
  // would be added beside them.
  auto earlier = errors::Prefixed("setup: load quick rules",
                                  [&] { return store::BaseRuleIDsNamed(ctx, tx, es, season.ID, kQuickPrefix); });
  if (!earlier.empty()) {
    if (!replace) throw errQuickRulesExist();
    errors::Prefixed("setup: delete quick rules", [&] { store::DeletePriceRules(ctx, tx, es, earlier); });
    out.Replaced = static_cast<std::int64_t>(earlier.size());
  }
  // Read once and counted up in make, because the new rules are inserted together only at the end
  // and a fresh read would not see them.
  auto seq = errors::Prefixed("setup: max seq", [&] { return store::NextPriceRuleSeq(ctx, tx, es); });
  std::map<std::string, std::string> names;
  for (const auto& p : periods) {
    auto it = p.Name.find("it");
    // The Italian name is shown when it exists and is not empty, otherwise the period's code.
    names[p.Code] = it == p.Name.end() || it->second.empty() ? p.Code : it->second;
  }
  const auto now = deps_.Clock->Now();
  // Appends one rule to out.Rules and advances seq, so the order of calls decides the Seq values.
  // An empty slot gives a rule without a slot condition.
  auto make = [&](const QuickPrice& p, money::Cents amount, std::string_view slot) {
    store::PriceRule r;
    r.ID = store::NewID();
    r.EstablishmentID = es.ID();
    r.SeasonID = season.ID;
    r.Name = std::string(kQuickPrefix) + p.PriceCategory + " · " + names[p.RatePeriodCode];
    if (!slot.empty()) r.Name += " · " + std::string(slot);
    r.TargetType = "pack";
    r.TargetIDs = packs;
    pricing::Conditions c;
    c.RatePeriods = {p.RatePeriodCode};
    c.PriceCategories = {p.PriceCategory};
    if (!slot.empty()) c.Slots = {std::string(slot)};
    pricing::Action a;
    a.Type = "set";
    a.Amount = amount;
    r.Conditions = store::MarshalJSONValue(json(c));
    r.Action = store::MarshalJSONValue(json(a));
    r.Priority = 0;
    r.Stage = "base";
    r.Stackable = false;
    r.Active = true;
    r.Seq = seq++;
    r.Version = 1;
    r.CreatedAt = r.UpdatedAt = now;
    // The same values in typed form, since the stored rule holds its conditions and action as
    // JSON. Validation runs on this copy before the rule joins the list to insert.
    pricing::Rule engine{r.ID, r.Name, r.TargetType, r.TargetIDs, c, a, r.Priority, r.Stage, r.Stackable, r.Active,
                         r.Seq};
    errors::Prefixed("setup: quick rule", [&] { pricing::ValidateRule(engine); });
    out.Rules.push_back(std::move(r));
  };
  for (const auto& p : prices) {
    make(p, p.Amount, "");
    if (half_day_factor) {
      // The factor is applied as a fraction of integers, not as floating point: 2500 cents at 0.5
      // is 2500 × 1/2, so the AM and PM rules each get 1250.
      auto [num, den] = half_day_factor->Rat();
      auto half = money::MulRat(p.Amount, num, den);
      make(p, half, "AM");
      make(p, half, "PM");
    }
  }
  errors::Prefixed("setup: insert quick rules", [&] { store::InsertPriceRules(ctx, tx, es, out.Rules); });
  return out;
}

QuickPricelistResult Service::QuickPricelist(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, const QuickPricelistInput& in) const {
  auto es = authorize(ctx, p, establishment, "establishment.configure");
  QuickPricelistResult out;
  // Made by an earlier run of the request whose answer was lost: its rules as they are now, never
  // a second set.
  if (auto made = store::StoredIdempotentEffect(ctx, store::effect::kQuickPricelist)) {
    // Parsing without exceptions yields a discarded value for broken text, and at() then throws a
    // json::exception, so the one catch below covers both broken text and missing or mistyped
    // fields.
    const auto j = json::parse(*made, nullptr, false);
    std::vector<std::string> ids;
    try {
      out.Replaced = j.at("replaced").get<std::int64_t>();
      ids = j.at("rule_ids").get<std::vector<std::string>>();
    } catch (const json::exception&) {
      store::ThrowEffectNotReadable(store::effect::kQuickPricelist, *made);
    }
    for (const auto& id : ids) {
      auto rule = store::IfFound([&] { return store::GetPriceRule(ctx, *deps_.DB, es, id); });
      // A rule deleted since the first run makes the stored answer unreadable; it is not silently
      // left out of the list.
      if (!rule) store::ThrowEffectNotReadable(store::effect::kQuickPricelist, *made);
      out.Rules.push_back(std::move(*rule));
    }
    return out;
  }
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    if (in.SeasonID.empty()) throw configerr::Invalid("season_id", "Obbligatorio.");
    const auto season =
        store::NotFoundAs(errors::WithDetail(configerr::ErrConfigNotFound, "season"), "setup: load season",
                          [&] { return store::GetSeason(ctx, tx, es, in.SeasonID); });
    out = quickTx(ctx, tx, es, season, in.QuickPrices.PackIDs, in.QuickPrices.Prices, in.QuickPrices.HalfDayFactor,
                  in.ReplaceExisting);
    std::vector<std::string> ids;
    for (const auto& r : out.Rules) ids.push_back(r.ID);
    // Records the pack ids as they were sent, duplicates included, and only the number of prices.
    json changes{{"rule_ids", ids},
                 {"replaced", out.Replaced},
                 {"pack_ids", in.QuickPrices.PackIDs},
                 {"prices", in.QuickPrices.Prices.size()}};
    deps_.Audit->Record(ctx, tx,
                        audit::Entry{es.ID(), auth::AuditActor(p, in.ClientIP), "setup.quick_pricelist", "season",
                                     season.ID, std::move(changes)});
    event::ConfigChange c;
    c.Entity = "setup";
    c.EntityID = es.ID();
    c.Change = "applied";
    c.SeasonID = season.ID;
    c.Reason = "quick_pricelist";
    c.Counts = {{"rules_created", static_cast<std::int64_t>(out.Rules.size())}, {"rules_replaced", out.Replaced}};
    deps_.Outbox->Write(ctx, tx, establishment::EventPricingChanged, es.ID(), 1, c);
    // Stored in the transaction that writes the rules, so neither is kept without the other. The
    // two keys must match those read at the top of this method.
    store::RecordIdempotentEffect(ctx, tx, store::effect::kQuickPricelist,
                                  json{{"replaced", out.Replaced}, {"rule_ids", ids}}.dump());
  });
  return out;
}

}  // namespace velmora::setup
