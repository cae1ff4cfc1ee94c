#pragma once
// The importer's writers over the customer and season-pass services: copies of them working
// inside the database handle given, so imported rows take part in the import's rollback.
#include <functional>
#include <memory>

#include "domain/customer/service.h"
#include "domain/importer/service.h"
#include "domain/pass/service.h"

namespace velmora::importer {

std::function<std::shared_ptr<const CustomerWriter>(store::Querier*)> CustomerWriters(
    std::shared_ptr<const customer::Service> customers);
std::function<std::shared_ptr<const PassWriter>(store::Querier*)> PassWriters(
    std::shared_ptr<const pass::Service> passes);

}  // namespace velmora::importer
