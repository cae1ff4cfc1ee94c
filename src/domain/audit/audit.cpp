/*
 * Validates an audit entry, serialises its optional diff and inserts one row, stamped with the
 * writer's clock, through the caller's querier. Checks and serialisation come first, so a refused
 * entry never reaches the store.
 */
#include "domain/audit/audit.h"

#include "core/text.h"
#include "errors/prefixed.h"
#include "store/ids.h"
#include "store/outbox.h"

namespace velmora::audit {

store::AuditEntry Writer::Record(const Context& ctx, store::Querier& q, const Entry& e) const {
  if (e.Action.empty() || e.EntityType.empty()) throw ErrInvalidEntry;
  const auto& t = e.Actor.Type;
  if (t != "user" && t != "system" && t != "api_key" && t != "customer") {
    throw errors::WithDetail(ErrInvalidEntry, "actor type " + Quote(t));
  }
  store::JSON diff;
  if (e.Diff) {
    // dump() throws on strings that are not valid UTF-8; rethrowing keeps callers to the
    // errors::Error family.
    try {
      diff = store::JSON(e.Diff->dump());
    } catch (const std::exception& x) {
      throw errors::Error(std::string("audit: ") + x.what());
    }
  }
  store::AuditEntry row{store::NewID(), e.EstablishmentID, t,        e.Actor.ID,
                        e.Action,       e.EntityType,      e.EntityID, std::move(diff),
                        e.Actor.IP,     clock_->Now()};
  errors::Prefixed("audit: record " + e.Action, [&] { store::InsertAuditEntry(ctx, q, row); });
  return row;
}

}  // namespace velmora::audit
