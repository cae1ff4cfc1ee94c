#pragma once
// The pricing configuration of an establishment: price rules, fixed-duration prices, promo
// codes (Service) and booking policies (PolicyService). Every change runs in one transaction
// with its audit row and its "config.pricing_changed" event.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/zone.h"
#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/validate.h"
#include "domain/event/outbox.h"
#include "domain/policy/resolve.h"
#include "domain/policy/rules.h"
#include "domain/policy/validate.h"
#include "domain/pricing/breakdown.h"
#include "domain/pricing/matrix.h"
#include "domain/pricing/types.h"
#include "domain/pricingcfg/frame.h"
#include "store/page.h"
#include "store/policies.h"
#include "store/pricing_rules.h"

namespace velmora::pricingcfg {

// ---- price rules ----

struct PriceRule {
  std::string ID;
  std::string SeasonID;
  std::string Name;
  std::string TargetType;
  std::vector<std::string> TargetIDs;
  pricing::Conditions Conditions;
  pricing::Action Action;
  int Priority = 0;
  std::string Stage;
  bool Stackable = false;
  bool Active = true;
  std::int64_t Seq = 0;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};

  pricing::Rule Engine() const;
};

struct RuleInput {
  std::string SeasonID;
  std::string Name;
  std::string TargetType;
  std::vector<std::string> TargetIDs;
  pricing::Conditions Conditions;
  pricing::Action Action;
  int Priority = 0;
  std::string Stage;
  bool Stackable = false;
  bool Active = true;
};

struct RuleListFilter {
  std::string SeasonID;
  std::string Stage;
  std::string TargetType;
};

struct ReplaceRulesResult {
  std::vector<PriceRule> Rules;
  int Replaced = 0;
};

// ---- fixed-duration prices ----

struct FixedPriceInput {
  std::string SeasonID;
  std::string PackID;
  std::string Formula;
  std::string PriceCategory;
  std::optional<std::string> RatePeriodCode;
  std::int64_t Amount = 0;
};

struct FixedPriceListFilter {
  std::string SeasonID;
  std::string PackID;
};

// ---- promo codes ----

struct PromoCode {
  std::string ID;
  std::string Code;
  std::string Description;
  pricing::Action Action;
  pricing::Conditions Conditions;
  std::optional<calendar::Date> ValidFrom;
  std::optional<calendar::Date> ValidTo;
  std::optional<int> MaxUses;
  std::optional<int> MaxUsesPerCustomer;
  int Uses = 0;
  bool Stackable = false;
  bool Active = true;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};

  pricing::PromoCode Engine() const;
  // held: uses among Uses that belong to the request being priced.
  bool Exhausted(int held = 0) const { return MaxUses && Uses - held >= *MaxUses; }
};

struct PromoCodeInput {
  std::string Code;
  std::string Description;
  pricing::Action Action;
  pricing::Conditions Conditions;
  std::optional<calendar::Date> ValidFrom;
  std::optional<calendar::Date> ValidTo;
  std::optional<int> MaxUses;
  std::optional<int> MaxUsesPerCustomer;
  bool Stackable = false;
  bool Active = true;
};

// ---- booking policies ----

struct Policy {
  std::string ID;
  std::string SeasonID;
  std::string Name;
  policy::Scope Scope;
  policy::Rules Rules;
  int Priority = 0;
  bool Active = true;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};

  policy::Policy Engine() const;
};

struct PolicyInput {
  std::string SeasonID;
  std::string Name;
  policy::Scope Scope;
  policy::Rules Rules;
  int Priority = 0;
  bool Active = true;
};

// ---- the price list, the quote and the reports ----

// What every price of a season starts from, read in one pass: the engine's records and, beside
// them, the stored rows that the policy target reads ids and codes from.
struct PriceList {
  store::Season Season;
  std::optional<calendar::Zone> Location;
  establishment::Settings Settings;
  pricing::Catalog Catalog;
  pricing::RuleSet Rules;
  std::vector<store::RatePeriod> RatePeriods;
  std::vector<store::Zone> Zones;
  std::vector<store::Pack> Packs;
  std::vector<policy::Policy> Policies;  // the season's active ones, best first
};

// Ten reads whatever the stay (nine without spot ids); only the named spots are read, and not
// even those when known holds every one of them (rows the caller read in the same request).
PriceList LoadPriceList(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                        std::string_view season_id, const std::vector<std::string>& spot_ids,
                        const std::vector<store::Spot>& known = {});

