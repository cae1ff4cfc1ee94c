/*
 * Implements the staff side of the waitlist, its settings and the helpers shared with offers and
 * public joins. A staff call first turns the principal and establishment into a scope through
 * authorize(), then does its writes in one transaction, where record() adds the audit row and, if
 * asked, an outbox event. Entries and settings carry a version: an update passes the version it
 * read, and a miss becomes ErrVersionConflict. Entries are returned through decorate(), which
 * reads outside the transaction and therefore runs after it.
 */
#include "domain/waitlist/internal.h"
#include "domain/waitlist/service.h"

#include <algorithm>
#include <set>
#include <utility>

#include "calendar/zone.h"
#include "core/freetext.h"
#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/customer/normalize.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/inventory_reads.h"
#include "store/idempotency.h"

namespace velmora::waitlist {

namespace {

// The two states in which an entry can still be changed. For any other, such as converted or
// removed, Update refuses and remove() does nothing.
bool open(std::string_view status) { return status == "waiting" || status == "offered"; }

}  // namespace

// Builds the event payload in a fixed key order. Only entry_id is written unconditionally; an
// empty field is left out, so a reader has to take a missing key as "not set" and will not meet
// empty strings.
void to_json(nlohmann::ordered_json& j, const EntryChange& c) {
  j = nlohmann::ordered_json::object();
  j["entry_id"] = c.EntryID;
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("offer_id", c.OfferID);
  put("hold_id", c.HoldID);
  put("booking_id", c.BookingID);
  put("channel", c.Channel);
  put("starts_on", c.StartsOn);
  put("ends_on", c.EndsOn);
  put("pack_id", c.PackID);
  put("cause", c.Cause);
  put("reason", c.Reason);
  put("expires_at", c.ExpiresAt);
  put("customer_id", c.CustomerID);
}

// Fills in what the entry itself knows. Offer, hold, booking, cause, reason and expiry stay as
// they are by default, for the caller to set when the event is about them.
EntryChange entryChange(const store::WaitlistEntry& e) {
  EntryChange c;
  c.EntryID = e.ID;
  c.Channel = e.Channel;
  c.StartsOn = e.StartsOn.String();
  c.EndsOn = e.EndsOn.String();
  c.PackID = e.PackID;
  c.CustomerID = e.CustomerID;
  return c;
}

// Only an exact match counts after trimming and lower-casing: " DE " gives "de", while "de-AT" or
// an empty string falls back to "it".
std::string pickLocale(std::string_view locale) {
  std::string l = ToLowerASCII(TrimSpace(locale));
  for (std::string_view known : {"it", "en", "de", "fr"}) {
    if (l == known) return l;
  }
  return "it";
}

// A null principal stands for the system, and any kind other than "api_key" is recorded as a user.
// The address is kept in all three cases.
audit::Actor actorOf(const auth::Principal* p, std::string_view ip) {
  if (!p) return {"system", "", std::string(ip)};
  if (p->Kind == "api_key") return {"api_key", p->APIKeyID, std::string(ip)};
  return {"user", p->UserID, std::string(ip)};
}

// Fills in the optional dependencies. Audit and Outbox are built on Clock, so without a clock they
// stay as given, although record() and the timestamps need them. Slashes at the end of BaseURL are
// dropped so that a path starting with one can be appended: "x//" becomes "x".
Service::Service(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
  if (deps_.Clock) {
    if (!deps_.Audit) deps_.Audit = std::make_shared<audit::Writer>(deps_.Clock);
    if (!deps_.Outbox) deps_.Outbox = std::make_shared<event::Outbox>(deps_.Clock);
  }
  while (!deps_.BaseURL.empty() && deps_.BaseURL.back() == '/') deps_.BaseURL.pop_back();
}

std::shared_ptr<Service> NewService(Deps deps) { return std::make_shared<Service>(std::move(deps)); }

// The returned scope is what the store calls take, so each staff method calls this before it reads
// or writes anything.
store::EstablishmentScope Service::authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  return auth::AuthorizeOr(ErrEstablishmentNotFound, ctx, *deps_.DB, p, establishment, permission);
}

