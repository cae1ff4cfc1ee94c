#pragma once
// Renewals: a campaign offers this season's pass holders the same spot in a later season before
// anyone else can book it. Each proposal stands on a held booking of the target season, held
// until the campaign's deadline; the holder accepts (and pays) or declines at the desk or on the
// public renewal page, and a proposal left alone expires and frees its places. Each area adds its
// block below and defines it in a .cpp of its own.
#include <cstdint>
#include <exception>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/date.h"
#include "calendar/zone.h"
#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/time.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/booking/records.h"
#include "domain/checkout/service.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "domain/event/outbox.h"
#include "domain/notify/service.h"
#include "domain/pricingcfg/frame.h"
#include "ext/ext.h"
#include "jobs/jobs.h"
#include "money/money.h"
#include "store/db.h"
#include "store/establishments.h"
#include "store/page.h"
#include "store/renewals.h"
#include "store/scope.h"
#include "store/season_passes.h"
#include "store/seasons.h"

namespace velmora::renewal {

using calendar::Date;
using money::Cents;

// ---- errors: told apart by identity through any wrapping ----

inline const errors::Sentinel ErrSpotTaken("renewal: spot taken");
inline const errors::Sentinel ErrPassAlreadyProposed("renewal: pass already proposed");
inline const errors::Sentinel ErrProposalExpired("renewal: proposal expired");
inline const errors::Sentinel ErrNotApplicable("renewal: not applicable");
inline const establishment::ConflictError ErrNotOpen("la proposta di rinnovo non è più aperta");
inline const establishment::ConflictError ErrCampaignExists("esiste già una campagna di rinnovo per queste stagioni");
inline const establishment::ConflictError ErrSourcePassCancelled("l'abbonamento da rinnovare è stato annullato");
inline const establishment::NotFoundError ErrProposalNotFound("proposta di rinnovo");
// Operations of this package that are not there yet; answered as not implemented.
inline const pricingcfg::WrappingError ErrNotBuilt(configerr::ErrNotImplemented, "renewal: not built yet");

// ---- ports, plugged in by the application ----

class Bookings {
 public:
  virtual ~Bookings() = default;
  // Prices the request and reports the places taken; nothing is held.
  virtual booking::Quote Quote(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               booking::CreateInput in) const = 0;
  virtual booking::Detail CreateInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                                     const store::EstablishmentScope& scope, booking::CreateInput in) const = 0;
  virtual void ExtendHold(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                          const store::EstablishmentScope& scope, std::string_view booking_id,
                          Instant expires_at) const = 0;
  virtual booking::Detail EndRenewal(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                     const store::EstablishmentScope& scope, std::string_view booking_id,
                                     bool declined, std::string_view reason) const = 0;
  virtual booking::Detail ConfirmRenewal(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                         const store::EstablishmentScope& scope, std::string_view booking_id,
                                         std::string_view note) const = 0;
  virtual booking::Detail StartPayment(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                       const store::EstablishmentScope& scope, std::string_view booking_id,
                                       Instant until) const = 0;
  virtual void AcceptRenewalTerms(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                  const store::EstablishmentScope& scope, std::string_view booking_id,
                                  std::string_view terms_version) const = 0;
  virtual booking::Detail DetailIn(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   std::string_view booking_id) const = 0;
};

// The booking a manage link opens, as the checkout resolves it.
struct ManageRef {
  store::EstablishmentScope Scope;
  store::Establishment Establishment;
  std::string BookingID;
  std::string LinkID;  // the customer actor's id
  bool Online = false;  // online payment is possible for this booking
  std::string TermsVersion;  // empty: none or unreadable
  // What a card payment of any amount would be refused with now (an earlier attempt still open,
  // ...); null when PayManagedAmount would start one.
  std::exception_ptr CardRefusal;
};

// How a payment started through the checkout goes on.
using PayOutcome = checkout::PayOutcome;

