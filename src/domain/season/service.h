#pragma once
// An establishment's seasons, their rate periods and its closure days. Every write runs in one
// transaction with its audit row and, for seasons and rate periods, its
// "config.pricing_changed" event.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/date.h"
#include "clock/clock.h"
#include "core/context.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "domain/event/outbox.h"
#include "store/seasons.h"

namespace velmora::season {

// "draft", "active" or "closed".
using Status = std::string;
bool Valid(std::string_view status);

inline const establishment::ConflictError ErrSeasonYearTaken("esiste già una stagione per questo anno");
inline const establishment::ConflictError ErrSeasonNotDraft("si possono eliminare solo le stagioni in bozza");
inline const establishment::ConflictError ErrStatusTransition("cambio di stato non consentito");
inline const establishment::ConflictError ErrPeriodCodeTaken("codice del periodo già usato in questa stagione");
inline const establishment::ConflictError ErrClosureDateTaken("esiste già una chiusura in questa data");
inline const establishment::ConflictError ErrTargetYearTaken("esiste già una stagione per l'anno di destinazione");

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;
};

struct SeasonInput {
  int Year = 0;
  calendar::Date OpensOn;   // zero: not given
  calendar::Date ClosesOn;  // zero: not given
  season::Status Status;    // empty: not given
  std::optional<std::int64_t> IfMatch;
  std::string IP;
};

struct RatePeriodInput {
  std::string SeasonID;
  std::string Code;
  store::I18nText Name;
  std::string Color;
  std::vector<store::DateRange> Ranges;
  std::optional<int> SortOrder;
  std::optional<std::int64_t> IfMatch;
  std::string IP;
};

struct ClosureDayInput {
  calendar::Date Date;  // zero: not given
  std::vector<store::Slot> Slots;
  std::string Reason;
  std::optional<std::int64_t> IfMatch;
  std::string IP;
};

struct CopyInput {
  int TargetYear = 0;
  std::optional<calendar::Date> OpensOn;   // none: the source's, moved to the target year
  std::optional<calendar::Date> ClosesOn;  // none: likewise
  bool IncludeRatePeriods = false;
  std::string IP;
};

struct CopyResult {
  store::Season Source;
  store::Season Season;
  std::vector<store::RatePeriod> RatePeriods;
  std::vector<std::string> Warnings;
};

class Service {
 public:
  explicit Service(Deps deps) : deps_(std::move(deps)) {}
  Service WithDB(store::DB& db) const {
    Service s = *this;
    s.deps_.DB = &db;
    return s;
  }

  // Seasons by year descending; limit 1..200 (0 or less is 50).
  store::Page<store::Season> ListSeasons(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                         std::string_view cursor, int limit) const;
  store::Season GetSeason(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view id) const;
  store::Season CreateSeason(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             const SeasonInput& in) const;
  // Year and both dates are always taken from the input.
  store::Season UpdateSeason(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             std::string_view id, const SeasonInput& in) const;
  // Drafts only.
  void DeleteSeason(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                    std::string_view id, std::optional<std::int64_t> if_match, std::string_view ip) const;

  // Season id empty: every season's.
  store::Page<store::RatePeriod> ListRatePeriods(const Context& ctx, const auth::Principal* p,
                                                 std::string_view establishment, std::string_view season_id,
                                                 int limit, std::string_view cursor) const;
  store::RatePeriod GetRatePeriod(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                  std::string_view id) const;
  store::RatePeriod CreateRatePeriod(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     const RatePeriodInput& in) const;
  store::RatePeriod UpdateRatePeriod(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     std::string_view id, const RatePeriodInput& in) const;
  void DeleteRatePeriod(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        std::string_view id, std::optional<std::int64_t> if_match, std::string_view ip) const;

  // Zero bounds: unbounded.
  store::Page<store::ClosureDay> ListClosureDays(const Context& ctx, const auth::Principal* p,
                                                 std::string_view establishment, calendar::Date from,
                                                 calendar::Date to, std::string_view cursor, int limit) const;
  store::ClosureDay GetClosureDay(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                  std::string_view id) const;
  store::ClosureDay CreateClosureDay(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     const ClosureDayInput& in) const;
  store::ClosureDay UpdateClosureDay(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     std::string_view id, const ClosureDayInput& in) const;
  void DeleteClosureDay(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        std::string_view id, std::optional<std::int64_t> if_match, std::string_view ip) const;

  // A new draft season in the target year, optionally with the source's rate periods moved along.
  CopyResult CopySeason(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        std::string_view source_id, const CopyInput& in) const;

  // One season per year: inserts, audits with action (and the extra diff entries) and emits the
  // pricing-change event, in tx. Also used by the season copy.
  void InsertSeason(const Context& ctx, store::Tx& tx, const auth::Principal* p, std::string_view ip,
                    const store::EstablishmentScope& scope, const store::Season& row, std::string_view action,
                    const nlohmann::json& extra = nlohmann::json::object()) const;
  // Inserts a rate period, audits it and emits the event, in tx.
  void InsertRatePeriod(const Context& ctx, store::Tx& tx, const auth::Principal* p, const store::RatePeriod& row,
                        std::string_view ip, const store::EstablishmentScope& scope) const;

 private:
  store::EstablishmentScope Authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view permission) const;
  void Record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
              const store::EstablishmentScope& scope, std::string_view action, std::string_view entity_type,
              std::string_view entity_id, nlohmann::json diff) const;
  void PricingChanged(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      std::string_view entity, std::string_view entity_id, std::string_view season_id,
                      std::string_view change) const;
  template <class F>
  auto Run(std::string_view op, F&& fn) const -> decltype(fn());

  Deps deps_;
};

// The date messages of a season ("year", "opens_on", "closes_on").
void ValidateSeasonDates(int year, calendar::Date opens, calendar::Date closes, configerr::ValidationError& errs);
// "code (from – to)" for every range of the periods outside [opens, closes].
std::vector<std::string> RangesOutside(const std::vector<store::RatePeriod>& periods, calendar::Date opens,
                                       calendar::Date closes);
// Checks a candidate period against its season and the season's other periods; answers it
// normalised (code trimmed, name checked, colour lower case, ranges sorted when all are sound).
store::RatePeriod ValidateRatePeriod(const std::vector<store::RatePeriod>& periods, std::string_view default_locale,
                                     configerr::ValidationError& errs, store::RatePeriod candidate,
                                     const store::Season& season);
// Checked, trimmed texts per locale; empty texts dropped.
store::I18nText ValidateI18n(std::string_view field, const store::I18nText& texts, std::string_view default_locale,
                             bool required, configerr::ValidationError& errs);
// The source's periods moved by years into season, clipped to it and freed of overlaps, with the
// warnings that say what was adapted or left out. The rows carry code, name, colour, ranges and
// sort order only.
struct CopiedPeriods {
  std::vector<store::RatePeriod> Periods;
  std::vector<std::string> Warnings;
};
CopiedPeriods CopyRatePeriods(const std::vector<store::RatePeriod>& source, int years, const store::Season& season);
std::vector<store::DateRange> SortRanges(std::vector<store::DateRange> ranges);
bool Overlaps(const store::DateRange& a, const store::DateRange& b);
// "AM" and/or "PM", in that order, without repeats.
std::vector<store::Slot> NormalizeSlots(const std::vector<store::Slot>& slots, configerr::ValidationError& errs);

}  // namespace velmora::season
