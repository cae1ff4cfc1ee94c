#include <algorithm>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/availability/availability.h"
#include "domain/inventory/service.h"
#include "domain/waitlist/internal.h"
#include "domain/waitlist/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "reqctx/reqctx.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/found.h"
#include "store/inventory_reads.h"

namespace velmora::waitlist {

namespace {

std::string i18n(const store::I18nText& t, std::string_view locale, std::string_view fallback) {
  for (std::string_view l : {locale, fallback, std::string_view("it")}) {
    auto it = t.find(std::string(l));
    if (it != t.end() && !TrimSpace(it->second).empty()) return it->second;
  }
  for (const auto& [_, v] : t) {
    if (!v.empty()) return v;
  }
  return {};
}

audit::Actor customerActor(std::string id, std::string_view ip) { return {"customer", std::move(id), std::string(ip)}; }

}  // namespace

bool wellFormedToken(std::string_view token) {
  if (token.size() != 43) return false;
  return std::all_of(token.begin(), token.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

store::EstablishmentScope Service::publicScope(const Context& ctx, std::string_view slug) const {
  store::Establishment est = store::NotFoundAs(ErrEntryNotFound, "waitlist", [&] {
    return store::GetEstablishmentBySlug(ctx, *deps_.DB, ToLowerASCII(TrimSpace(slug)));
  });
  try {
    return store::SystemEstablishmentScope(ctx, *deps_.DB, est.ID);
  } catch (...) {
    if (store::IsUnavailable(std::current_exception())) throw;
    throw ErrEntryNotFound;
  }
}

store::EstablishmentScope Service::publicScopeOrNotFound(const Context& ctx, std::string_view slug) const {
  try {
    return publicScope(ctx, slug);
  } catch (...) {
    if (store::IsUnavailable(std::current_exception())) throw;
    throw ErrEntryNotFound;
  }
}

store::WaitlistEntry Service::entryByToken(const Context& ctx, store::Querier& q,
                                           const store::EstablishmentScope& scope, std::string_view token) const {
  if (!wellFormedToken(token)) throw ErrEntryNotFound;
  // The lookup is scoped: a token reaches only an entry of the slug's establishment.
  return store::NotFoundAs(ErrEntryNotFound, "waitlist",
                           [&] { return store::GetWaitlistEntryByToken(ctx, q, scope, checkout::HashToken(token)); });
}

void Service::Join(const Context& ctx, std::string_view slug, PublicJoinInput in) const {
  const auto scope = publicScope(ctx, slug);
  const auto s = settings(ctx, *deps_.DB, scope);
  if (!s.Enabled || !s.PublicJoin) throw ErrDisabled;
  if (!deps_.Customers) throw configerr::ErrNotImplemented;

  in.FirstName = std::string(TrimSpace(in.FirstName));
  in.LastName = std::string(TrimSpace(in.LastName));
  const std::string email = customer::NormalizeEmail(in.Email);
  {
    configerr::ValidationError v;
    const char* nameMsg = "Campo obbligatorio (massimo 100 caratteri).";
    if (in.FirstName.empty() || RuneCount(in.FirstName) > 100)
      v.Add("customer.first_name", nameMsg);
    else if (HasControlChars(in.FirstName))
      v.Add("customer.first_name", kControlCharsMessage);
    if (in.LastName.empty() || RuneCount(in.LastName) > 100)
      v.Add("customer.last_name", nameMsg);
    else if (HasControlChars(in.LastName))
      v.Add("customer.last_name", kControlCharsMessage);
    if (!customer::ValidEmail(email)) v.Add("customer.email", "Indirizzo email non valido.");
    if (in.Phone.size() > 32) v.Add("customer.phone", "Telefono non valido.");
    v.ThrowIfAny();
  }
  if (deps_.Terms) {
    std::optional<store::TermsVersion> current;
    try {
      current = deps_.Terms->CurrentTerms(ctx, *deps_.DB, scope);
    } catch (...) {
      const auto e = std::current_exception();
      if (!errors::Is(e, store::ErrNotFound) && !errors::Is(e, configerr::ErrConfigNotFound)) {
        errors::Rethrow("waitlist: terms");
      }
    }
    if (current && TrimSpace(in.AcceptTermsVersion) != current->Version) throw ErrTermsChanged;
  }
  const Date day = today(ctx, *deps_.DB, scope);
  Input entryIn;
  entryIn.StartsOn = in.StartsOn;
  entryIn.EndsOn = in.EndsOn;
  entryIn.Slots = in.Slots;
  entryIn.PackID = in.PackID;
  entryIn.ZoneID = in.ZoneID;
  entryIn.Quantity = in.Quantity;
  entryIn.Channel = "online";
  entryIn.IP = in.IP;
  validate(ctx, *deps_.DB, scope, entryIn, day);

  // Sold online: the pack's channels, and a zone the public site shows.
  {
    // Gone since the validation read: the same answer; any other failure is the store's.
    const auto pack = store::NotFoundAs(configerr::Invalid("pack_id", "Pack inesistente o non attivo."), "waitlist",
                                        [&] { return store::GetPackForInventory(ctx, *deps_.DB, scope, entryIn.PackID); });
    if (std::find(pack.Channels.begin(), pack.Channels.end(), "online") == pack.Channels.end()) {
      throw configerr::Invalid("pack_id", "Pack non prenotabile online.");
    }
    if (!entryIn.ZoneID.empty()) {
      const auto zones = store::InventoryZones(ctx, *deps_.DB, scope, std::vector<std::string>{entryIn.ZoneID});
      if (zones.empty() || !zones.front().OnlineVisible) {
        throw configerr::Invalid("zone_id", "Zona non prenotabile online.");
      }
    }
  }
  const bool exists = errors::Prefixed("waitlist", [&] {
    return store::HasOpenWaitlistEntryForEmail(ctx, *deps_.DB, scope, email, entryIn.PackID, entryIn.StartsOn,
                                               entryIn.EndsOn);
  });
  if (exists) {
    // Answered like a join: the reply must not tell whether the address is already listed.
    deps_.Log->Info("waitlist: public join ignored, open request exists", {{"establishment_id", scope.ID()}});
    return;
  }
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    customer::Input ci;
    ci.FirstName = in.FirstName;
    ci.LastName = in.LastName;
    ci.Email = email;
    ci.Phone = in.Phone;
    ci.Locale = in.Locale;
    const auto c = deps_.Customers->ResolveOnline(ctx, tx, customerActor("", in.IP), scope, "", "", ci);
    const auto token = checkout::NewToken();
    entryIn.CustomerID = c.ID;
    const std::string locale = TrimSpace(in.Locale).empty() ? c.Locale : in.Locale;
    const auto e = insertEntry(ctx, tx, scope, entryIn, locale, token.Hash, customerActor(c.ID, in.IP));
    sendLink(ctx, tx, scope, e, "waitlist_joined", "waitlist_joined:" + e.ID, token.Plain, Instant{});
  });
  if (deps_.Notify) deps_.Notify->Wake();
}

PublicEntry Service::publicEntry(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 const store::WaitlistEntry& e) const {
  const auto est = errors::Prefixed("waitlist: establishment", [&] { return store::GetEstablishment(ctx, q, scope); });
  PublicEntry out;
  out.Item = e;
  try {
    out.PackName = i18n(store::GetPackForInventory(ctx, q, scope, e.PackID).Name, e.Locale, est.DefaultLocale);
  } catch (...) {
    // A pack gone since the request still shows the request.
  }
  if (e.ZoneID) {
    const auto zones = store::InventoryZones(ctx, q, scope, std::vector<std::string>{*e.ZoneID});
    if (zones.size() == 1) out.ZoneName = i18n(zones.front().Name, e.Locale, est.DefaultLocale);
  }
  if (e.Status == "offered") {
    const auto pending = errors::Prefixed(
        "waitlist", [&] { return store::IfFound([&] { return store::PendingWaitlistOffer(ctx, q, scope, e.ID); }); });
    if (pending) {
      auto o = withLabel(ctx, q, scope, *pending);
      if (o.ExpiresAt <= deps_.Clock->Now()) o.Status = "expired";
      out.ActiveOffer = std::move(o);
    }
  }
  return out;
}

PublicEntry Service::GetByToken(const Context& ctx, std::string_view slug, std::string_view token) const {
  if (!wellFormedToken(token)) throw ErrEntryNotFound;
  const auto scope = publicScopeOrNotFound(ctx, slug);
  const auto e = entryByToken(ctx, *deps_.DB, scope, token);
  return publicEntry(ctx, *deps_.DB, scope, e);
}

void Service::LeaveByToken(const Context& ctx, std::string_view slug, std::string_view token) const {
  if (!wellFormedToken(token)) throw ErrEntryNotFound;
  const auto scope = publicScopeOrNotFound(ctx, slug);
  const std::string ip = reqctx::From(ctx)->ClientIP;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto e = entryByToken(ctx, tx, scope, token);
    const auto actor = customerActor(e.CustomerID, ip);
    remove(ctx, tx, scope, std::move(e), actor, "customer");
  });
}

