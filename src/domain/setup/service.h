#pragma once
// The setup wizard: built-in establishment templates, applying one in a single transaction, the
// quick price list, the setup status and the reset of an establishment's configuration or data.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/event/outbox.h"
#include "domain/pricing/decimal.h"
#include "domain/policy/resolve.h"
#include "domain/policy/rules.h"
#include "money/money.h"
#include "store/db.h"
#include "store/establishments.h"
#include "store/pricing_rules.h"
#include "store/scope.h"
#include "store/seasons.h"

namespace velmora::season {
class Service;
}
namespace velmora::beachmap {
class Service;
}
namespace velmora::catalog {
class Service;
}
namespace velmora::pricingcfg {
class Service;
}

namespace velmora::setup {

inline const errors::Sentinel ErrPaymentsInFlight("setup: online payments or refunds in progress");
inline const errors::Sentinel ErrFiscalRecords("setup: establishment has issued fiscal documents");
inline const errors::Sentinel ErrHasOperationalData("setup: establishment has operational data");

using I18nText = store::I18nText;

// "classic_rows", "quantity_beach", "lido_with_pool" or "empty".
using Code = std::string;
bool Valid(std::string_view code);

struct PoolSpec {
  std::string ComponentCode;
  I18nText Name;
  std::int64_t Capacity = 0;
};

struct ZoneSpec {
  std::string Code;
  I18nText Name;
  std::string AssignmentMode;
  std::string PriceCategory;
  std::string Map;
  bool AutoAssign = false;
  std::vector<PoolSpec> Pools;
};

struct FixedRows {
  std::string Zone;
  std::string FirstRow;
  int Rows = 0;
  int SpotsPerRow = 0;
  std::string Kind;
};

struct MapSpec {
  std::string Key;
  I18nText Name;
  std::string SeaSide;
  bool Grid = false;
  std::vector<FixedRows> Fixed;
};

struct ComponentSpec {
  std::string Code;
  I18nText Name;
  std::optional<PoolSpec> Pool;
};

struct PackSpec {
  std::string Code;
  I18nText Name;
  I18nText Description;
  std::map<std::string, std::int64_t> Composition;
  std::vector<std::string> RequiresSpotKind;
  bool RequiresApproval = false;
  int MaxPerBooking = 0;
};

struct ExtraSpec {
  std::string Code;
  I18nText Name;
  I18nText Description;
  std::string ComponentCode;
  std::string PricingUnit;
  int MaxQuantity = 0;
  std::string AttachTo;
};

struct PolicySpec {
  std::string Name;
  policy::Scope Scope;
  policy::Rules Rules;
  int Priority = 0;
  std::string RequiresPack;
};

struct Template {
  setup::Code Code;
  I18nText Name;
  I18nText Description;
  int Rows = 0;
  int SpotsPerRow = 0;
  std::vector<ZoneSpec> Zones;
  std::vector<MapSpec> Maps;
  std::vector<ComponentSpec> Components;
  std::vector<PackSpec> Packs;
  std::vector<ExtraSpec> Extras;
  std::vector<PolicySpec> Policies;

  std::vector<std::string> RatePeriodCodes() const;
  // The steps applying the template does not take before a booking sells at its price, as the
  // setup status flags they turn true: "has_map", "has_catalog", "has_prices", "has_vat_rate".
  std::vector<std::string> Remaining() const;
  bool HasGrid() const { return Rows > 0; }
};

// The four templates in their fixed order, built once.
const std::vector<Template>& BuiltinTemplates();

struct QuickPrice {
  std::string PriceCategory;
  std::string RatePeriodCode;
  money::Cents Amount = 0;
};

struct QuickPrices {
  std::vector<std::string> PackIDs;
  std::vector<QuickPrice> Prices;
  std::optional<pricing::Decimal> HalfDayFactor;
};

struct QuickPricelistInput {
  std::string SeasonID;
  setup::QuickPrices QuickPrices;
  bool ReplaceExisting = false;
  std::string ClientIP;
};

struct QuickPricelistResult {
  std::vector<store::PriceRule> Rules;
  std::int64_t Replaced = 0;
};

struct ApplyInput {
  setup::Code Template;
  std::optional<int> SeasonYear;
  std::optional<calendar::Date> OpensOn;
  std::optional<calendar::Date> ClosesOn;
  std::optional<int> Rows;
  std::optional<int> SpotsPerRow;
  I18nText MapName;
  bool Force = false;
  std::optional<setup::QuickPrices> QuickPrices;
  std::string ClientIP;
  std::string seasonStatus;
};

struct ApplyResult {
  setup::Code Template;
  std::string SeasonID;
  int SeasonYear = 0;
  bool SeasonCreated = false;
  std::string MapID;
  std::vector<std::string> MapIDs;
  std::vector<std::string> ZoneIDs;
  std::vector<std::string> PoolIDs;
  std::vector<std::string> ComponentIDs;
  std::vector<std::string> PackIDs;
  std::vector<std::string> ExtraIDs;
  std::vector<std::string> RatePeriodIDs;
  std::vector<std::string> PolicyIDs;
  std::int64_t SpotsCreated = 0;
  std::vector<store::PriceRule> QuickRules;
};

struct Status {
  bool HasSeason = false;
  bool HasRatePeriods = false;
  bool HasMap = false;
  std::int64_t SpotCount = 0;
  bool HasCatalog = false;
  bool HasPrices = false;
  // Every active pack and extra is sold with a VAT rate above 0 % unless someone set 0 % on it:
  // the establishment's default rate is above 0, or each of them carries a rate of its own.
  bool HasVATRate = false;
  bool BookingEnabled = false;
  bool HasOperations = false;
  std::vector<std::string> PriceCategories;
};

// "configuration" or "everything".
using ResetScope = std::string;

struct ResetInput {
  ResetScope Scope;
  std::string ConfirmName;
  std::string IP;
};

struct ResetResult {
  ResetScope Scope;
  std::map<std::string, std::int64_t> Deleted;
};

// The demonstration operations' ports and result (domain/setup/demo_ops.h).
struct DemoOperations;
struct DemoOperationsResult;

struct DemoResult {
  bool Applied = false;
  std::string SeasonID;
  int SeasonYear = 0;
  std::int64_t SpotsCreated = 0;
  std::int64_t RulesCreated = 0;
  std::int64_t MapsUpgraded = 0;
  std::int64_t SpotsIllustrated = 0;
  std::int64_t DecorationsRemoved = 0;
  std::int64_t DecorationsAdded = 0;
  std::int64_t MapsReoriented = 0;
};

// A season's year and days.
struct SeasonDays {
  int Year = 0;
  calendar::Date Opens, Closes;
  bool operator==(const SeasonDays&) const = default;
};

// The demonstration season around a day: the day's calendar year, or, late in the year, the 365
// days ending 60 days after it.
using DemoSeasonDays = SeasonDays;
DemoSeasonDays demoSeason(calendar::Date today);

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;
  std::shared_ptr<season::Service> Seasons;
  std::shared_ptr<beachmap::Service> Mapping;
  std::shared_ptr<catalog::Service> Catalog;
  std::shared_ptr<pricingcfg::Service> Pricing;
};

