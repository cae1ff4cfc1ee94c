#pragma once
// Season passes: bookings that hold one spot for a season or a stretch of it. The service sells
// them at the desk through the booking service, lists and shows them with their released days,
// edits their notes, sets a manual price, and releases and restores half-days; the resale hook
// (Resale) credits the holder when a released half-day is sold again. Each area adds its block
// below and defines it in a .cpp of its own.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/date.h"
#include "calendar/slots.h"
#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/booking/ports.h"
#include "domain/booking/records.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "domain/event/outbox.h"
#include "domain/event/records.h"
#include "domain/inventory/service.h"
#include "domain/pricingcfg/frame.h"
#include "money/money.h"
#include "store/bookings.h"
#include "store/credit.h"
#include "store/db.h"
#include "store/page.h"
#include "store/scope.h"
#include "store/season_passes.h"
#include "store/season_releases.h"

namespace velmora::pass {

using calendar::Date;
using money::Cents;

// ---- errors: each also tests as the shared error it wraps ----

inline const establishment::ConflictError ErrCustomerReleaseNotAllowed(
    "il rilascio dei giorni dall'area cliente non è previsto dalle condizioni dell'abbonamento");
inline const establishment::ConflictError ErrOverrideClosed(
    "il prezzo di un abbonamento chiuso o annullato non può essere modificato");
inline const establishment::ConflictError ErrOverrideBelowPaid(
    "il nuovo prezzo è inferiore a quanto già pagato: registra prima un rimborso");
inline const pricingcfg::WrappingError ErrNoOverride(configerr::ErrValidationFailed,
                                                     "l'abbonamento non ha un prezzo manuale");
inline const establishment::NotFoundError ErrPassNotFound("season pass");
inline const establishment::NotFoundError ErrReleaseNotFound("season release");
inline const establishment::NotFoundError ErrEstablishmentNotFound("establishment");
inline const establishment::ConflictError ErrPassNotActive(
    "abbonamento non attivo: i giorni non possono essere rilasciati o ripristinati");
inline const establishment::ConflictError ErrAlreadyReleased("alcuni giorni sono già stati rilasciati");
inline const establishment::ConflictError ErrReleaseResold(
    "il giorno rilasciato è già stato rivenduto e non può essere revocato");
inline const establishment::ConflictError ErrReleaseRevoked("rilascio già revocato");
inline const establishment::ConflictError ErrReleasePast("il giorno rilasciato è già passato");
// Rolls a preview's transaction back; never leaves the package.
inline const errors::Sentinel ErrPreview("pass: preview");

// ---- ports, plugged in by the application ----

class Bookings {
 public:
  virtual ~Bookings() = default;
  virtual booking::Detail CreateInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                                     const store::EstablishmentScope& scope, booking::CreateInput in) const = 0;
};

class Inventory {
 public:
  virtual ~Inventory() = default;
  virtual void RemoveSeasonDays(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                const inventory::SeasonDays& days) const = 0;
  virtual void RestoreSeasonDays(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 const inventory::SeasonDays& days) const = 0;
};

class Credits {
 public:
  virtual ~Credits() = default;
  virtual void GrantCredit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           store::CustomerCredit row) const = 0;
};

struct Deps {
  store::Querier* DB = nullptr;  // the database, or a transaction (WithDB)
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;   // none with a clock: a writer on it
  std::shared_ptr<event::Outbox> Outbox;  // none with a clock: an outbox on it
  std::shared_ptr<Logger> Log;            // none: discards
  std::shared_ptr<const pass::Bookings> Bookings;
  std::shared_ptr<const pass::Inventory> Inventory;
  std::shared_ptr<const pass::Credits> Credits;
};

// ---- records ----

// Every release row of a pass, revoked ones included, by date, slot, creation and id; and the
// booking of each reselling line among them that still exists.
struct ReleaseList {
  std::vector<store::SeasonRelease> Releases;
  std::map<std::string, std::string> ResoldBookingIDs;  // line id -> booking id
};

struct Detail : ReleaseList {
  store::SeasonPassView Pass;
};

struct CreateInput {
  std::string CustomerID;
  std::string SeasonID;
  std::string SpotID;
  std::string PackID;
  std::optional<Date> StartsOn;  // none: the season's opening, or today once it has opened
  std::optional<Date> EndsOn;    // none: the season's closing
  std::string Slots;             // "AM", "PM" or "FULL"; empty: "FULL"
  std::vector<booking::ExtraInput> Extras;  // on the pass's line
  std::string NotesInternal;
  std::string RenewalOfBookingID;  // empty: not a renewal
};

// None keeps the current text; an empty text clears it.
struct UpdateInput {
  std::optional<std::string> NotesCustomer;
  std::optional<std::string> NotesInternal;
};

// ISO weekdays, 1 Monday .. 7 Sunday; a zero day is missing.
struct ReleaseRange {
  Date From;
  Date To;
  std::optional<std::vector<int>> Weekdays;  // none or empty: every day
};

struct ReleaseInput {
  std::vector<Date> Dates;
  std::string Slots;  // "AM", "PM" or "FULL"; empty: the pass's own
  std::string Note;
  std::optional<ReleaseRange> Range;
};

// ---- shared steps that need no service ----

// The "booking.modified" data of a pass: no previous status, no dates, the spot when known.
event::BookingChange bookingChange(const store::Booking& b, std::string_view spot_id);
// The principal's user id when it is a user with one.
std::optional<std::string> userID(const auth::Principal* p);

