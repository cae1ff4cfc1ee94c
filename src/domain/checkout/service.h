#pragma once
// The server side of the public booking site: browsing, quotes, checkout sessions, payment and
// the customer's manage area. Built once at start; keeps in memory only its rate limiters, a
// short-lived price cache and the count of background manage-link sends.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calendar/date.h"
#include "calendar/slots.h"
#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/time.h"
#include "domain/agreements/agreements.h"
#include "domain/audit/audit.h"
#include "domain/auth/ratelimit.h"
#include "domain/availability/availability.h"
#include "domain/booking/records.h"
#include "domain/booking/transitions.h"
#include "domain/configerr/configerr.h"
#include "domain/gateway/webhook.h"
#include "domain/inventory/reads.h"
#include "domain/online/service.h"
#include "domain/pass/service.h"
#include "domain/pricing/breakdown.h"
#include "domain/pricingcfg/frame.h"
#include "domain/pricingcfg/service.h"
#include "money/money.h"
#include "store/catalog.h"
#include "store/checkout_sessions.h"
#include "store/db.h"
#include "store/mapping.h"
#include "store/payment_intents.h"
#include "store/scope.h"
#include "store/season_releases.h"
#include "store/types.h"

namespace velmora::checkout {

using calendar::Date;
using money::Cents;
using online::PublicEstablishment;
using store::I18nText;

// ---- errors ----

inline const errors::Sentinel ErrSessionNotFound("checkout: session not found");
inline const pricingcfg::WrappingError ErrAgreementNotFound(configerr::ErrConfigNotFound, "agreement");
inline const pricingcfg::WrappingError ErrLinkNotFound(configerr::ErrConfigNotFound, "link");
inline const pricingcfg::WrappingError ErrDetailsRequired(configerr::ErrValidationFailed,
                                                          "inserisci i tuoi dati e accetta le condizioni");
inline const pricingcfg::WrappingError ErrTermsChanged(
    configerr::ErrConfigConflict, "le condizioni sono state aggiornate, rileggile e accettale di nuovo");
inline const pricingcfg::WrappingError ErrNothingToPay(configerr::ErrConfigConflict, "nessun importo da pagare");
inline const pricingcfg::WrappingError ErrOnlinePaymentUnavailable(configerr::ErrConfigConflict,
                                                                   "il pagamento online non è disponibile");
inline const pricingcfg::WrappingError ErrDeskPaymentNotAllowed(
    configerr::ErrValidationFailed, "il pagamento in cassa non è previsto per questa prenotazione");
inline const pricingcfg::WrappingError ErrBookingChanged(configerr::ErrConfigConflict,
                                                         "la prenotazione è cambiata, ricarica la pagina");
inline const pricingcfg::WrappingError ErrDocumentNotFound(configerr::ErrConfigNotFound, "document");

// A payment is refused while another start of it runs or an earlier attempt is still open.
using gateway::ErrPaymentInProgress;

// Thrown by the operations that are not built yet.
inline const pricingcfg::WrappingError ErrNotBuilt(configerr::ErrNotImplemented, "checkout: not built yet");

inline constexpr std::string_view kSupportedLocales[] = {"it", "en", "de", "fr"};
inline constexpr std::string_view kFormulas[] = {"half_day", "day",       "multi_day", "week",
                                                 "fortnight", "month", "season"};
inline constexpr int kMaxStayDays = 120;  // days from the first to the last, exclusive

// ---- tokens ----

// 43 characters of URL-safe base64 and the lower-case hex SHA-256 that is stored.
struct Token {
  std::string Plain;
  std::string Hash;
};
Token NewToken();
std::string HashToken(std::string_view token);

// ---- selection and state ----

struct Selection {
  Date StartsOn, EndsOn;
  std::string Slots;
  std::string Formula;
  std::vector<booking::LineInput> Lines;
  std::vector<booking::ExtraInput> Extras;
  std::string PromoCode;
  std::string AgreementCode;
};

inline constexpr std::string_view kPlanApproval = "approval";
inline constexpr std::string_view kPlanAtDesk = "at_desk";
inline constexpr std::string_view kPlanOnlineFull = "online_full";
inline constexpr std::string_view kPlanOnlineDeposit = "online_deposit";

struct Plan {
  std::string Name;
  Cents DueNow = 0;
  Cents BalanceLater = 0;
};

struct PaymentState {
  std::string Status = "none";  // "none", "pending", "succeeded" or "failed"
  Cents Amount = 0;
  std::string FailureReason;
};

struct DerivedState {
  std::string State;       // "open", "paying", "completed", "abandoned" or "expired"
  std::string NextAction;  // "details", "pay", "wait", "done", "rejected" or "expired"
};

// The formula a stay of these days and slots is sold under when none is asked.
std::string DefaultFormula(Date first, Date last, std::string_view slots);

// ---- quotes ----

struct QuoteItem {
  std::string Kind;  // "line", "extra", "discount" or "rounding"
  std::string RefID;
  I18nText Label;
  std::int64_t Quantity = 0;
  Cents Amount = 0;
};

struct PromoStatus {
  std::string Code;
  std::string Status;  // "applied", "invalid" or "not_applicable"
};

struct AgreementStatus {
  std::string Code;
  std::string Name;
  std::string Requirement;
  std::string Status;  // "applied", "invalid", "quota_exhausted" or "not_applicable"
};

struct Quote {
  bool Available = true;
  std::vector<availability::Conflict> Conflicts;
  std::string Currency;
  Cents Total = 0;
  Cents DepositDue = 0;
  Cents DueNow = 0;
  Cents BalanceLater = 0;
  std::vector<QuoteItem> Items;
  std::vector<policy::Violation> Violations;
  std::optional<PromoStatus> Promo;
  std::string Plan;
  std::optional<AgreementStatus> Agreement;
};

struct Labels {
  std::map<std::string, I18nText> Packs, Extras, Zones;
};

// ---- sessions ----

struct CreateInput {
  checkout::Selection Selection;
  std::string Locale;
  std::string EmbedOrigin;
};

struct Session {
  std::string BookingID;
  std::string Token;  // only in the answer that opened the checkout
  std::string Status;
  Instant HoldExpiresAt{};
  checkout::Quote Quote;
};

// A checkout opened from a waitlist offer's hold. Within runs in the same transaction, after the
// session row, so the caller's own changes stand or fall with the booking.
struct HoldSession {
  std::string HoldID;
  std::string CustomerID;
  std::string PackID;
  std::string Locale;
  std::string ActorID;  // recorded as the customer actor's id
  std::function<void(const Context&, store::Tx&, const booking::Detail&)> Within;
};

struct CustomerInput {
  std::string FirstName, LastName, Email, Phone, Locale, AcceptTermsVersion;
  bool MarketingConsent = false;
  std::string Notes;
  std::optional<std::string> PromoCode;
  std::vector<booking::ExtraInput> Extras;
  bool ExtrasSet = false;
};

struct Confirmation {
  std::string Code;
  std::string QRPayload;
  std::string QRSVG;
  bool ManageLinkSent = false;
  std::string EmailMasked;
};

struct State {
  checkout::Labels Labels;
  booking::Detail Booking;
  store::CheckoutSession Session;
  std::string NextAction;
  checkout::Quote Quote;
  PaymentState Payment;
  std::optional<checkout::Confirmation> Confirmation;
};

struct Document {
  std::string ContentType;
  std::string Filename;
  std::string Body;
};

inline constexpr std::string_view kQRPrefix = "VELMORA:";

// ---- payment ----

struct PayInput {
  std::string Settlement;  // "online" or "at_desk"; empty: "online"
  std::string IdempotencyKey;
  std::string ReturnTo;
};

struct PayOutcome {
  std::string Mode;  // "redirect", "embedded" or "none"
  std::string Status;
  std::string RedirectURL;
  std::string ClientSecret;
  std::string PublishableKey;
  Cents Amount = 0;
  std::optional<Instant> HoldExpiresAt;
};

// ---- browsing ----

struct CatalogQuery {
  std::optional<Date> From, To;
  std::string Slots;
  std::string Formula;
  std::string ZoneID;
  std::string SpotID;
};

struct ComponentView {
  std::string Code;
  I18nText Name;
  std::int64_t Quantity = 0;
  std::string Icon;
};

struct PackView {
  store::Pack Pack;
  std::vector<ComponentView> Components;
  std::optional<Cents> FromPrice;
};

struct ExtraView {
  store::Extra Extra;
  std::optional<Cents> UnitPrice;
};

struct Catalog {
  std::vector<PackView> Packs;
  std::vector<ExtraView> Extras;
};

struct MapView {
  store::Map Map;
  std::vector<store::Spot> Spots;
  std::vector<store::MapDecoration> Decorations;
  std::map<std::string, std::string> PriceCategory;  // spot id -> category
};

struct AvailabilityQuery {
  Date From, To;
  std::string Slots;
  std::string Formula;
  std::string ZoneID;
};

struct SpotAvailability {
  std::string SpotID;
  bool Available = false;
  std::string PriceCategory;
};

struct ZoneAvailability {
  std::string ZoneID;
  std::string Mode;
  std::int64_t Available = 0;
  std::string Indicator;  // "plenty", "few", "last" or "none"
  std::optional<Cents> FromPrice;
  std::string PoolID;
  std::vector<SpotAvailability> Spots;
};

struct LegendEntry {
  std::string PriceCategory;
  I18nText Label;
  Cents FromPrice = 0;
  int Tone = 0;
};

struct Availability {
  AvailabilityQuery Query;
  std::vector<Date> ClosedDates;
  std::vector<ZoneAvailability> Zones;
  std::vector<LegendEntry> PriceLegend;
};

// The price legend with its tones: cheapest first, ties by category.
std::vector<LegendEntry> LegendTones(const std::map<std::string, Cents>& legend);
// The level of a zone's free units against its capacity.
std::string AvailabilityLevel(std::int64_t available, std::int64_t capacity);

struct CalendarQuery {
  std::string Month;  // "YYYY-MM"
  std::string Slots;
  std::string ZoneID;
};

struct CalendarDay {
  calendar::Date Date;
  std::string Status;  // "unavailable", "closed", "available", "limited" or "full"
  std::string RatePeriodCode;
};

struct RatePeriod {
  std::string Code;
  I18nText Name;
  std::string Color;
  Date StartsOn, EndsOn;
};

struct Calendar {
  std::string Month;
  std::vector<CalendarDay> Days;
  std::optional<std::vector<RatePeriod>> RatePeriods;
};

bool InSeason(const std::vector<store::Season>& seasons, Date day);
bool ClosedFor(const std::vector<store::ClosureDay>& closures, Date day, std::string_view slots);

struct Profile {
  PublicEstablishment Establishment;
  std::vector<std::string> Formulas;
  std::vector<std::string> Slots;
  int HoldMinutes = 10;
  std::vector<store::Map> Maps;
  std::vector<store::Zone> Zones;
  std::optional<Date> MinDate, MaxDate;
};

// ---- the per-request picture of what is sold online ----

struct OnlineCatalog {
  std::unordered_map<std::string, store::Zone> zones;
  std::unordered_map<std::string, store::Spot> spots;  // only those named when loading
  std::unordered_map<std::string, store::Pack> packs;
  std::unordered_map<std::string, store::Extra> extras;