Settings Service::settings(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  // IfFound sits inside the prefixing, so a missing row becomes an empty result, while real store
  // errors pass on with the prefix. Without a row the default Settings apply; UpdateSettings
  // counts that state as version 1.
  const auto row = errors::Prefixed(
      "waitlist: settings", [&] { return store::IfFound([&] { return store::GetWaitlistSettings(ctx, q, scope); }); });
  if (!row) return {};
  return {row->Enabled, row->PublicJoin, row->AutoOffer, row->OfferHoldMinutes, row->Version};
}

// The date as seen at the establishment, not on the server: 23:30 UTC on 9 July is already 10 July
// in Rome. A time zone that cannot be loaded falls back to UTC.
Date Service::today(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const {
  const auto est = errors::Prefixed("waitlist: establishment", [&] { return store::GetEstablishment(ctx, q, scope); });
  const auto zone = calendar::LoadZone(est.Timezone);
  return calendar::In(deps_.Clock->Now(), zone ? *zone : calendar::Zone::UTC());
}

// Takes the querier as an argument so that a caller inside a transaction reads the row through it.
// A missing entry comes out as ErrEntryNotFound.
store::WaitlistEntry Service::entry(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    std::string_view id) const {
  return store::NotFoundAs(ErrEntryNotFound, "waitlist", [&] { return store::GetWaitlistEntry(ctx, q, scope, id); });
}

// Writes through the caller's querier, so inside a transaction the audit row and the event are
// kept or rolled back together with the change they describe. Without an event type or without
// data only the audit row is written.
void Service::record(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     const audit::Actor& actor, std::string_view action, std::string_view entity_id,
                     nlohmann::json changes, std::string_view event_type, const EntryChange* data) const {
  errors::Prefixed("waitlist: audit", [&] {
    deps_.Audit->Record(ctx, q,
                        audit::Entry{scope.ID(), actor, std::string(action), "waitlist_entry", std::string(entity_id),
                                     std::move(changes)});
  });
  if (event_type.empty() || !data) return;
  errors::Prefixed("waitlist: outbox", [&] { deps_.Outbox->Write(ctx, q, event_type, scope.ID(), 1, *data); });
}

// ---- validation ----

void Service::validate(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, Input& in,
                       Date today) const {
  // Faults are gathered and thrown together at the end, so a form can show them all at once. The
  // input is also changed on the way: empty Slots and a Quantity of 0 get their defaults, which
  // callers have to store.
  configerr::ValidationError v;
  // The other date checks run only on a complete range in the right order, since they would mean
  // nothing otherwise.
  if (in.StartsOn.IsZero() || in.EndsOn.IsZero() || in.EndsOn < in.StartsOn) {
    v.Add("ends_on", "La data finale non può precedere quella iniziale.");
  } else {
    // Only the end is compared with today, so a stay that has already begun can still be asked
    // for.
    if (in.EndsOn < today) v.Add("ends_on", "Il periodo richiesto è già passato.");
    // DaysUntil gives the difference, while both ends count as days, hence ">=". From 10 to 12
    // July the difference is 2 and the stay 3 days, which a limit of 3 would allow and a limit of
    // 2 refuse.
    if (in.StartsOn.DaysUntil(in.EndsOn) >= kMaxStayDays) {
      v.Add("ends_on", "Al massimo " + std::to_string(kMaxStayDays) + " giorni.");
    }
  }
  if (in.Slots.empty()) in.Slots = "FULL";
  if (in.Slots != "AM" && in.Slots != "PM" && in.Slots != "FULL") v.Add("slots", "Fasce non valide.");
  // Zero means that no quantity was given. A negative number is not replaced and fails the range
  // check below.
  if (in.Quantity == 0) in.Quantity = 1;
  if (in.Quantity < 1 || in.Quantity > kMaxQuantity) {
    v.Add("quantity", "Quantità tra 1 e " + std::to_string(kMaxQuantity) + ".");
  }
  if (in.Channel != "api" && in.Channel != "desk" && in.Channel != "online") v.Add("channel", "Canale non valido.");
  // The limit is in characters, not bytes, so an accented letter counts once. At most one of the
  // two note errors is reported.
  if (RuneCount(in.Note) > kMaxNote)
    v.Add("note", "Massimo " + std::to_string(kMaxNote) + " caratteri.");
  else if (HasControlChars(in.Note, true))
    v.Add("note", kControlCharsMessage);
  if (in.PackID.empty()) {
    v.Add("pack_id", "Campo obbligatorio.");
  } else {
    // A missing pack and an inactive one get the same message.
    const auto pack = store::IfFound([&] { return store::GetPackForInventory(ctx, q, scope, in.PackID); });
    if (!pack || !pack->Active) v.Add("pack_id", "Pack inesistente o non attivo.");
  }
  if (!in.ZoneID.empty() && store::InventoryZones(ctx, q, scope, std::vector<std::string>{in.ZoneID}).empty()) {
    v.Add("zone_id", "Zona inesistente.");
  }
  if (!in.SpotID.empty()) {
    // One id is asked for, so the first row is the spot. The branches exclude each other: the zone
    // is compared only if the spot exists, and the quantity is looked at only if the zone fits.
    const auto spots = store::BookingSpotsByIDs(ctx, q, scope, {in.SpotID});
    if (spots.empty()) {
      v.Add("spot_id", "Postazione inesistente.");
    } else if (!in.ZoneID.empty() && spots.front().ZoneID != in.ZoneID) {
      v.Add("spot_id", "La postazione non appartiene alla zona indicata.");
    } else if (in.Quantity > 1) {
      v.Add("quantity", "Con una postazione indicata la quantità è 1.");
    }
  }
  v.ThrowIfAny();
}

// ---- entries ----

store::WaitlistEntry Service::insertEntry(const Context& ctx, store::Querier& q,
                                          const store::EstablishmentScope& scope, const Input& in,
                                          std::string_view locale, const std::optional<std::string>& token_hash,
                                          const audit::Actor& actor) const {
  // A new entry goes behind all others: with a highest priority of 30 it gets 40. The steps of ten
  // match those of Reorder and leave room to move an entry between two neighbours by setting its
  // priority. The input is not validated here, so Create calls validate() first.
  const int highest = errors::Prefixed("waitlist", [&] { return store::MaxWaitlistPriority(ctx, q, scope); });
  store::WaitlistEntry e;
  e.ID = store::NewID();
  e.EstablishmentID = scope.ID();
  e.CustomerID = in.CustomerID;
  e.Channel = in.Channel;
  e.StartsOn = in.StartsOn;
  e.EndsOn = in.EndsOn;
  e.Slots = in.Slots;
  e.PackID = in.PackID;
  // An empty id means no wish, and the field is then left unset instead of holding an empty
  // string.
  if (!in.ZoneID.empty()) e.ZoneID = in.ZoneID;
  if (!in.SpotID.empty()) e.SpotID = in.SpotID;
  e.Quantity = in.Quantity < 1 ? 1 : in.Quantity;
  e.Priority = highest + 10;
  e.Status = "waiting";
  e.Note = in.Note;
  e.Locale = pickLocale(locale);
  // Create passes no hash, so an entry made by staff starts without a link of its own.
  e.AccessTokenHash = token_hash;
  e.Version = 1;
  e.CreatedAt = e.UpdatedAt = deps_.Clock->Now();
  errors::Prefixed("waitlist: insert", [&] { store::InsertWaitlistEntry(ctx, q, scope, e); });
  const auto change = entryChange(e);
  record(ctx, q, scope, actor, "waitlist.joined", e.ID,
         {{"channel", e.Channel},
          {"starts_on", e.StartsOn.String()},
          {"ends_on", e.EndsOn.String()},
          {"pack_id", e.PackID},
          {"quantity", e.Quantity},
          {"priority", e.Priority}},
         "waitlist.joined", &change);
  return e;
}

Entry Service::Create(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                      Input in) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.write");
  // A repeated request gets the entry that the first one made, as it stands now. This comes before
  // the check of the settings, so a repeat is still answered after the waitlist has been switched
  // off.
  if (auto id = store::StoredIdempotentEffect(ctx, store::effect::kWaitlistEntry)) {
    return decorate(ctx, scope,
                    {errors::Prefixed("waitlist", [&] { return store::GetWaitlistEntry(ctx, *deps_.DB, scope, *id); })})
        .front();
  }
  if (!settings(ctx, *deps_.DB, scope).Enabled) throw ErrDisabled;
  if (in.Channel.empty()) in.Channel = "desk";
  // An API key overrides whatever channel was sent, so its entries cannot pass as desk or online
  // ones. For others an empty channel means the desk.
  if (p && p->Kind == "api_key") in.Channel = "api";
  in.Note = std::string(TrimSpace(in.Note));
  const Date day = today(ctx, *deps_.DB, scope);
  store::WaitlistEntry made;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    // The customer is read inside, so the rules see the same rows the insert does.
    validate(ctx, tx, scope, in, day);
    const auto c = store::NotFoundAs(configerr::Invalid("customer_id", "Cliente inesistente."), "waitlist: customer",
                                     [&] { return store::GetCustomer(ctx, tx, scope, in.CustomerID); });
    // An anonymized customer is answered exactly like one that does not exist.
    if (c.AnonymizedAt) throw configerr::Invalid("customer_id", "Cliente inesistente.");
    made = insertEntry(ctx, tx, scope, in, c.Locale, std::nullopt, actorOf(p, in.IP));
    // Stored in the same transaction as the entry. Written separately, a failure between the two
    // would let a retry make a second entry.
    store::RecordIdempotentEffect(ctx, tx, store::effect::kWaitlistEntry, made.ID);
  });
  // decorate() reads through the database handle and not the transaction, so it has to wait for
  // the commit to find the new entry in the queue.
  return decorate(ctx, scope, {made}).front();
}

