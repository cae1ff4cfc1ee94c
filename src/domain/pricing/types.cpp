/*
 * Implements the checks, error texts and JSON conversion for the pricing records. Each record has
 * a to_json and from_json pair that nlohmann::json finds by argument-dependent lookup, so nested
 * records convert through their own pair: a rule set reaches its rules, which reach their
 * conditions and actions. Writers either assign a whole object or start from an empty one, then
 * add optional members. Readers go member by member through the jsonfields helpers and do not run
 * the Valid* checks on what they read.
 */
#include "domain/pricing/types.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "domain/pricing/json_fields.h"

namespace velmora::pricing {

// Exact, case-sensitive comparison, so an empty string or "Base" is not a stage.
bool ValidStage(std::string_view s) { return s == StageBase || s == StageModifier || s == StageDiscount; }
bool ValidTargetType(std::string_view t) { return t == TargetPack || t == TargetExtra; }
bool ValidPricingUnit(std::string_view u) { return u == PerBooking || u == PerDay || u == PerSlot; }

// The base class is built before the members, so the message is formatted while the parameters
// still hold their text; the moves come afterwards. The date's type is written calendar::Date
// because plain Date would find the member of that name in class scope.
NoPriceError::NoPriceError(TargetType target, std::string item_id, std::string item_code, std::string category,
                           calendar::Date date, std::string slots)
    : errors::Error(fmt::format("pricing: no price for {} {} (category {}) on {} {}", target, Quote(item_code),
                                Quote(category), date.String(), slots)),
      Target(std::move(target)),
      ItemID(std::move(item_id)),
      ItemCode(std::move(item_code)),
      PriceCategory(std::move(category)),
      Date(date),
      Slots(std::move(slots)) {}

RuleError::RuleError(std::string rule_id, std::string field, std::string reason)
    : errors::Error(fmt::format("pricing: invalid rule {}: {}: {}", Quote(rule_id), field, reason)),
      RuleID(std::move(rule_id)),
      Field(std::move(field)),
      Reason(std::move(reason)) {}

// Returns the error rather than throwing it, so the caller writes the throw, as CopySeason does.
errors::Error InvalidInput(std::string_view message) { return errors::WithDetail(ErrInvalidInput, message); }

// Starts with the sentinel's own text, so the message reads like other invalid-input errors. The
// field is copied into the message before it is moved into the member.
PriceOutOfRangeError::PriceOutOfRangeError(std::string field)
    : errors::Error(fmt::format("{}: price out of range at {}", ErrInvalidInput.Text(), field)), Field(std::move(field)) {}

// Counts kinds, not values: two weekdays and three zones give 2. Holidays set to false still
// counts, because only its presence is tested, and MinDays and MaxDays count separately. A new
// kind of condition needs a term here as well as in both JSON functions.
int Conditions::Count() const {
  return int(!RatePeriods.empty()) + int(!DateRanges.empty()) + int(!Weekdays.empty()) + int(Holidays.has_value()) +
         int(!Slots.empty()) + int(!Formulas.empty()) + int(!PriceCategories.empty()) + int(!ZoneIDs.empty()) +
         int(!SpotAttributes.empty()) + int(!Channels.empty()) + int(MinDays.has_value()) +
         int(MaxDays.has_value()) + int(LeadTimeDays.has_value()) + int(OccupancyPercent.has_value()) +
         int(!CustomerTags.empty()) + int(!AgreementIDs.empty());
}

using namespace jsonfields;

// A braced list of pairs that each start with a string becomes a JSON object in nlohmann::json, a
// form used by many writers below.
void to_json(nlohmann::json& j, const DateRange& v) { j = {{"from", v.From}, {"to", v.To}}; }
// The order of the two dates is not checked. A range with To before From is stored as read, and
// its Contains is then false for each date.
void from_json(const nlohmann::json& j, DateRange& v) {
  Take(j, "from", v.From);
  Take(j, "to", v.To);
}

void to_json(nlohmann::json& j, const IntRange& v) {
  // Starting from an object makes a range without bounds serialise as {} instead of null.
  j = nlohmann::json::object();
  PutOpt(j, "min", v.Min);
  PutOpt(j, "max", v.Max);
}
void from_json(const nlohmann::json& j, IntRange& v) {
  TakeOpt(j, "min", v.Min);
  TakeOpt(j, "max", v.Max);
}

// Built up from an empty object, so a rule without conditions still gets an object under
// "conditions". The member names here must stay equal to those in the reader below, since nothing
// ties the two lists together.
void to_json(nlohmann::json& j, const Conditions& v) {
  j = nlohmann::json::object();
  PutList(j, "rate_periods", v.RatePeriods);
  PutList(j, "date_ranges", v.DateRanges);
  PutList(j, "weekdays", v.Weekdays);
  PutOpt(j, "holidays", v.Holidays);
  PutList(j, "slots", v.Slots);
  PutList(j, "formulas", v.Formulas);
  PutList(j, "price_categories", v.PriceCategories);
  PutList(j, "zone_ids", v.ZoneIDs);
  PutList(j, "spot_attributes", v.SpotAttributes);
  PutList(j, "channels", v.Channels);
  PutOpt(j, "min_days", v.MinDays);
  PutOpt(j, "max_days", v.MaxDays);
  PutOpt(j, "lead_time_days", v.LeadTimeDays);
  PutOpt(j, "occupancy_percent", v.OccupancyPercent);
  PutList(j, "customer_tags", v.CustomerTags);
  PutList(j, "agreement_ids", v.AgreementIDs);
}
void from_json(const nlohmann::json& j, Conditions& v) {
  Take(j, "rate_periods", v.RatePeriods);
  Take(j, "date_ranges", v.DateRanges);
  Take(j, "weekdays", v.Weekdays);
  // Held as an optional so that an unset condition stays distinct from an explicit false.
  TakeOpt(j, "holidays", v.Holidays);
  Take(j, "slots", v.Slots);
  Take(j, "formulas", v.Formulas);
  Take(j, "price_categories", v.PriceCategories);
  Take(j, "zone_ids", v.ZoneIDs);
  Take(j, "spot_attributes", v.SpotAttributes);
  Take(j, "channels", v.Channels);
  TakeOpt(j, "min_days", v.MinDays);
  TakeOpt(j, "max_days", v.MaxDays);
  TakeOpt(j, "lead_time_days", v.LeadTimeDays);
  TakeOpt(j, "occupancy_percent", v.OccupancyPercent);
  Take(j, "customer_tags", v.CustomerTags);
  Take(j, "agreement_ids", v.AgreementIDs);
}

// Only the type is written unconditionally. Zero numbers and an empty Per are dropped, so an
// amount of 0 produces the same JSON as no amount, and a percentage action carries no unrelated
// members.
void to_json(nlohmann::json& j, const Action& v) {
  j = {{"type", v.Type}};
  if (v.Amount != 0) j["amount"] = v.Amount;
  PutOpt(j, "factor", v.Factor);
  PutOpt(j, "percent", v.Percent);
  if (!v.Per.empty()) j["per"] = v.Per;
  if (v.Every != 0) j["every"] = v.Every;
  if (v.Free != 0) j["free"] = v.Free;
}
void from_json(const nlohmann::json& j, Action& v) {
  Take(j, "type", v.Type);
  Take(j, "amount", v.Amount);
  TakeOpt(j, "factor", v.Factor);
  TakeOpt(j, "percent", v.Percent);
  Take(j, "per", v.Per);
  Take(j, "every", v.Every);
  Take(j, "free", v.Free);
}

// Writes all members, including empty lists, zeros and false flags, unlike Conditions and Action,
// which drop some. Conditions and Action are converted by their own functions above.
void to_json(nlohmann::json& j, const Rule& v) {
  j = {{"id", v.ID},           {"name", v.Name},          {"target_type", v.TargetType},
       {"target_ids", v.TargetIDs}, {"conditions", v.Conditions}, {"action", v.Action},
       {"priority", v.Priority}, {"stage", v.Stage},        {"stackable", v.Stackable},
       {"active", v.Active},     {"seq", v.Seq}};
}
// Stage and target type are taken as plain text; a wrong value gets through here and has to be
// caught with ValidStage and ValidTargetType.
void from_json(const nlohmann::json& j, Rule& v) {
  Take(j, "id", v.ID);
  Take(j, "name", v.Name);
  Take(j, "target_type", v.TargetType);
  Take(j, "target_ids", v.TargetIDs);
  Take(j, "conditions", v.Conditions);
  Take(j, "action", v.Action);
  Take(j, "priority", v.Priority);
  Take(j, "stage", v.Stage);
  Take(j, "stackable", v.Stackable);
  Take(j, "active", v.Active);
  Take(j, "seq", v.Seq);
}

// The ranges become an array of objects with "from" and "to", in the order they are stored.
void to_json(nlohmann::json& j, const RatePeriod& v) {
  j = {{"id", v.ID}, {"code", v.Code}, {"ranges", v.Ranges}};
}
void from_json(const nlohmann::json& j, RatePeriod& v) {
  Take(j, "id", v.ID);
  Take(j, "code", v.Code);
  Take(j, "ranges", v.Ranges);
}

void to_json(nlohmann::json& j, const FixedDurationPrice& v) {
  j = {{"id", v.ID},
       {"pack_id", v.PackID},
       {"formula", v.Formula},
       {"price_category", v.PriceCategory},
       {"rate_period_code", v.RatePeriodCode ? nlohmann::json(*v.RatePeriodCode) : nlohmann::json()},
       {"amount", v.Amount}};
}
void from_json(const nlohmann::json& j, FixedDurationPrice& v) {
  Take(j, "id", v.ID);
  Take(j, "pack_id", v.PackID);
  Take(j, "formula", v.Formula);
  Take(j, "price_category", v.PriceCategory);
  TakeOpt(j, "rate_period_code", v.RatePeriodCode);
  Take(j, "amount", v.Amount);
}

void to_json(nlohmann::json& j, const AgreementPackPrice& v) {
  j = {{"pack_id", v.PackID}, {"amount", v.Amount}};
  // An empty Per is omitted instead of being written out as "day", so the default stays implicit
  // in stored data.
  if (!v.Per.empty()) j["per"] = v.Per;
}
void from_json(const nlohmann::json& j, AgreementPackPrice& v) {
  Take(j, "pack_id", v.PackID);
  Take(j, "amount", v.Amount);
  Take(j, "per", v.Per);
}

// An agreement scope with nothing set still becomes an object, which keeps it distinct from an
// agreement that has no scope. The flag is written only when true.
void to_json(nlohmann::json& j, const AgreementScope& v) {
  j = nlohmann::json::object();
  PutList(j, "pack_ids", v.PackIDs);
  PutList(j, "extra_ids", v.ExtraIDs);
  if (v.ApplyToExtras) j["apply_to_extras"] = true;
}
void from_json(const nlohmann::json& j, AgreementScope& v) {
  Take(j, "pack_ids", v.PackIDs);
  Take(j, "extra_ids", v.ExtraIDs);
  Take(j, "apply_to_extras", v.ApplyToExtras);
}

void to_json(nlohmann::json& j, const Agreement& v) {
  j = {{"id", v.ID},         {"code", v.Code},           {"action", v.Action},
       {"conditions", v.Conditions}, {"stackable", v.Stackable}, {"active", v.Active}};
  // Optional members have to follow the assignment above, because assigning to j replaces its
  // whole value and would discard anything added earlier.
  PutList(j, "pack_prices", v.PackPrices);
  PutOpt(j, "scope", v.Scope);
}
void from_json(const nlohmann::json& j, Agreement& v) {
  Take(j, "id", v.ID);
  Take(j, "code", v.Code);
  Take(j, "action", v.Action);
  Take(j, "conditions", v.Conditions);
  Take(j, "stackable", v.Stackable);
  Take(j, "active", v.Active);
  Take(j, "pack_prices", v.PackPrices);
  TakeOpt(j, "scope", v.Scope);
}

void to_json(nlohmann::json& j, const PromoCode& v) {
  j = {{"id", v.ID},         {"code", v.Code},           {"action", v.Action},
       {"conditions", v.Conditions}, {"stackable", v.Stackable}, {"active", v.Active}};
  PutOpt(j, "valid_from", v.ValidFrom);
  PutOpt(j, "valid_to", v.ValidTo);
}
// The two validity dates are read independently of each other, and their order is not compared.
void from_json(const nlohmann::json& j, PromoCode& v) {
  Take(j, "id", v.ID);
  Take(j, "code", v.Code);
  Take(j, "action", v.Action);
  Take(j, "conditions", v.Conditions);
  TakeOpt(j, "valid_from", v.ValidFrom);
  TakeOpt(j, "valid_to", v.ValidTo);
  Take(j, "stackable", v.Stackable);
  Take(j, "active", v.Active);
}

// The three lists are written even when empty, so an empty price list has three empty arrays.
void to_json(nlohmann::json& j, const RuleSet& v) {
  j = {{"rules", v.Rules}, {"rate_periods", v.RatePeriods}, {"fixed_prices", v.FixedPrices}};
}
void from_json(const nlohmann::json& j, RuleSet& v) {
  Take(j, "rules", v.Rules);
  Take(j, "rate_periods", v.RatePeriods);
  Take(j, "fixed_prices", v.FixedPrices);
}

void to_json(nlohmann::json& j, const Pack& v) {
  j = {{"id", v.ID}, {"code", v.Code}, {"active", v.Active}};
  // The rate is optional so that a pack without its own rate differs from one with a rate of 0.
  PutOpt(j, "vat_rate_bp", v.VATRateBP);
}
void from_json(const nlohmann::json& j, Pack& v) {
  Take(j, "id", v.ID);
  Take(j, "code", v.Code);
  TakeOpt(j, "vat_rate_bp", v.VATRateBP);
  Take(j, "active", v.Active);
}

void to_json(nlohmann::json& j, const Extra& v) {
  j = {{"id", v.ID}, {"code", v.Code}, {"pricing_unit", v.PricingUnit}, {"active", v.Active}};
  PutOpt(j, "vat_rate_bp", v.VATRateBP);
}
void from_json(const nlohmann::json& j, Extra& v) {
  Take(j, "id", v.ID);
  Take(j, "code", v.Code);
  Take(j, "pricing_unit", v.PricingUnit);
  TakeOpt(j, "vat_rate_bp", v.VATRateBP);
  Take(j, "active", v.Active);
}

void to_json(nlohmann::json& j, const Zone& v) {
  j = {{"id", v.ID}, {"code", v.Code}, {"price_category", v.PriceCategory}};
}
void from_json(const nlohmann::json& j, Zone& v) {
  Take(j, "id", v.ID);
  Take(j, "code", v.Code);
  Take(j, "price_category", v.PriceCategory);
}

void to_json(nlohmann::json& j, const Spot& v) {
  j = {{"id", v.ID}, {"label", v.Label}, {"zone_id", v.ZoneID}};
  // Left out when empty, so the member's presence in the JSON means that the spot really has its
  // own category.
  if (!v.PriceCategoryOverride.empty()) j["price_category_override"] = v.PriceCategoryOverride;
  PutList(j, "attributes", v.Attributes);
}
void from_json(const nlohmann::json& j, Spot& v) {
  Take(j, "id", v.ID);
  Take(j, "label", v.Label);
  Take(j, "zone_id", v.ZoneID);
  Take(j, "price_category_override", v.PriceCategoryOverride);
  Take(j, "attributes", v.Attributes);
}

// Settings are converted by functions declared with their own type; the four lists use the pairs
// in this namespace.
void to_json(nlohmann::json& j, const Catalog& v) {
  j = {{"settings", v.Settings}, {"packs", v.Packs}, {"extras", v.Extras}, {"zones", v.Zones}, {"spots", v.Spots}};
}
void from_json(const nlohmann::json& j, Catalog& v) {
  Take(j, "settings", v.Settings);
  Take(j, "packs", v.Packs);
  Take(j, "extras", v.Extras);
  Take(j, "zones", v.Zones);
  Take(j, "spots", v.Spots);
}

void to_json(nlohmann::json& j, const ExtraInput& v) { j = {{"extra_id", v.ExtraID}, {"quantity", v.Quantity}}; }
void from_json(const nlohmann::json& j, ExtraInput& v) {
  Take(j, "extra_id", v.ExtraID);
  Take(j, "quantity", v.Quantity);
}

void to_json(nlohmann::json& j, const LineSegment& v) {
  j = {{"spot_id", v.SpotID}, {"from", v.From}, {"to", v.To}};
}
void from_json(const nlohmann::json& j, LineSegment& v) {
  Take(j, "spot_id", v.SpotID);
  Take(j, "from", v.From);
  Take(j, "to", v.To);
}

void to_json(nlohmann::json& j, const LineInput& v) {
  j = {{"pack_id", v.PackID}, {"zone_id", v.ZoneID}};
  // An empty SpotID means that no spot was given, so it is omitted, while pack and zone are
  // written in any case.
  if (!v.SpotID.empty()) j["spot_id"] = v.SpotID;
  PutList(j, "extras", v.Extras);
  PutList(j, "segments", v.Segments);
}
void from_json(const nlohmann::json& j, LineInput& v) {
  Take(j, "pack_id", v.PackID);
  Take(j, "zone_id", v.ZoneID);
  Take(j, "spot_id", v.SpotID);
  Take(j, "extras", v.Extras);
  Take(j, "segments", v.Segments);
}

// The customer object is built first so that it can go into the braced list below. It is written
// even without tags, as an object rather than null.
void to_json(nlohmann::json& j, const QuoteInput& v) {
  nlohmann::json customer = nlohmann::json::object();
  PutList(customer, "tags", v.Customer.Tags);
  j = {{"channel", v.Channel}, {"starts_on", v.StartsOn}, {"ends_on", v.EndsOn}, {"slots", v.Slots},
       {"formula", v.Formula}, {"today", v.Today},        {"lines", v.Lines},    {"customer", customer}};
  PutList(j, "extras", v.Extras);
  PutOpt(j, "agreement", v.Agreement);
  PutOpt(j, "promo_code", v.PromoCode);
  // Built by hand because the inner map is keyed by Date: the library would turn a map without
  // string keys into an array of pairs. The result looks like {"z1": {"2025-07-01": 80}}.
  if (!v.Occupancy.empty()) {
    nlohmann::json occ = nlohmann::json::object();
    for (const auto& [zone, days] : v.Occupancy) {
      nlohmann::json d = nlohmann::json::object();
      for (const auto& [day, pct] : days) d[day.String()] = pct;
      occ[zone] = std::move(d);
    }
    j["occupancy"] = std::move(occ);
  }
}
void from_json(const nlohmann::json& j, QuoteInput& v) {
  Take(j, "channel", v.Channel);
  Take(j, "starts_on", v.StartsOn);
  Take(j, "ends_on", v.EndsOn);
  Take(j, "slots", v.Slots);
  Take(j, "formula", v.Formula);
  Take(j, "today", v.Today);
  Take(j, "lines", v.Lines);
  Take(j, "extras", v.Extras);
  // A missing customer, or one that is not an object, is skipped without an error and leaves the
  // tags as they were.
  if (auto c = j.find("customer"); c != j.end() && c->is_object()) Take(*c, "tags", v.Customer.Tags);
  TakeOpt(j, "agreement", v.Agreement);
  TakeOpt(j, "promo_code", v.PromoCode);
  // Entries below are added key by key, so without clearing, reading into a used QuoteInput would
  // mix old percentages with new ones.
  v.Occupancy.clear();
  if (auto o = j.find("occupancy"); o != j.end() && o->is_object()) {
    for (const auto& [zone, days] : o->items()) {
      // The zone's entry is created by its first day, so a zone with an empty object leaves no
      // entry. A percentage that is not a number makes get throw.
      for (const auto& [day, pct] : days.items()) v.Occupancy[zone][Date::Parse(day)] = pct.get<std::int64_t>();
    }
  }
}

}  // namespace velmora::pricing
