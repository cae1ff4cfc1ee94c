/*
 * Parses one e-mail address, bare or in angle brackets after an optional display name.
 * ParseAddress trims the text and looks at its last character: without a closing ">" the whole
 * must be an address, otherwise it is split at the last unquoted "<". addrSpec checks the address
 * part and phrase decodes the name. The helpers work on views of the caller's text, and strings
 * are built only for the result.
 */
#include "domain/notify/address.h"

#include <cctype>
#include <cstring>

namespace velmora::notify {

namespace {

bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in local parts and domains
  if (std::isalnum(c)) return true;
  // strchr also matches the terminating zero of its list, so without the first test a NUL byte
  // would count as allowed.
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool isWSP(char c) { return c == ' ' || c == '\t'; }

// Atoms separated by single dots, none empty.
bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!isAtext(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  return true;
}

// A quoted string spanning the whole of s.
bool quotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // A backslash must escape a character that lies before the closing quote. In "a\" the last
      // quote is itself escaped, so nothing closes the string and it is refused.
      if (++i + 1 >= s.size()) return false;
      continue;
    }
    if (c == '"' || c == '\r' || c == '\n' || (c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool domainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '[' || c == ']' || c == '\\' || c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool addrSpec(std::string_view s) {
  auto at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  auto local = s.substr(0, at);
  auto domain = s.substr(at + 1);
  return (dotAtom(local) || quotedString(local)) && (dotAtom(domain) || domainLiteral(domain));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isWSP(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWSP(s.back())) s.remove_suffix(1);
  return s;
}

// A phrase of atoms and quoted strings separated by blanks; answers it unquoted.
std::optional<std::string> phrase(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (isWSP(s[i])) {
      while (i < s.size() && isWSP(s[i])) ++i;
      // A run of blanks becomes one space, and none is added at the start or end.
      if (!out.empty() && i < s.size()) out += ' ';
      continue;
    }
    if (s[i] == '"') {
      std::size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        // Steps over an escaped character, which may carry j past the end; hence the >= below.
        if (s[j] == '\\') ++j;
      }
      if (j >= s.size() || !quotedString(s.substr(i, j - i + 1))) return std::nullopt;
      for (std::size_t k = i + 1; k < j; ++k) {
        if (s[k] == '\\') ++k;
        out += s[k];
      }
      i = j + 1;
      continue;
    }
    // A word also ends at a quote, so A"b" is joined as Ab, with no space.
    std::size_t j = i;
    while (j < s.size() && !isWSP(s[j]) && s[j] != '"') ++j;
    auto word = s.substr(i, j - i);
    // obs-phrase allows dots between words
    for (char c : word) {
      if (c != '.' && !isAtext(static_cast<unsigned char>(c))) return std::nullopt;
    }
    out += word;
    i = j;
  }
  return out;
}

}  // namespace

std::optional<ParsedAddress> ParseAddress(std::string_view text) {
  auto s = trim(text);
  if (s.empty()) return std::nullopt;
  if (s.back() != '>') {
    if (!addrSpec(s)) return std::nullopt;
    return ParsedAddress{"", std::string(s)};
  }
  // The angle address is the last "<" not inside a quoted display name.
  std::size_t lt = std::string_view::npos;
  bool quoted = false;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (quoted && s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '"') quoted = !quoted;
    if (!quoted && s[i] == '<') lt = i;
  }
  if (quoted || lt == std::string_view::npos) return std::nullopt;
  auto inner = s.substr(lt + 1, s.size() - lt - 2);
  if (!addrSpec(inner)) return std::nullopt;
  // Nothing before the "<" gives an empty name, which is valid; nullopt means a malformed one.
  auto name = phrase(trim(s.substr(0, lt)));
  if (!name) return std::nullopt;
  return ParsedAddress{*name, std::string(inner)};
}

}  // namespace velmora::notify
