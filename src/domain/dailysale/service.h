#pragma once
// Day sales at the desk and their settings: one row per establishment with the ticket print
// format, automatic printing, the zone-first switch, the ticket footer and the walk-in customer.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/booking/pricing_lines.h"
#include "domain/booking/service.h"
#include "domain/customer/normalize.h"
#include "domain/customer/service.h"
#include "domain/inventory/reads.h"
#include "domain/inventory/service.h"
#include "domain/payment/service.h"
#include "domain/ticketing/service.h"
#include "money/money.h"
#include "domain/establishment/access.h"
#include "store/customers.h"
#include "store/daily_sales.h"
#include "store/db.h"
#include "store/scope.h"
#include "store/idempotency.h"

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

// sales: the ports a sale runs through, each on the sale's transaction where it writes

class Bookings {
 public:
  virtual ~Bookings() = default;
  virtual booking::Detail CreateInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                                     const store::EstablishmentScope& scope, booking::CreateInput in) const = 0;
  virtual booking::Quote Quote(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               booking::CreateInput in) const = 0;
};

// What a sale hands the payments port.
struct PaymentInput {
  std::string BookingID;
  money::Cents Amount = 0;
  std::string Method;
  std::optional<std::string> CashSessionID;
  std::string Note;
};

class Payments {
 public:
  virtual ~Payments() = default;
  virtual store::Payment RecordManualInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                                          const store::EstablishmentScope& scope, const PaymentInput& in) const = 0;
};

class Tickets {
 public:
  virtual ~Tickets() = default;
  virtual store::Ticket Issue(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                              const store::EstablishmentScope& scope, const ticketing::IssueInput& in) const = 0;
};

class Availability {
 public:
  virtual ~Availability() = default;
  virtual inventory::AvailabilityResult GetAvailability(const Context& ctx, const auth::Principal* p,
                                                        std::string_view establishment,
                                                        inventory::AvailabilityQuery q) const = 0;
};

// The availability port bound to a handle, so a sale's read sees its own transaction.
using AvailabilityIn = std::function<std::shared_ptr<const Availability>(store::Querier*)>;

// The payment ledger's desk payment as the payments port: no idempotency key, no credit from
// an overpayment.
class PaymentRecorder final : public Payments {
 public:
  explicit PaymentRecorder(std::shared_ptr<const payment::Service> svc) : Svc(std::move(svc)) {}
  store::Payment RecordManualInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                                  const store::EstablishmentScope& scope, const PaymentInput& in) const override;
  std::shared_ptr<const payment::Service> Svc;
};

std::shared_ptr<Bookings> BookingPort(std::shared_ptr<const booking::Service> svc);
std::shared_ptr<Tickets> TicketPort(std::shared_ptr<const ticketing::Service> svc);
dailysale::AvailabilityIn AvailabilityOf(std::shared_ptr<const inventory::Service> svc);

struct Deps {
  store::Querier* DB = nullptr;  // the database, or a transaction (WithDB)
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<Logger> Log;  // none: records are discarded
  std::shared_ptr<dailysale::Customers> Customers;
  // sales
  std::shared_ptr<const dailysale::Bookings> Bookings;
  std::shared_ptr<const dailysale::Payments> Payments;
  std::shared_ptr<const dailysale::Tickets> Tickets;
  dailysale::AvailabilityIn AvailabilityIn;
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

// sales: what a quote and a sale answer
struct Quote {
  pricingcfg::SimulateResult Result;
  std::vector<availability::Conflict> Conflicts;
  bool Available = false;
  std::optional<std::int64_t> ZoneFree;  // zone-first quotes only
};

struct Result {
  store::Ticket Ticket;
  std::string BookingID;
  std::string PaymentID;  // empty when nothing was charged
  std::optional<money::Cents> Change;  // only when cash was tendered
};

// The formula of a sale's booking: "day" for the full day, "half_day" for one slot.
std::string SaleFormula(std::string_view slots);

// entry sales
inline constexpr std::size_t kMaxEntryItems = 20;
inline constexpr std::int64_t kMaxEntryQuantity = 100;

struct EntryItem {
  std::string TypeID;
  std::int64_t Quantity = 0;
};

struct EntryInput {
  calendar::Date Date;
  std::string Slots;
  std::vector<EntryItem> Items;
  SalePayment Payment;
  std::string FirstName;
  std::string LastName;
  std::optional<money::Cents> ExpectedTotal;
};

struct EntryQuote {
  pricingcfg::SimulateResult Result;
  std::vector<availability::Conflict> Conflicts;
  bool Available = false;  // no conflicts, and no rule refuses the sale
  std::int64_t Remaining = 0;
};

void ValidateEntry(const EntryInput& in);

// The resolved place of a sale.
struct where {
  store::Zone zone;
  std::optional<store::Spot> spot;
  std::vector<std::string> free;  // spots free for the whole sale, as availability lists them
  std::int64_t freeCount = 0;
};

// Every sale's booking: one day at the desk, confirmed, nothing forced or held.
booking::CreateInput saleBooking(calendar::Date day, const std::string& slots, std::string customer);

// What a sale's booking has to become once it exists: the ticket request and the payment.
struct saleTail {
  ticketing::IssueInput ticket;
  const SalePayment* payment = nullptr;
  std::optional<money::Cents> expected;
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

  // The establishment's walk-in customer, created by the first sale that finds none (or finds it
  // anonymised or gone) in a transaction of its own under the settings row's lock, so two first
  // sales make one. It stays even when the sale that made it fails later.
  std::string WalkIn(const Context& ctx, const auth::Principal* p, const store::EstablishmentScope& scope) const;

  // sales: "bookings.write" for quotes, also "cash.operate" for sales. A sale writes booking,
  // payment and ticket in one transaction, repeated only on booking-code contention.
  dailysale::Quote QuoteDaily(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                              SaleInput in) const;
  Result CreateDaily(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                     SaleInput in) const;
  // A past day may be quoted, never sold.
  EntryQuote QuoteEntry(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        const EntryInput& in) const;
  Result CreateEntry(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                     const EntryInput& in) const;

 private:
  // sales
  void checkDate(const Context& ctx, const store::EstablishmentScope& scope, calendar::Date day) const;
  void checkZoneFirst(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;
  where resolve(const Context& ctx, store::Querier& q, const auth::Principal* p,
                const store::EstablishmentScope& scope, const SaleInput& in) const;
  Result runSale(const std::function<Result()>& attempt) const;
  // The sale an earlier run of the request made and could not answer.
  std::optional<Result> storedSale(const Context& ctx, const store::EstablishmentScope& scope,
                                   const SalePayment& pay) const;
  Result settle(const Context& ctx, store::Tx& tx, const auth::Principal* p, const store::EstablishmentScope& scope,
                const booking::Detail& made, saleTail tail) const;
  booking::Detail createOnFreeSpot(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                                   const store::EstablishmentScope& scope, const booking::CreateInput& req,
                                   const std::vector<std::string>& free, std::string& picked) const;
  std::vector<booking::LineInput> entryLines(const Context& ctx, store::Querier& q,
                                             const store::EstablishmentScope& scope, const EntryInput& in) const;

  // The first permission resolves the establishment; the others are tested on its scope.
  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::initializer_list<std::string_view> permissions) const;

  Deps deps_;
};

}  // namespace velmora::dailysale
