#pragma once
// A customer's credit ledger replayed first in, first out: what is left of each grant, which
// grants have lapsed with credit still on them, and what expires when. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calendar/date.h"
#include "calendar/zone.h"
#include "money/money.h"
#include "store/credit.h"

namespace velmora::credit {

struct grant {
  std::string ID;
  std::optional<calendar::Date> ExpiresOn;
  money::Cents Remaining = 0;
  bool Expired = false;
  std::size_t order = 0;
  bool operator==(const grant&) const = default;
};

struct Expiring {
  calendar::Date ExpiresOn;
  money::Cents Amount = 0;
  bool operator==(const Expiring&) const = default;
};

struct allocation {
  money::Cents Total = 0;
  std::vector<grant> Grants;

  // Lapsed before day with credit left that no expiry row has taken yet.
  std::vector<grant> dueExpiries(calendar::Date day) const;
  // Per expiry day from day on, earliest first.
  std::vector<Expiring> expiring(calendar::Date day) const;
};

std::vector<store::CustomerCredit> chronological(const std::vector<store::CustomerCredit>& rows);
std::vector<grant> fifoOrder(const std::vector<grant>& grants);
// No zone: UTC.
allocation allocate(const std::vector<store::CustomerCredit>& rows, const calendar::Zone* zone = nullptr);

}  // namespace velmora::credit