checkout::Session Service::AcceptByToken(const Context& ctx, std::string_view slug, std::string_view token) const {
  if (!wellFormedToken(token)) throw ErrEntryNotFound;
  const auto scope = publicScopeOrNotFound(ctx, slug);
  const auto e = entryByToken(ctx, *deps_.DB, scope, token);
  if (e.Status != "offered") throw ErrNoActiveOffer;
  store::WaitlistOffer offer = store::NotFoundAs(
      ErrNoActiveOffer, "waitlist", [&] { return store::PendingWaitlistOffer(ctx, *deps_.DB, scope, e.ID); });
  if (offer.ExpiresAt <= deps_.Clock->Now()) throw ErrOfferExpired;
  if (!deps_.Checkout) throw configerr::ErrNotImplemented;
  const std::string ip = reqctx::From(ctx)->ClientIP;
  checkout::HoldSession hs;
  hs.HoldID = offer.HoldID;
  hs.CustomerID = e.CustomerID;
  hs.PackID = e.PackID;
  hs.Locale = e.Locale;
  hs.ActorID = e.ID;
  hs.Within = [&](const Context& c, store::Tx& tx, const booking::Detail& b) {
    const Instant at = deps_.Clock->Now();
    const bool closed = errors::Prefixed("waitlist: accept", [&] {
      return store::CloseWaitlistOffer(c, tx, scope, offer.ID, "accepted", b.Booking.ID, at);
    });
    if (!closed) throw ErrOfferExpired;
    auto cur = entry(c, tx, scope, e.ID);
    const std::int64_t read = cur.Version;
    cur.Status = "converted";
    cur.ConvertedBookingID = b.Booking.ID;
    cur.Version = read + 1;
    cur.UpdatedAt = at;
    if (!store::UpdateWaitlistEntry(c, tx, scope, cur, read)) throw ErrOfferExpired;
    auto change = entryChange(cur);
    change.OfferID = offer.ID;
    change.HoldID = offer.HoldID;
    change.BookingID = b.Booking.ID;
    record(c, tx, scope, customerActor(cur.CustomerID, ip), "waitlist.converted", cur.ID,
           {{"offer_id", offer.ID}, {"booking_id", b.Booking.ID}}, "waitlist.converted", &change);
  };
  try {
    return deps_.Checkout->CreateFromHold(ctx, scope, hs);
  } catch (...) {
    const auto err = std::current_exception();
    if (errors::Is(err, inventory::ErrHoldNotActive) || errors::Is(err, availability::ErrHoldExpired)) {
      throw ErrOfferExpired;
    }
    throw;
  }
}

PublicEntry Service::DeclineByToken(const Context& ctx, std::string_view slug, std::string_view token,
                                    bool leave) const {
  if (!wellFormedToken(token)) throw ErrEntryNotFound;
  const auto scope = publicScopeOrNotFound(ctx, slug);
  const Date day = today(ctx, *deps_.DB, scope);
  const std::string ip = reqctx::From(ctx)->ClientIP;
  PublicEntry out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    const auto e = entryByToken(ctx, tx, scope, token);
    store::WaitlistOffer offer = store::NotFoundAs(ErrNoActiveOffer, "waitlist",
                                                   [&] { return store::PendingWaitlistOffer(ctx, tx, scope, e.ID); });
    const auto actor = customerActor(e.CustomerID, ip);
    closeOffer(ctx, tx, scope, offer, "declined", actor);
    if (leave) {
      remove(ctx, tx, scope, entry(ctx, tx, scope, e.ID), actor, "customer");
    } else {
      reopenEntry(ctx, tx, scope, e.ID, day);
    }
    out = publicEntry(ctx, tx, scope, entry(ctx, tx, scope, e.ID));
  });
  return out;
}

}  // namespace velmora::waitlist
