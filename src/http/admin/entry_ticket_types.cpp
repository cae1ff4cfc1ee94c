// Entry ticket types: the kinds of entry ticket the desk sells into a quantity zone.
#include "domain/ticketing/service.h"
#include "http/admin/sales_handlers.h"
#include "http/api/contract/sales_types.h"

namespace velmora::http::admin {

namespace {

// Lets the desk's staff list, create, read, change and delete entry ticket types. The handlers
// translate between the API records and the ticketing inputs and leave the rules to Tickets,
// passing the principal along and, for changes, the client's address too. Create fills in defaults
// for what was left out, whereas update passes absence on, so that only the members given are
// changed. Answers with a single type carry its version, which update requires back through
// If-Match.
api::I18nText textToAPI(const store::I18nText& t) { return api::I18nText(t.begin(), t.end()); }

// Keeps a text left out apart from an empty one: nullopt means nothing was given, while an empty
// map is a value of its own. Update depends on the difference.
std::optional<store::I18nText> textFromAPI(const std::optional<api::I18nText>& t) {
  if (!t) return std::nullopt;
  return store::I18nText(t->begin(), t->end());
}

api::EntryTicketType EntryTicketTypeToAPI(const store::EntryTicketType& t) {
  api::EntryTicketType out;
  out.id = t.ID;
  out.code = t.Code;
  out.name = textToAPI(t.Name);
  out.description = textToAPI(t.Description);
  out.pack_id = t.PackID;
  out.zone_id = t.ZoneID;
  out.sort_order = t.SortOrder;
  out.active = t.Active;
  out.version = t.Version;
  out.created_at = t.CreatedAt;
  out.updated_at = t.UpdatedAt;
  return out;
}

}  // namespace

void SalesHandlers::ListEntryTicketTypes(ResponseWriter& w, Request& r, std::string establishmentId) {
  run(w, r, [&] {
    api::EntryTicketTypeList out;
    for (const auto& t : Tickets->ListEntryTypes(r.ctx, principalOf(r).get(), establishmentId))
      out.items.push_back(EntryTicketTypeToAPI(t));
    writeJSON(w, 200, out);
  });
}

void SalesHandlers::CreateEntryTicketType(ResponseWriter& w, Request& r, std::string establishmentId,
                                          api::CreateEntryTicketTypeParams) {
  run(w, r, [&] {
    api::EntryTicketTypeInput body;
    if (!decode(w, r, body)) return;
    ticketing::EntryTypeInput in;
    in.Code = body.code;
    in.Name = store::I18nText(body.name.begin(), body.name.end());
    in.Description = textFromAPI(body.description);
    in.PackID = body.pack_id;
    in.ZoneID = body.zone_id;
    // A new type sorts at 0 and is active unless the body says otherwise; an explicit false for
    // active is kept.
    in.SortOrder = body.sort_order.value_or(0);
    in.Active = body.active.value_or(true);
    auto t = Tickets->CreateEntryType(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                      std::move(in));
    writeVersioned(w, 201, t.Version, EntryTicketTypeToAPI(t));
  });
}

void SalesHandlers::GetEntryTicketType(ResponseWriter& w, Request& r, std::string establishmentId,
                                       std::string entryTicketTypeId) {
  run(w, r, [&] {
    auto t = Tickets->GetEntryType(r.ctx, principalOf(r).get(), establishmentId, entryTicketTypeId);
    writeVersioned(w, 200, t.Version, EntryTicketTypeToAPI(t));
  });
}

void SalesHandlers::UpdateEntryTicketType(ResponseWriter& w, Request& r, std::string establishmentId,
                                          std::string entryTicketTypeId, api::UpdateEntryTicketTypeParams params) {
  run(w, r, [&] {
    // Update insists on the header, and reads it before the body: a request without one is refused
    // with 428 whatever it contains.
    const auto if_match = RequireIfMatch(params.IfMatch);
    api::EntryTicketTypeUpdate body;
    if (!decode(w, r, body)) return;
    ticketing::EntryTypePatch patch;
    patch.Name = textFromAPI(body.name);
    patch.Description = textFromAPI(body.description);
    patch.PackID = body.pack_id;
    patch.ZoneID = body.zone_id;
    // The optionals are copied without value_or. With the defaults of create, a body of
    // {"active":false} would also put the sort order back to 0.
    patch.SortOrder = body.sort_order;
    patch.Active = body.active;
    // If-Match "*" accepts whichever version is stored, so no expected version is set. With "1"
    // the patch carries 1, and the service refuses it once the type has reached 2.
    if (!if_match.Any) patch.ExpectedVersion = if_match.Version;
    auto t = Tickets->UpdateEntryType(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                      entryTicketTypeId, patch);
    writeVersioned(w, 200, t.Version, EntryTicketTypeToAPI(t));
  });
}

void SalesHandlers::DeleteEntryTicketType(ResponseWriter& w, Request& r, std::string establishmentId,
                                          std::string entryTicketTypeId, api::DeleteEntryTicketTypeParams) {
  run(w, r, [&] {
    // Deletion takes no account of If-Match: the parameters are unnamed and no version is passed.
    // A refusal, such as for a type already sold, leaves this call by exception, so the 204 below
    // is not reached.
    Tickets->DeleteEntryType(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                             entryTicketTypeId);
    w.WriteHeader(204);
  });
}

}  // namespace velmora::http::admin