struct SimulateInput {
  std::string SeasonID;  // empty: the season holding StartsOn
  pricing::Channel Channel;
  calendar::Date StartsOn, EndsOn;  // zero: missing
  calendar::Slots Slots;
  pricing::Formula Formula;
  std::optional<calendar::Date> Today;  // none or zero: the establishment's current day
  std::vector<pricing::LineInput> Lines;
  std::vector<pricing::ExtraInput> Extras;
  std::vector<std::string> CustomerTags;
  std::string AgreementID;
  std::string PromoCode;
  // The rows of the lines' spots when the caller has read them already (then not read again).
  std::vector<store::Spot> Spots;
  // A stored booking priced again already holds one use of this code: that use is not counted
  // against the code's cap a second time.
  std::string HeldPromoCodeID;
};

struct SimulateResult {
  std::string SeasonID;
  pricing::PriceBreakdown Breakdown;
  policy::Resolution Policy;
  std::vector<policy::Violation> Violations;
  bool ApprovalRequired = false;
  money::Cents DepositDue = 0;
};

void ValidateSimulate(const SimulateInput& in);
policy::Target PolicyTarget(const PriceList& pl, const SimulateInput& in);

struct MatrixInput {
  std::string SeasonID;
  std::vector<std::string> PackIDs;  // none: every active pack
  pricing::Channel Channel;          // empty: "desk"
  std::string Slots;                 // empty: "FULL"
  pricing::Formula Formula;          // empty: "day" for "FULL", else "half_day"
};

struct MatrixResult {
  std::string SeasonID;
  pricing::Channel Channel;
  std::string Slots;
  pricing::Formula Formula;
  std::vector<std::string> PackIDs, Categories, RatePeriods;
  std::vector<pricing::MatrixCell> Cells;
};

struct CoverageInput {
  std::string SeasonID;
  std::vector<std::string> PackIDs;        // none: every active pack
  std::vector<pricing::Channel> Channels;  // none: "desk" and "online"
  std::string Slots;                       // empty: "FULL"
};

struct CoverageResult {
  std::string SeasonID;
  calendar::Date From, To;
  std::vector<pricing::CoverageGap> Gaps;
  bool Complete() const { return Gaps.empty(); }
};

// The requested packs (cleaned, each a pack of the catalog) or the catalog's active ones.
std::vector<std::string> SelectPacks(const PriceList& pl, const std::vector<std::string>& ids);
// The distinct price categories of the zones, in zone order.
std::vector<std::string> ZoneCategories(const PriceList& pl);
// Days closed for every half day the slots ask for.
std::set<calendar::Date> ClosedDays(const std::vector<store::ClosureDay>& days, std::string_view slots);
std::vector<pricing::CoverageGap> WithoutClosedDays(std::vector<pricing::CoverageGap> gaps,
                                                    const std::set<calendar::Date>& closed);

// ---- copying a season's price list ----

struct CopySeasonInput {
  int TargetYear = 0;
  std::optional<calendar::Date> OpensOn, ClosesOn;  // used only when the target is created
  bool IncludeRatePeriods = true;
  bool IncludePriceRules = true;
  bool IncludeFixedPrices = true;
  bool IncludePolicies = true;
};

struct CopySeasonResult {
  store::Season Season;
  bool SeasonCreated = false;
  int RatePeriods = 0, PriceRules = 0, FixedPrices = 0, Policies = 0;
  std::vector<std::string> Warnings;
  std::string SourceSeasonID;
};

struct ClippedRanges {
  std::vector<store::DateRange> Ranges;
  bool Changed = false;
};
ClippedRanges ClipRanges(const std::vector<pricing::DateRange>& ranges, calendar::Date opens, calendar::Date closes);

class Service : public Base {
 public:
  using Base::Base;

  store::Page<PriceRule> ListRules(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                   std::string_view cursor, int limit, const RuleListFilter& filter) const;
  PriceRule GetRule(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                    std::string_view id) const;
  PriceRule CreateRule(const Context& ctx, const auth::Principal* p, std::string_view ip,
                       std::string_view establishment, RuleInput in) const;
  PriceRule UpdateRule(const Context& ctx, const auth::Principal* p, std::string_view ip,
                       std::string_view establishment, std::string_view id, std::optional<std::int64_t> expected,
                       RuleInput in) const;
  void DeleteRule(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
                  std::string_view id, std::optional<std::int64_t> expected) const;
  // Deletes the listed rules of the season and creates the inputs there, all or nothing.
  ReplaceRulesResult ReplaceRules(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                  std::string_view establishment, std::string_view season_id,
                                  const std::vector<std::string>& ids, std::vector<RuleInput> inputs) const;
  // Inside the caller's write.
  PriceRule CreateRuleTx(const Context& ctx, const WriteCtx& w, RuleInput in) const;

