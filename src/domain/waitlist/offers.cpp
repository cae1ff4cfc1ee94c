#include <algorithm>
#include <set>

#include "domain/availability/availability.h"
#include "domain/waitlist/internal.h"
#include "domain/waitlist/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/customers.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/inventory_reads.h"

namespace velmora::waitlist {

bool isConflict(const std::exception_ptr& e) {
  return errors::As<availability::ConflictError>(e) != nullptr || errors::Is(e, store::ErrConflict) ||
         errors::Is(e, availability::ErrOnlineQuotaExceeded);
}

Offer Service::MakeOffer(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view entry_id, std::chrono::seconds hold, std::string_view spot_id,
                         std::string_view ip) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.write");
  const auto s = settings(ctx, *deps_.DB, scope);
  if (!s.Enabled) throw ErrDisabled;
  if (hold.count() == 0) hold = std::chrono::minutes(s.OfferHoldMinutes);
  if (hold < std::chrono::minutes(kMinHoldMinutes) || hold > std::chrono::minutes(kMaxHoldMinutes)) {
    throw configerr::Invalid("hold_minutes", holdRangeText());
  }
  const auto e = entry(ctx, *deps_.DB, scope, entry_id);
  if (e.Status == "offered") throw ErrAlreadyOffered;
  if (e.Status != "waiting") throw ErrEntryNotActive;
  if (!spot_id.empty()) {
    // A malformed id reads as no spot; a failing read is the server's error, not a missing spot.
    const auto spots = store::BookingSpotsByIDs(ctx, *deps_.DB, scope, {std::string(spot_id)});
    if (spots.empty()) throw configerr::Invalid("spot_id", "Postazione inesistente.");
  }
  offerRequest req{std::string(spot_id), "manual", {}, actorOf(p, ip)};
  const auto offer = offerEntry(ctx, scope, e, hold, req);
  return withLabel(ctx, *deps_.DB, scope, offer);
}

store::WaitlistOffer Service::offerEntry(const Context& ctx, const store::EstablishmentScope& scope,
                                         const store::WaitlistEntry& e, std::chrono::seconds hold,
                                         const offerRequest& req) const {
  const auto candidates = offerItems(ctx, scope, e, req.PreferredSpot, req.Freed);
  std::exception_ptr last;
  for (const auto& items : candidates) {
    try {
      store::WaitlistOffer made;
      store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) { made = attempt(ctx, tx, scope, e, items, hold, req); });
      if (deps_.Notify) deps_.Notify->Wake();
      return made;
    } catch (...) {
      last = std::current_exception();
      if (errors::Is(last, ErrEntryChanged)) throw ErrEntryChangedRetry;
      if (!isConflict(last)) throw;
    }
  }
  if (last && errors::As<availability::ConflictError>(last)) std::rethrow_exception(last);
  throw ErrNoSuitableAvailability;
}

store::WaitlistOffer Service::attempt(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                                      const store::WaitlistEntry& e, const std::vector<store::HoldItem>& items,
                                      std::chrono::seconds hold, const offerRequest& req) const {
  const auto token = checkout::NewToken();
  const Instant at = deps_.Clock->Now();
  store::WaitlistEntry next = e;
  next.Status = "offered";
  next.AccessTokenHash = token.Hash;
  next.Version = e.Version + 1;
  next.UpdatedAt = at;
  const bool ok =
      errors::Prefixed("waitlist: offer", [&] { return store::UpdateWaitlistEntry(ctx, tx, scope, next, e.Version); });
  if (!ok) throw ErrEntryChanged;

  inventory::HoldInput hi;
  hi.Channel = e.Channel;
  hi.StartsOn = e.StartsOn;
  hi.EndsOn = e.EndsOn;
  hi.Slots = e.Slots;
  hi.Items = items;
  hi.Note = "Lista d'attesa";
  hi.TTL = hold;
  hi.IP = req.Actor.IP;
  const auto h = deps_.Holds->CreateHoldInTx(ctx, tx, scope, hi);

  store::WaitlistOffer o;
  o.ID = store::NewID();
  o.EstablishmentID = scope.ID();
  o.EntryID = e.ID;
  o.Status = "pending";
  o.HoldID = h.ID;
  o.Cause = req.Cause;
  o.ExpiresAt = h.ExpiresAt;
  o.CreatedAt = o.UpdatedAt = at;
  for (const auto& i : items) {
    if (!i.SpotID.empty()) {
      o.SpotID = i.SpotID;
      break;
    }
  }
  errors::Prefixed("waitlist: offer", [&] { store::InsertWaitlistOffer(ctx, tx, scope, o); });
  auto change = entryChange(e);
  change.OfferID = o.ID;
  change.HoldID = o.HoldID;
  change.Cause = o.Cause;
  change.ExpiresAt = FormatRFC3339(o.ExpiresAt);
  record(ctx, tx, scope, req.Actor, "waitlist.offered", e.ID,
         {{"offer_id", o.ID}, {"hold_id", o.HoldID}, {"cause", o.Cause}, {"expires_at", FormatRFC3339(o.ExpiresAt)}},
         "waitlist.offered", &change);
  std::vector<std::string> spots;
  for (const auto& i : items) {
    if (!i.SpotID.empty()) spots.push_back(i.SpotID);
  }
  sendLink(ctx, tx, scope, next, "waitlist_offer", "waitlist_offer:" + o.ID, token.Plain, o.ExpiresAt, std::move(spots));
  return o;
}

