#pragma once
// Day sales at the desk and their settings: one row per establishment with the ticket print
// format, automatic printing, the zone-first switch, the ticket footer and the walk-in customer.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/establishment/access.h"
#include "store/daily_sales.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::dailysale {

inline const establishment::NotFoundError ErrEstablishmentNotFound("establishment");

struct Deps {
  store::Querier* DB = nullptr;  // the database, or a transaction (WithDB)
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<Logger> Log;  // none: records are discarded
};

inline constexpr std::string_view kPrintFormats[] = {"thermal_80", "thermal_58", "a4", "a5"};
inline constexpr std::size_t kMaxFooter = 300;  // characters per language

struct SettingsInput {
  std::string PrintFormat;
  bool AutoPrint = true;
  bool ZoneFirstEnabled = true;
  std::map<std::string, std::string> FooterText;  // language code -> text
  std::optional<std::int64_t> ExpectedVersion;
};

class Service {
 public:
  explicit Service(Deps deps);
  Service WithDB(store::Querier* db) const;

  // The stored row, or the defaults (not stored) when the establishment has none yet.
  store::DailySaleSettings Settings(const Context& ctx, const auth::Principal* p,
                                    std::string_view establishment) const;
  // Creates the row on first use; the walk-in customer stays as it is.
  store::DailySaleSettings UpdateSettings(const Context& ctx, const auth::Principal* p, std::string_view client_ip,
                                          std::string_view establishment, SettingsInput in) const;

 private:
  // The first permission resolves the establishment; the others are tested on its scope.
  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::initializer_list<std::string_view> permissions) const;
  Instant now() const;

  Deps deps_;
};

}  // namespace velmora::dailysale
