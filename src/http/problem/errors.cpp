// The error table: an ordered list of tests, the first match decides the code and the members.
// Rows whose error belongs to a service that does not exist yet stay here as comments in their
// place, so that the order holds when the service arrives.
#include <array>

#include <fmt/format.h>

#include "core/text.h"

#include "desktop/errors.h"
#include "domain/auth/auth.h"
#include "domain/availability/availability.h"
#include "domain/booking/status.h"
#include "domain/cash/service.h"  // cash sessions
#include "domain/checkout/service.h"  // the public site's checkout
#include "domain/configerr/configerr.h"
#include "domain/credit/service.h"
#include "domain/customer/service.h"
#include "domain/partner/service.h"
#include "domain/payment/service.h"
#include "domain/device/service.h"
#include "domain/notify/texts.h"  // the template editor
#include "domain/establishment/service.h"
#include "domain/gateway/webhook.h"
#include "domain/policy/validate.h"
#include "domain/pricing/types.h"
#include "domain/pricingcfg/service.h"
#include "domain/renewal/service.h"  // renewals
#include "domain/rollover/service.h"
#include "domain/setup/service.h"
#include "domain/waitlist/service.h"  // waitlist
#include "domain/ticketing/errors.h"
#include "ext/errors.h"
#include "http/api/json.h"
#include "http/problem/problem.h"
#include "reqctx/reqctx.h"
#include "store/errors.h"
#include "store/idempotency.h"

