/*
 * Applies and loads what ties a booking to others: its agreement, partner, group and party
 * details, and the partner's share and stay. The functions for creating and patching change the
 * booking in memory and leave storing it to the caller. The agreement is settled first, since it
 * can supply the partner, and the group input follows, because a share needs a partner. An absent
 * input leaves its field alone, while an empty one usually clears it. The detail loader reads the
 * agreement, the partner and the latest verification back for display.
 */
#include "domain/booking/groups.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/freetext.h"
#include "core/text.h"
#include "calendar/zone.h"
#include "domain/agreements/agreements.h"
#include "domain/booking/online.h"
#include "domain/booking/service.h"
#include "domain/configerr/configerr.h"
#include "domain/customer/normalize.h"
#include "store/establishments.h"
#include "store/found.h"
#include "store/users.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/partners.h"
#include "store/pricing_rules.h"
#include "store/types.h"

namespace velmora::booking {

namespace {

constexpr std::size_t kGroupNameMax = 100;
constexpr std::size_t kGroupOriginMax = 200;
constexpr std::int64_t kPartyMax = 999;
constexpr std::size_t kGuestNameMax = 100;
constexpr std::size_t kGuestsMax = 50;
// Percent shares are counted in hundredths of a percent, so 10000 is 100 percent and 1250 is 12.5.
constexpr std::int64_t kPercentMax = 10000;

// The row get reads, or none when the id names no row of the establishment; another failure is
// "<prefix>: <cause>".
template <class Get>
auto findOrNone(std::string_view id, std::string_view prefix, Get get) -> std::optional<decltype(get())> {
  // An id that cannot be valid counts as not found without a query.
  if (!store::PlausibleID(id)) return std::nullopt;
  return errors::Prefixed(prefix, [&] { return store::IfFound(get); });
}

std::optional<store::Partner> findPartner(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                          std::string_view id) {
  return findOrNone(id, "booking: partner", [&] { return store::GetPartner(ctx, q, scope, id); });
}

std::optional<store::Agreement> findAgreement(const Context& ctx, store::Querier& q,
                                              const store::EstablishmentScope& scope, std::string_view id) {
  return findOrNone(id, "booking: agreement", [&] { return store::GetAgreement(ctx, q, scope, id); });
}

// A text with its runs of white space made one blank, none at the ends.
std::string normalised(std::string_view s) { return customer::collapseSpaces(s); }

// The text is normalised before it is measured, so "  Gruppo   Nord " counts as the 11 characters
// of "Gruppo Nord". A refused text leaves the field as it was and adds an error. The name is added
// to changed only when the normalised text differs from the stored one.
void applyText(const std::optional<std::string>& given, std::string& field, std::size_t max, std::string_view name,
               configerr::ValidationError& errs, std::vector<std::string>& changed) {
  if (!given) return;
  auto text = normalised(*given);
  if (RuneCount(text) > max) {
    errs.Add(std::string(name), fmt::format("Massimo {} caratteri.", max));
    return;
  }
  if (HasControlChars(text)) {
    errs.Add(std::string(name), kControlCharsMessage);
    return;
  }
  if (text != field) changed.emplace_back(name);
  field = std::move(text);
}

// Zero is a valid count and differs from an unset field, so giving 0 for the first time is
// recorded as a change.
void applyParty(const std::optional<std::int64_t>& given, std::optional<std::int64_t>& field, std::string_view name,
                configerr::ValidationError& errs, std::vector<std::string>& changed) {
  if (!given) return;
  if (*given < 0 || *given > kPartyMax) {
    errs.Add(std::string(name), fmt::format("Tra 0 e {}.", kPartyMax));
    return;
  }
  if (field != *given) changed.emplace_back(name);
  field = *given;
}

}  // namespace

// Gathers errors from all the fields and throws them together at the end. The booking is changed
// along the way, so after a throw it can hold part of the input and must not be stored.
void applyGroup(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, store::Booking& b,
                const GroupInput& in, nlohmann::json* diff) {
  configerr::ValidationError errs;
  std::vector<std::string> changed;

  if (in.PartnerID) {
    auto id = std::string(TrimSpace(*in.PartnerID));
    if (!id.empty()) {
      auto partner = findPartner(ctx, q, scope, id);
      if (!partner) {
        // An inactive partner is refused only when it is new to the booking; one the booking
        // already has may be sent again.
        errs.Add("partner_id", "Partner inesistente.");
      } else if (!partner->Active && b.PartnerID != partner->ID) {
        errs.Add("partner_id", "Partner non attivo.");
      } else {
        if (b.PartnerID != partner->ID) changed.emplace_back("partner_id");
        b.PartnerID = partner->ID;
      }
    } else if (b.PartnerID) {
      changed.emplace_back("partner_id");
      b.PartnerID.reset();
    }
  }

  applyText(in.GroupName, b.GroupName, kGroupNameMax, "group_name", errs, changed);
  applyText(in.GroupOrigin, b.GroupOrigin, kGroupOriginMax, "group_origin", errs, changed);
  applyParty(in.PartyAdults, b.PartyAdults, "party_adults", errs, changed);
  applyParty(in.PartyChildren, b.PartyChildren, "party_children", errs, changed);

  if (in.GuestNames) {
    std::vector<std::string> kept;
    bool ok = true;
    for (const auto& raw : *in.GuestNames) {
      auto name = normalised(raw);
      // Blank names are dropped before the count, so 52 entries with two blank ones make 50 and
      // pass.
      if (name.empty()) continue;
      if (RuneCount(name) > kGuestNameMax) {
        errs.Add("guest_names", fmt::format("Ogni nome al massimo {} caratteri.", kGuestNameMax));
        ok = false;
        // The first bad name ends the loop, so the list gives one error however many names are
        // wrong. The stored names then stay as they were.
        break;
      }
      if (HasControlChars(name)) {
        errs.Add("guest_names", kControlCharsMessage);
        ok = false;
        break;
      }
      kept.push_back(std::move(name));
    }
    if (ok && kept.size() > kGuestsMax) {
      errs.Add("guest_names", fmt::format("Al massimo {} nomi.", kGuestsMax));
      ok = false;
    }
    if (ok) {
      // Unlike the texts, an accepted list is recorded as changed even when it equals the stored
      // one.
      changed.emplace_back("guest_names");
      if (kept.empty()) {
        b.GuestNames.reset();  // stored as none when empty
      } else {
        b.GuestNames = std::move(kept);
      }
    }
  }

  if (in.PartnerShare) {
    const auto& share = *in.PartnerShare;
    bool ok = true;
    // "none" and "full" carry no value, so an old one is cleared along with the type; otherwise a
    // former amount would remain beside the new type.
    if (share.Type.empty() || share.Type == "none") {
      b.PartnerShareType.reset();
      b.PartnerShareValue.reset();
    } else if (share.Type == "full") {
      b.PartnerShareType = "full";
      b.PartnerShareValue.reset();
    } else if (share.Type == "amount") {
      // Only the lower limit is tested here; checkPartnerShare compares the amount with the
      // booking's total.
      if (share.Value < 1) {
        errs.Add("partner_share.amount", "Importo maggiore di zero (in centesimi).");
        ok = false;
      } else {
        b.PartnerShareType = "amount";
        b.PartnerShareValue = share.Value;
      }
    } else if (share.Type == "percent") {
      if (share.Value < 1 || share.Value > kPercentMax) {
        errs.Add("partner_share.percent", "Percentuale tra 0 e 100.");
        ok = false;
      } else {
        b.PartnerShareType = "percent";
        b.PartnerShareValue = share.Value;
      }
    } else {
      errs.Add("partner_share.type", "Usa none, full, percent o amount.");
      ok = false;
    }
    if (ok) changed.emplace_back("partner_share");
  }

  if (in.PartnerStay) {
    const auto& stay = *in.PartnerStay;
    // Two empty dates clear the stay, and one alone is an error. Equal dates pass, which allows a
    // stay of a single day.
    if (stay.From.IsZero() && stay.To.IsZero()) {
      b.PartnerStayFrom = {};
      b.PartnerStayTo = {};
      changed.emplace_back("partner_guest_stay");
    } else if (stay.From.IsZero() || stay.To.IsZero() || stay.To.Before(stay.From)) {
      errs.Add("partner_guest_stay", "Indica dal e al, con la fine non prima dell'inizio.");
    } else {
      b.PartnerStayFrom = stay.From;
      b.PartnerStayTo = stay.To;
      changed.emplace_back("partner_guest_stay");
    }
  }

  // Looks at the booking after all the changes, whether they came from this input or earlier. A
  // partner taken from the agreement satisfies it, and removing the partner while a share remains
  // is refused.
  if (b.PartnerShareType && !b.PartnerID) {
    errs.Add("partner_share", "La quota a carico del partner richiede il partner.");
  }
  errs.ThrowIfAny();
  // Creation passes no diff; a patch gets the key only when something changed.
  if (diff && !changed.empty()) (*diff)["group_fields"] = changed;
}

namespace {
void partnerFrom(const store::Agreement& a, store::Booking& b) {
  // A partner already on the booking wins, and the agreement supplies one only when its target is
  // "partner".
  if (!b.PartnerID && a.PartnerID && a.Target == "partner") b.PartnerID = a.PartnerID;
}
}  // namespace

void defaultPartnerFromAgreement(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 store::Booking& b) {
  if (!b.AgreementID || b.PartnerID) return;
  // An agreement that cannot be found leaves the booking without a partner and raises no error.
  if (auto a = findAgreement(ctx, q, scope, *b.AgreementID)) partnerFrom(*a, b);
}

// An absent id keeps the agreement, a blank one removes it and another must name an existing
// agreement.
void applyAgreementPatch(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         store::Booking& b, const std::optional<std::string>& agreement_id, nlohmann::json& diff) {
  if (!agreement_id) return;
  auto id = std::string(TrimSpace(*agreement_id));
  auto previous = b.AgreementID.value_or("");
  // Sending the current id again returns before the lookup, so it adds nothing to the diff.
  if (id == previous) return;
  if (!id.empty()) {
    auto a = findAgreement(ctx, q, scope, id);
    if (!a) throw configerr::Invalid("agreement_id", "Convenzione inesistente.");
    b.AgreementID = a->ID;
  } else {
    b.AgreementID.reset();
  }
  // An empty string stands for no agreement on either side.
  diff["agreement_changed"] = {{"from", previous}, {"to", b.AgreementID.value_or("")}};
}

void applyPatchAffiliation(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, store::Booking& b,
                  const PatchInput& in, nlohmann::json& diff) {
  applyAgreementPatch(ctx, q, scope, b, in.AgreementID, diff);
  // A partner given in the same patch, even a blank one, stops the agreement from supplying its
  // own. This must run before applyGroup, whose share check needs the partner in place.
  if (in.AgreementID && !in.Group.PartnerID) defaultPartnerFromAgreement(ctx, q, scope, b);
  applyGroup(ctx, q, scope, b, in.Group, &diff);
}

void applyCreateAffiliation(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, store::Booking& b,
                   const GroupInput& group) {
  // The booking row names its agreement: an unknown one is the caller's mistake, told before the
  // insert fails on the foreign key.
  if (b.AgreementID) {
    auto a = findAgreement(ctx, q, scope, *b.AgreementID);
    if (!a) throw configerr::Invalid("agreement_id", "Convenzione inesistente.");
    if (!group.PartnerID) partnerFrom(*a, b);
  }
  applyGroup(ctx, q, scope, b, group, nullptr);
  // Compares against b.TotalAmount, so the booking must be priced before this function is called.
  checkPartnerShare(b);
}

// Limits only shares of a fixed amount, and the full total is still allowed: with a total of 5000
// cents, 5000 passes and 5001 is refused.
void checkPartnerShare(const store::Booking& b) {
  if (b.PartnerShareType != "amount" || !b.PartnerShareValue || *b.PartnerShareValue <= b.TotalAmount) return;
  throw configerr::Invalid("partner_share.amount",
                           fmt::format("Non può superare il prezzo della prenotazione ({} centesimi).", b.TotalAmount));
}

void afterCreateAffiliation(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                   const store::Booking& b, const CreateInput& in, const std::optional<std::string>& user_id,
                   nlohmann::json& diff, Instant now) {
  if (b.PartnerID) diff["partner_id"] = *b.PartnerID;
  if (!b.GroupName.empty()) diff["group"] = true;
  // A verified requirement belongs to an agreement, so without one the flag has no effect.
  if (!in.RequirementVerified || !b.AgreementID) return;
  auto v = insertBookingVerification(ctx, q, scope, b, user_id, b.AgreementID, std::nullopt, "", now);
  diff["requirement_verified"] = v.ID;
}

// Replaces a code typed by the customer with the agreement's id in the input, overwriting an id
// already there. A blank code leaves the input unchanged.
void applyOnlineAgreementCode(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              CreateInput& in, Instant now) {
  auto code = std::string(TrimSpace(in.AgreementCode));
  if (code.empty()) return;
  store::Establishment e =
      errors::Prefixed("booking: establishment", [&] { return store::GetEstablishment(ctx, q, scope); });
  std::optional<calendar::Zone> zone =
      errors::Prefixed("booking: timezone", [&] { return calendar::RequireZone(e.Timezone); });
  try {
    // The agreement is looked up with the current time in the establishment's time zone, so the
    // local day counts even where the UTC date differs.
    in.AgreementID = agreements::OnlineAgreement(ctx, q, scope, code, calendar::In(now, *zone)).Agreement.ID;
  } catch (...) {
    // An unknown code becomes ErrAgreementNotApplicable; other failures pass through unchanged.
    if (errors::Is(std::current_exception(), agreements::ErrAgreementCodeUnknown)) throw ErrAgreementNotApplicable;
    throw;
  }
}

void loadAffiliationDetail(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, Detail& detail) {
  const auto& b = detail.Booking;
  // Cleared first, so nothing from an earlier load remains when a lookup finds nothing.
  detail.Affiliation = {};
  if (b.AgreementID) {
    if (auto a = findAgreement(ctx, q, scope, *b.AgreementID)) {
      AgreementRef ref{a->ID, a->Code, a->Name, a->PartnerID, a->PartnerName, a->Requirement};
      if (a->PartnerID) {
        // The partner's current name when it can be read; the agreement's own otherwise.
        try {
          // A failure here is swallowed because the agreement already gives a name to show. The
          // lookup of the booking's own partner below has no such fallback and lets its errors
          // out.
          if (auto p = findPartner(ctx, q, scope, *a->PartnerID)) ref.PartnerName = p->Name;
        } catch (...) {
          // the agreement's own name stands
        }
      }
      detail.Affiliation.Agreement = std::move(ref);
    }
  }
  if (b.PartnerID) {
    if (auto p = findPartner(ctx, q, scope, *b.PartnerID)) detail.Affiliation.Partner = PartnerRef{p->ID, p->Name, p->Kind};
  }
  errors::Prefixed("booking: verification", [&] {
    auto latest = store::LatestBookingVerifications(ctx, q, scope, {b.ID});
    // A booking without a verification has no entry in the map and keeps the field empty.
    if (auto it = latest.find(b.ID); it != latest.end()) {
      detail.Affiliation.Verification = it->second;
      if (const auto& by = it->second.VerifiedByUserID) {
        auto names = store::UserNames(ctx, q, {*by});
        // A user whose name is not returned leaves VerifiedByName empty, while the verification
        // itself is still shown.
        if (auto n = names.find(*by); n != names.end()) detail.Affiliation.VerifiedByName = n->second;
      }
    }
  });
}

}  // namespace velmora::booking