  // Visible online, by sort order then code; with an id only that zone.
  std::vector<store::Zone> onlineZones(std::string_view zone_id = {}) const;
  // Active and sold on "online", by sort order then code.
  std::vector<store::Pack> onlinePacks() const;
};

// The lowest prices of one stay; immutable once built.
struct PriceTable {
  std::unordered_map<std::string, Cents> zone, category, pack, packAt, extraUnit;
};

// The price tables of the last minute, at most 512 of them.
class PriceCache {
 public:
  static constexpr std::size_t kMaxEntries = 512;
  PriceCache(std::shared_ptr<clock::Clock> clock, std::chrono::nanoseconds ttl);
  std::shared_ptr<const PriceTable> get(const std::string& key) const;
  void put(const std::string& key, std::shared_ptr<const PriceTable> table);
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const PriceTable> value;
    Instant expires;
  };
  mutable std::mutex mu_;
  std::shared_ptr<clock::Clock> clock_;
  std::chrono::nanoseconds ttl_;
  std::unordered_map<std::string, Entry> entries_;
};

// ---- ports ----

class Settings {
 public:
  virtual ~Settings() = default;
  virtual std::optional<online::TermsVersion> CurrentTerms(const Context& ctx, store::Querier& q,
                                                           const store::EstablishmentScope& scope) const = 0;
  virtual PublicEstablishment ResolvePublic(const Context& ctx, std::string_view slug) const = 0;
};

