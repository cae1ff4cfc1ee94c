// Staff record that they checked the requirement of a booking's agreement or of a customer
// category: who, when, against what, and the requirement's text as it stood.
#include "domain/auth/auth.h"
#include "domain/booking/online.h"
#include "domain/booking/service.h"
#include "domain/configerr/configerr.h"
#include "domain/partner/service.h"
#include "store/ids.h"

namespace velmora::booking {

// Stores the check through the caller's querier, so inside a transaction it commits or rolls back
// with the caller's other work. The ids and the note are read back from `choice` after
// ResolveRequirement has had it, not from the parameters.
store::RequirementVerification insertBookingVerification(const Context& ctx, store::Querier& q,
                                                         const store::EstablishmentScope& scope,
                                                         const store::Booking& b,
                                                         const std::optional<std::string>& verifier,
                                                         const std::optional<std::string>& agreement_id,
                                                         const std::optional<std::string>& category_id,
                                                         std::string_view note, Instant at) {
  partner::VerifyInput choice{agreement_id, category_id, std::string(note)};
  store::RequirementVerification v;
  v.Requirement = partner::ResolveRequirement(ctx, q, scope, choice);
  v.ID = store::NewID();
  v.Subject = "booking";
  v.BookingID = b.ID;
  v.CustomerID = b.CustomerID;
  v.AgreementID = choice.AgreementID;
  v.CustomerCategoryID = choice.CustomerCategoryID;
  v.Note = choice.Note;
  v.VerifiedByUserID = store::ExistingUser(ctx, q, verifier);
  v.VerifiedAt = at;
  store::InsertRequirementVerification(ctx, q, scope, v);
  return v;
}

// The booking's own fields stay untouched here. Going through mutate still gives the check the row
// lock, the version comparison and the permission of any other change.
Detail Service::VerifyRequirement(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                  std::string_view booking_id, VerifyInput in) const {
  return mutate(
      ctx, p, establishment, booking_id, in.ExpectedVersion, "bookings.write",
      [&](const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope, store::Booking& b) {
        if (Status(b.Status).IsTerminal()) throw ErrNotModifiable;
        // A category alone is enough and leaves the agreement empty. With neither id given, the
        // booking's own agreement is taken, and lacking that too, the input is refused.
        if (!in.AgreementID && !in.CustomerCategoryID) {
          if (!b.AgreementID) {
            throw configerr::Invalid("agreement_id", "La prenotazione non ha una convenzione da verificare.");
          }
          in.AgreementID = b.AgreementID;
        }
        std::optional<std::string> verifier;
        // Only a signed-in user is named as the verifier. With an API key or no principal the
        // field stays empty.
        if (p != nullptr && p->Kind == auth::KindUser && !p->UserID.empty()) verifier = p->UserID;
        auto v = insertBookingVerification(ctx, tx, scope, b, verifier, in.AgreementID, in.CustomerCategoryID, in.Note,
                                           deps_.Clock->Now());
        // An absent id becomes a JSON null, so the diff carries both keys whichever requirement
        // was checked.
        auto idOrNull = [](const std::optional<std::string>& id) { return id ? nlohmann::json(*id) : nlohmann::json(); };
        return outcome{"booking.modified",
                       "booking.modified",
                       {{"requirement_verified", true},
                        {"verification_id", v.ID},
                        {"agreement_id", idOrNull(v.AgreementID)},
                        {"customer_category_id", idOrNull(v.CustomerCategoryID)}},
                       std::nullopt,
                       {}};
      });
}

}  // namespace velmora::booking
