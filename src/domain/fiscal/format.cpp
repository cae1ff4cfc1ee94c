#include "domain/fiscal/format.h"

#include <fmt/format.h>

namespace velmora::fiscal {

std::string FormatEuro(money::Cents amount) {
  // The magnitude in unsigned arithmetic, so the most negative amount has one too.
  const bool negative = amount < 0;
  const auto abs = negative ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
  return fmt::format("{}{},{:02}", negative ? "-" : "", abs / 100, abs % 100);
}

std::string FormatRate(std::int64_t bp) {
  if (bp % 100 == 0) return fmt::format("{}", bp / 100);
  const bool negative = bp < 0;
  const auto abs = negative ? 0 - static_cast<std::uint64_t>(bp) : static_cast<std::uint64_t>(bp);
  auto text = fmt::format("{}{},{:02}", negative ? "-" : "", abs / 100, abs % 100);
  if (text.back() == '0') text.pop_back();
  return text;
}

}  // namespace velmora::fiscal
