#pragma once
// The currencies an establishment may keep its amounts in.
#include <string_view>

namespace velmora::money {

// Whether code is the alphabetic code of a currency of the ISO 4217 list, as written there
// (three capital letters: "EUR").
bool IsCurrency(std::string_view code);

}  // namespace velmora::money