store::Page<Entry> Service::List(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 std::string_view cursor, int limit, Filter f) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.read");
  store::WaitlistEntryFilter sf{f.Status, f.ZoneID, f.PackID, f.From, f.To, std::nullopt, std::string(cursor)};
  // Text search goes by customer: the words first select up to 200 customers, whose ids then
  // narrow the entries.
  const auto query = TrimSpace(f.Query);
  if (!query.empty()) {
    store::CustomerFilter cf;
    cf.Words = customer::SearchTerms(query);
    const auto found =
        errors::Prefixed("waitlist: search", [&] { return store::ListCustomers(ctx, *deps_.DB, scope, 200, cf, ""); });
    // No matching customer means no entries, so the answer is an empty page. Leaving CustomerIDs
    // unset would instead list entries of all customers.
    if (found.Items.empty()) return {};
    std::vector<std::string> ids;
    for (const auto& c : found.Items) ids.push_back(c.ID);
    sf.CustomerIDs = std::move(ids);
  }
  store::Page<store::WaitlistEntry> page;
  try {
    // A limit outside 1 to 200 is replaced by 50, not cut to the nearest bound: both 0 and 201
    // give 50.
    page = store::ListWaitlistEntries(ctx, *deps_.DB, scope, sf, limit >= 1 && limit <= 200 ? limit : 50);
  } catch (...) {
    // Only a bad cursor is the caller's mistake and becomes an input error; everything else is
    // thrown on with a prefix.
    if (errors::Is(std::current_exception(), store::ErrInvalidCursor)) {
      throw configerr::Invalid("cursor", "Cursore non valido.");
    }
    errors::Rethrow("waitlist: list");
  }
  store::Page<Entry> out;
  out.Items = decorate(ctx, scope, page.Items);
  out.NextCursor = std::move(page.NextCursor);
  return out;
}

