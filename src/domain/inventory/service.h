#pragma once
// The inventory: the one object through which the system takes and frees spots and pool units per
// half day, holds and blocks spots and reads availability. Every decision is the database's
// (unique spot rows, guarded counter updates, row locks), inside the caller's transaction or one
// the service opens on its own handle; all it keeps are the answers of its large reads, each
// under the establishment's stored inventory token (AnswerCache).
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/date.h"
#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/availability/availability.h"
#include "domain/auth/auth.h"
#include "domain/beachmap/service.h"
#include "domain/establishment/access.h"
#include "domain/event/outbox.h"
#include "domain/event/records.h"
#include "jobs/jobs.h"
#include "store/db.h"
#include "store/holds.h"
#include "store/page.h"
#include "store/spot_blocks.h"
#include "store/inventory_rows.h"
#include "store/pool_usage.h"
#include "store/scope.h"
#include "store/spot_allocations.h"
// reads
#include "domain/inventory/answers.h"
#include "domain/inventory/reads.h"

namespace velmora::inventory {

// Both match themselves and configerr::ErrConfigConflict.
inline const establishment::ConflictError ErrHoldNotActive("l'hold non è più attivo");
inline const establishment::ConflictError ErrSeasonDaysNotOccupied(
    "l'abbonamento non occupa tutte le mezze giornate indicate");

inline constexpr std::chrono::nanoseconds kDefaultHoldTTL = std::chrono::minutes(10);

struct Deps {
  store::Querier* DB = nullptr;  // the database, or a transaction (WithDB)
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;    // none: no audit entries
  std::shared_ptr<event::Outbox> Outbox;   // none: no events
  std::shared_ptr<Logger> Log;
  std::chrono::nanoseconds HoldTTL{};  // below 1 ns: 10 minutes
};

// What an allocation takes: "booking", "season" (a season pass) or "hold".
using Kind = std::string;
inline constexpr std::string_view KindBooking = "booking";
inline constexpr std::string_view KindSeason = "season";
inline constexpr std::string_view KindHold = "hold";

struct LineRequest {
  std::string LineID;  // the booking line; required with a booking
  std::string ZoneID;  // may be empty when SpotID is given
  std::string SpotID;
  std::string PoolID;  // a pool taken directly, alone
  std::int64_t Quantity = 0;                         // below 1 counts as 1
  std::map<std::string, std::int64_t> Components;    // tracked component code -> units
};

struct AllocateRequest {
  std::string BookingID;
  std::string HoldID;
  std::string Channel;  // "desk", "online" or "api"
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  calendar::Slots Slots;  // "AM", "PM" or "FULL"
  inventory::Kind Kind;
  std::optional<Instant> ExpiresAt;  // hold rows only
  std::vector<LineRequest> Lines;
  std::string AgreementID;
  std::vector<availability::DateSlot> Skip;  // half days of the stay not to take
  bool ByDesk = false;  // desk staff may sell a spot excluded from online sale on any channel
  // Rows of the lines' spots the caller read for this same request: not read again.
  std::vector<store::Spot> KnownSpots;
};

struct LineAllocation {
  std::string LineID;
  std::string SpotID;
  std::string AssignmentStatus;  // "assigned", "pending" or "not_applicable"
  bool operator==(const LineAllocation&) const = default;
};

// What an allocation or a release touched; ids and dates ascending, each once.
struct Allocation {
  std::vector<LineAllocation> Lines;
  // The spot rows as inserted, when the allocation wrote every one of them (not a conversion).
  std::optional<std::vector<store::SpotAllocation>> Written;
  std::int64_t SpotRows = 0;
  std::int64_t PoolRows = 0;
  std::vector<std::string> SpotIDs;
  std::vector<std::string> PoolIDs;
  std::vector<calendar::Date> Dates;
};

struct plan;
struct snapshot;
struct quotaAgreement;

struct ReleaseRequest {
  std::string BookingID;
  std::vector<std::string> LineIDs;  // empty: every line
  std::optional<calendar::Date> From;
};

// ---- holds, spot blocks and season days ----
struct HoldInput {
  std::string Channel;  // "desk", "online" or "api"; empty is "desk"
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  std::string Slots;  // "AM", "PM" or "FULL"
  std::vector<store::HoldItem> Items;
  std::string Note;
  std::chrono::nanoseconds TTL{};  // zero: the service's HoldTTL
  std::string IP;                  // client address for the audit row
};

// A hold with its status at the moment of the answer: "active", "expired", "released" or "converted".
struct HoldView : store::Hold {
  std::string Status;
};

struct ConvertHoldRequest {
  std::string HoldID;
  std::string BookingID;
  inventory::Kind Kind;  // empty: "booking"
  std::optional<Instant> ExpiresAt;
  std::vector<LineRequest> Lines;
};

struct SpotBlockInput {
  std::vector<std::string> SpotIDs;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  std::string Slots;
  std::string Reason;
  std::string IP;
};

// Half-days of one season-pass line on its spot; entries without a date or with a slot other
// than "AM" or "PM" are ignored, repeats count once.
struct SeasonDays {
  std::string BookingID;
  std::string BookingLineID;
  std::string SpotID;
  std::vector<availability::DateSlot> Days;
};

// The sweep's failure, with the holds it closed before and around it.
class SweepError : public errors::Error {
 public:
  SweepError(std::int64_t count, const errors::Error& cause)
      : errors::Error(cause.Text(), {std::make_exception_ptr(cause)}), Count(count) {}
  std::int64_t Count = 0;
};

// The message of a range whose last day comes before its first.
inline constexpr std::string_view kEndsBeforeStart = "La data finale non può precedere quella iniziale.";
// The status of a hold row at now.
std::string holdStatus(const store::Hold& h, Instant now);
// The rules of a hold request; rewrites the channel (empty is "desk") and trims the note.
void validateHold(HoldInput& in);
// The rules of a block request; sorts the spot ids without repeats and trims the reason.
void validateBlock(SpotBlockInput& in);
// ---- end of holds, spot blocks and season days ----

class Service : public beachmap::AllocationChecker {
 public:
  explicit Service(Deps deps);

