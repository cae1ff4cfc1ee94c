/*
 * Guards store operations against a scope without an establishment id and builds the id lists of a
 * caller's scope.
 */
#include "store/scope.h"

#include <unordered_set>


namespace velmora::store {

void EstablishmentScope::MustBeValid() const {
  if (!Valid()) throw errors::Error("store: invalid establishment scope");
}

namespace {
std::vector<std::string> Distinct(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    // Dropping empty ids here lets Scope::Empty answer true for lists that held nothing else.
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  }
  return out;
}
}  // namespace

Scope NewScope(const std::vector<std::string>& organizationIDs, const std::vector<std::string>& establishmentIDs) {
  return Scope{Distinct(organizationIDs), Distinct(establishmentIDs)};
}

}  // namespace velmora::store