// Gets the labels of all given offers with one query. Null pointers and offers without a spot are
// skipped, and with no ids left the database is not asked. A spot that is not found is simply
// absent from the map, so callers must look it up with find().
std::map<std::string, std::string> Service::spotLabels(const Context& ctx, store::Querier& q,
                                                       const store::EstablishmentScope& scope,
                                                       const std::vector<const store::WaitlistOffer*>& offers) const {
  std::vector<std::string> ids;
  for (const auto* o : offers) {
    if (o && o->SpotID && !o->SpotID->empty()) ids.push_back(*o->SpotID);
  }
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  // Several offers can name the same spot. std::unique drops only neighbouring duplicates, hence
  // the sort before it.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto spots = errors::Prefixed("waitlist: spots", [&] { return store::BookingSpotsByIDs(ctx, q, scope, ids); });
  for (const auto& s : spots) out[s.ID] = s.Label;
  return out;
}

Offer Service::withLabel(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         const store::WaitlistOffer& o) const {
  Offer v;
  // Offer derives from the stored row, so assigning to the base part copies the stored fields and
  // leaves SpotLabel to be filled in below. decorate() and Get use the same step.
  static_cast<store::WaitlistOffer&>(v) = o;
  if (o.SpotID) {
    const auto labels = spotLabels(ctx, q, scope, {&o});
    if (auto it = labels.find(*o.SpotID); it != labels.end()) v.SpotLabel = it->second;
  }
  return v;
}

