// Money, dates and brand colours.
#include "domain/notify/internal.h"
#include "domain/notify/texts.h"

namespace velmora::notify {

using internal::notBuilt;

std::string formatMoney(money::Cents, std::string_view, std::string_view) { notBuilt("formatMoney"); }
std::string twoDigits(int) { notBuilt("twoDigits"); }
std::string currencySymbol(std::string_view) { notBuilt("currencySymbol"); }
std::string formatDate(const catalog&, calendar::Date) { notBuilt("formatDate"); }
std::string formatPeriod(const catalog&, calendar::Date, calendar::Date) { notBuilt("formatPeriod"); }
Branding BrandingFor(const store::Establishment&) { notBuilt("BrandingFor"); }
std::string normalizeHex(std::string_view) { notBuilt("normalizeHex"); }
std::tuple<int, int, int> parseRGB(std::string_view) { notBuilt("parseRGB"); }
double RelativeLuminance(std::string_view) { notBuilt("RelativeLuminance"); }
double ContrastRatio(std::string_view, std::string_view) { notBuilt("ContrastRatio"); }
std::string TextColorOn(std::string_view) { notBuilt("TextColorOn"); }
std::string ReadableOnWhite(std::string_view) { notBuilt("ReadableOnWhite"); }

}  // namespace velmora::notify
