#pragma once
// Small shapes shared by the customer, credit, partner and online store files.
#include <string>
#include <string_view>
#include <vector>

#include "errors/prefixed.h"
#include "store/collect.h"
#include "store/db.h"

namespace velmora::store::rows {

using errors::Prefixed;

// The distinct ids of a list in first order, leaving out empty ones and texts that cannot be a
// row id (they name no row, and PostgreSQL would refuse them against a uuid column).
std::vector<std::string> DistinctIDs(const std::vector<std::string>& ids);

// Appends v to args and answers its placeholder ("$k").
std::string Bind(Args& args, Value v);

// The list of values as bound arguments appended to args, answering "$k, ..." for an IN list.
std::string AppendIn(Args& args, const std::vector<std::string>& values);

// " AND ..." leaving out the rows (table alias) of one booking and one hold; an id that cannot
// name a row leaves nothing out.
std::string ExceptOwners(Args& args, std::string_view alias, std::string_view booking_id, std::string_view hold_id);

}  // namespace velmora::store::rows
