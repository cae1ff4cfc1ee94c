/*
 * Defines the records that make up a price list, a catalog and a quote request, along with the
 * error types and JSON declarations for them. They are plain values that refer to each other by id
 * or code strings, so copying one copies all it holds. A RuleSet holds the rules, rate periods and
 * fixed prices, and a QuoteInput describes one request. Nothing is validated on construction; the
 * Valid* functions are separate calls. Errors carry their details as fields and are recognised
 * through sentinels.
 */
#pragma once
// The vocabulary of the price engine: what it is handed and the errors it raises.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/date.h"
#include "calendar/slots.h"
#include "domain/policy/rules.h"
#include "domain/pricing/decimal.h"
#include "domain/pricing/settings.h"
#include "errors/errors.h"
#include "money/money.h"

namespace velmora::pricing {

using money::Cents;
using calendar::Date;

using Formula = policy::Formula;
using Channel = policy::Channel;
using Stage = std::string;        // "base", "modifier", "discount"
using TargetType = std::string;   // "pack", "extra"
using PricingUnit = std::string;  // "per_booking", "per_day", "per_slot"
using ActionType = std::string;   // "set", "add", "multiply", "percent_off", "amount_off", "free_days"
using AmountPer = std::string;    // "day", "line", "booking"

// These are the values the Valid* functions compare against. The types themselves are plain
// strings, so the compiler accepts a misspelt one.
inline constexpr std::string_view StageBase = "base";
inline constexpr std::string_view StageModifier = "modifier";
inline constexpr std::string_view StageDiscount = "discount";
inline constexpr std::string_view TargetPack = "pack";
inline constexpr std::string_view TargetExtra = "extra";
inline constexpr std::string_view PerBooking = "per_booking";
inline constexpr std::string_view PerDay = "per_day";
inline constexpr std::string_view PerSlot = "per_slot";

// Formulas and channels are defined by the policy module, and these wrappers keep pricing in step
// with its lists.
inline bool ValidFormula(std::string_view f) { return policy::ValidFormula(f); }
inline bool IsFixedDuration(std::string_view f) { return policy::HasFixedLength(f); }
inline bool ValidChannel(std::string_view c) { return policy::ValidChannel(c); }
bool ValidStage(std::string_view s);
bool ValidTargetType(std::string_view t);
bool ValidPricingUnit(std::string_view u);

// Sentinels identify a kind of error regardless of its message. Being inline, each is one object
// shared by all source files that include this header.
inline const errors::Sentinel ErrNoPrice("pricing: no price");
inline const errors::Sentinel ErrInvalidRule("pricing: invalid rule");
inline const errors::Sentinel ErrInvalidInput("pricing: invalid input");
inline const errors::Sentinel ErrPromoCodeNotApplicable("pricing: promo code not applicable");

// "pricing: no price for %s %q (category %q) on %s %s".
class NoPriceError : public errors::Error {
 public:
  NoPriceError(TargetType target, std::string item_id, std::string item_code, std::string category, Date date,
               std::string slots);
  // Lets errors::Is recognise this class as ErrNoPrice, while code that catches the class itself
  // can also read the fields below.
  bool Matches(const errors::Sentinel& s) const noexcept override { return ErrNoPrice.Matches(s); }

  TargetType Target;
  std::string ItemID, ItemCode, PriceCategory;
  calendar::Date Date;
  std::string Slots;
};

// "pricing: invalid rule %q: %s: %s".
class RuleError : public errors::Error {
 public:
  RuleError(std::string rule_id, std::string field, std::string reason);
  bool Matches(const errors::Sentinel& s) const noexcept override { return ErrInvalidRule.Matches(s); }

  std::string RuleID, Field, Reason;
};

// "pricing: invalid input: <message>".
errors::Error InvalidInput(std::string_view message);

// A quote whose price would pass money::kMaxAmount: "pricing: invalid input: price out of range
// at <field>", matching ErrInvalidInput. Field is the member of the quote's input that takes the
// price past it: "lines[1]", "lines[0].extras[2]", "extras[0]".
class PriceOutOfRangeError : public errors::Error {
 public:
  explicit PriceOutOfRangeError(std::string field);
  // Matches the general invalid-input sentinel, so callers that handle only ErrInvalidInput also
  // catch a price out of range.
  bool Matches(const errors::Sentinel& s) const noexcept override { return ErrInvalidInput.Matches(s); }

