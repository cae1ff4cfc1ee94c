#pragma once
// The waitlist: customers waiting for a stay that had no free place. Staff keep the queue; the
// customer joins from the public site and answers offers through a personal link. An offer holds
// the whole stay for a limited time; the event sink offers freed places down the queue and a job
// closes offers and requests whose time has passed.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/date.h"
#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/time.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/checkout/service.h"
#include "domain/configerr/configerr.h"
#include "domain/customer/normalize.h"
#include "domain/establishment/access.h"
#include "domain/event/outbox.h"
#include "domain/inventory/service.h"
#include "domain/notify/service.h"
#include "ext/ext.h"
#include "jobs/jobs.h"
#include "store/customers.h"
#include "store/db.h"
#include "store/online_settings.h"
#include "store/page.h"
#include "store/scope.h"
#include "store/waitlist.h"

namespace velmora::waitlist {

using calendar::Date;

// ---- errors: told apart by identity through any wrapping ----

inline const establishment::ConflictError ErrNoActiveOffer("nessuna offerta attiva");
inline const establishment::ConflictError ErrTermsChanged(
    "le condizioni sono state aggiornate, rileggile e accettale di nuovo");
inline const establishment::NotFoundError ErrEstablishmentNotFound("establishment");
inline const establishment::NotFoundError ErrEntryNotFound("lista d'attesa");
inline const establishment::ConflictError ErrEntryNotActive("l'iscrizione non è più attiva");
inline const establishment::ConflictError ErrAlreadyOffered("l'iscrizione ha già un'offerta attiva");
inline const establishment::ConflictError ErrEntryChangedRetry("l'iscrizione è cambiata, riprova");
inline const establishment::ConflictError ErrRevokeFirst("revoca prima l'offerta attiva per modificare la richiesta");
inline const establishment::ConflictError ErrNoSuitableAvailability("nessuna disponibilità adatta per l'offerta");
inline const errors::Sentinel& ErrVersionConflict = configerr::ErrVersionConflict;
inline const errors::Sentinel ErrDisabled("waitlist: disabled");
inline const errors::Sentinel ErrEntryChanged("waitlist: entry changed");
inline const errors::Sentinel ErrOfferExpired("waitlist: offer expired");

inline constexpr int kMaxQuantity = 20;
inline constexpr int kMaxStayDays = 200;  // last minus first stays below this
inline constexpr std::size_t kMaxNote = 1000;
inline constexpr int kMinHoldMinutes = 5;
inline constexpr int kMaxHoldMinutes = 10080;
inline constexpr int kMaxReorder = 1000;
inline constexpr int kQueueWindow = 5000;   // entries behind Position
inline constexpr int kSinkCandidates = 50;  // per freed range
inline constexpr int kDuePerRun = 200;
inline constexpr int kMaxCandidates = 4;    // hold layouts tried per offer

// ---- ports, plugged in by the application ----

class Holds {
 public:
  virtual ~Holds() = default;
  virtual inventory::HoldView CreateHoldInTx(const Context& ctx, store::Querier& q,
                                             const store::EstablishmentScope& scope,
                                             inventory::HoldInput in) const = 0;
  virtual inventory::AvailabilityResult OfferAvailability(const Context& ctx, const store::EstablishmentScope& scope,
                                                          inventory::AvailabilityQuery q) const = 0;
  virtual void ReleaseHoldInTx(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                               std::string_view hold_id) const = 0;
};

class Checkout {
 public:
  virtual ~Checkout() = default;
  virtual checkout::Session CreateFromHold(const Context& ctx, const store::EstablishmentScope& scope,
                                           const checkout::HoldSession& in) const = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void EnqueueWaitlist(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                               const notify::WaitlistMessage& m) const = 0;
  // After the transaction that queued a message commits: delivery starts at once, not a round later.
  virtual void Wake() const = 0;
};

class Customers {
 public:
  virtual ~Customers() = default;
  virtual store::Customer ResolveOnline(const Context& ctx, store::Querier& q, const audit::Actor& actor,
                                        const store::EstablishmentScope& scope, std::string_view booking_id,
                                        std::string_view current_customer_id, customer::Input in) const = 0;
};

class Terms {
 public:
  virtual ~Terms() = default;
  // None when no version is current.
  virtual std::optional<store::TermsVersion> CurrentTerms(const Context& ctx, store::Querier& q,
                                                          const store::EstablishmentScope& scope) const = 0;
};

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;   // none with a clock: a writer on it
  std::shared_ptr<event::Outbox> Outbox;  // none with a clock: an outbox on it
  std::shared_ptr<Logger> Log;            // none: discards
  std::shared_ptr<const waitlist::Holds> Holds;
  std::shared_ptr<const waitlist::Checkout> Checkout;  // none: accepting is not implemented
  std::shared_ptr<const waitlist::Notifier> Notify;    // none: no e-mail
  std::shared_ptr<const waitlist::Customers> Customers;
  std::shared_ptr<const waitlist::Terms> Terms;        // none: a join needs no accepted terms
  std::string BaseURL;                                 // trailing "/" cut
};