class Checkout {
 public:
  virtual ~Checkout() = default;
  virtual ManageRef ResolveManage(const Context& ctx, std::string_view slug, std::string_view token) const = 0;
  virtual PayOutcome PayManagedAmount(const Context& ctx, std::string_view slug, std::string_view token,
                                      Cents amount, std::string_view idempotency_key) const = 0;
};

using Notifier = notify::RenewalNotifier;

class Credits {
 public:
  virtual ~Credits() = default;
  virtual Cents CreditBalance(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              std::string_view customer_id, Date day) const = 0;
};

class CreditApplier {
 public:
  virtual ~CreditApplier() = default;
  // At most amount; the amount paid.
  virtual Cents ApplyCreditToBooking(const Context& ctx, const store::EstablishmentScope& scope,
                                     std::string_view booking_id, Cents amount,
                                     std::string_view idempotency_key) const = 0;
};

struct Deps {
  store::Querier* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;   // none with a clock: a writer on it
  std::shared_ptr<event::Outbox> Outbox;  // none with a clock: an outbox on it
  std::shared_ptr<Logger> Log;            // none: discards
  std::shared_ptr<const renewal::Bookings> Bookings;
  std::shared_ptr<const renewal::Checkout> Checkout;
  std::shared_ptr<const renewal::Notifier> Notify;
  std::shared_ptr<const renewal::Credits> Credits;
  std::shared_ptr<const renewal::CreditApplier> CreditApplier;
  // How long a campaign's creation holds the writer per transaction (at least one pass each);
  // longer creations commit in several, so desk payments and webhooks are not kept waiting.
  Duration CreateChunk = std::chrono::milliseconds(50);
};

// ---- records and views ----

inline constexpr std::string_view SkipNotConfirmed = "not_confirmed";
inline constexpr std::string_view SkipAlreadyRenewed = "already_renewed";
inline constexpr std::string_view SkipCustomerAnonymized = "customer_anonymized";
inline constexpr std::string_view SkipSpotUnavailable = "spot_unavailable";
inline constexpr std::string_view SkipSpotInactive = "spot_inactive";
inline constexpr std::string_view SkipNoPrice = "no_price";

struct Counts {
  std::int64_t Proposed = 0;
  std::int64_t Accepted = 0;
  std::int64_t Declined = 0;
  std::int64_t Expired = 0;
  std::int64_t Converted = 0;
  std::int64_t Sent = 0;  // sent at least once, whatever the status
};

struct Campaign : store::RenewalCampaign {
  renewal::Counts Counts;
  Cents TotalAmount = 0;      // proposed, accepted and converted
  Cents ConvertedAmount = 0;  // converted
};

struct Proposal : store::RenewalProposal {
  std::string BookingCode;
  std::string BookingStatus;
  std::string CustomerDisplayName;
  bool CustomerHasEmail = false;
  std::string SpotLabel;
  std::string ZoneID;
  std::string StartsOn, EndsOn;  // YYYY-MM-DD
  std::string Slots;             // "AM", "PM" or "FULL"
  Cents PaidAmount = 0;
};

struct Skipped {
  std::string SourcePassID;
  std::string CustomerDisplayName;
  std::string SpotLabel;
  std::string Reason;  // one of the Skip* texts
  std::string Detail;  // the cause's text, empty when none
};

// What the public renewal page may do now.
struct Actions {
  bool CanAccept = false;
  bool CanDecline = false;
  bool CanPayDeposit = false;
  bool CanPayFull = false;
  bool CanUseCredit = false;
};

struct ActionInputs {
  std::string ProposalStatus;
  std::string BookingStatus;
  Instant DeadlineAt{};
  std::optional<Instant> HoldExpiresAt;
  Instant Now{};
  Cents Total = 0;
  Cents Paid = 0;
  Cents DepositDue = 0;
  bool Online = false;
  Cents CreditAvailable = 0;
  bool CreditApplicable = false;  // a credit applier is plugged in
};