// Turns rows into entries one for one and in the same order; callers that pass a single row rely
// on this when they take front(). Names, queue, offers and labels are each fetched once for the
// whole list, not once per row.
std::vector<Entry> Service::decorate(const Context& ctx, const store::EstablishmentScope& scope,
                                     const std::vector<store::WaitlistEntry>& rows) const {
  std::vector<Entry> out;
  if (rows.empty()) return out;
  std::vector<std::string> customers, ids;
  for (const auto& r : rows) {
    customers.push_back(r.CustomerID);
    ids.push_back(r.ID);
  }
  const auto names = errors::Prefixed("waitlist: names",
                                      [&] { return store::CustomerDisplayNames(ctx, *deps_.DB, scope, customers); });
  // A position is the place among the first kQueueWindow waiting entries, counted from 1. An entry
  // further back, or one not in that queue, keeps the default Position.
  const auto queue =
      errors::Prefixed("waitlist: queue", [&] { return store::WaitingQueue(ctx, *deps_.DB, scope, kQueueWindow); });
  // The keys are views into the strings of queue, so queue has to outlive this map and stay
  // unchanged.
  std::map<std::string_view, int> position;
  for (std::size_t i = 0; i < queue.size(); ++i) position[queue[i]] = static_cast<int>(i) + 1;
  const auto stats =
      errors::Prefixed("waitlist: offers", [&] { return store::WaitlistOfferStats(ctx, *deps_.DB, scope, ids); });
  std::vector<const store::WaitlistOffer*> pending;
  // Points into stats, which must stay alive until the labels have been fetched.
  for (const auto& [_, o] : stats.Pending) pending.push_back(&o);
  const auto labels = spotLabels(ctx, *deps_.DB, scope, pending);
  out.reserve(rows.size());
  for (const auto& r : rows) {
    Entry e;
    static_cast<store::WaitlistEntry&>(e) = r;
    if (auto it = names.find(r.CustomerID); it != names.end()) e.CustomerDisplayName = it->second;
    if (auto it = position.find(r.ID); it != position.end()) e.Position = it->second;
    if (auto it = stats.Counts.find(r.ID); it != stats.Counts.end()) e.OfferCount = it->second;
    if (auto it = stats.Pending.find(r.ID); it != stats.Pending.end()) {
      Offer o;
      static_cast<store::WaitlistOffer&>(o) = it->second;
      if (o.SpotID) {
        if (auto l = labels.find(*o.SpotID); l != labels.end()) o.SpotLabel = l->second;
      }
      e.ActiveOffer = std::move(o);
    }
    out.push_back(std::move(e));
  }
  return out;
}

