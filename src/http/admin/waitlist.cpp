// The waitlist at the desk: entries, offers and settings. Each handler binds, calls one operation
// of the waitlist service and maps its answer; replies naming customers are never cached.
#include <chrono>
#include <utility>

#include "domain/waitlist/service.h"
#include "http/admin/passes_handlers.h"
#include "http/admin/waitlist.h"
#include "http/api/contract/passes_types.h"

namespace velmora::http::admin {

// Serves the waitlist's desk endpoints by translating between API bodies and the service's
// records. A handler answers notImplemented when the Waitlist pointer is null and otherwise works
// inside run, where If-Match and the body are read before the service is called, so input refused
// there never reaches it. Records go back through waitlistOfferToAPI, waitlistEntryToAPI or
// settingsToAPI, and the entry converter uses the offer one for an active offer. Entries and
// settings carry a version that leaves with the reply and returns as If-Match on a later update or
// removal; offers have none.
api::WaitlistOffer waitlistOfferToAPI(const waitlist::Offer& o) {
  api::WaitlistOffer out;
  out.id = o.ID;
  out.entry_id = o.EntryID;
  out.status = api::WaitlistOfferStatus(o.Status);
  out.hold_id = o.HoldID;
  out.created_at = o.CreatedAt;
  out.responded_at = o.RespondedAt;
  out.spot_id = o.SpotID;
  out.booking_id = o.BookingID;
  out.expires_at = o.ExpiresAt;
  if (!o.Cause.empty()) out.cause = api::WaitlistOfferCause(o.Cause);
  out.spot_label = NonEmpty(o.SpotLabel);
  return out;
}

// An empty note is left out of the reply, and so is active_offer when the entry has none, so a
// client has to test for presence and not for an empty value.
api::WaitlistEntry waitlistEntryToAPI(const waitlist::Entry& e) {
  api::WaitlistEntry out;
  out.id = e.ID;
  out.status = api::WaitlistEntryStatus(e.Status);
  out.channel = api::Channel(e.Channel);
  out.customer_id = e.CustomerID;
  out.customer_display_name = e.CustomerDisplayName;
  out.starts_on = e.StartsOn;
  out.ends_on = e.EndsOn;
  out.slots = api::Slots(e.Slots);
  out.pack_id = e.PackID;
  out.zone_id = e.ZoneID;
  out.spot_id = e.SpotID;
  out.quantity = e.Quantity;
  out.priority = e.Priority;
  out.position = e.Position;
  out.offer_count = e.OfferCount;
  out.note = NonEmpty(e.Note);
  if (e.ActiveOffer) out.active_offer = waitlistOfferToAPI(*e.ActiveOffer);
  out.version = e.Version;
  out.created_at = e.CreatedAt;
  out.updated_at = e.UpdatedAt;
  return out;
}

namespace {

// The API struct and the service's struct are both filled by position, and their orders differ:
// auto_offer leads here, while UpdateWaitlistSettings starts with enabled and public_join. Three
// of the values are switches, so a swapped pair would still compile and quietly change the wrong
// one.
api::WaitlistSettings settingsToAPI(const waitlist::Settings& s) {
  return {s.AutoOffer, s.Enabled, s.OfferHoldMinutes, s.PublicJoin, s.Version};
}

// Set just before the reply is written, so an error reply keeps the middleware's headers.
void customerNoStore(ResponseWriter& w) { noStore(w); }

// Flattens an optional API value to the plain string the service takes; an absent value becomes an
// empty string.
std::string valueOf(const auto& opt) { return opt ? std::string(opt->Value()) : std::string(); }

}  // namespace

void PassesHandlers::ListWaitlistEntries(ResponseWriter& w, Request& r, std::string establishmentId,
                                         api::ListWaitlistEntriesParams params) {
  if (!Waitlist) return notImplemented(w, r);
  run(w, r, [&] {
    const int limit = listLimit(params.Limit);
    // Absent text filters reach the service as empty strings, while the two dates are handed on
    // just as they were bound.
    waitlist::Filter f;
    f.Status = valueOf(params.Status);
    f.ZoneID = params.ZoneId.value_or("");
    f.PackID = params.PackId.value_or("");
    f.From = params.From;
    f.To = params.To;
    f.Query = params.Q.value_or("");
    auto page = Waitlist->List(r.ctx, principalOf(r).get(), establishmentId, listCursor(params.Cursor), limit,
                               std::move(f));
    customerNoStore(w);
    writeJSON(w, 200, listPage<api::WaitlistEntryList>(page, waitlistEntryToAPI));
  });
}

void PassesHandlers::CreateWaitlistEntry(ResponseWriter& w, Request& r, std::string establishmentId,
                                         api::CreateWaitlistEntryParams) {
  if (!Waitlist) return notImplemented(w, r);
  run(w, r, [&] {
    api::WaitlistEntryCreate body;
    // decode is given w and answers a bad body itself, so on false the lambda has to return
    // without writing a second reply.
    if (!decode(w, r, body)) return;
    waitlist::Input in;
    in.CustomerID = body.customer_id;
    in.StartsOn = body.starts_on;
    in.EndsOn = body.ends_on;
    in.Slots = std::string(body.slots.Value());
    in.PackID = body.pack_id;
    in.ZoneID = body.zone_id.value_or("");
    in.SpotID = body.spot_id.value_or("");
    // A missing quantity goes to the service as 0 and a missing channel as an empty string. The
    // defaults are filled in behind this call: the test sends an entry without either and reads
    // back quantity 1 and channel desk.
    in.Quantity = body.quantity.value_or(0);
    in.Channel = valueOf(body.channel);
    in.Note = body.note.value_or("");
    in.IP = requestInfo(r)->ClientIP;
    auto e = Waitlist->Create(r.ctx, principalOf(r).get(), establishmentId, std::move(in));
    customerNoStore(w);
    writeVersioned(w, 201, e.Version, waitlistEntryToAPI(e));
  });
}

void PassesHandlers::GetWaitlistEntry(ResponseWriter& w, Request& r, std::string establishmentId, std::string entryId) {
  if (!Waitlist) return notImplemented(w, r);
  run(w, r, [&] {
    auto d = Waitlist->Get(r.ctx, principalOf(r).get(), establishmentId, entryId);
    api::WaitlistEntryDetail out;
    out.entry = waitlistEntryToAPI(d.Item);
    for (const auto& o : d.Offers) out.offers.push_back(waitlistOfferToAPI(o));
    customerNoStore(w);
    // The version sent is the entry's, so the ETag of this detail reply can be used as the
    // If-Match of a PATCH on the entry.
    writeVersioned(w, 200, d.Item.Version, out);
  });
}

void PassesHandlers::UpdateWaitlistEntry(ResponseWriter& w, Request& r, std::string establishmentId,
                                         std::string entryId, api::UpdateWaitlistEntryParams params) {
  if (!Waitlist) return notImplemented(w, r);
  run(w, r, [&] {
    const auto expected = ParseIfMatch(params.IfMatch);
    api::WaitlistEntryUpdate body;
    if (!decode(w, r, body)) return;
    // Unlike in creation, nothing is defaulted here: a field missing from the body stays unset,
    // because a 0 or an empty string in its place would read as a change. This matters while an
    // offer is pending, when a new ends_on is a conflict but a patch with just a note goes
    // through.
    waitlist::Patch patch;
    patch.StartsOn = body.starts_on;
    patch.EndsOn = body.ends_on;
    // The body holds a typed value and the patch a string, so slots is unwrapped by hand; the
    // guard keeps an absent one unset.
    if (body.slots) patch.Slots = std::string(body.slots->Value());
    patch.PackID = body.pack_id;
    patch.ZoneID = body.zone_id;
    patch.SpotID = body.spot_id;
    patch.Quantity = body.quantity;
    patch.Priority = body.priority;
    patch.Note = body.note;
    patch.IP = requestInfo(r)->ClientIP;
    auto e = Waitlist->Update(r.ctx, principalOf(r).get(), establishmentId, entryId, expected, std::move(patch));
    customerNoStore(w);
    writeVersioned(w, 200, e.Version, waitlistEntryToAPI(e));
  });
}

void PassesHandlers::RemoveWaitlistEntry(ResponseWriter& w, Request& r, std::string establishmentId,
                                         std::string entryId, api::RemoveWaitlistEntryParams params) {
  if (!Waitlist) return notImplemented(w, r);
  run(w, r, [&] {
    // The header may be left out, and the removal then goes ahead; a malformed one is refused
    // before the service is called.
    const auto expected = ParseIfMatch(params.IfMatch);
    Waitlist->Remove(r.ctx, principalOf(r).get(), establishmentId, entryId, expected, requestInfo(r)->ClientIP);
    w.WriteHeader(204);
  });
}

void PassesHandlers::ReorderWaitlist(ResponseWriter& w, Request& r, std::string establishmentId,
                                     api::ReorderWaitlistParams) {
  if (!Waitlist) return notImplemented(w, r);
  run(w, r, [&] {
    api::WaitlistReorderRequest body;
    if (!decode(w, r, body)) return;
    // The order of entry_ids is the new order. Sending c, a, b makes the list return them that
    // way, with priority 10 on the first and 30 on the third.
    Waitlist->Reorder(r.ctx, principalOf(r).get(), establishmentId, body.entry_ids, requestInfo(r)->ClientIP);
    w.WriteHeader(204);
  });
}

void PassesHandlers::OfferWaitlistEntry(ResponseWriter& w, Request& r, std::string establishmentId, std::string entryId,
                                        api::OfferWaitlistEntryParams) {
  if (!Waitlist) return notImplemented(w, r);
  run(w, r, [&] {
    api::WaitlistOfferCreate body;
    if (!decodeOptional(w, r, body)) return;
    // With an empty or blank body the service gets 0 seconds and an empty spot id, and the offer
    // is still made. A given count is widened from minutes to seconds, so 30 becomes 1800.
    const std::chrono::seconds hold = std::chrono::minutes(body.hold_minutes.value_or(0));
    auto o = Waitlist->MakeOffer(r.ctx, principalOf(r).get(), establishmentId, entryId, hold,
                                 body.spot_id.value_or(""), requestInfo(r)->ClientIP);
    writeJSON(w, 201, waitlistOfferToAPI(o));
  });
}

void PassesHandlers::RevokeWaitlistOffer(ResponseWriter& w, Request& r, std::string establishmentId,
                                         std::string entryId, std::string offerId, api::RevokeWaitlistOfferParams) {
  if (!Waitlist) return notImplemented(w, r);
  run(w, r, [&] {
    // Both ids are passed so that the service can tie the offer to its entry; under another
    // entry's path it is not found.
    auto o = Waitlist->RevokeOffer(r.ctx, principalOf(r).get(), establishmentId, entryId, offerId,
                                   requestInfo(r)->ClientIP);
    writeJSON(w, 200, waitlistOfferToAPI(o));
  });
}

void PassesHandlers::GetWaitlistSettings(ResponseWriter& w, Request& r, std::string establishmentId) {
  if (!Waitlist) return notImplemented(w, r);
  run(w, r, [&] {
    auto s = Waitlist->GetSettings(r.ctx, principalOf(r).get(), establishmentId);
    writeVersioned(w, 200, s.Version, settingsToAPI(s));
  });
}

void PassesHandlers::UpdateWaitlistSettings(ResponseWriter& w, Request& r, std::string establishmentId,
                                            api::UpdateWaitlistSettingsParams params) {
  if (!Waitlist) return notImplemented(w, r);
  run(w, r, [&] {
    const auto expected = ParseIfMatch(params.IfMatch);
    api::WaitlistSettingsInput body;
    if (!decode(w, r, body)) return;
    // The body replaces the whole set. The trailing 0 merely fills the version field: the version
    // to check travels separately as expected, and the new one is read from saved.
    waitlist::Settings s{body.enabled, body.public_join, body.auto_offer, body.offer_hold_minutes, 0};
    auto saved = Waitlist->UpdateSettings(r.ctx, principalOf(r).get(), establishmentId, expected,
                                          requestInfo(r)->ClientIP, s);
    writeVersioned(w, 200, saved.Version, settingsToAPI(saved));
  });
}

}  // namespace velmora::http::admin