// One audit row and, when EventType is set, one event (record).
struct recordEntry {
  store::EstablishmentScope Scope;
  std::string Action;
  std::string EntityID;  // the pass
  nlohmann::json Changes = nlohmann::json::object();
  std::string EventType;  // empty: no event
  nlohmann::ordered_json EventData;
};

class Service {
 public:
  explicit Service(Deps deps);

  // The same service on another handle (a caller's transaction); this one is unchanged.
  Service WithDB(store::Querier* db) const;

  // ---- passes: list, read, sale, notes ----
  // "bookings.read"; by id, a limit of 0 or less is 50.
  store::Page<store::SeasonPassView> List(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                          const store::SeasonPassFilter& filter, std::string_view cursor,
                                          int limit) const;
  // "bookings.read".
  Detail Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
             std::string_view pass_id) const;
  ReleaseList ListReleases(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           std::string_view pass_id) const;
  // "bookings.write"; a desk booking with "season" allocations for the whole stay.
  Detail Create(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
                CreateInput in) const;
  // "bookings.write"; the notes, under the expected version when one is given.
  Detail Update(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
                std::string_view pass_id, std::optional<std::int64_t> expected, const UpdateInput& in) const;

  // ---- releases: the desk's, the holder's and its preview, revocation ----
  // "operations.run"; the new rows in plan order (none for an empty plan).
  std::vector<store::SeasonRelease> Release(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                            std::string_view establishment, std::string_view pass_id,
                                            const ReleaseInput& in) const;
  // "operations.run".
  void Revoke(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
              std::string_view pass_id, std::string_view release_id) const;
  // The manage area resolved the pass from the holder's link: no permission here.
  std::vector<store::SeasonRelease> ReleaseAsCustomer(const Context& ctx, const audit::Actor& actor,
                                                      const store::EstablishmentScope& scope,
                                                      std::string_view pass_id, const ReleaseInput& in) const;
  // The same release run in full and rolled back; the rows' ids are stored nowhere.
  std::vector<store::SeasonRelease> PreviewReleaseAsCustomer(const Context& ctx, const audit::Actor& actor,
                                                             const store::EstablishmentScope& scope,
                                                             std::string_view pass_id,
                                                             const ReleaseInput& in) const;

  // ---- manual price ----
  // "establishment.configure"; never below what was paid.
  Detail SetPriceOverride(const Context& ctx, const auth::Principal* p, std::string_view ip,
                          std::string_view establishment, std::optional<std::int64_t> expected,
                          std::string_view pass_id, Cents amount, std::string_view reason) const;
  // "establishment.configure"; back to the engine total and its deposit.
  Detail ClearPriceOverride(const Context& ctx, const auth::Principal* p, std::string_view ip,
                            std::string_view establishment, std::optional<std::int64_t> expected,
                            std::string_view pass_id) const;

 private:
  // ---- the frame: steps every area shares ----
  // The principal's scope; an unknown establishment is ErrEstablishmentNotFound.
  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view permission) const;
  // Today in the establishment's time zone (UTC when it cannot be loaded).
  Date today(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;
  // ErrPassNotFound for a missing booking or one that is no pass.
  store::SeasonPassView loadPass(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 std::string_view pass_id) const;
  // Locks the pass's booking row for the rest of the transaction, then loadPass.
  store::SeasonPassView lockPass(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 std::string_view pass_id) const;
  Detail detail(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                std::string_view pass_id) const;
  ReleaseList releaseList(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          std::string_view pass_id) const;
  void record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
              const recordEntry& e) const;

  // ---- passes ----
  // The booking request of a sale, field errors collected.
  booking::CreateInput prepareCreate(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                     const CreateInput& in) const;

  // ---- releases ----
  std::vector<store::SeasonRelease> releaseAsCustomer(const Context& ctx, const audit::Actor& actor,
                                                      const store::EstablishmentScope& scope,
                                                      std::string_view pass_id, const ReleaseInput& in,
                                                      bool preview) const;
  // Frees the planned half-days through the inventory, one call per spot, and inserts their rows;
  // the rows and the spots touched, in first-seen order.
  std::pair<std::vector<store::SeasonRelease>, std::vector<std::string>> removeReleasedDays(
      const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
      const store::SeasonPassView& pass, const std::vector<availability::DateSlot>& plan, std::string_view note,
      const std::optional<std::string>& created_by) const;

  // ---- manual price ----
  // The versioned write of both price operations; a lost race is a VersionConflictError.
  void save(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, store::Booking& b,
            Instant at) const;

  Deps deps_;
};

std::shared_ptr<Service> NewService(Deps deps);

// The new deposit of a booking for a new total, from its stored booking rules.
Cents depositFor(const store::Booking& b, Cents total);

// ---- resale: the booking service's Releases port ----

struct ResaleDeps {
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<const pass::Credits> Credits;
  std::shared_ptr<Logger> Log;  // none: discards
};

class Resale : public booking::Releases {
 public:
  explicit Resale(ResaleDeps deps);
  // Links the resellable released half-days of the spot to the line and credits each holder.
  void MarkResold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                  std::string_view line_id, std::string_view spot_id, const std::vector<Date>& days,
                  const calendar::Slots& slots) const override;
  // Unlinks what the line resold and takes the credit back.
  void UnmarkResold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                    std::string_view line_id) const override;

 private:
  ResaleDeps deps_;
};

std::shared_ptr<Resale> NewResale(ResaleDeps deps);

}  // namespace velmora::pass