EntryDetail Service::Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view entry_id) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.read");
  const auto row = entry(ctx, *deps_.DB, scope, entry_id);
  EntryDetail out;
  out.Item = decorate(ctx, scope, {row}).front();
  // The whole history of offers, whereas decorate() adds only the pending one. Labels are fetched
  // for all of them together, which withLabel would do one query at a time.
  const auto offers =
      errors::Prefixed("waitlist: offers", [&] { return store::ListWaitlistOffers(ctx, *deps_.DB, scope, row.ID); });
  std::vector<const store::WaitlistOffer*> ptrs;
  for (const auto& o : offers) ptrs.push_back(&o);
  const auto labels = spotLabels(ctx, *deps_.DB, scope, ptrs);
  for (const auto& o : offers) {
    Offer v;
    static_cast<store::WaitlistOffer&>(v) = o;
    if (o.SpotID) {
      if (auto l = labels.find(*o.SpotID); l != labels.end()) v.SpotLabel = l->second;
    }
    out.Offers.push_back(std::move(v));
  }
  return out;
}

Entry Service::Update(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                      std::string_view entry_id, std::optional<std::int64_t> expected, Patch patch) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.write");
  const Date day = today(ctx, *deps_.DB, scope);
  // True if the patch touches what was asked for, as opposed to priority or note. Only these
  // changes are validated again, and only these are barred while an offer is out.
  const bool stay = patch.StartsOn || patch.EndsOn || patch.Slots || patch.PackID || patch.ZoneID || patch.SpotID ||
                    patch.Quantity;
  store::WaitlistEntry saved;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto e = entry(ctx, tx, scope, entry_id);
    // Without an expected version the caller accepts whatever state the entry is in; the update
    // below is still tied to the version read here.
    if (expected && *expected != e.Version) throw configerr::ErrVersionConflict;
    if (!open(e.Status)) throw ErrEntryNotActive;
    // An offer was made for the old wishes, so it has to be withdrawn before they change. Note and
    // priority can be edited meanwhile.
    if (stay && e.Status == "offered") throw ErrRevokeFirst;
    const std::int64_t read = e.Version;
    if (patch.StartsOn) e.StartsOn = *patch.StartsOn;
    if (patch.EndsOn) e.EndsOn = *patch.EndsOn;
    if (patch.Slots) e.Slots = *patch.Slots;
    if (patch.PackID) e.PackID = *patch.PackID;
    // An absent field means "leave as is", an empty string means "clear". The same holds for the
    // spot.
    if (patch.ZoneID) e.ZoneID = patch.ZoneID->empty() ? std::nullopt : patch.ZoneID;
    if (patch.SpotID) e.SpotID = patch.SpotID->empty() ? std::nullopt : patch.SpotID;
    if (patch.Quantity) e.Quantity = *patch.Quantity;
    if (patch.Priority) e.Priority = *patch.Priority;
    // Skipped for a mere note or priority change, so an entry whose pack has since been
    // deactivated or whose days have passed can still be annotated.
    if (stay) {
      Input in{e.CustomerID, e.StartsOn,   e.EndsOn,   e.Slots,   e.PackID, e.ZoneID.value_or(""),
               e.SpotID.value_or(""), e.Quantity, e.Channel, e.Note, patch.IP};
      validate(ctx, tx, scope, in, day);
      // validate() may have filled in defaults, and these have to reach the row: a patched
      // quantity of 0 is stored as 1.
      e.Slots = in.Slots;
      e.Quantity = in.Quantity;
    }
    // Checked separately because the validation above saw the old note, and did not run at all if
    // only the note was sent.
    if (patch.Note) {
      e.Note = std::string(TrimSpace(*patch.Note));
      if (RuneCount(e.Note) > kMaxNote) {
        throw configerr::Invalid("note", "Massimo " + std::to_string(kMaxNote) + " caratteri.");
      }
      if (HasControlChars(e.Note, true)) throw configerr::Invalid("note", kControlCharsMessage);
    }
    // The row moves from the version read to the next, for example from 4 to 5. If someone else
    // has changed it in between, the update reports false and the whole transaction is given up.
    e.Version = read + 1;
    e.UpdatedAt = deps_.Clock->Now();
    const bool ok =
        errors::Prefixed("waitlist: update", [&] { return store::UpdateWaitlistEntry(ctx, tx, scope, e, read); });
    if (!ok) throw configerr::ErrVersionConflict;
    // The audit names the fields that were sent, even if a value stayed the same, and leaves out
    // the values. No event type is given, so nothing goes to the outbox.
    nlohmann::json fields = nlohmann::json::array();
    if (patch.StartsOn) fields.push_back("starts_on");
    if (patch.EndsOn) fields.push_back("ends_on");
    if (patch.Slots) fields.push_back("slots");
    if (patch.PackID) fields.push_back("pack_id");
    if (patch.ZoneID) fields.push_back("zone_id");
    if (patch.SpotID) fields.push_back("spot_id");
    if (patch.Quantity) fields.push_back("quantity");
    if (patch.Priority) fields.push_back("priority");
    if (patch.Note) fields.push_back("note");
    record(ctx, tx, scope, actorOf(p, patch.IP), "waitlist.updated", e.ID, {{"fields", fields}});
    saved = e;
  });
  return decorate(ctx, scope, {saved}).front();
}

