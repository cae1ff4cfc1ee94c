/*
 * Manages the entry ticket types of an establishment, each tying a pack to a quantity zone. The
 * methods authorize the caller first; reads need bookings.read and changes need
 * establishment.configure. Create and update share one validation, and each change is written in
 * the same transaction as its audit record, so a failure in either undoes both. Updates are
 * guarded by the row's version, and a unique violation on code or pack is turned into a conflict
 * error the caller can show.
 */
#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/cash/service.h"
#include "domain/configerr/configerr.h"
#include "domain/ticketing/service.h"
#include "store/catalog.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/idempotency.h"
#include "store/ids.h"
#include "store/inventory_reads.h"

namespace velmora::ticketing {

namespace {

// Counted with RuneCount, so the limit is in characters and not in bytes.
constexpr std::size_t kMaxText = 200;

// The code rule only on creation: the code never changes afterwards.
void ValidateEntryType(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       const std::optional<std::string>& code, const store::I18nText& name,
                       const store::I18nText& description, const std::string& pack_id,
                       const std::string& zone_id) {
  // Findings are collected in field order and thrown together at the end, so a form gets all its
  // errors in one answer.
  configerr::ValidationError errs;
  if (code && !cash::ValidRegisterCode(*code)) errs.Add("code", "Minuscole, cifre, - e _ (massimo 40 caratteri).");
  if (name.empty()) errs.Add("name", "Indica il nome (almeno in italiano).");
  // Errors are keyed by language, for example "name.it". A present but empty name is an error,
  // while an empty description below passes.
  for (const auto& [lang, text] : name)
    if (text.empty() || RuneCount(text) > kMaxText)
      errs.Add("name." + lang, "Nome vuoto o troppo lungo.");
    else if (HasControlChars(text))
      errs.Add("name." + lang, kControlCharsMessage);
  for (const auto& [lang, text] : description)
    if (RuneCount(text) > kMaxText)
      errs.Add("description." + lang, fmt::format("Massimo {} caratteri.", kMaxText));
    else if (HasControlChars(text, true))
      errs.Add("description." + lang, kControlCharsMessage);
  // The lookup runs just for a given id, so a missing pack and an unknown one get different
  // messages.
  if (pack_id.empty()) {
    errs.Add("pack_id", "Campo obbligatorio.");
  } else if (!store::IfFound([&] { return store::GetPack(ctx, q, scope, pack_id); })) {
    errs.Add("pack_id", "Pack inesistente.");
  }
  if (zone_id.empty()) {
    errs.Add("zone_id", "Campo obbligatorio.");
  } else {
    // The lookup is limited to the scope, so an empty result covers a zone id this establishment
    // does not have.
    auto zones = store::InventoryZones(ctx, q, scope, std::vector<std::string>{zone_id});
    if (zones.empty()) {
      errs.Add("zone_id", "Zona inesistente.");
    } else if (zones.front().AssignmentMode != "quantity") {
      errs.Add("zone_id", "Serve una zona a quantità (la sua capienza giornaliera è il pool della zona).");
    }
  }
  errs.ThrowIfAny();
}

// Writes the audit record through the caller's querier, so it shares the fate of the change
// itself. Without a writer nothing is recorded. Name and description are not part of the recorded
// details.
void RecordEntryType(const Context& ctx, store::Querier& q, audit::Writer* writer, const auth::Principal* p,
                     std::string_view ip, std::string_view action, const store::EntryTicketType& t,
                     const store::EstablishmentScope& scope) {
  if (writer == nullptr) return;
  writer->Record(ctx, q,
                 audit::Entry{scope.ID(), p ? auth::AuditActor(p, ip) : audit::Actor{}, std::string(action),
                              "entry_ticket_type", t.ID,
                              nlohmann::json{{"code", t.Code},
                                             {"pack_id", t.PackID},
                                             {"zone_id", t.ZoneID},
                                             {"active", t.Active},
                                             {"sort_order", t.SortOrder}}});
}

// Turns the store's not-found into the error of this area, so that reading, updating and deleting
// an unknown id answer alike.
store::EntryTicketType ReadType(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                std::string_view id) {
  return store::NotFoundAs(ErrEntryTypeNotFound, [&] { return store::GetEntryTicketType(ctx, q, scope, id); });
}

// Takes the exception as a pointer so it can be called inside catch (...); a conflict may arrive
// as the store's own error or as a raw unique violation.
bool Clash(const std::exception_ptr& e) { return errors::Is(e, store::ErrConflict) || store::IsUniqueViolation(e); }

}  // namespace

std::vector<store::EntryTicketType> Service::ListEntryTypes(const Context& ctx, const auth::Principal* p,
                                                            std::string_view establishment) const {
  const auto scope = authorize(ctx, p, establishment, {"bookings.read"});
  return store::ListEntryTicketTypes(ctx, *deps_.DB, scope);
}

store::EntryTicketType Service::GetEntryType(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view id) const {
  const auto scope = authorize(ctx, p, establishment, {"bookings.read"});
  return ReadType(ctx, *deps_.DB, scope, id);
}

store::EntryTicketType Service::CreateEntryType(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                                std::string_view establishment, EntryTypeInput in) const {
  const auto scope = authorize(ctx, p, establishment, {"establishment.configure"});
  store::I18nText description = in.Description.value_or(store::I18nText{});
  ValidateEntryType(ctx, *deps_.DB, scope, in.Code, in.Name, description, in.PackID, in.ZoneID);
  // Read once, so that created and updated times of a new row are equal.
  const auto at = deps_.Clock->Now();
  store::EntryTicketType row{store::NewID(), scope.ID(), in.Code,     in.Name, std::move(description),
                             in.PackID,      in.ZoneID,  in.SortOrder, in.Active, 1, at, at};
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    try {
      store::InsertEntryTicketType(ctx, tx, scope, row);
    } catch (...) {
      // Other errors are rethrown unchanged; either way the exception leaves the lambda and the
      // transaction does not commit.
      if (Clash(std::current_exception()))
        throw establishment::ConflictError("esiste già un tipo con questo codice o con questo pack");
      throw;
    }
    RecordEntryType(ctx, tx, deps_.Audit.get(), p, ip, "entry_ticket_type.created", row, scope);
    store::RecordCreatedResource(ctx, tx, store::effect::kEntryTicketTypes, row.ID);
  });
  return row;
}

