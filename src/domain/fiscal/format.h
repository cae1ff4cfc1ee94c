#pragma once
// The Italian number forms of the fiscal texts and takings files.
#include <cstdint>
#include <string>

#include "money/money.h"

namespace velmora::fiscal {

// "1234,56", "-0,05", "0,00": whole euros without grouping, a comma, two-digit cents.
std::string FormatEuro(money::Cents amount);
// Basis points as a percentage: "22", "5,5", "10,25", "4,05".
std::string FormatRate(std::int64_t bp);

}  // namespace velmora::fiscal