void Service::remove(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     store::WaitlistEntry e, const audit::Actor& actor, std::string_view by) const {
  // Removing an entry that is already closed succeeds silently, without a second audit row, so the
  // call can be repeated.
  if (!open(e.Status)) return;
  // A pending offer is closed as revoked before the entry goes, or it would remain open for an
  // entry no longer on the list. Finding none is accepted.
  if (e.Status == "offered") {
    const auto pending = errors::Prefixed(
        "waitlist", [&] { return store::IfFound([&] { return store::PendingWaitlistOffer(ctx, q, scope, e.ID); }); });
    if (pending) closeOffer(ctx, q, scope, *pending, "revoked", actor);
  }
  const std::int64_t read = e.Version;
  e.Status = "removed";
  e.RemovedAt = deps_.Clock->Now();
  // Without the hash no token matches the entry any more, which ends the mailed link.
  e.AccessTokenHash.reset();
  e.Version = read + 1;
  e.UpdatedAt = deps_.Clock->Now();
  const bool ok =
      errors::Prefixed("waitlist: remove", [&] { return store::UpdateWaitlistEntry(ctx, q, scope, e, read); });
  if (!ok) throw configerr::ErrVersionConflict;
  record(ctx, q, scope, actor, "waitlist.removed", e.ID, {{"by", by}});
}

void Service::Remove(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                     std::string_view entry_id, std::optional<std::int64_t> expected, std::string_view ip) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.write");
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto e = entry(ctx, tx, scope, entry_id);
    // Compared before remove() looks at the status, so an outdated version is a conflict even for
    // an entry that is already closed.
    if (expected && *expected != e.Version) throw configerr::ErrVersionConflict;
    remove(ctx, tx, scope, std::move(e), actorOf(p, ip), "staff");
  });
}

