#pragma once
// The desktop program's own texts, Italian or English, chosen once at start.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/autostart.h"

namespace velmora::desktop {

// "it" or "en".
using Locale = std::string;

void SetLocale(const Locale& l);
Locale CurrentLocale();

// The text of key in the current language, its %s / %v / %d filled with args in order; the
// key itself when unknown. Without args the text comes back unformatted.
std::string T(std::string_view key, std::initializer_list<std::string> args = {});

std::optional<Locale> LocaleFromTag(std::string_view tag);
// LC_ALL, LC_MESSAGES, LANG, LANGUAGE (each a ':' list), then the platform's list, then "it".
Locale DetectLocale(const EnvLookup& env, const std::vector<std::string>& platformTags = {});

}  // namespace velmora::desktop
