/*
 * Turns a file name suggested by a web page into a path in a download folder. DownloadPath drives
 * the work: it makes the folder, cleans the name with SanitizeFileName and passes the result to
 * UniquePath, which adds a number if the path is occupied. Cleaning moves through the text by
 * whole UTF-8 characters, so replacing, trimming and shortening do not split one. No state is
 * kept, and the path is returned without creating the file.
 */
#include "desktop/window_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "core/text.h"

namespace velmora::desktop {

namespace fs = std::filesystem;

namespace {

struct Rune {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// Reads one UTF-8 character at i, which must be inside s. Malformed input gives an invalid Rune of
// length 1, so a caller that adds len moves on by one byte and cannot get stuck.
Rune Decode(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  std::size_t n = 0;
  char32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
  else return {0xFFFD, 1, false};
  if (i + n > s.size()) return {0xFFFD, 1, false};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // min catches overlong forms: the bytes C0 AF decode to 0x2F, below the 0x80 a two-byte sequence
  // must reach, so they cannot pass for a slash.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, n, true};
}

// Unicode general category Cf.
bool IsFormat(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  for (auto [lo, hi] : kRanges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

bool Replaced(const Rune& r) {
  if (!r.valid || r.cp == 0xFFFD) return true;
  if (r.cp <= 0x1F || (r.cp >= 0x7F && r.cp <= 0x9F)) return true;
  // The length test guards the cast: U+013C cut down to a char would be 0x3C and match the first
  // character of the set.
  if (r.len == 1 && std::string_view("<>:\"|?*").find(static_cast<char>(r.cp)) != std::string_view::npos) return true;
  return IsFormat(r.cp);
}

bool IsSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// After the leading spaces, keep marks the end of the last character that is not a space, so inner
// spaces stay. Invalid bytes count as text.
std::string TrimUnicodeSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto r = Decode(s, begin);
    if (!r.valid || !IsSpace(r.cp)) break;
    begin += r.len;
  }
  std::size_t end = begin, keep = begin;
  while (end < s.size()) {
    auto r = Decode(s, end);
    end += r.len;
    if (!r.valid || !IsSpace(r.cp)) keep = end;
  }
  return std::string(s.substr(begin, keep - begin));
}

// Slashes are searched for too, so a dot in a folder part does not start an extension. Only the
// last dot splits: archive.tar.gz gives archive.tar and .gz.
std::pair<std::string, std::string> SplitExtension(const std::string& name) {
  auto dot = name.find_last_of("./\\");
  if (dot == std::string::npos || name[dot] != '.') return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

bool IsReservedDeviceName(std::string_view name) {
  const auto u = ToLowerASCII(name);
  if (u == "con" || u == "prn" || u == "aux" || u == "nul") return true;
  return u.size() == 4 && (u.starts_with("com") || u.starts_with("lpt")) && u[3] >= '1' && u[3] <= '9';
}

std::string SanitizeFileName(std::string_view name) {
  std::string flat(name);
  for (auto& c : flat) {
    if (c == '\\') c = '/';
  }
  if (auto slash = flat.rfind('/'); slash != std::string::npos) flat.erase(0, slash + 1);

  std::string clean;
  for (std::size_t i = 0; i < flat.size();) {
    auto r = Decode(flat, i);
    if (Replaced(r)) clean += '_';
    else clean.append(flat, i, r.len);
    i += r.len;
  }

  // Control characters are underscores by now, so a trailing tab stays as "_" while a trailing
  // no-break space is trimmed.
  std::string trimmed = TrimUnicodeSpace(clean);
  trimmed.erase(0, trimmed.find_first_not_of('.') == std::string::npos ? trimmed.size() : trimmed.find_first_not_of('.'));
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.pop_back();
  if (trimmed.empty()) return "download";

  auto [stem, ext] = SplitExtension(trimmed);
  if (IsReservedDeviceName(stem)) stem.insert(stem.begin(), '_');
  // The dot counts toward the 20 bytes. A longer tail becomes part of the stem, so the cut below
  // may shorten it.
  if (ext.size() > kMaxExtensionBytes) {
    stem = trimmed;
    ext.clear();
  }
  while (!stem.empty() && stem.size() + ext.size() > kMaxFileNameBytes) {
    // Steps back over continuation bytes to the lead byte, so that a whole character is removed
    // each time.
    std::size_t cut = stem.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.erase(cut);
  }
  if (stem.empty()) stem = "download";
  return stem + ext;
}

std::string UniquePath(const std::string& folder, const std::string& name,
                       const std::function<bool(const std::string&)>& taken) {
  auto first = (fs::path(folder) / name).string();
  if (!taken(first)) return first;
  // The number goes before the last extension. With the plain name already tried, up to 1001 paths
  // are checked before the throw.
  auto [stem, ext] = SplitExtension(name);
  for (int n = 1; n <= kMaxNameVariants; ++n) {
    auto p = (fs::path(folder) / (stem + " (" + std::to_string(n) + ")" + ext)).string();
    if (!taken(p)) return p;
  }
  throw errors::Error("shell: no free file name for " + Quote(name) + " in " + folder);
}

std::string UserDownloadsFolder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return "";
  return (fs::path(home) / "Downloads").string();
}

std::string DownloadPath(const std::string& folder, std::string_view suggested) {
  if (folder.empty()) throw ErrNoDownloadsFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw errors::Error("mkdir " + folder + ": " + ec.message());
  return UniquePath(folder, SanitizeFileName(suggested), [](const std::string& p) {
    // lstat looks at the link itself; stat would fail on a broken link and make its name seem
    // free.
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  });
}

}  // namespace velmora::desktop