class Inventory {
 public:
  virtual ~Inventory() = default;
  virtual inventory::AvailabilityResult PublicAvailability(const Context& ctx, const store::EstablishmentScope& scope,
                                                           inventory::AvailabilityQuery q) const = 0;
};

class Pricer {
 public:
  virtual ~Pricer() = default;
  virtual pricingcfg::SimulateResult Quote(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                           const pricingcfg::SimulateInput& in) const = 0;
};

class Bookings {
 public:
  virtual ~Bookings() = default;
  virtual void Abandon(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                       const store::EstablishmentScope& scope, std::string_view booking_id) const = 0;
  virtual booking::Detail AttachCustomer(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                         const store::EstablishmentScope& scope, std::string_view booking_id,
                                         booking::OnlineCustomerInput in) const = 0;
  virtual booking::CancelResult CancelAsCustomer(const Context& ctx, const audit::Actor& actor,
                                                 const store::EstablishmentScope& scope, std::string_view booking_id,
                                                 const booking::CancelInput& in) const = 0;
  virtual booking::Detail ConfirmWithoutPayment(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                                const store::EstablishmentScope& scope,
                                                std::string_view booking_id) const = 0;
  virtual booking::Detail CreateOnline(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                       const store::EstablishmentScope& scope, booking::CreateInput in) const = 0;
  virtual booking::Detail DetailIn(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   std::string_view booking_id) const = 0;
  // At least the booking row and its lines (what decides a payment); by default the whole detail.
  virtual booking::Detail PlanDetailIn(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                       std::string_view booking_id) const {
    return DetailIn(ctx, q, scope, booking_id);
  }
  virtual booking::ChangeResult ModifyAsCustomer(const Context& ctx, const audit::Actor& actor,
                                                 const store::EstablishmentScope& scope, std::string_view booking_id,
                                                 std::optional<std::int64_t> expected,
                                                 const booking::PatchInput& in) const = 0;
  virtual booking::Detail StartPayment(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                       const store::EstablishmentScope& scope, std::string_view booking_id,
                                       Instant until) const = 0;
};

