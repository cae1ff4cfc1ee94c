#include "store/scope.h"

#include <algorithm>
#include <unordered_set>

#include "core/uuid.h"
#include "store/db.h"
#include "store/errors.h"

namespace velmora::store {

void EstablishmentScope::MustBeValid() const {
  if (!Valid()) throw errors::Error("store: invalid establishment scope");
}

namespace {
std::vector<std::string> Distinct(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  }
  return out;
}
}  // namespace

Scope NewScope(const std::vector<std::string>& organizationIDs, const std::vector<std::string>& establishmentIDs) {
  return Scope{Distinct(organizationIDs), Distinct(establishmentIDs)};
}

namespace {
// The establishment row's scope. Text that is no row id names no row on either dialect (on
// PostgreSQL it would not even compare with a uuid column).
EstablishmentScope Lookup(const Context& ctx, Querier& q, const std::string& id, std::string_view op) {
  if (!IsUUID(id)) throw ErrNotFound;
  return Read(op, [&] {
    auto row = q.QueryOne(ctx, "SELECT id, organization_id FROM establishments WHERE id = $1", {id});
    return EstablishmentScope(row.Get<std::string>(0), row.Get<std::string>(1));
  });
}
}  // namespace

EstablishmentScope ResolveEstablishment(const Context& ctx, Querier& q, const std::string& establishmentID,
                                        const Scope& scope) {
  if (establishmentID.empty() || scope.Empty()) throw ErrNotFound;
  auto found = Lookup(ctx, q, establishmentID, "resolve establishment");
  auto has = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  if (!has(scope.EstablishmentIDs, found.ID()) && !has(scope.OrganizationIDs, found.OrganizationID())) {
    throw ErrNotFound;
  }
  return found;
}

EstablishmentScope SystemEstablishmentScope(const Context& ctx, Querier& q, const std::string& establishmentID) {
  return Lookup(ctx, q, establishmentID, "system scope");
}

}  // namespace velmora::store