  std::string Field;
};

// Both ends are included: From equal to To is one day, and the range that follows without a gap
// starts on To plus one day. If To is before From, it contains no date.
struct DateRange {
  Date From, To;
  bool Contains(Date d) const { return !d.Before(From) && !d.After(To); }
  friend bool operator==(const DateRange&, const DateRange&) = default;
};

// Bounds are inclusive and a missing one is open. With Min 3 and no Max, 3 and 100 are inside and
// 2 is not; with neither bound, each number is inside.
struct IntRange {
  std::optional<std::int64_t> Min, Max;
  bool Contains(std::int64_t n) const { return (!Min || *Min <= n) && (!Max || n <= *Max); }
  friend bool operator==(const IntRange&, const IntRange&) = default;
};

// An empty list or an unset optional means that this kind of condition is not set. Adding a member
// also means extending Count and both JSON functions, which list the members by hand.
struct Conditions {
  std::vector<std::string> RatePeriods;
  std::vector<DateRange> DateRanges;
  std::vector<std::int64_t> Weekdays;
  // Three states: unset, true and false. Only unset is left out of Count.
  std::optional<bool> Holidays;
  std::vector<std::string> Slots;  // "AM", "PM"; kept as text so validation can name a wrong one
  std::vector<Formula> Formulas;
  std::vector<std::string> PriceCategories;
  std::vector<std::string> ZoneIDs;
  std::vector<std::string> SpotAttributes;
  std::vector<Channel> Channels;
  std::optional<std::int64_t> MinDays, MaxDays;
  // A range that is present but has no bounds still counts as a set condition in Count.
  std::optional<IntRange> LeadTimeDays, OccupancyPercent;
  std::vector<std::string> CustomerTags;
  std::vector<std::string> AgreementIDs;