// Offered by a Bookings port that also converts waitlist holds.
class HoldBookings {
 public:
  virtual ~HoldBookings() = default;
  virtual booking::Detail CreateFromHold(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                         const store::EstablishmentScope& scope,
                                         const booking::HoldBookingInput& in) const = 0;
};

class Payments {
 public:
  virtual ~Payments() = default;
  virtual store::PaymentIntent LatestForBooking(const Context& ctx, store::Querier& q,
                                                const store::EstablishmentScope& scope,
                                                std::string_view booking_id) const = 0;
  virtual store::PaymentIntent RefundViaProvider(const Context& ctx, const store::EstablishmentScope& scope,
                                                 gateway::RefundRequest req) const = 0;
  virtual gateway::StartResult Start(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                     gateway::StartRequest req) const = 0;
};

// A manage link as the notification service issues it.
struct MagicLink {
  std::string URL;
  Instant ExpiresAt{};
};

// A manage link's token resolved to its booking.
struct MagicLinkToken {
  std::string ID;
  std::string EstablishmentID;
  std::string BookingID;
  std::string Email;
  Instant ExpiresAt{};
  std::optional<Instant> RevokedAt;
};

struct QRImage {
  std::string Body;
  std::string ContentType;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual std::string ICS(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          std::string_view booking_id, std::string_view manage_url) const = 0;
  virtual MagicLink IssueMagicLink(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   std::string_view booking_id, std::optional<std::string> text) const = 0;
  virtual QRImage QR(std::string_view text, std::string_view format) const = 0;
  virtual void RequestLink(const Context& ctx, const store::EstablishmentScope& scope, std::string_view email,
                           std::string_view booking_code) const = 0;
  virtual MagicLinkToken ResolveMagicLink(const Context& ctx, store::Querier& q,
                                          const store::EstablishmentScope& scope, std::string_view token) const = 0;
};

