/*
 * Holds the renewal decisions that need no database: they work only from their arguments.
 * PassInterval and ValidateDeadline fix the dates of an offer, and SkipReasonOf turns a failure
 * into a reason for skipping. Open, checkOpen and PublicActions judge whether an offer can still
 * be answered, checkOpen by throwing and PublicActions by returning flags.
 */
#include "domain/availability/availability.h"
#include "domain/booking/guest_part.h"
#include "domain/policy/validate.h"
#include "domain/pricing/shift.h"
#include "domain/pricing/types.h"
#include "domain/renewal/service.h"

namespace velmora::renewal {

// A pass reaching the source season's close gets the whole target season. Otherwise its dates move
// by the difference in years and are clipped to the target. If the target opens on 10 May, a start
// moved to 5 May becomes 10 May, and an end moved to 8 May leaves nothing, hence nullopt.
std::optional<std::pair<Date, Date>> PassInterval(Date pass_start, Date pass_end, const store::Season& source,
                                                  const store::Season& target) {
  if (!pass_end.Before(source.ClosesOn)) return std::pair{target.OpensOn, target.ClosesOn};
  int years = target.Year - source.Year;
  Date moved_start = pricing::ShiftDate(pass_start, years, false);
  Date moved_end = pricing::ShiftDate(pass_end, years, true);
  Date start = pass_start.After(source.OpensOn) && !moved_start.Before(target.OpensOn) ? moved_start : target.OpensOn;
  Date end = moved_end.After(target.ClosesOn) ? target.ClosesOn : moved_end;
  if (end.Before(start)) return std::nullopt;
  return std::pair{start, end};
}

// Both bounds are exclusive. The unset instant is tested first, or it would be reported as a past
// deadline.
void ValidateDeadline(std::string_view field, Instant deadline, Instant now, Instant limit) {
  std::string f(field);
  if (deadline == Instant{}) throw configerr::Invalid(f, "Indica la scadenza della prelazione.");
  if (deadline <= now) throw configerr::Invalid(f, "La scadenza della prelazione deve essere futura.");
  if (deadline >= limit) {
    throw configerr::Invalid(f, "La scadenza della prelazione deve precedere l'apertura della nuova stagione.");
  }
}

// An empty result means the error is no known reason to skip, so the caller must not treat it as
// one.
std::optional<std::string> SkipReasonOf(const std::exception& e) {
  if (errors::As<availability::ConflictError>(e) != nullptr || errors::Is(e, availability::ErrSpotUnavailable) ||
      errors::Is(e, availability::ErrPoolExhausted)) {
    return std::string(SkipSpotUnavailable);
  }
  if (errors::Is(e, pricing::ErrNoPrice) || errors::As<policy::ViolationError>(e) != nullptr ||
      errors::Is(e, configerr::ErrValidationFailed)) {
    return std::string(SkipNoPrice);
  }
  return std::nullopt;
}

// Rethrowing is the only way to reach the exception's type; the pointer must not be null.
std::optional<std::string> SkipReasonOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return SkipReasonOf(ex);
  } catch (...) {
    return std::nullopt;
  }
}

bool Open(std::string_view status) { return status == "proposed" || status == "accepted"; }

// A deadline equal to the current instant has already passed. Accepted proposals are let through
// whatever their deadline.
void checkOpen(const store::RenewalProposal& prop, Instant at) {
  if (prop.Status == "expired") throw ErrProposalExpired;
  if (prop.Status == "proposed") {
    if (prop.DeadlineAt > at) return;
    throw ErrProposalExpired;
  }
  if (prop.Status == "accepted") return;
  throw ErrNotOpen;
}

Actions PublicActions(const ActionInputs& in) {
  Actions a;
  // A missing hold expiry counts as not live, and the deadline matters only until the offer is
  // accepted.
  bool live = Open(in.ProposalStatus) && (in.BookingStatus == "held" || in.BookingStatus == "pending_payment") &&
              in.HoldExpiresAt && *in.HoldExpiresAt > in.Now &&
              (in.ProposalStatus != "proposed" || in.DeadlineAt > in.Now);
  if (!live) return a;
  Cents due = in.Total - in.Paid;
  a.CanAccept = true;
  a.CanDecline = true;
  a.CanPayDeposit = in.Online && booking::HasDeposit({in.Total, in.DepositDue}) &&
                    booking::DueNow({in.Total, in.DepositDue}, in.Paid, booking::PayAs::Deposit) > 0;
  a.CanPayFull = in.Online && due > 0;
  // Credit is weighed against the whole unpaid amount, so it stays usable once the deposit is
  // covered.
  a.CanUseCredit = in.CreditApplicable && in.CreditAvailable > 0 && due > 0;
  return a;
}

}  // namespace velmora::renewal