void Service::sendLink(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       const store::WaitlistEntry& e, std::string_view tmpl, std::string dedupe,
                       std::string_view token, Instant expires, std::vector<std::string> spot_ids) const {
  if (!deps_.Notify) return;
  const auto c =
      errors::Prefixed("waitlist: customer", [&] { return store::GetCustomer(ctx, q, scope, e.CustomerID); });
  if (c.AnonymizedAt || !c.Email || c.Email->empty()) return;
  const auto est = errors::Prefixed("waitlist: establishment", [&] { return store::GetEstablishment(ctx, q, scope); });
  notify::WaitlistMessage m;
  m.Template = std::string(tmpl);
  m.CustomerID = c.ID;
  m.Recipient = *c.Email;
  m.Locale = e.Locale;
  m.DedupeKey = std::move(dedupe);
  m.PackID = e.PackID;
  m.StartsOn = e.StartsOn;
  m.EndsOn = e.EndsOn;
  m.ExpiresAt = expires;
  m.URL = deps_.BaseURL + "/b/" + est.Slug + "/m/w/" + std::string(token);
  m.SpotIDs = std::move(spot_ids);
  errors::Prefixed("waitlist: email", [&] { deps_.Notify->EnqueueWaitlist(ctx, q, scope, m); });
}

std::vector<std::vector<store::HoldItem>> Service::offerItems(const Context& ctx,
                                                              const store::EstablishmentScope& scope,
                                                              const store::WaitlistEntry& e,
                                                              std::string_view preferred,
                                                              const std::vector<std::string>& freed) const {
  if (!deps_.Holds) throw configerr::ErrNotImplemented;
  store::Pack pack = store::NotFoundAs(ErrNoSuitableAvailability, "waitlist: pack",
                                       [&] { return store::GetPackForInventory(ctx, *deps_.DB, scope, e.PackID); });
  std::vector<std::string> codes;
  for (const auto& [code, _] : pack.Composition) codes.push_back(code);  // a map: ascending already
  const auto pools = errors::Prefixed("waitlist: components",
                                      [&] { return store::TrackedComponentPools(ctx, *deps_.DB, scope, codes); });
  const std::int64_t q = std::max(1, e.Quantity);
  std::string spot(preferred);
  if (spot.empty() && e.SpotID) spot = *e.SpotID;

  inventory::AvailabilityResult avail;
  try {
    avail =
        deps_.Holds->OfferAvailability(ctx, scope,
                                       inventory::AvailabilityQuery{e.StartsOn, e.EndsOn, calendar::Slots(e.Slots),
                                                                    e.Channel, "", e.ZoneID.value_or(""), e.PackID});
  } catch (...) {
    if (errors::Is(std::current_exception(), configerr::ErrConfigNotFound)) throw ErrNoSuitableAvailability;
    errors::Rethrow("waitlist: availability");
  }
  std::map<std::string, std::string> poolZone;
  for (const auto& p : avail.Pools) {
    if (p.ZoneID) poolZone[p.PoolID] = *p.ZoneID;
  }
  auto poolItems = [&](std::string_view zone) {
    std::vector<store::HoldItem> out;
    for (const auto& code : codes) {
      auto it = pools.find(code);
      if (it == pools.end()) continue;
      if (auto z = poolZone.find(it->second); z != poolZone.end() && z->second == zone) continue;
      const std::int64_t n = q * pack.Composition.at(code);
      if (n > 0) out.push_back(store::HoldItem{"", "", it->second, n});
    }
    return out;
  };
  auto withPools = [&](std::vector<store::HoldItem> items, std::string_view zone) {
    auto extra = poolItems(zone);
    items.insert(items.end(), extra.begin(), extra.end());
    return items;
  };

  std::vector<std::vector<store::HoldItem>> out;
  if (!spot.empty()) {
    std::string zone;
    for (const auto& z : avail.Zones) {
      if (!z.Spots) continue;
      for (const auto& s : *z.Spots) {
        if (s.SpotID == spot) zone = z.ZoneID;
      }
      if (!zone.empty()) break;
    }
    if (zone.empty()) {
      const auto found = store::BookingSpotsByIDs(ctx, *deps_.DB, scope, {spot});
      if (found.empty()) throw ErrNoSuitableAvailability;
      zone = found.front().ZoneID;
    }
    out.push_back(withPools({store::HoldItem{spot, "", "", 0}}, zone));
    return out;
  }

  const std::set<std::string_view> freedSet(freed.begin(), freed.end());
  auto holdsFreed = [&](const inventory::ZoneAvailability& z) {
    if (!z.Spots) return false;
    return std::any_of(z.Spots->begin(), z.Spots->end(),
                       [&](const inventory::SpotAvailability& s) { return freedSet.contains(s.SpotID); });
  };
  std::vector<const inventory::ZoneAvailability*> zones;
  for (const auto& z : avail.Zones) zones.push_back(&z);
  std::stable_partition(zones.begin(), zones.end(), [&](const inventory::ZoneAvailability* z) { return holdsFreed(*z); });
  for (const auto* z : zones) {
    if (out.size() >= kMaxCandidates) break;
    if (z->Mode == "seat") {
      std::vector<std::string> free;
      if (z->Spots) {
        for (const auto& s : *z->Spots) {
          if (s.Available) free.push_back(s.SpotID);
        }
      }
      std::stable_partition(free.begin(), free.end(), [&](const std::string& id) { return freedSet.contains(id); });
      for (std::size_t k = 0; static_cast<std::int64_t>(k + 1) * q <= static_cast<std::int64_t>(free.size()) &&
                              out.size() < kMaxCandidates;
           ++k) {
        std::vector<store::HoldItem> items;
        for (std::int64_t i = static_cast<std::int64_t>(k) * q; i < static_cast<std::int64_t>(k + 1) * q; ++i) {
          items.push_back(store::HoldItem{free[i], "", "", 0});
        }
        out.push_back(withPools(std::move(items), z->ZoneID));
      }
    } else if (z->Available >= q) {
      out.push_back(withPools({store::HoldItem{"", z->ZoneID, "", q}}, z->ZoneID));
    }
  }
  return out;
}