class SeasonPasses {
 public:
  virtual ~SeasonPasses() = default;
  virtual std::vector<store::SeasonRelease> PreviewReleaseAsCustomer(const Context& ctx, const audit::Actor& actor,
                                                                     const store::EstablishmentScope& scope,
                                                                     std::string_view booking_id,
                                                                     const pass::ReleaseInput& in) const = 0;
  virtual std::vector<store::SeasonRelease> ReleaseAsCustomer(const Context& ctx, const audit::Actor& actor,
                                                              const store::EstablishmentScope& scope,
                                                              std::string_view booking_id,
                                                              const pass::ReleaseInput& in) const = 0;
};

class RefundSender {
 public:
  virtual ~RefundSender() = default;
  virtual void SendNow(const Context& ctx, const store::EstablishmentScope& scope,
                       const std::vector<std::string>& refund_request_ids) const = 0;
};

// ---- manage area ----

struct Actions {
  bool PayBalance = false;
  bool Modify = false;
  bool Cancel = false;
  bool ReleaseDays = false;
  std::optional<Date> ModifyUntil;      // last day a change is allowed
  std::optional<Date> CancelUntilFree;  // last day cancelling gives everything back
};

struct ManageRefund {
  std::string Status;
  Cents Amount = 0;
  Instant RequestedAt{};
  std::optional<Instant> CompletedAt;
};

struct Managed {
  checkout::Labels Labels;
  checkout::Quote Quote;
  booking::Detail Booking;
  MagicLinkToken Link;
  Actions Allowed;
  std::optional<booking::RefundPreview> CancelPreview;
  std::vector<store::SeasonRelease> Releases;
  std::string QRPayload;
  std::string QRSVG;
  std::optional<ManageRefund> Refund;
};

struct CancelInput {
  bool DryRun = false;
  std::string Reason;
  std::string Settlement;  // empty, "refund", "policy" or "credit"
};

struct CancelOutcome {
  booking::CancelResult Result;
  std::string RefundStatus;  // "none", "credited", "provider_succeeded", "provider_pending" or "manual_due"
  std::optional<checkout::Managed> Managed;
};

// What the customer may do now; days are in the establishment's time zone. can_pay: a card
// payment can start now (online payment possible, no earlier attempt still open).
Actions manageActions(const store::Booking& b, Date today, bool can_pay, const policy::Rules& rules);
// What ManagePay refuses of the booking itself: a TransitionError unless it is confirmed or
// checked in, ErrNothingToPay when nothing is due; null when it would take the balance.
std::exception_ptr BalanceRefusal(const store::Booking& b);
// One summary of the requests that are not cancelled; none when nothing is left.
std::optional<ManageRefund> ManageRefundOf(const std::vector<store::RefundRequest>& requests);

// ---- manage-area changes ----

struct ModifyInput {
  checkout::Selection Selection;
  bool DryRun = false;
};