  store::Page<store::FixedDurationPrice> ListFixedPrices(const Context& ctx, const auth::Principal* p,
                                                         std::string_view establishment, std::string_view cursor,
                                                         int limit, const FixedPriceListFilter& filter) const;
  store::FixedDurationPrice GetFixedPrice(const Context& ctx, const auth::Principal* p,
                                          std::string_view establishment, std::string_view id) const;
  store::FixedDurationPrice CreateFixedPrice(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                             std::string_view establishment, FixedPriceInput in) const;
  store::FixedDurationPrice UpdateFixedPrice(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                             std::string_view establishment, std::string_view id,
                                             std::optional<std::int64_t> expected, FixedPriceInput in) const;
  void DeleteFixedPrice(const Context& ctx, const auth::Principal* p, std::string_view ip,
                        std::string_view establishment, std::string_view id,
                        std::optional<std::int64_t> expected) const;

  store::Page<PromoCode> ListPromoCodes(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                        std::optional<bool> active, std::string_view cursor, int limit) const;
  PromoCode GetPromoCode(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view id) const;
  PromoCode CreatePromoCode(const Context& ctx, const auth::Principal* p, std::string_view ip,
                            std::string_view establishment, PromoCodeInput in) const;
  PromoCode UpdatePromoCode(const Context& ctx, const auth::Principal* p, std::string_view ip,
                            std::string_view establishment, std::string_view id,
                            std::optional<std::int64_t> expected, PromoCodeInput in) const;
  void DeletePromoCode(const Context& ctx, const auth::Principal* p, std::string_view ip,
                       std::string_view establishment, std::string_view id,
                       std::optional<std::int64_t> expected) const;

  // The full quote of a booking request on the caller's handle and scope; checks no permission.
  SimulateResult Quote(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                       const SimulateInput& in) const;
  // The price list a quote of the request reads (its season's), with the given spots: load it
  // once with every spot of many requests and price each with QuoteWith.
  PriceList QuotePriceList(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                           const SimulateInput& in, const std::vector<std::string>& spot_ids) const;
  // The quote over a price list the caller loaded, so that many quotes of one search read it
  // once; a request of another season loads its own.
  SimulateResult QuoteWith(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                           const PriceList& pl, const SimulateInput& in) const;
  SimulateResult Simulate(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          const SimulateInput& in) const;
  MatrixResult Matrix(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                      MatrixInput in) const;
  CoverageResult Coverage(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          const CoverageInput& in) const;

  CopySeasonResult CopySeason(const Context& ctx, const auth::Principal* p, std::string_view ip,
                              std::string_view establishment, std::string_view source_id,
                              const CopySeasonInput& in) const;
  // Inside the caller's transaction, on a scope it resolved; tests the permission itself.
  CopySeasonResult CopySeasonInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p, std::string_view ip,
                                  const store::EstablishmentScope& es, std::string_view source_id,
                                  const CopySeasonInput& in) const;

 private:
  // The request's season: the named one, whose dates must hold the stay, or the one holding its first day.
  store::Season quoteSeason(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                            const SimulateInput& in) const;
  SimulateResult quoteOn(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                         const PriceList& pl, const SimulateInput& in) const;
};

class PolicyService : public Base {
 public:
  using Base::Base;

  store::Page<Policy> List(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           std::string_view season_id, int limit, std::string_view cursor) const;
  Policy Get(const Context& ctx, const auth::Principal* p, std::string_view establishment, std::string_view id) const;
  Policy Create(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
                PolicyInput in) const;
  Policy Update(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
                std::string_view id, std::optional<std::int64_t> expected, PolicyInput in) const;
  void Delete(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
              std::string_view id, std::optional<std::int64_t> expected) const;
};

// Audit JSON of the records and rows: their field names as members.
nlohmann::json RecordJSON(const PriceRule& r);
nlohmann::json RecordJSON(const store::FixedDurationPrice& r);
nlohmann::json RecordJSON(const PromoCode& r);
nlohmann::json RecordJSON(const Policy& r);

template <class R>
nlohmann::json UpdateDiff(const R& before, const R& after) {
  return nlohmann::json{{"before", RecordJSON(before)}, {"after", RecordJSON(after)}};
}

PriceRule RuleFromRow(const store::PriceRule& row);
PromoCode PromoFromRow(const store::PromoCode& row);
Policy PolicyFromRow(const store::BookingPolicy& row);

}  // namespace velmora::pricingcfg
