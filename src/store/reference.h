#pragma once
// Reference data kept in memory: what writes read to decide (the establishment and its settings,
// seasons and rate periods, catalog, price rules and policies, zones and pools), computed once
// per stored version of an establishment's reference rows and shared by every request of the
// handle. Each committed change to those rows gives the establishment a fresh version token (the
// schema's triggers, whoever writes), so a request reads only the token before it uses a value.
//
//   auto est = store::Referenced<store::Establishment>(ctx, q, scope.ID(), "establishment",
//                                                      [&] { return store::GetEstablishment(ctx, q, scope); });
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

#include "store/db.h"

namespace velmora::store {

// The establishment's reference version as q sees it now ("" until its rows first change).
std::string ReferenceVersion(const Context& ctx, Querier& q, std::string_view establishmentID);

// A context under which the reads made outside a transaction read the token once, at their
// first use, and take every value for that version (a request's decisions then rest on one
// version throughout).
Context WithReferenceReads(const Context& ctx);

namespace internal {
std::shared_ptr<const void> Referenced(const Context& ctx, Querier& q, std::string_view establishmentID,
                                       std::string_view name, std::type_index type,
                                       const std::function<std::shared_ptr<const void>()>& load);
std::shared_ptr<const void> KeptReference(Querier& q, std::string_view establishmentID, std::string_view name,
                                          std::string_view version, std::type_index type);
void KeepReference(Querier& q, std::string_view establishmentID, std::string_view name, std::string version,
                   std::type_index type, std::shared_ptr<const void> value);
class ReferenceStore;
std::shared_ptr<ReferenceStore> NewReferenceStore();
ReferenceStore& ReferencesOf(DB& db);
}  // namespace internal

// What load computes from the establishment's reference rows (read through q), kept under name
// for the version q sees. A value is kept only when q saw the same token before and after the
// reads, so a change committed half way through them is never kept. A transaction that changed
// reference rows sees a token of its own: values kept under it serve that transaction, and all
// once it commits; rolled back, its token is never seen again and nothing kept under it is used.
// Kept values are shared: copy before changing one.
template <class T, class F>
std::shared_ptr<const T> Referenced(const Context& ctx, Querier& q, std::string_view establishmentID,
                                    std::string_view name, F&& load) {
  return std::static_pointer_cast<const T>(internal::Referenced(
      ctx, q, establishmentID, name, typeid(T), [&]() -> std::shared_ptr<const void> {
        return std::make_shared<const T>(load());
      }));
}

// For reads that take the versions of several establishments with their rows in one statement:
// the value kept under name for the establishment at exactly that version, or nullptr; and
// keeping one under the version the same statement read with it.
template <class T>
std::shared_ptr<const T> KeptReference(Querier& q, std::string_view establishmentID, std::string_view name,
                                       std::string_view version) {
  return std::static_pointer_cast<const T>(internal::KeptReference(q, establishmentID, name, version, typeid(T)));
}
template <class T>
void KeepReference(Querier& q, std::string_view establishmentID, std::string_view name, std::string version,
                   std::shared_ptr<const T> value) {
  internal::KeepReference(q, establishmentID, name, std::move(version), typeid(T), std::move(value));
}

}  // namespace velmora::store