struct ModifyOutcome {
  booking::ChangeResult Result;
  Cents Fee = 0;
  std::optional<checkout::Quote> Quote;
  std::vector<policy::Violation> Violations;
  std::optional<checkout::Managed> Managed;
};

struct ReleaseDay {
  Date Day;
  std::string Slots;
};

struct ReleaseInput {
  std::vector<ReleaseDay> Days;
  bool DryRun = false;
  std::optional<pass::ReleaseRange> Range;
  std::string RangeSlots;
};

struct ReleaseOutcome {
  bool Applied = false;
  std::vector<store::SeasonRelease> Released;
  Cents Credit = 0;  // release rows are made without credit
  std::optional<checkout::Managed> Managed;
};

// ---- renewal payments through the manage link ----

// A manage link resolved for the renewal service.
struct ManageRef {
  store::EstablishmentScope Scope;
  store::Establishment Establishment;
  std::string BookingID;
  std::string LinkID;  // the customer actor's id
  bool Online = false;  // the booking's payment can be taken online
  std::string TermsVersion;  // empty: none, or unreadable
  // Why PayManagedAmount would refuse any amount now (the booking no longer held, an earlier
  // attempt still open, ...); null when it would take one.
  std::exception_ptr CardRefusal;
};

// ---- the service ----

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;  // required
  std::shared_ptr<Logger> Log;          // none: records are discarded
  std::shared_ptr<const checkout::Settings> Settings;
  std::shared_ptr<const checkout::Inventory> Inventory;
  std::shared_ptr<const checkout::Pricer> Pricer;
  std::shared_ptr<const checkout::Bookings> Bookings;
  std::shared_ptr<const checkout::Payments> Payments;  // none: no payment yet
  std::shared_ptr<const checkout::Notifier> Notifier;
  std::shared_ptr<const SeasonPasses> Passes;
  std::shared_ptr<const RefundSender> Refunds;  // may be plugged in later
  std::chrono::nanoseconds HoldTTL{0};          // zero or less: 10 minutes
  std::string BaseURL;                          // trailing "/" removed
  int CreatesPerEstablishment = 0;              // 0: default; negative: unlimited
  int LinkRequestsPerIP = 0;
  int LinkRequestsPerBooking = 0;
  int PromoAttemptsPerIP = 0;
  std::chrono::nanoseconds PriceCacheTTL{0};  // 0: 60 s; negative: no cache
};

class Service {
 public:
  explicit Service(Deps deps);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void SetRefunds(std::shared_ptr<const RefundSender> r);
  // Blocks until every background manage-link send has finished.
  void Wait();
  const Deps& Dependencies() const { return deps_; }

  // ---- browsing ----
  checkout::Profile Profile(const Context& ctx, std::string_view slug) const;
  checkout::Catalog Catalog(const Context& ctx, std::string_view slug, const CatalogQuery& q) const;
  MapView Map(const Context& ctx, std::string_view slug, std::string_view map_id) const;
  checkout::Availability Availability(const Context& ctx, std::string_view slug, AvailabilityQuery q) const;
  checkout::Calendar Calendar(const Context& ctx, std::string_view slug, const CalendarQuery& q) const;

  // ---- quotes ----
  checkout::Quote Quote(const Context& ctx, std::string_view slug, const checkout::Selection& sel) const;
  agreements::PublicAgreement GetAgreement(const Context& ctx, std::string_view slug, std::string_view code) const;

  // ---- checkout sessions ----
  checkout::Session Create(const Context& ctx, std::string_view slug, const CreateInput& in) const;
  // No rate limit; works while online booking is switched off.
  checkout::Session CreateFromHold(const Context& ctx, const store::EstablishmentScope& scope,
                                   const HoldSession& in) const;
  checkout::State State(const Context& ctx, std::string_view slug, std::string_view booking_id,
                        std::string_view token) const;
  checkout::State UpdateCustomer(const Context& ctx, std::string_view slug, std::string_view booking_id,
                                 std::string_view token, const CustomerInput& in) const;
  void Abandon(const Context& ctx, std::string_view slug, std::string_view booking_id, std::string_view token) const;
  checkout::Document Document(const Context& ctx, std::string_view slug, std::string_view booking_id,
                              std::string_view token, std::string_view format) const;