// The year of the default season: from 1 October on, the next one.
int DefaultSeasonYear(calendar::Date day);

// The days of a season that a template makes when the request names none: 1 May to 30 September.
SeasonDays DefaultSeasonDays(int year);

// The templates as the wizard offers them, with the season applying one makes without a year or
// days: the default season of the establishment's today.
struct TemplateList {
  std::vector<Template> Items;
  SeasonDays Season;
};

// The rate period code of a day, and a season's days cut into runs per code.
std::string periodOf(calendar::Date day);
std::map<std::string, std::vector<store::DateRange>> periodRanges(calendar::Date opens, calendar::Date closes);

class Service {
 public:
  explicit Service(Deps deps) : deps_(std::move(deps)) {}

  TemplateList ListTemplates(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;
  setup::Status Status(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;
  ApplyResult Apply(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                    ApplyInput in) const;
  QuickPricelistResult QuickPricelist(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      const QuickPricelistInput& in) const;
  ResetResult Reset(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                    const ResetInput& in) const;

  // Configures a fresh establishment as a demonstration one, or brings the maps of one that has
  // maps up to the current template layout. Acts as the system; nothing calls it from outside.
  DemoResult SeedDemo(const Context& ctx, std::string_view establishment) const;

  // Fills a demonstration establishment that SeedDemo made with customers, passes, bookings,
  // releases, cash and their lifecycle, through the caller's ports. Early refusals throw plain
  // errors; later ones a DemoOperationsError that carries the result reached so far.
  DemoOperationsResult SeedDemoOperations(const Context& ctx, std::string_view establishment,
                                          const DemoOperations& ops) const;

  // The ports of the other subsystems the application wires; DemoPorts answers them for an actor
  // (none wired: no port at all).
  void SetDemoPorts(std::shared_ptr<const DemoOperations> ports) { demoPorts_ = std::move(ports); }
  DemoOperations DemoPorts(const auth::Principal* actor) const;

  // A template's application inside a caller's transaction, audit row and events included.
  ApplyResult applyTx(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& es, const ApplyInput& in,
                      const audit::Actor& actor) const;
  // Checks the rules and writes an active policy of version 1 for the season; answers its id.
  std::string insertPolicy(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& es,
                           const std::string& season_id, const PolicySpec& spec) const;
  // The demonstration prices beyond the quick list; answers the price rules written.
  std::int64_t seedDemoExtras(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& es,
                              const ApplyResult& applied) const;

  // The quick price list's core inside a caller's transaction; no audit row, no event.
  QuickPricelistResult quickTx(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& es,
                               const store::Season& season, const std::vector<std::string>& pack_ids,
                               const std::vector<QuickPrice>& prices,
                               const std::optional<pricing::Decimal>& half_day_factor, bool replace) const;

  // The current day in the establishment's zone (UTC when the zone cannot be loaded).
  calendar::Date today(const store::Establishment& est) const;

  const Deps& deps() const { return deps_; }

 private:
  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view permission) const;
  setup::Status status(const Context& ctx, const store::EstablishmentScope& es) const;

  Deps deps_;
  std::shared_ptr<const DemoOperations> demoPorts_;
};

// The price categories in use, sorted ascending.
std::vector<std::string> categoriesInUse(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es);

}  // namespace velmora::setup
