#pragma once
// The online booking configuration of an establishment: its settings row, the published terms
// versions and the payment-provider accounts, of which at most one is active. Provider
// credentials arrive sealed by the caller and are stored and returned as they are.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/json.h"
#include "store/scope.h"
#include "store/types.h"

namespace velmora::store {

struct OnlineSettings {
  std::string EstablishmentID;
  JSON Config;
  JSON EmailConfig;
  std::optional<std::string> CurrentTermsVersionID;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// "terms" always; "privacy" and "marketing" left out when empty.
struct TermsTexts {
  std::string Terms;
  std::string Privacy;
  std::string Marketing;
  bool operator==(const TermsTexts&) const = default;
};
void to_json(nlohmann::json& j, const TermsTexts& t);
void from_json(const nlohmann::json& j, TermsTexts& t);

struct TermsVersion {
  std::string ID;
  std::string EstablishmentID;
  std::string Version;                      // the label
  std::map<std::string, TermsTexts> Texts;  // by locale
  Instant PublishedAt{};
  std::optional<std::string> CreatedByUserID;
  Instant CreatedAt{};
};

struct PaymentProviderSettings {
  std::string ID;
  std::string EstablishmentID;
  std::string Provider;
  std::string Mode;  // "test" or "live"
  bool Active = false;
  std::string Credentials;  // sealed text; empty means none
  std::map<std::string, nlohmann::json> PublicConfig;
  std::optional<Instant> VerifiedAt;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// ErrNotFound when the establishment has no row yet.
OnlineSettings GetOnlineSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// Creates the row (version 1) when missing; an existing row comes back unchanged.
OnlineSettings EnsureOnlineSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope, const JSON& config,
                                    const JSON& email_config, Instant now);
// Writes config, e-mail config, current terms and updated_at with version expected + 1. Yes: the
// record holds the new version; no (stale or missing): the record's version stays expected.
bool UpdateOnlineSettingsVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope, OnlineSettings& row,
                                   std::int64_t expected);
// The establishment's booking switch, embed origins and theme; its version + 1. ErrNotFound when
// the establishment row is missing.
void UpdateEstablishmentOnline(const Context& ctx, Querier& q, const EstablishmentScope& scope, bool booking_enabled,
                               const std::vector<std::string>& allowed_embed_origins, const Theme& theme, Instant now);

// A label already published in the establishment is ErrConflict.
void InsertTermsVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, TermsVersion row);
TermsVersion GetTermsVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// Latest published first (then the greater id); a limit of 0 or less is 200.
std::vector<TermsVersion> ListTermsVersions(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit);

PaymentProviderSettings GetPaymentProviderSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                   std::string_view provider, std::string_view mode);
// ErrNotFound when no provider is active.
PaymentProviderSettings GetActivePaymentProvider(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// The provider's active row, else its most recently updated one of either mode.
PaymentProviderSettings LatestPaymentProviderSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                      std::string_view provider);
// Every active row inactive, version + 1.
void DeactivatePaymentProviders(const Context& ctx, Querier& q, const EstablishmentScope& scope, Instant now);
// Upsert by provider and mode: a new row gets an id when it has none and version 1 when 0; an
// existing one keeps its id and creation time and gets the stored version + 1. A second active
// row of the establishment, even from a concurrent transaction, is ErrConflict.
void SavePaymentProviderSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 PaymentProviderSettings& row);
// Sets the verification time and, when account_label is not empty, public_config "account_label";
// neither version nor updated_at moves.
void MarkPaymentProviderVerified(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                                 Instant now, std::string_view account_label);

}  // namespace velmora::store
