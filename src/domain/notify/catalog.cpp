// Text catalogs and built-in templates.
#include "core/text.h"
#include "domain/notify/internal.h"
#include "domain/notify/texts.h"

namespace velmora::notify {

using internal::notBuilt;

std::string NormalizeLocale(std::string_view tag) {
  auto lang = ToLowerASCII(TrimSpace(tag));
  lang = lang.substr(0, lang.find('-'));
  lang = lang.substr(0, lang.find('_'));
  for (auto l : kSupportedLocales) {
    if (lang == l) return lang;
  }
  return {};
}
std::string catalog::t(std::string_view, const std::map<std::string, std::string>&) const { notBuilt("catalog"); }
std::string catalog::weekday(int) const { notBuilt("catalog"); }
std::string catalog::month(int) const { notBuilt("catalog"); }
std::tuple<std::string, catalog> catalogFor(std::string_view) { notBuilt("catalogFor"); }
const std::map<std::string, Entries>& loadCatalogs() { notBuilt("loadCatalogs"); }
mailTemplate builtinTemplate(std::string_view, std::string_view) { notBuilt("builtinTemplate"); }
mailTemplate parseTemplate(std::string_view) { notBuilt("parseTemplate"); }
std::string frontMatterText(std::string_view) { notBuilt("frontMatterText"); }

}  // namespace velmora::notify
