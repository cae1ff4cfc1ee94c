#pragma once
// The rules an establishment's own fields obey on every write, and the settings and theme
// documents. Field checks add Italian messages to the caller's ValidationError and go on.
#include <optional>

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "domain/configerr/configerr.h"
#include "domain/policy/rules.h"
#include "domain/pricing/settings.h"
#include "errors/errors.h"
#include "store/json.h"
#include "store/types.h"

namespace velmora::establishment {

inline const errors::Sentinel ErrInvalidSlug("establishment: invalid slug");

// The locales the system speaks, in this order.
inline constexpr std::string_view SupportedLocales[] = {"it", "en", "de", "fr"};
bool SupportedLocale(std::string_view l);

// Unicode code points of a UTF-8 text.
std::size_t CountChars(std::string_view s);

// ErrInvalidSlug, or "establishment: invalid slug: %q is reserved" for a reserved word. Exact:
// callers trim and lower-case first.
void ValidateSlug(std::string_view slug);
// "empty or invalid time zone" (empty, "Local", blanks around) or "unknown time zone %q";
// checked against the program's own zone database.
void ValidateTimezone(std::string_view name);
// https://host[:port], or http for a loopback host; lower case, no default port, no path.
// Errors: "empty origin", "malformed origin", "not an https origin", "invalid host".
std::string NormalizeEmbedOrigin(std::string_view origin);
bool IsLoopbackHost(std::string_view host);

// Hex colour "#rgb" or "#rrggbb".
bool ValidHexColor(std::string_view c);

// Field checks; each returns the value to store.
std::string ValidateSlugField(configerr::ValidationError& errs, std::string_view slug);
std::string ValidateName(configerr::ValidationError& errs, std::string_view name);
std::string ValidateTimezoneField(configerr::ValidationError& errs, std::string_view name);
std::string ValidateCurrency(configerr::ValidationError& errs, std::string_view code);
struct Locales {
  std::string Default;
  std::vector<std::string> Enabled;
};
Locales ValidateLocales(configerr::ValidationError& errs, std::string_view default_locale,
                        const std::vector<std::string>& enabled);
struct Contacts {
  std::string Email;
  std::string Phone;
};
Contacts ValidateContacts(configerr::ValidationError& errs, std::string_view email, std::string_view phone);
store::Address ValidateAddress(configerr::ValidationError& errs, const store::Address& a);
void ValidateGeo(configerr::ValidationError& errs, const store::Geo& g);
std::optional<std::string> ValidateConcessionRef(configerr::ValidationError& errs, std::string_view ref);
std::vector<std::string> ValidateEmbedOrigins(configerr::ValidationError& errs, const std::vector<std::string>& origins);

// The settings document: {"pricing": ..., "default_policy": ..., "fiscal": {"driver": ...}}.
struct Settings {
  pricing::Settings Pricing;
  policy::Rules DefaultPolicy;
  // The code of the fiscal driver that issues the establishment's documents; empty means "none"
  // in a stored document, and "keep the stored one" in an update.
  std::string FiscalDriver;
  bool operator==(const Settings&) const = default;
};
// JSON: {"pricing": ..., "default_policy": ..., "fiscal": {"driver": ...}} ("fiscal" only with a
// driver); a reader keeps the target's values for absent members and reads the rules member by
// member over the target's rules.
void to_json(nlohmann::json& j, const Settings& s);
void from_json(const nlohmann::json& j, Settings& s);
// The defaults: factor 0.5, rounding "none", VAT 0, no holidays, DefaultRules().
Settings DefaultSettings();
// Reads a row's settings over the defaults, with the row's currency. Always answers a usable
// record; a document that does not read throws SettingsReadError holding the defaults.
Settings ParseSettings(const store::JSON& doc, std::string_view currency);
// The defaults travel with the reading error: callers choose whether to go on with them.
class SettingsReadError : public errors::Error {
 public:
  SettingsReadError(Settings defaults, std::exception_ptr cause);
  const Settings& Defaults() const { return defaults_; }

 private:
  Settings defaults_;
};
// The stored text of a settings record (currency always empty); equal settings give equal text.
store::JSON SettingsJSON(Settings s);

Settings ValidateSettings(configerr::ValidationError& errs, Settings s);
store::Theme ValidateTheme(configerr::ValidationError& errs, store::Theme t);

}  // namespace velmora::establishment