  // ---- payment ----
  PayOutcome Pay(const Context& ctx, std::string_view slug, std::string_view booking_id, std::string_view token,
                 const PayInput& in) const;

  // ---- manage area ----
  checkout::Managed Manage(const Context& ctx, std::string_view slug, std::string_view token) const;
  CancelOutcome ManageCancel(const Context& ctx, std::string_view slug, std::string_view token,
                             std::optional<std::int64_t> expected, const checkout::CancelInput& in) const;
  // The balance through the card provider; refused while an earlier attempt is still open.
  PayOutcome ManagePay(const Context& ctx, std::string_view slug, std::string_view token,
                       std::string_view idempotency_key) const;
  // kind: "ics", "qr_png" or "qr_svg".
  checkout::Document ManageDocument(const Context& ctx, std::string_view slug, std::string_view token,
                                    std::string_view kind) const;
  // Accepted alike whether or not the booking exists; the link is sent in the background.
  void RequestLink(const Context& ctx, std::string_view slug, std::string_view email, std::string_view code,
                   std::string_view client_ip) const;

  // ---- manage-area changes ----
  ModifyOutcome ManageModify(const Context& ctx, std::string_view slug, std::string_view token,
                             std::optional<std::int64_t> expected, const ModifyInput& in) const;
  ReleaseOutcome ManageRelease(const Context& ctx, std::string_view slug, std::string_view token,
                               const checkout::ReleaseInput& in) const;

  // ---- renewal payments through the manage link ----
  ManageRef ResolveManage(const Context& ctx, std::string_view slug, std::string_view token) const;
  // A card payment of amount for a booking still held; refused while an earlier attempt is open.
  PayOutcome PayManagedAmount(const Context& ctx, std::string_view slug, std::string_view token, Cents amount,
                              std::string_view idempotency_key) const;

  // Shared with the tests and benchmarks: the price table of a stay.
  std::shared_ptr<const PriceTable> priceTable(const Context& ctx, const PublicEstablishment& pe,
                                               const OnlineCatalog& cat, Date first, Date last,
                                               std::string_view slots, std::string_view formula) const;
  OnlineCatalog loadCatalog(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                            const std::vector<std::string>& spot_ids) const;

 private:
  Date today(const store::Establishment& e) const;
  // Throws the rate-limit error when the key's budget is spent; counts one unless only peeking.
  // Counted in tx when given, so that its rollback takes the attempt back.
  void allow(const Context& ctx, auth::RateLimiter* limiter, std::string_view key, bool peek = false,
             store::Querier* tx = nullptr) const;
  PublicEstablishment establishment(const Context& ctx, std::string_view slug, bool strict) const;
  std::pair<PublicEstablishment, store::CheckoutSession> session(const Context& ctx, std::string_view slug,
                                                                 std::string_view booking_id,
                                                                 std::string_view token) const;
  bool sessionAlive(const store::CheckoutSession& s, Instant at) const;
  std::optional<int> onlineMaxLeadDays(const Context& ctx, const store::EstablishmentScope& scope,
                                       const store::Establishment& e,
                                       const std::vector<store::Season>& seasons) const;

  // checkout sessions
  checkout::State state(const Context& ctx, store::Querier& q, const PublicEstablishment& pe,
                        const store::CheckoutSession& row) const;
  // The state over a detail the caller has already read.
  checkout::State state(const Context& ctx, store::Querier& q, const PublicEstablishment& pe,
                        const store::CheckoutSession& row, booking::Detail detail) const;

  // payment
  // From the booking row and its lines only.
  Plan planOf(const PublicEstablishment& pe, const OnlineCatalog& cat, const booking::Detail& b) const;
  PayOutcome providerPayment(const Context& ctx, const PublicEstablishment& pe, const booking::Detail& b,
                             std::string_view purpose, Cents amount, std::string_view return_url,
                             std::string_view locale) const;

