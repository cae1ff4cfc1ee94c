#pragma once
// Agreements, partners and groups on a booking: the checks and changes of those fields at
// creation and at a change, inside the caller's transaction. The booking is changed in memory;
// the caller writes it.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/time.h"
#include "store/bookings.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::booking {

struct GroupInput;
struct PatchInput;
struct CreateInput;
struct Detail;

// The eight group fields that are given; every invalid one is reported in one ValidationError.
// With a diff, "group_fields" lists the changed fields.
void applyGroup(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, store::Booking& b,
                const GroupInput& in, nlohmann::json* diff);

// A booking with an agreement and no partner takes the partner the agreement is made for.
void defaultPartnerFromAgreement(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 store::Booking& b);

// Sets or clears the agreement when one is given (trimmed; empty clears) and records
// "agreement_changed" when it differs.
void applyAgreementPatch(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         store::Booking& b, const std::optional<std::string>& agreement_id, nlohmann::json& diff);

// The agreement, default partner and group step of a change.
void applyPatchAffiliation(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, store::Booking& b,
                  const PatchInput& in, nlohmann::json& diff);

// Creation, before the booking row is stored and once it is priced: the agreement's partner
// unless the group names one, then the group fields (no diff) and the partner's share.
void applyCreateAffiliation(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, store::Booking& b,
                   const GroupInput& group);

// A partner's share of a fixed amount is at most the booking's total: refused on
// "partner_share.amount" otherwise.
void checkPartnerShare(const store::Booking& b);

// Creation, after the booking and its lines are stored and before the creation audit row: the
// partner and group marks of the diff, and the requirement verification when the input says the
// agreement's requirement was checked.
void afterCreateAffiliation(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                   const store::Booking& b, const CreateInput& in, const std::optional<std::string>& user_id,
                   nlohmann::json& diff, Instant now);

// An online creation's agreement code becomes its agreement id (an agreement offered online and
// valid today in the establishment's time zone); ErrAgreementNotApplicable otherwise.
void applyOnlineAgreementCode(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              CreateInput& in, Instant now);

// The agreement, partner and latest verification block of a detail; rows that are gone leave
// their block empty.
void loadAffiliationDetail(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, Detail& detail);

}  // namespace velmora::booking