store::EntryTicketType Service::UpdateEntryType(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                                std::string_view establishment, std::string_view id,
                                                const EntryTypePatch& patch) const {
  const auto scope = authorize(ctx, p, establishment, {"establishment.configure"});
  store::EntryTicketType row;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    // Read inside the transaction: the version checked next is the one the write below is
    // conditioned on.
    const auto stored = ReadType(ctx, tx, scope, id);
    configerr::CheckVersion(patch.ExpectedVersion, stored.Version);
    row = stored;
    // A field absent from the patch keeps its stored value. Name and Description are replaced as
    // whole maps, so a patch with just "en" drops a stored "it".
    if (patch.Name) row.Name = *patch.Name;
    if (patch.Description) row.Description = *patch.Description;
    if (patch.PackID) row.PackID = *patch.PackID;
    if (patch.ZoneID) row.ZoneID = *patch.ZoneID;
    if (patch.SortOrder) row.SortOrder = *patch.SortOrder;
    if (patch.Active) row.Active = *patch.Active;
    // The merged row is validated, not just the patched fields, so even a change of sort order
    // fails if the stored zone is no longer a quantity zone.
    ValidateEntryType(ctx, tx, scope, std::nullopt, row.Name, row.Description, row.PackID, row.ZoneID);
    row.UpdatedAt = deps_.Clock->Now();
    bool changed = false;
    try {
      changed = store::UpdateEntryTicketTypeVersioned(ctx, tx, scope, row, stored.Version);
    } catch (...) {
      if (Clash(std::current_exception())) throw establishment::ConflictError("esiste già un tipo con questo pack");
      throw;
    }
    // False means the row no longer had the version read above; throwing here keeps the audit
    // record from being written.
    if (!changed) throw configerr::VersionConflictError(stored.Version);
    RecordEntryType(ctx, tx, deps_.Audit.get(), p, ip, "entry_ticket_type.updated", row, scope);
  });
  return row;
}

void Service::DeleteEntryType(const Context& ctx, const auth::Principal* p, std::string_view ip,
                              std::string_view establishment, std::string_view id) const {
  const auto scope = authorize(ctx, p, establishment, {"establishment.configure"});
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    const auto stored = ReadType(ctx, tx, scope, id);
    // Sales are looked up by the type's pack, not by the type's own id.
    if (store::PackSold(ctx, tx, scope, stored.PackID))
      throw establishment::ConflictError("il tipo ha già biglietti venduti, disattivalo invece di eliminarlo");
    store::DeleteEntryTicketType(ctx, tx, scope, stored.ID);
    // The row is gone by now, so the record is built from the copy read before the deletion.
    RecordEntryType(ctx, tx, deps_.Audit.get(), p, ip, "entry_ticket_type.deleted", stored, scope);
  });
}

}  // namespace velmora::ticketing
