#pragma once
// The price engine's inside: built once per call from a catalog and a rule set, never changed
// afterwards, so one engine may price any number of requests from any number of threads.
#include <deque>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "calendar/holidays.h"
#include "domain/pricing/breakdown.h"
#include "domain/pricing/types.h"

namespace velmora::pricing {

struct LineCtx {
  const Pack* pack = nullptr;
  const Zone* zone = nullptr;
  const Spot* spot = nullptr;
  std::string_view category;
};

// What the conditions ask of a day, worked out once per day of the stay.
struct DayInfo {
  calendar::Date date;
  int weekday = 0;
  bool holiday = false;
  const std::string* period = nullptr;  // code of the first rate period holding the day
  std::size_t index = 0;                // position in the stay
};

struct BookingCtx;

struct Priced {
  Cents base = 0;
  Cents price = 0;
};

class Engine {
 public:
  // A rule with what every price of every day repeats worked out once.
  struct RuleRef {
    const Rule* rule = nullptr;
    int spec = 0;  // specificity
    int kind = 0;  // modifier action
    std::int64_t num = 1, den = 1;  // factor, or basis points over 10000
    bool ok = true;                 // a percentage of at most two decimals
    std::string effect;             // the trace text, which depends on the action alone
    std::size_t index = 0;          // position among the active rules
    bool dayOnly = false;           // no condition on the line, its spot or the priced slots
  };

  // Validates settings and rule set; the catalog and rule set must outlive the engine.
  Engine(const RuleSet& rules, const Catalog& catalog);

  PriceBreakdown Quote(const QuoteInput& in) const;

  const Settings& settings() const { return settings_; }
  const calendar::Holidays& holidays() const { return holidays_; }
  bool HasPack(std::string_view id) const { return packs_.Find(id) != nullptr; }
  // The first rate period (in rule-set order) holding the day, or none.
  const std::string* PeriodOf(calendar::Date d) const;

  // Internal steps, shared by the pipeline and the discount stage.
  BookingCtx NewBookingCtx(const QuoteInput& in) const;
  LineCtx NewLineCtx(std::string_view pack_id, std::string_view zone_id, std::string_view spot_id) const;
  bool Matches(const BookingCtx& bc, const LineCtx* lc, const DayInfo& day, std::span<const calendar::Slot> slots,
               const Conditions& c) const;
  // Throws NoPriceError. The trace is written when asked for.
  Priced UnitPrice(std::string_view target, const std::string& item_id, const std::string& item_code,
                   const BookingCtx& bc, const LineCtx* lc, const DayInfo& day,
                   std::span<const calendar::Slot> slots, bool half_allowed, std::vector<AppliedRule>* trace) const;
  // The discounts: lines in application order; the units' amounts lowered in place.
  std::vector<DiscountBreakdown> ApplyDiscounts(const BookingCtx& bc, std::span<const LineCtx> lcs,
                                                std::vector<Unit>& units) const;

 private:
  struct ItemRules {
    std::vector<const RuleRef*> base, slotBase, modifier;
  };
  const ItemRules& RulesOf(std::string_view target) const { return target == TargetPack ? packRules_ : extraRules_; }
  static bool Better(const RuleRef& a, const RuleRef& b);
  bool MatchesRule(const BookingCtx& bc, const LineCtx* lc, const DayInfo& day, std::span<const calendar::Slot> slots,
                   const RuleRef& r) const;
  const RuleRef* BestBase(const ItemRules& ir, std::string_view item_id, bool slot_only, const BookingCtx& bc, const LineCtx* lc,
                       const DayInfo& day, std::span<const calendar::Slot> slots) const;
  Cents ApplyModifiers(const ItemRules& ir, std::string_view item_id, Cents price, const BookingCtx& bc, const LineCtx* lc, const DayInfo& day,
                       std::span<const calendar::Slot> slots, std::vector<AppliedRule>* trace) const;
  struct Fixed {
    Cents amount = 0;
    std::string code;
    bool found = false;
  };
  Fixed FixedAmount(const LineCtx& lc, std::span<const LineCtx* const> seg, std::string_view formula,
                    const std::string* code) const;
  void PriceExtra(const ExtraInput& x, const BookingCtx& bc, const LineCtx* lc, int line, ExtraBreakdown& out,
                  std::vector<Unit>& units) const;

  Settings settings_;
  calendar::Holidays holidays_;
  std::int64_t factorNum_ = 1, factorDen_ = 1;
  std::string factorEffect_;
  // Catalog items by id, a later one with the same id replacing an earlier one.
  template <class T>
  class ById {
   public:
    void Build(std::span<const T> items) {
      m_.reserve(items.size());
      for (const auto& x : items) m_[x.ID] = &x;
    }
    const T* Find(std::string_view id) const {
      auto it = m_.find(id);
      return it == m_.end() ? nullptr : it->second;
    }

   private:
    std::unordered_map<std::string_view, const T*> m_;
  };
  ById<Pack> packs_;
  ById<Extra> extras_;
  ById<Zone> zones_;
  ById<Spot> spots_;
  std::vector<RuleRef> refs_;           // active rules, rule-set order
  std::vector<const Rule*> discounts_;  // active discount rules, rule-set order
  ItemRules packRules_, extraRules_;  // by target and stage
  std::span<const RatePeriod> periods_;
  std::span<const FixedDurationPrice> fixed_;
};

struct BookingCtx {
  const QuoteInput* in = nullptr;
  std::vector<DayInfo> days;
  std::span<const calendar::Slot> slots;
  std::int64_t leadTime = 0;
  std::string_view agreementID;
  // Per rule and day, for rules whose conditions look at the request and the day only: -1 not
  // yet tested, else the answer. The same day is asked once, not once per line.
  mutable std::vector<signed char> dayHits;
  // Scratch lists of the modifier stage, reused from one priced unit to the next.
  mutable std::vector<const Engine::RuleRef*> modStack;
  mutable std::vector<std::pair<const Engine::RuleRef*, std::size_t>> modSingle;
  mutable std::vector<Cents> modPrefix;

  const DayInfo& Day(calendar::Date d) const { return days[std::size_t(days.front().date.DaysUntil(d))]; }
};

// A rule beats another base rule (and breaks ties between equally cheap modifier runs).
bool BetterBase(const Rule& a, const Rule& b);

}  // namespace velmora::pricing