struct PublicProposal : Actions {
  renewal::Proposal Proposal;  // with a partner's share, its amounts are the guest's part
  int SeasonYear = 0;
  std::string ZoneName;
  std::string PackName;
  Cents CreditAvailable = 0;
  std::string TermsVersion;
  Cents PartnerAmount = 0;  // the share agreed with the partner; 0: none
};

// ---- campaigns: creation ----

struct CreateInput {
  std::string Name;  // trimmed; empty: "Rinnovi <target year>"
  std::string SourceSeasonID;
  std::string TargetSeasonID;
  Instant DeadlineAt{};  // zero: missing
  std::vector<std::string> PassIDs;  // empty: every renewable pass of the source season
  std::string Notes;
  bool DryRun = false;
  std::string IP;
};

struct CreateResult {
  bool DryRun = false;
  renewal::Campaign Campaign;
  std::vector<Proposal> Proposals;  // made or previewed, in candidate order
  std::vector<renewal::Skipped> Skipped;
};

// ---- campaigns: changes ----

struct UpdateInput {
  std::optional<std::string> Name;
  std::optional<std::string> Notes;
  std::optional<Instant> DeadlineAt;
  bool Close = false;
  std::string IP;
};

// ---- proposals at the desk ----

// Each part optional: empty text or unset flag does not filter.
struct ProposalFilter {
  std::string Status;
  std::optional<bool> Sent;
  std::string ZoneID;
  std::string Query;
};

struct AcceptInput {
  bool Confirm = false;
  std::string Note;
  std::string IP;
};

struct BulkInput {
  std::string Action;  // "send", "accept", "decline", "release" or "extend_deadline"
  std::vector<std::string> ProposalIDs;
  std::string Status;
  bool OnlyUnsent = false;
  std::optional<Instant> DeadlineAt;
  bool Confirm = false;
  bool Force = false;
  std::string IP;
};

struct BulkFailure {
  std::string ProposalID;
  std::exception_ptr Err;
};

struct BulkResult {
  std::string Action;
  int Matched = 0;
  int Succeeded = 0;
  int Skipped = 0;
  std::vector<BulkFailure> Failed;
};

// ---- the public renewal page ----

struct PublicAcceptInput {
  std::string Payment;  // "deposit" or "full"
  bool UseCredit = false;
  std::string AcceptTermsVersion;
  std::string IdempotencyKey;  // may be empty
};

struct PublicAcceptResult {
  PublicProposal Proposal;
  Cents CreditApplied = 0;
  PayOutcome Pay;
};

// ---- pure rules ----

// The pass's stay moved onto the target season; none when nothing of it is left.
std::optional<std::pair<Date, Date>> PassInterval(Date pass_start, Date pass_end, const store::Season& source,
                                                  const store::Season& target);
// Set, after now and before limit; otherwise a ValidationError on field.
void ValidateDeadline(std::string_view field, Instant deadline, Instant now, Instant limit);
// The skip reason an error stands for; none when it must stop the caller.
std::optional<std::string> SkipReasonOf(const std::exception& e);
std::optional<std::string> SkipReasonOf(const std::exception_ptr& e);
// "proposed" and "accepted".
bool Open(std::string_view status);
Actions PublicActions(const ActionInputs& in);

class Service : public ext::EventSink {
 public:
  explicit Service(Deps deps);

  // ---- campaigns: list and read ----
  // "bookings.read"; newest first, a limit below 1 is 50; empty filters do not filter.
  store::Page<Campaign> ListCampaigns(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view target_season_id, int limit, std::string_view status,
                                      std::string_view cursor) const;
  // "bookings.read".
  Campaign GetCampaign(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       std::string_view campaign_id) const;

  // ---- campaigns: creation ----
  // "bookings.write"; one held booking per renewable pass, each in a savepoint of its own; a
  // dry run prices every candidate and writes nothing.
  CreateResult CreateCampaign(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                              CreateInput in) const;

