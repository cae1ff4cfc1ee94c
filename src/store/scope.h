#pragma once
// Which establishment a store operation works in, and which a caller may see.
#include <string>
#include <vector>

#include "errors/errors.h"

namespace velmora::store {

// An establishment and its organisation. Every establishment-scoped store operation refuses an
// invalid scope (MustBeValid) before any statement and filters by ID() only.
class EstablishmentScope {
 public:
  EstablishmentScope() = default;
  EstablishmentScope(std::string establishmentID, std::string organizationID)
      : id_(std::move(establishmentID)), org_(std::move(organizationID)) {}

  const std::string& ID() const { return id_; }
  const std::string& OrganizationID() const { return org_; }
  // The establishment id is set (the organisation id is not checked).
  bool Valid() const { return !id_.empty(); }
  // Throws "store: invalid establishment scope" when not Valid.
  void MustBeValid() const;

 private:
  std::string id_;
  std::string org_;
};

// The organisations and establishments a caller may see.
struct Scope {
  std::vector<std::string> OrganizationIDs;
  std::vector<std::string> EstablishmentIDs;
  bool Empty() const { return OrganizationIDs.empty() && EstablishmentIDs.empty(); }
};

// Keeps each list's non-empty ids once, in first-seen order.
Scope NewScope(const std::vector<std::string>& organizationIDs, const std::vector<std::string>& establishmentIDs);

}  // namespace velmora::store