  // The same service on another handle (a caller's transaction); this one is unchanged.
  Service WithDB(store::Querier* db) const;
  std::chrono::nanoseconds HoldTTL() const { return deps_.HoldTTL; }
  // The given spots with a live allocation row dated first or later, ascending.
  std::vector<std::string> SpotsWithFutureAllocations(const Context& ctx, store::Querier& q,
                                                      const store::EstablishmentScope& scope,
                                                      const std::vector<std::string>& spot_ids,
                                                      calendar::Date first) const override;

  // ---- allocation, check, confirm, release (inside the caller's transaction) ----
  Allocation Allocate(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      const AllocateRequest& req) const;
  // The conflicts the request would meet now, sorted; writes nothing. The request's own booking
  // and hold do not conflict with themselves.
  std::vector<availability::Conflict> Check(const Context& ctx, store::Querier& q,
                                            const store::EstablishmentScope& scope, const AllocateRequest& req) const;
  // ErrHoldExpired when the booking's held rows can no longer become firm.
  void Confirm(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
               std::string_view booking_id) const;
  Allocation Release(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     const ReleaseRequest& req) const;

  // ---- holds (panel) ----
  HoldView CreateHold(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                      HoldInput in) const;
  HoldView GetHold(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                   std::string_view hold_id) const;
  // Closing a hold that is no longer open succeeds and changes nothing.
  void ReleaseHold(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                   std::string_view hold_id, std::string_view ip) const;
  // Releases every open hold whose expiry has passed, each in a transaction of its own; a hold
  // that fails is passed by. Answers how many it closed; a failure is a SweepError after the run.
  std::int64_t SweepExpiredHolds(const Context& ctx) const;
  std::vector<jobs::Job> Jobs() const;
  // ---- holds for bookings and waitlist offers (inside the caller's transaction) ----
  Allocation ConvertHold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         const ConvertHoldRequest& req) const;
  // ErrHoldExpired when any of the booking's hold rows has lapsed or it holds none any more.
  void ExtendHold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                  std::string_view booking_id, Instant expires_at) const;
  HoldView CreateHoldInTx(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          HoldInput in) const;
  void ReleaseHoldInTx(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       std::string_view hold_id) const;
  // ---- spot blocks ----
  store::Page<store::SpotBlock> ListSpotBlocks(const Context& ctx, const auth::Principal* p,
                                               std::string_view establishment, std::string_view cursor, int limit,
                                               const store::SpotBlockFilter& filter) const;
  // One block per distinct spot, in ascending spot id order; all or none.
  std::vector<store::SpotBlock> CreateSpotBlocks(const Context& ctx, const auth::Principal* p,
                                                 std::string_view establishment, SpotBlockInput in) const;
  void DeleteSpotBlock(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       std::string_view block_id, std::string_view ip) const;
  // ---- season-pass days (inside the caller's transaction) ----
  void RemoveSeasonDays(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                        const SeasonDays& req) const;
  void RestoreSeasonDays(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         const SeasonDays& req) const;
  // ---- end of holds, spot blocks and season days ----
  // ---- reads: availability, spot calendar, lifeguard list, operations board, planning ----
  // "bookings.read"; slots default to "FULL", the channel to "desk".
  AvailabilityResult GetAvailability(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     AvailabilityQuery q) const;
  // The public site: always the "online" channel; kept as the large screens are (AnswerCache).
  AvailabilityResult PublicAvailability(const Context& ctx, const store::EstablishmentScope& scope,
                                        AvailabilityQuery q) const;
  // Waitlist offers: only the range is checked.
  AvailabilityResult OfferAvailability(const Context& ctx, const store::EstablishmentScope& scope,
                                       AvailabilityQuery q) const;
  // "bookings.read", else "operations.run" (then without occupant labels). No season id: the one
  // of today in the establishment's time zone, else the next to open, else the last to close.
  inventory::SpotCalendar SpotCalendar(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                       std::string_view spot_id, std::string_view season_id) const;
  // "bookings.read"; an empty slot is "FULL"; an empty map id is every map.
  Lifeguard LifeguardList(const Context& ctx, const auth::Principal* p, std::string_view establishment, Date date,
                          std::string_view slot, std::string_view map_id) const;
  OperationsDay GetOperationsDay(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 Date date, std::string_view slot, std::string_view map_id) const;
  // At most 62 days, both ends included.
  Planning GetPlanning(const Context& ctx, const auth::Principal* p, std::string_view establishment, Date from,
                       Date to, std::string_view map_id, std::string_view zone_id) const;
  // The day board, availability, planning and the lifeguard list as encoded answers: encode builds the text of a
  // fresh read. Answers are kept per establishment and question while its inventory state stands
  // (AnswerCache); on a transaction's handle nothing is kept or reused, since the transaction's
  // own writes enter that state only when it commits.
  // The board's text is written in two steps: its spots in runs side by side (Spots: the run's
  // elements, comma-separated, without brackets), then the rest (Day: day.Spots is empty, the
  // runs' texts are given in order).
  using SpotsWriter = std::function<std::string(std::vector<OperationalSpot>&&)>;
  struct DayWriter {
    SpotsWriter Spots;
    std::function<std::string(OperationsDay&&, const std::vector<std::string>& spot_runs)> Day;
  };
  // Availability likewise: each zone's text side by side, then the rest with res.Zones empty.
  struct AvailabilityWriter {
    std::function<std::string(ZoneAvailability&&)> Zone;
    std::function<std::string(AvailabilityResult&&, const std::vector<std::string>& zones)> Result;
  };
  using PlanningEncoder = std::function<std::string(Planning&&)>;
  using LifeguardEncoder = std::function<std::string(Lifeguard&&)>;
  std::shared_ptr<const std::string> OperationsDayText(const Context& ctx, const auth::Principal* p,
                                                       std::string_view establishment, Date date,
                                                       std::string_view slot, std::string_view map_id,
                                                       const DayWriter& write) const;
  std::shared_ptr<const std::string> AvailabilityText(const Context& ctx, const auth::Principal* p,
                                                      std::string_view establishment, AvailabilityQuery q,
                                                      const AvailabilityWriter& write) const;
  std::shared_ptr<const std::string> PlanningText(const Context& ctx, const auth::Principal* p,
                                                  std::string_view establishment, Date from, Date to,
                                                  std::string_view map_id, std::string_view zone_id,
                                                  const PlanningEncoder& encode) const;
  std::shared_ptr<const std::string> LifeguardText(const Context& ctx, const auth::Principal* p,
                                                   std::string_view establishment, Date date, std::string_view slot,
                                                   std::string_view map_id, const LifeguardEncoder& encode) const;
  // (end of reads)

 private:
  friend class ServiceTestPeer;

  // The owner named in an allocation event.
  struct changeIDs {
    std::string bookingID;
    std::string holdID;
    std::string blockID;
  };

  event::AllocationChange allocationChange(std::string reason, const Allocation* a,
                                           const std::function<void(changeIDs&)>& fill) const;
  // One outbox event on q, so it commits with the caller; nothing without an outbox.
  void writeEvent(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                  std::string_view type, const event::AllocationChange& change) const;
  // One audit entry on q; no principal is the system (and no address). Nothing without a writer.
  void record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
              const store::EstablishmentScope& scope, std::string_view action, std::string_view entity_type,
              std::string_view entity_id, nlohmann::json diff) const;
  // "inventory: <op>: ..."; a store not-found becomes configerr::ErrConfigNotFound. nullptr stays.
  static std::exception_ptr wrap(std::string_view op, std::exception_ptr e);
  // Runs fn and throws its failure through wrap.
  template <class F>
  static auto wrapped(std::string_view op, F&& fn) -> decltype(fn()) {
    try {
      return fn();
    } catch (...) {
      std::rethrow_exception(wrap(op, std::current_exception()));
    }
  }

  // ---- shared steps of allocation, holds, blocks and season days ----
  // Deletes the owner's rows of both tables and gives their pool and quota units back.
  Allocation releaseOwner(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          const store::AllocationOwner& owner) const;
  // Frees the expired hold rows standing on the spots or pools over from..to, with all other
  // expired hold rows of their owners.
  void reclaimExpiredHolds(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           const std::vector<std::string>& spot_ids, const std::vector<std::string>& pool_ids,
                           calendar::Date from, calendar::Date to, Instant now) const;
  // Inserts the rows; when some half days were taken, the ConflictError (ErrSpotUnavailable)
  // naming them.
  void insertSpotRows(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      const std::vector<store::SpotAllocation>& rows, calendar::Date from, calendar::Date to,
                      Instant now) const;
  // Gives back the agreement quota units of deleted booking-line rows.
  void releaseAgreementQuota(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             const std::vector<store::SpotAllocation>& spots,
                             const std::vector<store::PoolAllocation>& pools, Instant now) const;
  // ---- allocation steps (allocate.cpp) ----
  void reclaimExpired(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      const plan& p, const AllocateRequest& req, Instant now) const;
  std::vector<availability::Conflict> spotConflicts(const Context& ctx, store::Querier& q,
                                                    const store::EstablishmentScope& scope,
                                                    const std::vector<store::SpotAllocation>& rows,
                                                    calendar::Date from, calendar::Date to, Instant now) const;
  void consumePools(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, const plan& p,
                    const snapshot& snap, const AllocateRequest& req, Instant now) const;
  void checkSeatQuotas(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, const plan& p,
                       const snapshot& snap, calendar::Date from, calendar::Date to, Instant now) const;
  static Allocation summarize(const plan& p);

  // ---- agreement quotas (quotas.cpp) ----
  void enforceAgreementQuota(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             const AllocateRequest& req, const plan& p, const snapshot& snap, Instant now) const;
  static std::exception_ptr wrapAgreementErr(std::exception_ptr e);
  static std::vector<quotaAgreement> quotaAgreementsOf(const snapshot& snap);
  // Free units per zone and half day over first..last, at now.
  std::map<std::string, std::map<availability::DateSlot, std::int64_t>> freeUnits(
      const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, calendar::Date first,
      calendar::Date last, Instant now) const;

  static Allocation summarizeRows(const std::vector<store::SpotAllocation>& spots,
                                  const std::vector<store::PoolAllocation>& pools);
  static void normalize(Allocation& a);

  // ---- holds ----
  HoldView view(const store::Hold& h) const;
  store::Hold newHold(const HoldInput& in, Instant now, std::chrono::nanoseconds ttl,
                      std::optional<std::string> created_by) const;
  Allocation allocateHold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          const store::Hold& h) const;
  // Closes the hold in a transaction of its own; false when it was no longer open.
  bool closeHold(const Context& ctx, const auth::Principal* p, const store::EstablishmentScope& scope,
                 std::string_view hold_id, std::string_view ip, std::string_view reason) const;
  // Closes the hold as released on q and frees its rows, with the audit row and the event.
  bool releaseClosedHold(const Context& ctx, store::Querier& q, const auth::Principal* p,
                         const store::EstablishmentScope& scope, std::string_view hold_id, std::string_view ip,
                         nlohmann::json changes) const;
  // ---- end of holds ----
  // ---- reads ----
  // The closed half-days of from..to: closure days' slots and both halves of a day outside every season.
  ClosedSet loadCalendar(const Context& ctx, const store::EstablishmentScope& scope, Date from, Date to) const;
  // write, when given, writes each zone into zone_texts, in order, on the thread that built it
  // (zones side by side); res.Zones then stays empty. over is called once the last row is read.
  AvailabilityResult availability(const Context& ctx, const store::EstablishmentScope& scope,
                                  const AvailabilityQuery& q, const AvailabilityWriter* write = nullptr,
                                  std::vector<std::string>* zone_texts = nullptr,
                                  const std::function<void()>* over = nullptr) const;
  inventory::SpotCalendar spotCalendar(const Context& ctx, const store::EstablishmentScope& scope,
                                       std::string_view spot_id, std::string_view season_id, bool labels) const;
  Lifeguard lifeguard(const Context& ctx, const store::EstablishmentScope& scope, Date date, const Slots& slots,
                      std::string_view map_id) const;
  // Called by a build once its rows are all read: the token is then read again beside what is
  // left to do (the writing of the answer), instead of after it.
  using ReadsOver = std::function<void()>;
  // What a build of the board may hand back besides the day.
  struct dayParts {
    std::vector<store::SpotHead>* Spots = nullptr;  // the spot heads the board was built from
    const ReadsOver* Over = nullptr;                // called once the last row is read
    // Given, the spots are written in runs side by side into Texts, in order; day.Spots stays empty.
    const SpotsWriter* Write = nullptr;
    std::vector<std::string>* Texts = nullptr;
  };
  OperationsDay operationsDay(const Context& ctx, const store::EstablishmentScope& scope, Date date,
                              const Slots& slots, std::string_view map_id, const dayParts& parts) const;
  // Setup items per (booking id, line id); an extra of the whole booking goes to its first line.
  std::map<std::pair<std::string, std::string>, std::vector<SetupItem>> setupByLine(
      const Context& ctx, const store::EstablishmentScope& scope, const std::vector<store::SetupExtra>& rows) const;
  Planning planning(const Context& ctx, const store::EstablishmentScope& scope, Date from, Date to,
                    std::string_view map_id, std::string_view zone_id) const;
  // The checks of each read's question before any row is read.
  store::EstablishmentScope dayScope(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     Date date, const Slots& slots) const;
  store::EstablishmentScope availabilityScope(const Context& ctx, const auth::Principal* p,
                                              std::string_view establishment, AvailabilityQuery& q) const;
  // A text build: the rows read into a value, over called, then the value written.
  template <class Read, class Write>
  static std::string readThenWrite(const ReadsOver& over, Read&& read, Write&& write) {
    auto value = read();
    over();
    return write(std::move(value));
  }
  // A day's answer (the board, the lifeguard list) checked and kept as dayScope and answer do.
  using DayBuild = std::function<std::string(const store::EstablishmentScope&, const Slots&, const ReadsOver&)>;
  std::shared_ptr<const std::string> dayText(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, Date date, std::string_view slot,
                                             std::string_view map_id, std::string_view screen,
                                             const DayBuild& build) const;
  // The answer kept in cache under the question's parts, else the one build gives, kept for the next.
  template <class T>
  std::shared_ptr<const T> kept(AnswerCache<T>& cache, const Context& ctx, const store::EstablishmentScope& scope,
                                std::initializer_list<std::string_view> question,
                                const std::function<T(const ReadsOver&)>& build) const;
  // Every spot head of the establishment in the reads' order (store::InventorySpotHeads without
  // filters), kept while its spots token stands; read afresh inside a transaction.
  std::shared_ptr<const std::vector<store::SpotHead>> spotHeads(const Context& ctx,
                                                                const store::EstablishmentScope& scope) const;
  std::shared_ptr<const std::string> answer(const Context& ctx, const store::EstablishmentScope& scope,
                                            std::initializer_list<std::string_view> question,
                                            const std::function<std::string(const ReadsOver&)>& build) const {
    return kept(*answers_, ctx, scope, question, build);
  }
  // (end of reads)

  Deps deps_;
  std::shared_ptr<AnswerCache<std::string>> answers_;
  // The public site's availability, which the checkout reads on to price and show.
  std::shared_ptr<AnswerCache<AvailabilityResult>> public_answers_;
  std::shared_ptr<SpotHeadsCache> spot_heads_;
};

}  // namespace velmora::inventory