  // ---- campaigns: changes ----
  // "bookings.write"; name, notes, deadline (holds move with it) and closing, in one transaction.
  Campaign UpdateCampaign(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view campaign_id, std::optional<std::int64_t> expected,
                          UpdateInput in) const;

  // ---- proposals at the desk ----
  // "bookings.read".
  store::Page<Proposal> ListProposals(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view campaign_id, int limit, const ProposalFilter& filter,
                                      std::string_view cursor) const;
  Proposal GetProposal(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       std::string_view proposal_id) const;
  // "bookings.write".
  Proposal Accept(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                  std::string_view proposal_id, std::optional<std::int64_t> expected, const AcceptInput& in) const;
  Proposal Decline(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                   std::string_view proposal_id, std::optional<std::int64_t> expected, std::string_view reason,
                   std::string_view ip) const;
  Proposal Send(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                std::string_view proposal_id, std::string_view ip) const;
  // One transaction per proposal; their failures land in the result.
  BulkResult Bulk(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                  std::string_view campaign_id, const BulkInput& in) const;

  // ---- the public renewal page: the manage link is the credential ----
  PublicProposal GetByToken(const Context& ctx, std::string_view slug, std::string_view token) const;
  PublicAcceptResult AcceptByToken(const Context& ctx, std::string_view slug, std::string_view token,
                                   const PublicAcceptInput& in) const;
  PublicProposal DeclineByToken(const Context& ctx, std::string_view slug, std::string_view token,
                                std::string_view reason) const;

  // ---- sync job and event sink ----
  // At most 200 proposals, one transaction each; the number changed.
  int Sync(const Context& ctx) const;
  // "renewals.sync".
  std::vector<jobs::Job> Jobs() const;
  // "renewal".
  std::string Name() const override;
  void Handle(const Context& ctx, const ext::Event& e) override;

