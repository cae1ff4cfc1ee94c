#pragma once
// What the printable pages share inside the library: the text catalogs and the page frame.
#include <array>
#include <span>
#include <string>
#include <string_view>

namespace velmora::printout::pages::internal {

enum class Catalog { Z, Lifeguard, Agreements };

struct Text {
  std::string_view Key;
  std::array<std::string_view, 4> Texts;  // it, en, de, fr
};

std::span<const Text> Family(Catalog c);
// The text of key in the locale, else the Italian one, else the key itself.
std::string T(Catalog c, std::string_view locale, std::string_view key);

// The logo as a data URL, built once.
const std::string& LogoURL();

struct Frame {
  std::string Lang, Title, BodyClass, PageRule, Style, Body;
};
// The whole HTML5 document around a page's body.
std::string Document(const Frame& f);

}  // namespace velmora::printout::pages::internal
