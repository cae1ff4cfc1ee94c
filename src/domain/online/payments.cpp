/*
 * Reads, changes and checks an establishment's payment settings, and builds the provider
 * configuration with which a booking is paid. Each provider and mode has its own row, holding
 * sealed credentials beside a readable public configuration; with no active row the desk takes the
 * payment. A change runs in one transaction that locks the settings, moves their version, merges
 * and seals the keys, writes the audit record and reads the view back. The view is built from the
 * public configuration without opening credentials, while ActiveProvider and ProviderConfig
 * decrypt them.
 */
#include "domain/online/service.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "errors/prefixed.h"
#include "ext/payment_extras.h"
#include "store/booking_core.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::online {

namespace {

using nlohmann::json;
using PublicConfig = std::map<std::string, json>;

constexpr std::string_view kWebhookPrefix = "whsec_";
// Counted over the whole key, prefix included. "sk_live_" takes 8 characters, so 13 leaves at
// least 5 behind it, one more than last4 shows.
constexpr std::size_t kMinKeyChars = 13;
// The prefix takes 6 of these, so at least 5 must follow it.
constexpr std::size_t kMinWebhookSecretChars = 11;

// Callers pass std::current_exception(), so this belongs inside a catch block.
bool notFound(const std::exception_ptr& e) { return errors::Is(e, store::ErrNotFound); }

// A missing member or one of another type reads as empty, so a row with no public configuration
// still gives a view.
std::string textOf(const PublicConfig& pc, const char* name) {
  auto it = pc.find(name);
  return it != pc.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

bool flagOf(const PublicConfig& pc, const char* name) {
  auto it = pc.find(name);
  return it != pc.end() && it->second.is_boolean() && it->second.get<bool>();
}

// A missing key and an empty one look alike here, so clearing a key that was not stored does not
// count as a change.
std::string valueOf(const Credentials& c, const char* name) {
  auto it = c.find(name);
  return it == c.end() ? std::string() : it->second;
}

// The last four code points, so that a cut never splits a UTF-8 sequence.
std::string last4(std::string_view key) {
  // Up to four characters come back whole, an empty key included.
  if (RuneCount(key) < 5) return std::string(key);
  std::size_t start = key.size();
  for (int n = 0; n < 4 && start > 0;) {
    --start;
    // Bytes of the form 10xxxxxx continue a character and are not counted: "abcdé" gives "bcdé",
    // four characters in five bytes.
    if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++n;
  }
  return std::string(key.substr(start));
}

// Sealed together with the credentials, and needed again unchanged to open them. Credentials
// copied to another establishment, provider or mode therefore do not decrypt, and altering this
// format would make the stored ones unreadable.
std::string associatedData(const store::PaymentProviderSettings& row) {
  return row.EstablishmentID + ":" + row.Provider + ":" + row.Mode;
}

struct KeyCheck {
  const char* member;  // in the credentials and the changed list
  // Absent leaves the stored key alone, while blank text removes it. This is a reference, so the
  // input must outlive the check.
  const std::optional<std::string>& given;
  std::vector<std::string> prefixes;
  std::size_t min_chars;
  std::string message;
};

// Applies one key of a Stripe change to the credentials; false when its form is refused.
bool applyKey(Credentials& creds, const KeyCheck& k, configerr::ValidationError& errs,
              std::vector<std::string>& changed) {
  if (!k.given) return true;
  const std::string v(TrimSpace(*k.given));
  // Blank text asks for removal, so it has no form to check.
  if (!v.empty()) {
    const bool prefixed =
        std::any_of(k.prefixes.begin(), k.prefixes.end(), [&](const std::string& p) { return v.starts_with(p); });
    if (!prefixed || RuneCount(v) < k.min_chars) {
      errs.Add(std::string("stripe.") + k.member, k.message);
      return false;
    }
  }
  // Compared before the old value is overwritten: giving the stored key again is no change, and
  // the row keeps its verification.
  if (v != valueOf(creds, k.member)) changed.emplace_back(k.member);
  if (v.empty()) {
    creds.erase(k.member);
  } else {
    creds[k.member] = v;
  }
  return true;
}

// Applies a Stripe change to the row's credentials and public configuration; throws the
// ValidationError of the refused key forms, leaving both as they were.
std::vector<std::string> applyStripe(Credentials& creds, PublicConfig& pc, const std::optional<StripeInput>& in,
                                     std::string_view mode) {
  std::vector<std::string> changed;
  // Without Stripe input the stored keys are used as they are, which lets an owner switch back
  // from the desk without typing them again.
  if (!in) return changed;
  const std::string m(mode);
  // The keys are applied to a copy and all three are checked before anything is thrown, so the
  // error names each refused key and the caller's credentials stay untouched.
  Credentials next = creds;
  configerr::ValidationError errs;
  // The mode is part of the prefix: "live" accepts sk_live_ and rk_live_ and refuses sk_test_.
  applyKey(next,
           {"secret_key", in->SecretKey, {"sk_" + m + "_", "rk_" + m + "_"}, kMinKeyChars,
            "Chiave segreta non valida per la modalità scelta (sk_" + m + "_…)."},
           errs, changed);
  applyKey(next,
           {"webhook_secret", in->WebhookSecret, {std::string(kWebhookPrefix)}, kMinWebhookSecretChars,
            "Segreto del webhook non valido (" + std::string(kWebhookPrefix) + "…)."},
           errs, changed);
  applyKey(next,
           {"publishable_key", in->PublishableKey, {"pk_" + m + "_"}, kMinKeyChars,
            "Chiave pubblicabile non valida per la modalità scelta (pk_" + m + "_…)."},
           errs, changed);
  errs.ThrowIfAny();
  if (in->EmbeddedMode) {
    // A flag that was not stored reads as false, so giving false for the first time is saved but
    // not listed as a change.
    if (*in->EmbeddedMode != flagOf(pc, "embedded_mode")) changed.emplace_back("embedded_mode");
    pc["embedded_mode"] = *in->EmbeddedMode;
  }
  creds = std::move(next);
  // The readable copies are derived again from the merged keys. They must follow each key change,
  // since the view shows them in place of the credentials.
  pc["publishable_key"] = valueOf(creds, "publishable_key");
  pc["secret_key_last4"] = last4(valueOf(creds, "secret_key"));
  pc["webhook_secret_configured"] = !valueOf(creds, "webhook_secret").empty();
  return changed;
}

}  // namespace

StripeView MakeStripeView(const store::PaymentProviderSettings& row) {
  StripeView v;
  v.PublishableKey = textOf(row.PublicConfig, "publishable_key");
  v.SecretKeyLast4 = textOf(row.PublicConfig, "secret_key_last4");
  v.WebhookSecretConfigured = flagOf(row.PublicConfig, "webhook_secret_configured");
  v.EmbeddedMode = flagOf(row.PublicConfig, "embedded_mode");
  // The same two keys that saveProvider demands; the publishable key is optional.
  v.Configured = !v.SecretKeyLast4.empty() && v.WebhookSecretConfigured;
  v.VerifiedAt = row.VerifiedAt;
  return v;
}

// The desk is on offer even without a registry, and is put first when the registry does not list
// it.
std::vector<std::string> Service::providerCodes() const {
  if (!deps_.Providers) return {std::string(kManual)};
  auto codes = deps_.Providers->PaymentProviderCodes();
  if (std::find(codes.begin(), codes.end(), kManual) == codes.end()) codes.insert(codes.begin(), std::string(kManual));
  return codes;
}

// An unknown code, or no registry, counts as not online rather than as an error.
bool Service::providerOnline(std::string_view code) const {
  if (!deps_.Providers) return false;
  auto p = deps_.Providers->PaymentProvider(code);
  return p && p->Capabilities().Online;
}

Credentials Service::decrypt(const store::PaymentProviderSettings& row) const {
  // A row without credentials needs no key ring; the ring is demanded only when there is something
  // to open.
  if (row.Credentials.empty()) return {};
  if (!deps_.Keys) throw ErrKeyRingMissing;
  std::string plain = errors::Prefixed(fmt::format("online: decrypt credentials of {}", row.Provider),
                                       [&] { return deps_.Keys->Decrypt(row.Credentials, associatedData(row)); });
  // The separate prefix tells unreadable JSON apart from a failed decryption.
  return errors::Prefixed(fmt::format("online: credentials of {}", row.Provider),
                          [&] { return json::parse(plain).get<Credentials>(); });
}

// Takes a Querier so that UpdatePayments can call it inside its transaction and see its own
// writes.
PaymentSettings Service::paymentsView(const Context& ctx, store::Querier& q,
                                      const store::EstablishmentScope& scope) const {
  PaymentSettings out;
  out.Version = settingsRow(ctx, q, scope).Version;
  // These values stand when no row is active.
  out.Provider = std::string(kManual);
  out.Mode = "test";
  out.AvailableProviders = providerCodes();
  bool online_with_keys = false;
  const auto active = errors::Prefixed(
      "online", [&] { return store::IfFound([&] { return store::GetActivePaymentProvider(ctx, q, scope); }); });
  if (active) {
    out.Provider = active->Provider;
    out.Mode = active->Mode;
    online_with_keys = !active->Credentials.empty() && providerOnline(active->Provider);
  }
  try {
    std::optional<store::PaymentProviderSettings> stripe;
    try {
      stripe = store::GetPaymentProviderSettings(ctx, q, scope, kStripe, out.Mode);
    } catch (...) {
      // While another provider is active, the most recent Stripe row may stand in for the mode
      // shown, so keys kept from earlier remain visible. With Stripe itself active that would show
      // another mode's keys, so the failure goes on.
      if (!notFound(std::current_exception()) || out.Provider == kStripe) throw;
      stripe = store::LatestPaymentProviderSettings(ctx, q, scope, kStripe);
    }
    out.Stripe = MakeStripeView(*stripe);
  } catch (...) {
    // No stripe row to show.
    if (!notFound(std::current_exception())) errors::Rethrow("online");
  }
  bool test_mode = errors::Prefixed("online", [&] { return store::TestModeEnabled(ctx, q, scope); });
  // Real customers would be sent to a provider in test mode: the public site withholds payment.
  out.LivePaymentsBlocked = online_with_keys && !test_mode && out.Provider != kManual && out.Mode == "test";
  // Joined as it stands, so BaseURL must have lost any trailing slash by now.
  out.WebhookURL = deps_.BaseURL + "/webhooks/payments/" + out.Provider + "/" + scope.ID();
  return out;
}

// Must run in the transaction that locked the settings. It returns the names of what changed, not
// the values, for the audit record.
std::vector<std::string> Service::saveProvider(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                                               std::string_view provider, std::string_view mode,
                                               const std::optional<StripeInput>& in, Instant at) const {
  // The identity is filled in before the lookup because a new row needs it for sealing; a stored
  // row replaces the whole of it.
  store::PaymentProviderSettings row;
  row.EstablishmentID = scope.ID();
  row.Provider = std::string(provider);
  row.Mode = std::string(mode);
  Credentials creds;
  if (auto stored = errors::Prefixed("online", [&] {
        return store::IfFound([&] { return store::GetPaymentProviderSettings(ctx, tx, scope, provider, mode); });
      })) {
    row = std::move(*stored);
  }
  // If the stored keys cannot be opened this throws, and the change is refused instead of
  // overwriting them.
  creds = decrypt(row);

  std::vector<std::string> changed;
  if (provider == kStripe) {
    changed = applyStripe(creds, row.PublicConfig, in, mode);
    // Checked after the merge, so keys stored earlier count: a publishable key alone is enough on
    // a complete row but not on a new one.
    if (valueOf(creds, "secret_key").empty() || valueOf(creds, "webhook_secret").empty()) {
      throw configerr::Invalid("stripe", "Per attivare Stripe servono la chiave segreta e il segreto del webhook.");
    }
  }

  // Stripe cannot get here without keys. Other providers can, and then no key ring is needed.
  if (creds.empty()) {
    row.Credentials.clear();
  } else {
    if (!deps_.Keys) throw ErrKeyRingMissing;
    std::string plain = errors::Prefixed("online: credentials", [&] { return json(creds).dump(); });
    errors::Prefixed("online: encrypt credentials",
                     [&] { row.Credentials = deps_.Keys->Encrypt(plain, associatedData(row)); });
  }

  row.Active = true;
  // A verification speaks for the exact values it was made with, so a changed key or embedded mode
  // voids it.
  if (!changed.empty()) row.VerifiedAt.reset();
  // An empty ID marks a row that is not stored yet.
  if (row.ID.empty()) row.CreatedAt = at;
  row.UpdatedAt = at;
  errors::Prefixed("online", [&] {
    // The others go off first, since saving a second active row would break the one-active-row
    // index.
    store::DeactivatePaymentProviders(ctx, tx, scope, at);
    store::SavePaymentProviderSettings(ctx, tx, scope, row);
  });
  return changed;
}

// Answers a missing row with ErrNotFound, which ActiveProvider turns into the desk.
store::PaymentProviderSettings Service::providerForBooking(const Context& ctx, store::Querier& q,
                                                           const store::EstablishmentScope& scope,
                                                           bool test_booking) const {
  auto active = store::GetActivePaymentProvider(ctx, q, scope);
  if (!test_booking || active.Mode == "test") return active;
  // A test booking never pays through live keys: the same provider's test row or nothing.
  try {
    auto row = store::GetPaymentProviderSettings(ctx, q, scope, active.Provider, "test");
    // A test row without keys is treated as missing and takes the same way out through the handler
    // below.
    if (row.Credentials.empty()) throw store::ErrNotFound;
    return row;
  } catch (...) {
    if (notFound(std::current_exception())) throw;
    errors::Rethrow("online");
  }
}

ProviderConfig Service::providerConfig(const store::PaymentProviderSettings& row) const {
  // Qualified because inside Service the plain name finds the method ProviderConfig.
  online::ProviderConfig out;
  out.EstablishmentID = row.EstablishmentID;
  out.Code = row.Provider;
  out.Mode = row.Mode;
  out.Credentials = decrypt(row);
  out.Online = providerOnline(row.Provider);
  if (row.Provider == kStripe) {
    out.PublishableKey = textOf(row.PublicConfig, "publishable_key");
    // The stored flag may be on without a publishable key; embedded payment needs both.
    out.Embedded = flagOf(row.PublicConfig, "embedded_mode") && !out.PublishableKey.empty();
  }
  return out;
}

namespace {

// The mode is "live" whatever was asked for, even for a test booking. Credentials stay empty.
ProviderConfig manualConfig(const store::EstablishmentScope& scope) {
  ProviderConfig out;
  out.EstablishmentID = scope.ID();
  out.Code = std::string(kManual);
  out.Mode = "live";
  return out;
}

}  // namespace

PaymentSettings Service::GetPayments(const Context& ctx, const auth::Principal* p,
                                     std::string_view establishment) const {
  const auto scope = authorize(ctx, p, establishment, "payments.configure");
  return paymentsView(ctx, *deps_.DB, scope);
}

PaymentSettings Service::UpdatePayments(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                        std::optional<std::int64_t> expected, const PaymentSettingsInput& in) const {
  // Permission, provider and mode are settled before the transaction opens, so a refused request
  // takes no lock on the settings row.
  const auto scope = authorize(ctx, p, establishment, "payments.configure");
  const std::string provider(TrimSpace(in.Provider));
  // Only an empty mode becomes "test"; other text must match exactly, so "LIVE" is refused.
  const std::string mode = in.Mode.empty() ? std::string("test") : in.Mode;
  const auto codes = providerCodes();
  if (std::find(codes.begin(), codes.end(), provider) == codes.end()) throw ErrUnknownProvider;
  if (mode != "test" && mode != "live") throw configerr::Invalid("mode", "Usa test o live.");

  PaymentSettings out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    // A version other than the expected one throws here, before anything is written.
    auto row = lockedSettings(ctx, tx, scope, expected);
    // The version moves first: a concurrent switch of the same establishment then waits on
    // this row and fails as a version conflict, never on the one-active-row index.
    saveSettings(ctx, tx, scope, row);
    std::vector<std::string> changed;
    const Instant at = deps_.Clock->Now();
    if (provider == kManual) {
      // Only the active mark goes. The rows keep their keys for a later switch back.
      errors::Prefixed("online", [&] { store::DeactivatePaymentProviders(ctx, tx, scope, at); });
    } else {
      changed = saveProvider(ctx, tx, scope, provider, mode, in.Stripe, at);
    }
    record(ctx, tx, p, "payments.settings_updated", row.Version, scope, "payment_settings", scope.ID(),
           json{{"provider", provider}, {"mode", mode}, {"changed", changed}});
    // Read through the transaction, because the change is not committed yet.
    out = paymentsView(ctx, tx, scope);
  });
  return out;
}