// ---- records and views ----

struct Settings {
  bool Enabled = true;
  bool PublicJoin = false;
  bool AutoOffer = true;
  int OfferHoldMinutes = 120;
  std::int64_t Version = 1;
};

struct Offer : store::WaitlistOffer {
  std::string SpotLabel;
};

struct Entry : store::WaitlistEntry {
  std::string CustomerDisplayName;
  int Position = 0;  // among waiting entries, from 1; 0 when not waiting or beyond the window
  int OfferCount = 0;
  std::optional<Offer> ActiveOffer;
};

struct EntryDetail {
  Entry Item;
  std::vector<Offer> Offers;  // newest first
};

struct Filter {
  std::string Status, ZoneID, PackID;
  std::optional<Date> From, To;
  std::string Query;
};

struct Input {
  std::string CustomerID;
  Date StartsOn, EndsOn;
  std::string Slots;
  std::string PackID;
  std::string ZoneID;
  std::string SpotID;
  int Quantity = 0;
  std::string Channel;
  std::string Note;
  std::string IP;
};

struct Patch {
  std::optional<Date> StartsOn, EndsOn;
  std::optional<std::string> Slots, PackID, ZoneID, SpotID;
  std::optional<int> Quantity, Priority;
  std::optional<std::string> Note;
  std::string IP;
};

struct PublicJoinInput {
  Date StartsOn, EndsOn;
  std::string Slots;
  std::string PackID;
  std::string ZoneID;
  int Quantity = 0;
  std::string FirstName, LastName, Email, Phone, Locale;
  std::string AcceptTermsVersion;
  std::string IP;
};

struct PublicEntry {
  store::WaitlistEntry Item;
  std::string PackName, ZoneName;
  std::optional<Offer> ActiveOffer;  // shown "expired" once its time has passed
};

// Data of every waitlist event; empty members are left out.
struct EntryChange {
  std::string EntryID, OfferID, HoldID, BookingID, Channel, StartsOn, EndsOn, PackID, Cause, Reason, ExpiresAt,
      CustomerID;
};
void to_json(nlohmann::ordered_json& j, const EntryChange& c);
// The members every event of an entry carries.
EntryChange entryChange(const store::WaitlistEntry& e);

// The four known locales; anything else is "it".
std::string pickLocale(std::string_view locale);
// A token of the personal link has this shape; anything else is never looked up.
bool wellFormedToken(std::string_view token);
// First day to last day of the freed places; none without parsable days.
std::optional<std::pair<Date, Date>> freedRange(const nlohmann::json& data);

class Service : public ext::EventSink {
 public:
  explicit Service(Deps deps);