  // Specificity: how many of the sixteen kinds are set.
  int Count() const;
  friend bool operator==(const Conditions&, const Conditions&) = default;
};

// One record serves the different action types, and Type decides which other members matter. The
// test builders show the pairing: "set", "add" and "amount_off" fill Amount, "multiply" fills
// Factor and "percent_off" fills Percent.
struct Action {
  ActionType Type;
  Cents Amount = 0;
  std::optional<Decimal> Factor;
  std::optional<Decimal> Percent;
  AmountPer Per;
  std::int64_t Every = 0;
  std::int64_t Free = 0;
  friend bool operator==(const Action&, const Action&) = default;
};

// Active and Stackable start as false, so code that builds a rule by hand must switch them on.
struct Rule {
  std::string ID, Name;
  // The type is qualified because the member has the same name and hides it inside the struct. The
  // other records do the same.
  pricing::TargetType TargetType;
  std::vector<std::string> TargetIDs;
  pricing::Conditions Conditions;
  pricing::Action Action;
  std::int64_t Priority = 0;
  pricing::Stage Stage;
  bool Stackable = false;
  bool Active = false;
  std::int64_t Seq = 0;
  friend bool operator==(const Rule&, const Rule&) = default;
};

// Code is the name that fixed prices use to refer to a period, and a season copy keeps it while ID
// may change. One period can have several separate ranges.
struct RatePeriod {
  std::string ID, Code;
  std::vector<DateRange> Ranges;
  friend bool operator==(const RatePeriod&, const RatePeriod&) = default;
};

// Carries no dates of its own. It is tied to the calendar only through RatePeriodCode, which is
// why a season copy changes nothing but its id.
struct FixedDurationPrice {
  std::string ID, PackID;
  pricing::Formula Formula;
  std::string PriceCategory;
  std::optional<std::string> RatePeriodCode;  // none: any period
  Cents Amount = 0;
  friend bool operator==(const FixedDurationPrice&, const FixedDurationPrice&) = default;
};

// Equality compares the lists element by element, so the same rules in a different order are not
// equal.
struct RuleSet {
  std::vector<Rule> Rules;
  std::vector<RatePeriod> RatePeriods;
  std::vector<FixedDurationPrice> FixedPrices;
  friend bool operator==(const RuleSet&, const RuleSet&) = default;
};

// Unlike the rule records above, the catalog records define no equality operator.
struct Pack {
  std::string ID, Code;
  std::optional<std::int64_t> VATRateBP;
  bool Active = false;
};
struct Extra {
  std::string ID, Code;
  pricing::PricingUnit PricingUnit;
  std::optional<std::int64_t> VATRateBP;
  bool Active = false;
};
struct Zone {
  std::string ID, Code, PriceCategory;
};
// Belongs to a zone through ZoneID. An empty PriceCategoryOverride means that the spot has no
// category of its own.
struct Spot {
  std::string ID, Label, ZoneID, PriceCategoryOverride;
  std::vector<std::string> Attributes;
};

// Holds the records in plain lists with no index by id, and does not check that a spot's ZoneID
// exists among the zones.
struct Catalog {
  pricing::Settings Settings;
  std::vector<Pack> Packs;
  std::vector<Extra> Extras;
  std::vector<Zone> Zones;
  std::vector<Spot> Spots;
};

struct AgreementPackPrice {
  std::string PackID;
  Cents Amount = 0;
  AmountPer Per;  // empty: "day"
  friend bool operator==(const AgreementPackPrice&, const AgreementPackPrice&) = default;
};

// Optional in Agreement, so an absent scope and a present but empty one are different states, and
// the JSON keeps them apart.
struct AgreementScope {
  std::vector<std::string> PackIDs, ExtraIDs;
  bool ApplyToExtras = false;
  friend bool operator==(const AgreementScope&, const AgreementScope&) = default;
};

// Shares Action and Conditions with Rule and PromoCode, so a change to either type affects all
// three, including their JSON.
struct Agreement {
  std::string ID, Code;
  pricing::Action Action;
  pricing::Conditions Conditions;
  bool Stackable = false;
  bool Active = false;
  std::vector<AgreementPackPrice> PackPrices;
  std::optional<AgreementScope> Scope;
  friend bool operator==(const Agreement&, const Agreement&) = default;
};

struct PromoCode {
  std::string ID, Code;
  pricing::Action Action;
  pricing::Conditions Conditions;
  // Each end can be missing on its own, which leaves that side without a date.
  std::optional<Date> ValidFrom, ValidTo;
  bool Stackable = false;
  bool Active = false;
  friend bool operator==(const PromoCode&, const PromoCode&) = default;
};

struct ExtraInput {
  std::string ExtraID;
  std::int64_t Quantity = 0;
};
struct LineSegment {
  std::string SpotID;
  Date From, To;
};
// SpotID may be empty when only a zone is asked for, as in the test request.
struct LineInput {
  std::string PackID, ZoneID, SpotID;
  std::vector<ExtraInput> Extras;
  std::vector<LineSegment> Segments;
};
struct CustomerInput {
  std::vector<std::string> Tags;
};

// Today is part of the input, so a caller can fix it and get a repeatable request.
struct QuoteInput {
  pricing::Channel Channel;
  Date StartsOn, EndsOn;
  calendar::Slots Slots;
  pricing::Formula Formula;
  Date Today;
  std::vector<LineInput> Lines;
  std::vector<ExtraInput> Extras;
  CustomerInput Customer;
  // The agreement and the promo code are carried as whole records, not as ids to look up.
  std::optional<pricing::Agreement> Agreement;
  std::optional<pricing::PromoCode> PromoCode;
  // zone id -> day -> percentage
  std::map<std::string, std::map<Date, std::int64_t>> Occupancy;
};

// JSON of the records other services store: member names as the engine's, empty members left out
// where the format says so.
void to_json(nlohmann::json& j, const DateRange& v);
// These pairs must stay in this namespace, beside their types, because nlohmann::json finds them
// by argument-dependent lookup. The forward-declaration header is enough here since json appears
// only by reference.
void from_json(const nlohmann::json& j, DateRange& v);
void to_json(nlohmann::json& j, const IntRange& v);
void from_json(const nlohmann::json& j, IntRange& v);
void to_json(nlohmann::json& j, const Conditions& v);
void from_json(const nlohmann::json& j, Conditions& v);
void to_json(nlohmann::json& j, const Action& v);
void from_json(const nlohmann::json& j, Action& v);
void to_json(nlohmann::json& j, const Rule& v);
void from_json(const nlohmann::json& j, Rule& v);
void to_json(nlohmann::json& j, const RatePeriod& v);
void from_json(const nlohmann::json& j, RatePeriod& v);
void to_json(nlohmann::json& j, const FixedDurationPrice& v);
void from_json(const nlohmann::json& j, FixedDurationPrice& v);
void to_json(nlohmann::json& j, const AgreementPackPrice& v);
void from_json(const nlohmann::json& j, AgreementPackPrice& v);
void to_json(nlohmann::json& j, const AgreementScope& v);
void from_json(const nlohmann::json& j, AgreementScope& v);
void to_json(nlohmann::json& j, const Agreement& v);
void from_json(const nlohmann::json& j, Agreement& v);
void to_json(nlohmann::json& j, const PromoCode& v);
void from_json(const nlohmann::json& j, PromoCode& v);
void to_json(nlohmann::json& j, const RuleSet& v);
void from_json(const nlohmann::json& j, RuleSet& v);
void to_json(nlohmann::json& j, const Pack& v);
void from_json(const nlohmann::json& j, Pack& v);
void to_json(nlohmann::json& j, const Extra& v);
void from_json(const nlohmann::json& j, Extra& v);
void to_json(nlohmann::json& j, const Zone& v);
void from_json(const nlohmann::json& j, Zone& v);
void to_json(nlohmann::json& j, const Spot& v);
void from_json(const nlohmann::json& j, Spot& v);
void to_json(nlohmann::json& j, const Catalog& v);
void from_json(const nlohmann::json& j, Catalog& v);
void to_json(nlohmann::json& j, const ExtraInput& v);
void from_json(const nlohmann::json& j, ExtraInput& v);
void to_json(nlohmann::json& j, const LineSegment& v);
void from_json(const nlohmann::json& j, LineSegment& v);
void to_json(nlohmann::json& j, const LineInput& v);
void from_json(const nlohmann::json& j, LineInput& v);
void to_json(nlohmann::json& j, const QuoteInput& v);
// Replaces the whole Occupancy map on each read, so earlier entries in the target do not survive.
void from_json(const nlohmann::json& j, QuoteInput& v);

}  // namespace velmora::pricing
