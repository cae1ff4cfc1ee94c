// Text catalogs and built-in templates.

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "domain/notify/embedded.h"
#include "domain/notify/texts.h"

namespace velmora::notify {

namespace {

// Callers must look at err first: once it is set, loading has stopped and entries holds only the
// languages read before the failure.
struct loadedCatalogs {
  std::map<std::string, Entries> entries;
  std::exception_ptr err;
};

// Loads every supported language on the first call and returns the same object afterwards. A
// failure is stored instead of thrown, because an exception leaving the initializer of a
// function-local static would leave it unset and make the next call load everything again.
const loadedCatalogs& catalogsOnce() {
  static const loadedCatalogs loaded = [] {
    loadedCatalogs out;
    for (std::string_view lang : kSupportedLocales) {
      try {
        auto file = embedded::Find("i18n/" + std::string(lang) + ".json");
        if (!file) throw errors::Error("file not built in");
        auto doc = nlohmann::json::parse(*file);
        if (!doc.is_object()) throw errors::Error("not a JSON object");
        // Filled apart and moved into the result after the last key, so a language rejected
        // halfway adds nothing.
        Entries e;
        for (auto it = doc.begin(); it != doc.end(); ++it) {
          if (!it->is_string()) throw errors::Error("entry " + Quote(it.key()) + " is not a string");
          e.emplace(it.key(), it->get<std::string>());
        }
        out.entries.emplace(std::string(lang), std::move(e));
      } catch (const std::exception& cause) {
        out.err = std::make_exception_ptr(
            errors::Wrap(std::current_exception(), "notify: catalog " + std::string(lang) + ": " + cause.what()));
        break;
      }
    }
    return out;
  }();
  return loaded;
}

// The entries live for the whole process: an owner-less shared pointer keeps `catalog` cheap to copy.
std::shared_ptr<const Entries> shared(const Entries* e) {
  // The aliasing constructor with an empty owner gives a pointer that deletes nothing. It is valid
  // only for entries that outlive every catalog, as the static in catalogsOnce does.
  return std::shared_ptr<const Entries>(std::shared_ptr<void>(), e);
}

// One pass, so a value that looks like a placeholder is never filled again.
std::string fillBraces(std::string_view text, const std::map<std::string, std::string>& vars) {
  if (vars.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      auto close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        // An unknown name copies just the opening brace and moves on one character, so a
        // placeholder nested behind it is still found. With a=1, "{{a}}" first looks up "{a",
        // keeps the brace, then fills "a" and ends as "{1}".
        auto it = vars.find(std::string(text.substr(i + 1, close - i - 1)));
        if (it != vars.end()) {
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

struct parsedTemplates {
  // By "language/kind"; a malformed file keeps its error.
  std::map<std::string, std::pair<std::optional<mailTemplate>, std::exception_ptr>, std::less<>> byKey;
};

// Parses all built-in templates once. An error is kept under the key of its own file, so one
// malformed template does not stop the others from being used.
const parsedTemplates& templatesOnce() {
  static const parsedTemplates parsed = [] {
    parsedTemplates out;
    constexpr std::string_view prefix = "templates/";
    for (std::size_t i = 0; i < embedded::kFileCount; ++i) {
      std::string_view path = embedded::kFiles[i].Path;
      if (!path.starts_with(prefix) || !path.ends_with(".md")) continue;
      // Cuts the prefix and the three characters of ".md": "templates/it/test.md" becomes
      // "it/test", the form builtinTemplate looks up.
      std::string key(path.substr(prefix.size(), path.size() - prefix.size() - 3));
      try {
        out.byKey[key] = {parseTemplate(std::string_view(embedded::kFiles[i].Data, embedded::kFiles[i].Size)), nullptr};
      } catch (...) {
        out.byKey[key] = {std::nullopt, std::current_exception()};
      }
    }
    return out;
  }();
  return parsed;
}

}  // namespace

// Returns a supported language or an empty string; callers choose the fallback themselves. Without
// a separator find gives npos and substr keeps the whole text. "de_CH-x" is lowered, cut to
// "de_ch" and then to "de".
std::string NormalizeLocale(std::string_view tag) {
  std::string s = ToLowerASCII(TrimSpace(tag));
  s = s.substr(0, s.find('-'));
  s = s.substr(0, s.find('_'));
  for (std::string_view lang : kSupportedLocales)
    if (s == lang) return s;
  return {};
}

// Looks in the catalog's own language, then in Italian, and at last returns the key itself, so a
// missing text shows up in the mail instead of failing it.
std::string catalog::t(std::string_view key, const std::map<std::string, std::string>& vars) const {
  const std::string k(key);
  for (const auto* entries : {entries_.get(), it_.get()}) {
    if (!entries) continue;
    if (auto it = entries->find(k); it != entries->end()) return fillBraces(it->second, vars);
  }
  return k;
}

std::string catalog::weekday(int n) const { return t("weekday_" + std::to_string(n)); }
std::string catalog::month(int n) const { return t("month_" + std::to_string(n)); }

// Rethrows the stored error on every call, so one bad catalog makes all languages unavailable.
const std::map<std::string, Entries>& loadCatalogs() {
  const auto& loaded = catalogsOnce();
  if (loaded.err) std::rethrow_exception(loaded.err);
  return loaded.entries;
}

// The returned language is the one really used, not the one asked for. The at() calls rely on
// every supported locale being loaded and on "it" being one of them.
std::tuple<std::string, catalog> catalogFor(std::string_view locale) {
  const auto& all = loadCatalogs();
  std::string lang = NormalizeLocale(locale);
  if (lang.empty()) lang = "it";
  return {lang, catalog(lang, shared(&all.at(lang)), shared(&all.at("it")))};
}

mailTemplate builtinTemplate(std::string_view kind, std::string_view locale) {
  std::string lang = NormalizeLocale(locale);
  if (lang.empty()) lang = "it";
  const auto& parsed = templatesOnce();
  // Only a missing file leads on to Italian; a malformed one in the requested language throws. The
  // result is a copy, so a caller can change it without touching the shared parse.
  for (const std::string& candidate : {lang, std::string("it")}) {
    auto it = parsed.byKey.find(candidate + "/" + std::string(kind));
    if (it == parsed.byKey.end()) continue;
    if (it->second.second) std::rethrow_exception(it->second.second);
    return *it->second.first;
  }
  throw errors::WithDetail(ErrUnknownTemplate, "template " + Quote(kind));
}

// Front matter values sit on one line, so a backslash followed by "n" stands for a line break.
// Other backslashes stay as they are. The second trim removes breaks that this produced at either
// end.
std::string frontMatterText(std::string_view value) {
  std::string s(TrimSpace(value));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return std::string(TrimSpace(out));
}

mailTemplate parseTemplate(std::string_view text) {
  std::string s(text);
  for (std::size_t p; (p = s.find("\r\n")) != std::string::npos;) s.erase(p, 1);
  if (!s.starts_with("---\n")) throw errors::WithDetail(ErrUnknownTemplate, "missing front matter");
  std::string_view rest = std::string_view(s).substr(4);
  // The separator may close an empty front matter right away.
  std::size_t sep = rest.starts_with("---\n") ? 0 : rest.find("\n---\n");
  if (sep == std::string_view::npos) throw errors::WithDetail(ErrUnknownTemplate, "unterminated front matter");
  std::string_view front = rest.substr(0, sep);
  // Skips the separator: 4 characters when it comes first, 5 when a line break precedes it. For
  // "a: b\n---\nX" sep is 4 and the body starts at 9.
  std::string_view body = rest.substr(sep == 0 ? 4 : sep + 5);
  mailTemplate tpl;
  while (!front.empty()) {
    auto nl = front.find('\n');
    std::string_view line = front.substr(0, nl);
    front = nl == std::string_view::npos ? std::string_view() : front.substr(nl + 1);
    // Only the first colon splits, so a subject may contain more of them. Lines without a colon
    // and unknown keys are skipped, and a repeated key keeps its last value.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    if (key == "subject")
      tpl.Subject = TrimSpace(value);
    else if (key == "preheader")
      tpl.Preheader = TrimSpace(value);
    else if (key == "opening")
      tpl.Opening = frontMatterText(value);
    else if (key == "closing")
      tpl.Closing = frontMatterText(value);
    else if (key == "signature")
      tpl.Signature = frontMatterText(value);
  }
  tpl.Body = TrimSpace(body);
  // The subject is the one required field; the others may stay empty.
  if (tpl.Subject.empty()) throw errors::WithDetail(ErrUnknownTemplate, "empty subject");
  return tpl;
}

}  // namespace velmora::notify