TestResult Service::TestPayments(const Context& ctx, const auth::Principal* p, std::string_view establishment) const {
  const auto scope = authorize(ctx, p, establishment, "payments.configure");
  // Asks for the row real bookings use, so with live mode active it is the live keys that are
  // checked.
  auto cfg = ActiveProvider(ctx, *deps_.DB, scope, false);
  TestResult out;
  out.Provider = cfg.Code;
  out.Mode = cfg.Mode;
  if (cfg.Code == kManual) {
    out.OK = true;
    out.Message = "Pagamento alla cassa: nessuna credenziale da verificare.";
    return out;
  }
  auto provider = deps_.Providers ? deps_.Providers->PaymentProvider(cfg.Code) : nullptr;
  // Checking keys is an optional interface. An unregistered provider and one without it both give
  // null here.
  auto verifier = std::dynamic_pointer_cast<ext::CredentialVerifier>(provider);
  if (!verifier) {
    out.Message = "Il provider non consente la verifica delle credenziali.";
    return out;
  }
  std::string label;
  try {
    // Asked before the transaction opens, so no row is held while the provider answers.
    label = verifier->VerifyCredentials(ctx, cfg.Credentials);
  } catch (...) {
    // The cause may quote what the provider saw of the key: it stays out of the log.
    deps_.Log->Warn("payment credentials check failed", {{"provider", cfg.Code}, {"establishment_id", scope.ID()}});
    out.Message = "Le credenziali sono state rifiutate dal provider o il provider non è raggiungibile.";
    return out;
  }
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      auto active = store::GetActivePaymentProvider(ctx, tx, scope);
      store::MarkPaymentProviderVerified(ctx, tx, scope, active.ID, deps_.Clock->Now(), label);
    });
  } catch (...) {
    // The provider was switched off meanwhile: nothing left to mark.
    if (!notFound(std::current_exception())) errors::Rethrow("online");
  }
  // Also reached when there was nothing left to mark, since the provider did accept the keys.
  out.OK = true;
  out.AccountLabel = label;
  out.Message = "Credenziali verificate.";
  return out;
}

// A missing row is not an error here: with only live keys stored, a test booking gets the desk.
ProviderConfig Service::ActiveProvider(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                       bool test_booking) const {
  const auto row = errors::Prefixed(
      "online", [&] { return store::IfFound([&] { return providerForBooking(ctx, q, scope, test_booking); }); });
  if (!row) return manualConfig(scope);
  return providerConfig(*row);
}

// Unlike ActiveProvider this does not fall back to the desk: a missing row throws ErrNotFound. A
// named mode finds its row whether or not it is active.
ProviderConfig Service::ProviderConfig(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                       std::string_view code, std::string_view mode) const {
  if (code == kManual) return manualConfig(scope);
  auto row = mode.empty() ? store::LatestPaymentProviderSettings(ctx, q, scope, code)
                          : store::GetPaymentProviderSettings(ctx, q, scope, code, mode);
  // A named mode must have keys to use; an empty mode returns the latest row even without them.
  if (!mode.empty() && row.Credentials.empty()) throw store::ErrNotFound;
  return providerConfig(row);
}

}  // namespace velmora::online
