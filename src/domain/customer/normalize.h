#pragma once
// How typed customer details become stored values: names, e-mail, phone, locale, tags, consent,
// and the folded search text the customer list matches. Pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.h"
#include "domain/configerr/configerr.h"
#include "store/customers.h"

namespace velmora::customer {

inline constexpr std::string_view kSupportedLocales[] = {"it", "en", "de", "fr"};

struct MarketingConsent {
  Instant GivenAt{};
  std::string Source;
  std::string TextVersion;
};

struct Input {
  std::string FirstName;
  std::string LastName;
  std::string Email;
  std::string Phone;
  std::string Locale;
  std::string Notes;
  std::vector<std::string> Tags;
  std::string AgreementID;
  std::optional<customer::MarketingConsent> MarketingConsent;
  std::optional<std::vector<std::string>> CategoryIDs;
};

struct normalized {
  std::string FirstName;
  std::string LastName;
  std::string Notes;
  std::string Locale;
  std::optional<std::string> Email;
  std::optional<std::string> Phone;
  std::optional<std::string> AgreementID;
  std::vector<std::string> Tags;
  std::optional<store::MarketingConsent> MarketingConsent;
};

// The error, when present, names every failing field in the order they are checked.
std::pair<normalized, std::optional<configerr::ValidationError>> validate(const Input& in,
                                                                          std::string_view default_locale,
                                                                          Instant now);

std::string NormalizeEmail(std::string_view s);
bool ValidEmail(std::string_view email);
// The number and whether it is plausible; text that is no number comes back trimmed, implausible.
std::pair<std::string, bool> NormalizePhone(std::string_view s);
std::string NormalizeTag(std::string_view tag);
// The distinct tags and a message, empty when the list is acceptable.
std::pair<std::vector<std::string>, std::string> normalizeTags(const std::vector<std::string>& tags);
std::string collapseSpaces(std::string_view s);
std::string Fold(std::string_view s);
std::vector<std::string> foldAll(const std::vector<std::string>& v);
std::string searchText(const normalized& n);
std::vector<std::string> SearchTerms(std::string_view query);
std::vector<std::string> changedFields(const store::Customer& before, const store::Customer& after);
std::string consentKey(const std::optional<store::MarketingConsent>& c);

}  // namespace velmora::customer