  // ---- entries and settings at the desk ----
  store::Page<Entry> List(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view cursor, int limit, Filter f) const;
  Entry Create(const Context& ctx, const auth::Principal* p, std::string_view establishment, Input in) const;
  EntryDetail Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                  std::string_view entry_id) const;
  Entry Update(const Context& ctx, const auth::Principal* p, std::string_view establishment,
               std::string_view entry_id, std::optional<std::int64_t> expected, Patch patch) const;
  void Remove(const Context& ctx, const auth::Principal* p, std::string_view establishment,
              std::string_view entry_id, std::optional<std::int64_t> expected, std::string_view ip) const;
  void Reorder(const Context& ctx, const auth::Principal* p, std::string_view establishment,
               const std::vector<std::string>& entry_ids, std::string_view ip) const;
  Settings GetSettings(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;
  Settings UpdateSettings(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::optional<std::int64_t> expected, std::string_view ip, Settings s) const;

  // ---- offers ----
  // hold zero: the settings' offer hold.
  Offer MakeOffer(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                  std::string_view entry_id, std::chrono::seconds hold, std::string_view spot_id,
                  std::string_view ip) const;
  Offer RevokeOffer(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                    std::string_view entry_id, std::string_view offer_id, std::string_view ip) const;

  // ---- the public pages: slug and personal link, no principal ----
  void Join(const Context& ctx, std::string_view slug, PublicJoinInput in) const;
  PublicEntry GetByToken(const Context& ctx, std::string_view slug, std::string_view token) const;
  void LeaveByToken(const Context& ctx, std::string_view slug, std::string_view token) const;
  checkout::Session AcceptByToken(const Context& ctx, std::string_view slug, std::string_view token) const;
  PublicEntry DeclineByToken(const Context& ctx, std::string_view slug, std::string_view token, bool leave) const;

  // ---- event sink and expiry job ----
  std::string Name() const override;
  void Handle(const Context& ctx, const ext::Event& e) override;
  // Offers and entries expired. A due offer that keeps failing is logged and passed by; the
  // failures come back joined after the run.
  int ExpireDue(const Context& ctx) const;
  // "waitlist.expire".
  std::vector<jobs::Job> Jobs() const;

  // The sink's offer loop for a freed range; the offers made. Shared with the benchmark.
  int match(const Context& ctx, const store::EstablishmentScope& scope, std::string_view cause, Date first,
            Date last, const std::vector<std::string>& freed_spots, std::string_view skip_entry,
            std::chrono::seconds hold) const;

  // The hold layouts tried for an entry, in order; at most four.
  std::vector<std::vector<store::HoldItem>> offerItems(const Context& ctx, const store::EstablishmentScope& scope,
                                                       const store::WaitlistEntry& e, std::string_view preferred,
                                                       const std::vector<std::string>& freed) const;

 private:
  struct offerRequest {
    std::string PreferredSpot;
    std::string Cause;
    std::vector<std::string> Freed;
    audit::Actor Actor;
  };

  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view permission) const;
  Settings settings(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;
  Date today(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;
  store::WaitlistEntry entry(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             std::string_view id) const;
  void validate(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, Input& in,
                Date today) const;
  store::WaitlistEntry insertEntry(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   const Input& in, std::string_view locale,
                                   const std::optional<std::string>& token_hash, const audit::Actor& actor) const;
  void remove(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
              store::WaitlistEntry e, const audit::Actor& actor, std::string_view by) const;
  std::vector<Entry> decorate(const Context& ctx, const store::EstablishmentScope& scope,
                              const std::vector<store::WaitlistEntry>& rows) const;
  std::map<std::string, std::string> spotLabels(const Context& ctx, store::Querier& q,
                                                const store::EstablishmentScope& scope,
                                                const std::vector<const store::WaitlistOffer*>& offers) const;
  Offer withLabel(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                  const store::WaitlistOffer& o) const;
  void record(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
              const audit::Actor& actor, std::string_view action, std::string_view entity_id, nlohmann::json changes,
              std::string_view event_type = {}, const EntryChange* data = nullptr) const;

  // offers
  store::WaitlistOffer offerEntry(const Context& ctx, const store::EstablishmentScope& scope,
                                  const store::WaitlistEntry& e, std::chrono::seconds hold,
                                  const offerRequest& req) const;
  store::WaitlistOffer attempt(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                               const store::WaitlistEntry& e, const std::vector<store::HoldItem>& items,
                               std::chrono::seconds hold, const offerRequest& req) const;
  void sendLink(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                const store::WaitlistEntry& e, std::string_view tmpl, std::string dedupe, std::string_view token,
                Instant expires, std::vector<std::string> spot_ids = {}) const;
  void closeOffer(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                  const store::WaitlistOffer& o, std::string_view status, const audit::Actor& actor) const;
  void reopenEntry(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                   std::string_view entry_id, Date today) const;

  // public
  store::EstablishmentScope publicScope(const Context& ctx, std::string_view slug) const;
  // Any failure is the not-found error.
  store::EstablishmentScope publicScopeOrNotFound(const Context& ctx, std::string_view slug) const;
  store::WaitlistEntry entryByToken(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    std::string_view token) const;
  PublicEntry publicEntry(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          const store::WaitlistEntry& e) const;

  // sink
  void forgetCustomer(const Context& ctx, const store::EstablishmentScope& scope, std::string_view customer_id) const;

  Deps deps_;
};

std::shared_ptr<Service> NewService(Deps deps);

// The actor of a principal's change: "system", "api_key" or "user".
audit::Actor actorOf(const auth::Principal* p, std::string_view ip);
// Whether the next hold layout is worth trying after this failure.
bool isConflict(const std::exception_ptr& e);

}  // namespace velmora::waitlist