Offer Service::RevokeOffer(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           std::string_view entry_id, std::string_view offer_id, std::string_view ip) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.write");
  const Date day = today(ctx, *deps_.DB, scope);
  const auto readOffer = [&](store::Querier& q) {
    return store::NotFoundAs(ErrEntryNotFound, "waitlist",
                             [&] { return store::GetWaitlistOffer(ctx, q, scope, offer_id); });
  };
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    const auto o = readOffer(tx);
    // An offer reached through another entry's path is not there.
    if (o.EntryID != entry_id) throw ErrEntryNotFound;
    if (o.Status != "pending") throw ErrOfferExpired;
    closeOffer(ctx, tx, scope, o, "revoked", actorOf(p, ip));
    reopenEntry(ctx, tx, scope, o.EntryID, day);
  });
  return withLabel(ctx, *deps_.DB, scope, readOffer(*deps_.DB));
}

void Service::closeOffer(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         const store::WaitlistOffer& o, std::string_view status, const audit::Actor& actor) const {
  // The hold first: an acceptance converts the hold before it closes the offer, so both take
  // the two rows in the same order and never wait on each other. A hold already closed is left
  // alone; an offer no longer pending rolls the caller's transaction back.
  errors::Prefixed("waitlist: release hold", [&] { deps_.Holds->ReleaseHoldInTx(ctx, q, scope, o.HoldID); });
  const Instant at = deps_.Clock->Now();
  const bool closed = errors::Prefixed("waitlist: close offer", [&] {
    return store::CloseWaitlistOffer(ctx, q, scope, o.ID, status, std::nullopt, at);
  });
  if (!closed) throw ErrOfferExpired;
  EntryChange change;
  change.EntryID = o.EntryID;
  change.OfferID = o.ID;
  change.HoldID = o.HoldID;
  change.Reason = std::string(status);
  record(ctx, q, scope, actor, "waitlist.offer_closed", o.EntryID, {{"offer_id", o.ID}, {"status", status}},
         "waitlist.offer_expired", &change);
}

void Service::reopenEntry(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          std::string_view entry_id, Date today) const {
  auto e = entry(ctx, q, scope, entry_id);
  if (e.Status != "offered") return;
  const std::int64_t read = e.Version;
  if (e.EndsOn < today) {
    e.Status = "expired";
    e.AccessTokenHash.reset();
  } else {
    e.Status = "waiting";
  }
  e.Version = read + 1;
  e.UpdatedAt = deps_.Clock->Now();
  const bool ok =
      errors::Prefixed("waitlist: reopen", [&] { return store::UpdateWaitlistEntry(ctx, q, scope, e, read); });
  if (!ok) throw configerr::ErrVersionConflict;
}

}  // namespace velmora::waitlist
