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
#include "domain/booking/pricing_lines.h"
#include "domain/customer/normalize.h"
#include "domain/customer/service.h"
#include "money/money.h"
#include "domain/establishment/access.h"
#include "store/customers.h"
#include "store/daily_sales.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::dailysale {

inline const establishment::NotFoundError ErrEstablishmentNotFound("establishment");

// The customer of a sale inside its transaction, answered by the customer service.
class Customers {
 public:
  virtual ~Customers() = default;
  virtual store::Customer Resolve(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                  const store::EstablishmentScope& scope, std::string_view customer_id,
                                  const std::optional<customer::Input>& in) const = 0;
};

// The customer service as the Customers port.
std::shared_ptr<Customers> CustomerPort(std::shared_ptr<const customer::Service> svc);

struct Deps {
  store::Querier* DB = nullptr;  // the database, or a transaction (WithDB)
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<Logger> Log;  // none: records are discarded
  std::shared_ptr<dailysale::Customers> Customers;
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

// sales: the request and its checks
inline constexpr std::string_view kWalkInLastName = "Cliente al banco";
inline constexpr std::string_view kWalkInTag = "walk-in";
inline constexpr std::size_t kMaxNotes = 2000;
inline constexpr std::size_t kMaxHolder = 60;

// Exactly one of the two; no spot and a zone is a zone-first sale.
struct Target {
  std::string SpotID;
  std::string ZoneID;
  bool ZoneFirst() const { return SpotID.empty() && !ZoneID.empty(); }
  // "dailysale: exactly one of spot_id and zone_id is required" unless exactly one is set.
  void Validate() const;
};

struct SalePayment {
  std::string Method;  // "cash" or "card"
  std::optional<std::string> CashSessionID;
  std::optional<money::Cents> Tendered;  // cash only
};

struct SaleInput {
  dailysale::Target Target;
  calendar::Date Date;
  std::string Slots;  // "AM", "PM" or "FULL"
  std::string PackID;
  std::vector<booking::ExtraInput> Extras;
  SalePayment Payment;
  std::string FirstName;
  std::string LastName;
  std::optional<money::Cents> ExpectedTotal;
  std::string NotesInternal;
};

// The request's own findings in one ValidationError; the notes are left trimmed.
void ValidateSale(SaleInput& in);
// The payment's findings, checked once the request passed.
void ValidatePayment(const SalePayment& p);
// The trimmed last name, else the trimmed first name, cut to 60 characters.
std::string HolderName(std::string_view first_name, std::string_view last_name);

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

  // The establishment's walk-in customer, created by the first sale that finds none (or finds it
  // anonymised or gone) in a transaction of its own under the settings row's lock, so two first
  // sales make one. It stays even when the sale that made it fails later.
  std::string WalkIn(const Context& ctx, const auth::Principal* p, const store::EstablishmentScope& scope) const;

 private:
  // The first permission resolves the establishment; the others are tested on its scope.
  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::initializer_list<std::string_view> permissions) const;
  Instant now() const;

  Deps deps_;
};

}  // namespace velmora::dailysale