  // quotes
  checkout::Quote quote(const Context& ctx, store::Querier& q, const PublicEstablishment& pe, Selection sel) const;
  checkout::Quote quoteOf(const Context& ctx, store::Querier& q, const PublicEstablishment& pe,
                          const booking::Detail& b) const;
  std::pair<checkout::Quote, Labels> summarize(const Context& ctx, store::Querier& q, const PublicEstablishment& pe,
                                               const booking::Detail& b) const;
  checkout::Quote quoteWith(const Context& ctx, store::Querier& q, const PublicEstablishment& pe,
                            const OnlineCatalog& cat, const booking::Detail& b, std::string_view price) const;
  // Sets agreement_id only when the agreement is to be priced.
  std::optional<AgreementStatus> quoteAgreement(const Context& ctx, store::Querier& q, const PublicEstablishment& pe,
                                                const Selection& sel, std::string& agreement_id) const;
  pricingcfg::SimulateResult priceWithAgreement(const Context& ctx, store::Querier& q, const PublicEstablishment& pe,
                                                const Selection& sel, pricingcfg::SimulateInput& in,
                                                checkout::Quote& out) const;

  // manage area
  struct ManageLink {
    PublicEstablishment Establishment;
    MagicLinkToken Link;
    booking::Detail Booking;
  };
  ManageLink link(const Context& ctx, std::string_view slug, std::string_view token) const;
  // Throws when the establishment cannot take this booking's payment online.
  void checkOnlinePayment(const PublicEstablishment& pe, const store::Booking& b) const;
  // checkOnlinePayment, then refuseOpenAttempt: whether a card payment can start now, asked alike
  // by the payments and by the pages that offer them.
  void checkCardPayment(const Context& ctx, const PublicEstablishment& pe, const store::Booking& b) const;
  // PayManagedAmount's refusals of any amount, before it writes.
  void checkManagedCard(const Context& ctx, const ManageLink& l) const;
  // ErrPaymentInProgress while a provider payment of the booking may still be paid.
  void refuseOpenAttempt(const Context& ctx, const store::EstablishmentScope& scope,
                         std::string_view booking_id) const;
  // Held while this process starts a booking's provider payment, until its attempt is stored, so
  // that a click racing it finds the attempt or the claim.
  struct paymentClaim {
    const Service* svc;
    std::string bookingID;
    paymentClaim(const Service* s, std::string id) : svc(s), bookingID(std::move(id)) {}
    paymentClaim(const paymentClaim&) = delete;
    paymentClaim& operator=(const paymentClaim&) = delete;
    ~paymentClaim();
  };
  // ErrPaymentInProgress while another request starts a payment of the booking.
  paymentClaim claimPayment(std::string_view booking_id) const;
  checkout::Managed managed(const Context& ctx, const PublicEstablishment& pe, const MagicLinkToken& link,
                            booking::Detail b) const;
  std::string sendRefunds(const Context& ctx, const store::EstablishmentScope& scope,
                          const std::vector<std::string>& ids) const;
  // The calendar file or QR image of a confirmed, checked-in or completed booking.
  checkout::Document document(const Context& ctx, const PublicEstablishment& pe, const booking::Detail& b,
                              std::string_view format, std::string_view manage_url) const;

  Deps deps_;
  std::unique_ptr<auth::RateLimiter> createLimit, linkLimitIP, linkLimitBooking, promoLimit;
  std::unique_ptr<PriceCache> prices;
  int linkSlots = 4;  // background manage-link sends allowed at once
  std::mutex linkMu;
  std::condition_variable linkCV;
  int linkRunning = 0;

  // manage area: bookings whose provider payment is being started
  mutable std::mutex payingMu;
  mutable std::set<std::string, std::less<>> paying;
};

}  // namespace velmora::checkout