namespace velmora::http::problem {
namespace {

// One row of the table. Error calls members only after match returned true for the same e, so a
// member function may dereference what errors::As finds without a null check, provided its row's
// match tests for that very type. Both are plain function pointers: a lambda written into a row
// cannot capture anything.
struct Row {
  bool (*match)(const std::exception& e);
  std::string_view type;
  // The members taken from the error; e is the whole error passed to Error.
  void (*members)(const std::exception& e, std::vector<Option>& out) = nullptr;
};

// True when errors::Is finds at least one of the listed sentinels in e. The sentinels are template
// arguments, so that each list becomes a function of its own whose address fits Row::match.
template <const errors::Sentinel&... S>
bool IsAny(const std::exception& e) {
  return (errors::Is(e, S) || ...);
}

// For errors that carry data: the row matches on the type, and its member function calls
// errors::As again to read the fields.
template <class T>
bool AsType(const std::exception& e) {
  return errors::As<T>(e) != nullptr;
}

// The first allocation conflict along the chain decides by its own cause, not by another error
// joined beside it.
template <const errors::Sentinel& Cause>
bool ConflictOf(const std::exception& e) {
  // Null when there is no allocation conflict at all; the row then does not match, even if Cause
  // itself is in e. That case is left to the IsAny row of the same sentinel.
  const auto* c = errors::As<availability::ConflictError>(e);
  return c != nullptr && errors::Is(c->Cause(), Cause);
}

// The client gets what() of the whole error, not of the part that matched, so a row should use
// this only where that text is written for the user.
void TextDetail(const std::exception& e, std::vector<Option>& out) { out.push_back(Detail(e.what())); }

// The text is a template argument, so it has to be a named array with static storage; a string
// literal cannot be passed. That is why the details below are constants.
template <const char* Text>
void FixedDetail(const std::exception&, std::vector<Option>& out) {
  out.push_back(Detail(Text));
}

// The conflicts of an allocation: each with the one id it concerns, the half day and the reason.
void AllocationConflicts(const std::exception& e, std::vector<Option>& out) {
  // An empty id becomes nullopt, so that a missing pool, spot or zone is passed on as absent and
  // not as an empty string.
  auto text = [](const std::string& id) { return id.empty() ? std::nullopt : std::optional<std::string>(id); };
  std::vector<api::AllocationConflict> list;
  // Dereferences without a check: the rows that use this function match only when a ConflictError
  // is in e. The conflicts keep their order.
  for (const auto& c : errors::As<availability::ConflictError>(e)->Conflicts) {
    list.push_back({c.Date, text(c.PoolID), api::AllocationConflictReason(c.Reason),
                    api::Slot(std::string(calendar::SlotText(c.Slot))), text(c.SpotID), text(c.ZoneID)});
  }
  out.push_back(Conflicts(std::move(list)));
}

// Details for rows whose code does not tell the cause: "conflict", for one, is shared by a running
// backup, a currency in use, the reset guards and more, and this text is what sets them apart.
constexpr char kInvalidCursor[] = "Cursore di paginazione non valido.";
constexpr char kTOTPNotStarted[] = "Avvia prima l'attivazione della verifica in due passaggi.";
constexpr char kBackupInProgress[] = "Un backup o un ripristino è già in corso.";
constexpr char kResetPaymentsInFlight[] =
    "Ci sono pagamenti online o rimborsi ancora in corso: attendi che si concludano, poi riprova.";
constexpr char kResetFiscalRecords[] =
    "Lo stabilimento ha scontrini emessi dal registratore telematico: i documenti fiscali vanno conservati, quindi "
    "non si può azzerare. Per ripartire crea un nuovo stabilimento.";
constexpr char kResetOperationalData[] =
    "Lo stabilimento ha prenotazioni, incassi o altri dati operativi: per ricominciare va azzerato tutto.";
constexpr char kCurrencyInUse[] =
    "La valuta non si può più cambiare: lo stabilimento ha già prezzi, prenotazioni, incassi o crediti registrati "
    "nella valuta attuale.";
constexpr char kClaimLost[] =
    "La richiesta è durata oltre il tempo della sua chiave di idempotenza e una sua ripetizione l'ha "
    "sostituita: questa esecuzione non ha registrato nulla.";

}  // namespace

// Names the item that has no price and says where to add one. A target other than TargetExtra
// reads as a pack, and the category is named only when there is one. An extra on 5 August 2025
// with Slots "AM" gives "l'extra", its quoted code and "il 05/08/2025, mattina". It stands outside
// the unnamed namespaces, so that other files can call it too.
std::string NoPriceDetail(const pricing::NoPriceError& e) {
  std::string subject = (e.Target == pricing::TargetExtra ? "l'extra " : "il pack ") + Quote(e.ItemCode);
  if (!e.PriceCategory.empty()) subject += " nella categoria di prezzo " + Quote(e.PriceCategory);
  auto day = fmt::format("{:02d}/{:02d}/{}", e.Date.Day(), e.Date.Month(), e.Date.Year());
  // A value other than these three adds nothing and leaves the bare date.
  if (e.Slots == "FULL") day += ", giornata intera";
  else if (e.Slots == "AM") day += ", mattina";
  else if (e.Slots == "PM") day += ", pomeriggio";
  return fmt::format("Nessun prezzo per {} il {}: aggiungi una regola base o un prezzo fisso in Prezzi.", subject, day);
}

namespace {

// Order matters, as Error stops at the first row that matches. An error that wraps another needs
// its row ahead of the wrapped one's. Likewise a type that carries data stands ahead of its bare
// sentinel, so that a VersionConflictError brings the current version along while
// ErrVersionConflict alone gives just the code. A new row belongs before the first row that could
// also match its error.
const std::array kRows = std::to_array<Row>({
    // First: with the database away or full, whatever else the chain holds follows from that.
    {IsAny<store::ErrUnavailable>, "service_unavailable",
     [](const std::exception&, std::vector<Option>& out) { out.push_back(RetryAfter(std::chrono::seconds(5))); }},
    // 1-7, day tickets and ticket assignment:
    {IsAny<ticketing::ErrZoneFull>, "zone_full"},
    {IsAny<ticketing::ErrAssignmentConflict>, "assignment_conflict"},
    {IsAny<ticketing::ErrTicketNumberConflict>, "ticket_number_conflict"},
    {IsAny<ticketing::ErrTicketVoided>, "ticket_voided"},
    {IsAny<ticketing::ErrTicketAlreadyEntered>, "ticket_already_entered"},
    {IsAny<ticketing::ErrPriceChanged>, "price_changed"},
    {IsAny<booking::ErrTicketOwned>, "ticket_owned"},
    // 8-15, agreements, swaps, move undo, partners, customer categories:
    // Inventory: agreement quotas.
    {ConflictOf<availability::ErrAgreementQuotaExceeded>, "agreement_quota_exceeded", AllocationConflicts},
    {IsAny<availability::ErrAgreementQuotaExceeded>, "agreement_quota_exceeded"},
    // (end of 8-9)
    {[](const std::exception& e) { return errors::Is(e, pricingcfg::ErrAgreementNotApplicable); },
     "agreement_not_applicable"},
    // 11-13, swaps and move undo:
    {IsAny<booking::ErrSwapNotPossible>, "swap_conflict"},
    {IsAny<booking::ErrMoveUndoExpired>, "move_undo_expired"},
    {IsAny<booking::ErrMoveNotUndoable>, "move_undo_conflict"},
    // (end of 11-13)
    {IsAny<partner::ErrInUse>, "partner_in_use"},
    {IsAny<partner::ErrCategoryInUse>, "customer_category_in_use"},
    {AsType<notify::TemplateError>, "email_template_invalid",
     [](const std::exception& e, std::vector<Option>& out) {
       // One entry per faulty field, in the error's order; the list is moved into the option, so
       // it must not be read afterwards.
       std::vector<api::FieldError> fields;
       for (const auto& f : errors::As<notify::TemplateError>(e)->Fields()) fields.push_back({f.Field, f.Message});
       out.push_back(Fields(std::move(fields)));
     }},
    {AsType<auth::RateLimitError>, "rate_limited",
     [](const std::exception& e, std::vector<Option>& out) {
       // The wait comes from the error itself, while the rows for an unavailable store, an
       // unavailable provider and a busy store give fixed waits of 5, 30 and 1 seconds.
       out.push_back(RetryAfter(errors::As<auth::RateLimitError>(e)->RetryAfter()));
     }},
    {IsAny<checkout::ErrSessionNotFound>, "checkout_not_found"},
    // renewals
    {IsAny<renewal::ErrProposalExpired>, "renewal_expired"},
    {IsAny<waitlist::ErrOfferExpired>, "waitlist_offer_expired"},
    {IsAny<waitlist::ErrDisabled>, "waitlist_disabled"},
    {IsAny<credit::ErrInsufficientBalance>, "credit_insufficient"},
    {IsAny<rollover::ErrTargetSeasonExists>, "season_rollover_conflict"},
    // Card payments: ahead of the shared conflict row the test-mode error wraps.
    {[](const std::exception& e) { return errors::Is(e, gateway::ErrTestModeRealBooking); },
     "payment_provider_test_mode"},
    {[](const std::exception& e) { return errors::Is(e, gateway::ErrPaymentInProgress); }, "payment_in_progress"},
    {IsAny<gateway::ErrProviderUnavailable>, "payment_provider_unavailable",
     [](const std::exception&, std::vector<Option>& out) { out.push_back(RetryAfter(std::chrono::seconds(30))); }},
    {IsAny<ext::ErrInvalidWebhookSignature>, "webhook_signature_invalid"},
    {IsAny<device::ErrPairingCodeInvalid>, "pairing_code_invalid"},
    {IsAny<device::ErrDemoPairingDisabled>, "not_found"},
    {IsAny<device::ErrLANModeRequired>, "lan_mode_required"},
    // The desktop program's errors.
    {IsAny<desktop::ErrLoopbackRequired>, "loopback_required"},
    {IsAny<desktop::ErrSetupTokenInvalid>, "setup_token_invalid"},
    {IsAny<desktop::ErrSetupCompleted>, "setup_completed"},
    {IsAny<desktop::ErrBackupNotFound>, "not_found"},
    {IsAny<desktop::ErrBackupInProgress>, "conflict", FixedDetail<kBackupInProgress>},
    {IsAny<desktop::ErrInvalidSettings>, "validation_failed", TextDetail},
    // (end of the desktop program's errors)
    {IsAny<auth::ErrUnauthenticated>, "unauthorized"},
    {IsAny<auth::ErrInvalidCredentials>, "invalid_credentials"},
    {IsAny<auth::ErrTOTPRequired>, "totp_required"},
    {IsAny<auth::ErrInvalidTOTP>, "invalid_totp"},
    {IsAny<auth::ErrTOTPEnrolmentRequired>, "totp_enrolment_required"},
    {IsAny<auth::ErrTOTPAlreadyEnabled>, "totp_already_enabled"},
    {IsAny<auth::ErrTOTPNotStarted>, "conflict", FixedDetail<kTOTPNotStarted>},
    {IsAny<auth::ErrForbidden>, "forbidden"},
    {IsAny<store::ErrNotFound, establishment::ErrNoEstablishment>, "not_found"},
    {IsAny<establishment::ErrCurrencyInUse>, "conflict", FixedDetail<kCurrencyInUse>},
    {IsAny<store::ErrInvalidCursor, establishment::ErrInvalidListCursor>, "bad_request", FixedDetail<kInvalidCursor>},
    {IsAny<auth::ErrInvalidInput, auth::ErrWeakPassword, establishment::ErrInvalidSlug>, "validation_failed", TextDetail},
    // A body's members refused as it was read: each named with its message.
    {AsType<api::MemberFaultsError>, "validation_failed",
     [](const std::exception& e, std::vector<Option>& out) {
       // Gives the same members as the ValidationError row that follows, so faults found while
       // reading a body and faults found by later checks reach the client in one form.
       std::vector<api::FieldError> fields;
       for (const auto& f : errors::As<api::MemberFaultsError>(e)->Faults()) fields.push_back({f.member, f.message});
       out.push_back(Fields(std::move(fields)));
     }},
    {AsType<configerr::ValidationError>, "validation_failed",
     [](const std::exception& e, std::vector<Option>& out) {
       std::vector<api::FieldError> fields;
       for (const auto& f : errors::As<configerr::ValidationError>(e)->Fields()) fields.push_back({f.Field, f.Message});
       out.push_back(Fields(std::move(fields)));
     }},
    {IsAny<configerr::ErrValidationFailed>, "validation_failed", TextDetail},
    {AsType<configerr::VersionConflictError>, "version_conflict",
     [](const std::exception& e, std::vector<Option>& out) {
       out.push_back(CurrentVersion(errors::As<configerr::VersionConflictError>(e)->Current()));
     }},
    {IsAny<configerr::ErrVersionConflict>, "version_conflict"},
    {IsAny<configerr::ErrIfMatchRequired>, "precondition_required"},
    {AsType<configerr::SpotsAllocatedError>, "spot_has_future_allocations",
     [](const std::exception& e, std::vector<Option>& out) {
       out.push_back(SpotIDs(errors::As<configerr::SpotsAllocatedError>(e)->SpotIDs()));
     }},
    {IsAny<configerr::ErrSpotsHaveAllocations>, "spot_has_future_allocations"},
    {IsAny<configerr::ErrConfigNotFound>, "not_found"},
    {AsType<customer::DuplicateError>, "conflict",
     [](const std::exception& e, std::vector<Option>& out) {
       // d points into e, which stays alive until Error's catch block ends, and by then the answer
       // is written.
       const auto* d = errors::As<customer::DuplicateError>(e);
       out.push_back(Detail(d->Text()));
       out.push_back(ExistingCustomerID(d->ExistingID()));
     }},
    // 56-58, the guards of an establishment reset:
    {IsAny<setup::ErrPaymentsInFlight>, "conflict", FixedDetail<kResetPaymentsInFlight>},
    {IsAny<setup::ErrFiscalRecords>, "conflict", FixedDetail<kResetFiscalRecords>},
    {IsAny<setup::ErrHasOperationalData>, "conflict", FixedDetail<kResetOperationalData>},
    // (end of 56-58)
    // Ahead of the shared conflict row it wraps.
    {[](const std::exception& e) { return errors::Is(e, booking::ErrApprovalRequired); }, "approval_required"},
    {IsAny<configerr::ErrConfigConflict>, "conflict", TextDetail},
    {AsType<pricing::NoPriceError>, "no_price",
     [](const std::exception& e, std::vector<Option>& out) {
       // The typed error knows the item, the date and the half day; the bare ErrNoPrice below gets
       // the code without a detail.
       out.push_back(Detail(NoPriceDetail(*errors::As<pricing::NoPriceError>(e))));
     }},
    {IsAny<pricing::ErrNoPrice>, "no_price"},
    {AsType<policy::ViolationError>, "policy_violation",
     [](const std::exception& e, std::vector<Option>& out) {
       // The coded list and the readable detail come from the same violations. Explain reads them
       // from the error again, since list has been moved away by then.
       const auto* violation = errors::As<policy::ViolationError>(e);
       std::vector<api::PolicyViolation> list;
       for (const auto& v : violation->Violations()) list.push_back({v.Code, v.Params});
       out.push_back(Violations(std::move(list)));
       out.push_back(Detail(policy::Explain(violation->Violations(), violation->Forcible())));
     }},
    {IsAny<configerr::ErrNotImplemented>, "not_implemented"},
    // Inventory: allocation conflicts, coded by their cause.
    {ConflictOf<availability::ErrPoolExhausted>, "pool_exhausted", AllocationConflicts},
    {ConflictOf<availability::ErrOnlineQuotaExceeded>, "quota_exceeded", AllocationConflicts},
    {AsType<availability::ConflictError>, "spot_unavailable", AllocationConflicts},
    {AsType<availability::SpotUnavailableError>, "spot_unavailable",
     [](const std::exception& e, std::vector<Option>& out) {
       // This error concerns one spot, possibly on several days: a spot taken on two half days
       // gives two entries with the same id and reason, and no pool or zone.
       const auto* s = errors::As<availability::SpotUnavailableError>(e);
       std::vector<api::AllocationConflict> list;
       for (const auto& ds : s->Conflicts) {
         list.push_back({ds.Date, std::nullopt, api::AllocationConflictReason::SpotUnavailable,
                         api::Slot(std::string(calendar::SlotText(ds.Slot))), s->SpotID, std::nullopt});
       }
       out.push_back(Conflicts(std::move(list)));
     }},
    {IsAny<availability::ErrSpotUnavailable>, "spot_unavailable"},
    {IsAny<availability::ErrPoolExhausted>, "pool_exhausted"},
    {IsAny<availability::ErrOnlineQuotaExceeded>, "quota_exceeded"},
    // 70, a lapsed hold:
    {IsAny<availability::ErrHoldExpired>, "hold_expired"},
    // 71-74, booking status changes:
    {AsType<booking::TransitionError>, "invalid_transition",
     [](const std::exception& e, std::vector<Option>& out) {
       // From is the status the refused change would have left, so the client learns where the
       // booking stood.
       out.push_back(CurrentStatus(api::BookingStatus(errors::As<booking::TransitionError>(e)->From.String())));
     }},
    {IsAny<booking::ErrInvalidTransition>, "invalid_transition"},
    {AsType<booking::OutsidePeriodError>, "booking_outside_period",
     [](const std::exception& e, std::vector<Option>& out) {
       // The answer carries today's date next to the two ends of the period; ErrOutsideStay below
       // gives the same code without them.
       const auto* o = errors::As<booking::OutsidePeriodError>(e);
       out.push_back(Period(o->Today, o->StartsOn, o->EndsOn));
     }},
    {IsAny<booking::ErrOutsideStay>, "booking_outside_period"},
    // (end of 71-74)
    // 75-76, cash sessions:
    {IsAny<cash::ErrSessionClosed>, "cash_session_closed"},
    {IsAny<cash::ErrSessionAlreadyOpen>, "cash_session_already_open"},
    // (end of 75-76)
    // 77, a refund while a guaranteed refund request is open:
    {IsAny<payment::ErrRefundInProgress>, "refund_in_progress"},
    {IsAny<store::ErrBusy>, "concurrent_update",
     [](const std::exception&, std::vector<Option>& out) { out.push_back(RetryAfter(std::chrono::seconds(1))); }},
    {IsAny<store::ErrConflict>, "conflict"},
    {IsAny<store::ErrIdempotencyClaimLost>, "conflict", FixedDetail<kClaimLost>},
});

}  // namespace

// Turns a failure into the answer. A std::exception goes through kRows first, and a match is
// answered without logging anything here. What is left, including a null err and exceptions not
// derived from std::exception, is sorted into three: the client has gone, the server's stop cut
// the request short, or it is an internal error.
void Error(api::ResponseWriter& w, const api::Request& r, const Logger* log, const std::exception_ptr& err) {
  if (err) {
    try {
      std::rethrow_exception(err);
    } catch (const std::exception& e) {
      for (const auto& row : kRows) {
        if (!row.match(e)) continue;
        std::vector<Option> options;
        if (row.members != nullptr) row.members(e, options);
        // An exception thrown here or by members leaves Error: the catch (...) beside this handler
        // does not cover it.
        Write(w, &r, row.type, options);
        return;
      }
    } catch (...) {
      // no row for it: answered below as an internal error
    }
  }
  const std::string request_id = reqctx::From(r.ctx)->RequestID;
  // Comes after the table, so an error with a row keeps its code even if the request was cancelled
  // as well.
  if (ClientGone(&r, err)) {
    if (w.ClientGone()) {
      if (log != nullptr) log->Debug("request cancelled by the client", {{"request_id", request_id}});
      // No body, as nobody is there to read it; 499 just marks the status of this response.
      w.WriteHeader(499);
      return;
    }
    // Cancelled with its client still there: the server is stopping and cut it short, keeping
    // nothing of it, so the client may send it again (to another server, or this one restarted).
    if (log != nullptr) log->Info("request cut short by the server's stop", {{"request_id", request_id}});
    // The same code and the same 5 seconds as the table's first row, so a client can treat both as
    // a reason to wait and retry.
    Write(w, &r, "service_unavailable", {RetryAfter(std::chrono::seconds(5))});
    return;
  }
  // The cause is logged and kept out of the answer, which is given just the code "internal_error".
  // log may be null, here as above.
  if (log != nullptr) log->Error("request failed", {{"error", err}, {"request_id", request_id}});
  Write(w, &r, "internal_error");
}

}  // namespace velmora::http::problem