void Service::Reorder(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                      const std::vector<std::string>& entry_ids, std::string_view ip) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.write");
  if (entry_ids.empty() || entry_ids.size() > static_cast<std::size_t>(kMaxReorder)) {
    throw configerr::Invalid("entry_ids", "Da 1 a " + std::to_string(kMaxReorder) + " iscrizioni.");
  }
  std::set<std::string_view> seen;
  // An id given twice would get two priorities, the later one winning, so it is refused before
  // anything is written.
  for (const auto& id : entry_ids) {
    if (!seen.insert(id).second) throw configerr::Invalid("entry_ids", "Iscrizione ripetuta.");
  }
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    const Instant at = deps_.Clock->Now();
    for (std::size_t i = 0; i < entry_ids.size(); ++i) {
      const bool ok = errors::Prefixed("waitlist: reorder", [&] {
        // Priorities follow the order of the list: the first id gets 10, the third 30. Entries not
        // listed keep their number and can therefore end up between the listed ones.
        return store::SetWaitlistPriority(ctx, tx, scope, entry_ids[i], static_cast<int>(10 * (i + 1)), at);
      });
      // One unknown id throws out of the transaction and undoes the priorities already set, so an
      // order is never half applied.
      if (!ok) throw ErrEntryNotFound;
    }
    // The audit row needs one entity, so it is filed under the first id and carries the full list.
    record(ctx, tx, scope, actorOf(p, ip), "waitlist.reordered", entry_ids.front(), {{"entry_ids", entry_ids}});
  });
}

// ---- settings ----

Settings Service::GetSettings(const Context& ctx, const auth::Principal* p, std::string_view establishment) const {
  // Reading needs only the right to see bookings; changing the settings needs
  // "establishment.configure".
  const auto scope = authorize(ctx, p, establishment, "bookings.read");
  return settings(ctx, *deps_.DB, scope);
}

Settings Service::UpdateSettings(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 std::optional<std::int64_t> expected, std::string_view ip, Settings s) const {
  const auto scope = authorize(ctx, p, establishment, "establishment.configure");
  if (s.OfferHoldMinutes < kMinHoldMinutes || s.OfferHoldMinutes > kMaxHoldMinutes) {
    throw configerr::Invalid("offer_hold_minutes", holdRangeText());
  }
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    const auto row = errors::Prefixed("waitlist: settings", [&] {
      return store::IfFound([&] { return store::GetWaitlistSettings(ctx, tx, scope); });
    });
    const Instant at = deps_.Clock->Now();
    // The version 0 is a placeholder that both branches below replace. CreatedAt starts as now,
    // which is right only for a first save.
    store::WaitlistSettings next{scope.ID(), s.Enabled, s.PublicJoin, s.AutoOffer, s.OfferHoldMinutes, 0, at, at};
    if (!row) {
      // As long as nothing is stored, the defaults count as version 1. The first save therefore
      // expects 1, or nothing, and stores 2.
      if (expected && *expected != 1) throw configerr::ErrVersionConflict;
      next.Version = 2;
      try {
        store::InsertWaitlistSettings(ctx, tx, scope, next);
      } catch (...) {
        // Two first saves can both find no row. The one that then hits the existing row gets the
        // same version conflict as on a later update.
        if (errors::Is(std::current_exception(), store::ErrConflict)) throw configerr::ErrVersionConflict;
        errors::Rethrow("waitlist: settings");
      }
    } else {
      if (expected && *expected != row->Version) throw configerr::ErrVersionConflict;
      next.Version = row->Version + 1;
      // Carries over the original creation time, which would otherwise be overwritten with the
      // current one.
      next.CreatedAt = row->CreatedAt;
      const bool ok = errors::Prefixed(
          "waitlist: settings", [&] { return store::UpdateWaitlistSettings(ctx, tx, scope, next, row->Version); });
      if (!ok) throw configerr::ErrVersionConflict;
    }
    record(ctx, tx, scope, actorOf(p, ip), "waitlist.settings_updated", scope.ID(),
           {{"enabled", s.Enabled},
            {"public_join", s.PublicJoin},
            {"auto_offer", s.AutoOffer},
            {"offer_hold_minutes", s.OfferHoldMinutes}});
    // Handed back so that the caller can send it as the expected version of the next change.
    s.Version = next.Version;
  });
  return s;
}

}  // namespace velmora::waitlist