  // ---- the frame: steps every area shares ----
 private:
  // The caller's scope; no principal is "auth: unauthenticated".
  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view permission) const;
  // The zone of the establishment; UTC when it cannot be loaded.
  calendar::Zone zoneOf(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;

  // One proposal change: its audit row and, with an event type, its outbox event.
  struct changeEntry {
    audit::Actor Actor;
    std::string Action;
    const store::RenewalProposal* Proposal = nullptr;
    std::optional<nlohmann::json> Diff;
    std::string EventType;  // empty: no event
    std::string Channel;    // empty: none in the event
  };
  void record(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
              const changeEntry& c) const;
  // Versioned save; no matching row is a VersionConflictError with the version read.
  void saveProposal(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                    store::RenewalProposal& prop, std::int64_t version_read, Instant at) const;
  // ErrSourcePassCancelled unless the pass is confirmed, checked in or completed.
  void sourceRenewable(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       const store::RenewalProposal& prop) const;
  Proposal proposalView(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                        const store::RenewalProposal& prop) const;
  // One statistics read for all.
  std::vector<Campaign> campaignViews(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                      const std::vector<store::RenewalCampaign>& campaigns) const;
  Campaign campaignView(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                        const store::RenewalCampaign& campaign) const;

  // ---- campaigns: creation ----
  struct candidate {
    store::SeasonPassView Pass;
    booking::CreateInput Request;
  };
  struct validated {
    std::string Name, Notes;
    store::Season Source, Target;
    Instant DeadlineAt{};
  };
  validated validateCreate(const Context& ctx, const store::EstablishmentScope& scope, CreateInput& in) const;
  void candidates(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                  const validated& v, const CreateInput& in, std::vector<candidate>& out,
                  std::vector<Skipped>& skipped) const;
  void dryRun(const Context& ctx, const auth::Principal* p, std::string_view establishment, const validated& v,
              const std::vector<candidate>& cands, CreateResult& out) const;
  // The candidates are read inside the first transaction, so a racing creation's proposals are
  // seen; the proposals follow in transactions of at most CreateChunk each.
  void create(const Context& ctx, const auth::Principal* p, const store::EstablishmentScope& scope,
              const validated& v, const CreateInput& in, CreateResult& out) const;
  // After a failure past the first transaction: the committed proposals' bookings expired, the
  // campaign and its proposals deleted.
  void undoCreate(const Context& ctx, const auth::Principal* p, const store::EstablishmentScope& scope,
                  const store::RenewalCampaign& campaign, const std::vector<Proposal>& made,
                  std::string_view ip) const;
  Proposal proposeIn(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                     const store::EstablishmentScope& scope, const store::RenewalCampaign& campaign,
                     const candidate& c, std::string_view ip) const;

  // ---- campaigns: changes, and the proposal steps others reuse ----
  int moveDeadline(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                   const audit::Actor& actor, const store::RenewalCampaign& campaign, Instant deadline,
                   Instant at) const;
  int closeOpen(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                const audit::Actor& actor, const store::RenewalCampaign& campaign, Instant at) const;
  // On a proposal the caller has locked, in the caller's transaction.
  void expire(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, const audit::Actor& actor,
              store::RenewalProposal& prop, std::string_view reason, Instant at) const;
  void extend(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, const audit::Actor& actor,
              store::RenewalProposal& prop, Instant deadline, Instant at) const;

  // ---- proposals at the desk ----
  using lockedStep = std::function<void(store::Tx& tx, store::RenewalProposal& prop, Instant at)>;
  // Locks the proposal, checks the expected version, runs step and answers the view; one transaction.
  Proposal change(const Context& ctx, const store::EstablishmentScope& scope, std::string_view proposal_id,
                  std::optional<std::int64_t> expected, const lockedStep& step) const;
  void acceptLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                    const audit::Actor& actor, store::RenewalProposal& prop, const AcceptInput& in, Instant at) const;
  void declineLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                     const audit::Actor& actor, store::RenewalProposal& prop, std::string_view reason,
                     std::string_view channel, Instant at) const;
  void sendLocked(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                  const audit::Actor& actor, store::RenewalProposal& prop, Instant at) const;
  void bulkOne(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, const audit::Actor& actor,
               store::RenewalProposal& prop, const BulkInput& in, Instant at) const;

  // ---- the public renewal page ----
  struct linked {
    ManageRef ref;
    store::RenewalProposal prop;
  };
  linked resolve(const Context& ctx, std::string_view slug, std::string_view token) const;
  std::pair<PublicProposal, ActionInputs> publicView(const Context& ctx, store::Querier& q, const linked& l) const;
  // What the acceptance with this choice refuses before it writes; the credit it would take. The
  // page offers a choice only when this lets it through.
  Cents acceptable(const Context& ctx, const linked& l, const ActionInputs& in, std::string_view payment,
                   bool use_credit) const;
  void confirmFree(const Context& ctx, const linked& l, const audit::Actor& actor) const;

  // ---- sync job and event sink ----
  // Whether the proposal changed.
  bool syncOne(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
               std::string_view proposal_id, Instant at) const;

  Deps deps_;
};

std::shared_ptr<Service> NewService(Deps deps);

// ---- shared steps that need no service ----

// Sets the status and, unless a conversion follows an earlier answer, the answer's time and channel.
void respond(store::RenewalProposal& prop, std::string_view status, std::string_view channel, Instant at);
// The instant the day begins in the zone.
Instant midnight(Date day, const calendar::Zone& zone);
// The view of a proposal's display row.
Proposal toProposal(const store::RenewalProposalRow& row);
// The open rule: ErrProposalExpired for an expired or lapsed one, ErrNotOpen for a settled one.
void checkOpen(const store::RenewalProposal& prop, Instant at);

}  // namespace velmora::renewal
