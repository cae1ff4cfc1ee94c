/*
 * Validates, stores and reads the versioned terms texts of an establishment and tracks which
 * version is current. ValidateTerms builds a trimmed copy of its input and throws the collected
 * field errors together. PublishTerms runs it after authorization, then writes the version, the
 * optional settings change, the audit record and the idempotency effect in one transaction. Which
 * version is current is an ID in the settings row, not a flag on the version, so reading it takes
 * the settings row first and the version second.
 */
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/establishment/validate.h"
#include "domain/online/service.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/idempotency.h"

namespace velmora::online {

TermsInput ValidateTerms(const TermsInput& in) {
  configerr::ValidationError errs;
  TermsInput out;
  out.MakeCurrent = in.MakeCurrent;
  out.Version = std::string(TrimSpace(in.Version));
  if (out.Version.empty()) {
    errs.Add("version", "Campo obbligatorio.");
  } else if (establishment::CountChars(out.Version) > kMaxTermsLabel) {
    errs.Add("version", fmt::format("Al massimo {} caratteri.", kMaxTermsLabel));
  } else if (HasControlChars(out.Version)) {
    errs.Add("version", kControlCharsMessage);
  }
  if (in.Texts.empty()) errs.Add("texts", "Inserisci il testo delle condizioni in almeno una lingua.");
  for (const auto& [locale, texts] : in.Texts) {
    // The locale is part of the error key, so an unsupported "es" is reported as "texts.es".
    const std::string field = "texts." + locale;
    if (std::find(std::begin(kTermsLocales), std::end(kTermsLocales), locale) == std::end(kTermsLocales)) {
      errs.Add(field, "Lingua non supportata (it, en, de, fr).");
      continue;
    }
    // Trimming comes before the checks, so a text of whitespace counts as empty and the limits
    // apply to what gets stored.
    TermsTexts t{std::string(TrimSpace(texts.Terms)), std::string(TrimSpace(texts.Privacy)),
                 std::string(TrimSpace(texts.Marketing))};
    if (t.Terms.empty()) errs.Add(field + ".terms", "Il testo delle condizioni è obbligatorio.");
    for (auto [member, text] : {std::pair{"terms", &t.Terms}, std::pair{"privacy", &t.Privacy},
                                std::pair{"marketing", &t.Marketing}}) {
      if (establishment::CountChars(*text) > kMaxTermsText) {
        errs.Add(field + "." + member, fmt::format("Al massimo {} caratteri.", kMaxTermsText));
      } else if (HasControlChars(*text, true)) {
        errs.Add(field + "." + member, kControlCharsMessage);
      }
    }
    out.Texts.emplace(locale, std::move(t));
  }
  errs.ThrowIfAny();
  return out;
}

TermsList Service::ListTerms(const Context& ctx, const auth::Principal* p, std::string_view establishment) const {
  const auto scope = authorize(ctx, p, establishment, "bookings.read");
  TermsList out;
  errors::Prefixed("online", [&] { out.Items = store::ListTermsVersions(ctx, *deps_.DB, scope, 200); });
  out.CurrentID = settingsRow(ctx, *deps_.DB, scope).CurrentTermsVersionID.value_or("");
  return out;
}

TermsVersion Service::PublishTerms(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                   const TermsInput& in) const {
  const auto scope = authorize(ctx, p, establishment, "establishment.configure");
  // A repeated request gets the version its first run stored. This comes before the insert, which
  // would otherwise refuse the repeat because its own label is taken.
  if (auto id = store::StoredIdempotentEffect(ctx, store::effect::kTermsVersion)) {
    return errors::Prefixed("online", [&] { return store::GetTermsVersion(ctx, *deps_.DB, scope, *id); });
  }
  auto valid = ValidateTerms(in);
  TermsVersion v;
  v.ID = store::NewID();
  v.EstablishmentID = scope.ID();
  v.Version = valid.Version;
  v.Texts = std::move(valid.Texts);
  v.PublishedAt = v.CreatedAt = deps_.Clock->Now();
  if (p != nullptr && p->Kind == auth::KindUser && !p->UserID.empty()) v.CreatedByUserID = p->UserID;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    try {
      store::InsertTermsVersion(ctx, tx, scope, v);
    } catch (...) {
      // The unique label also decides two publications racing.
      if (errors::Is(std::current_exception(), store::ErrConflict)) throw ErrTermsVersionExists;
      errors::Rethrow("online");
    }
    // Stays 0 when the settings row is not touched, and the event then carries no version.
    std::int64_t version = 0;
    if (valid.MakeCurrent) {
      auto row = lockedSettings(ctx, tx, scope, std::nullopt);
      row.CurrentTermsVersionID = v.ID;
      saveSettings(ctx, tx, scope, row);
      version = row.Version;
    }
    std::vector<std::string> locales;
    for (const auto& [locale, _] : v.Texts) locales.push_back(locale);
    // Gives the audit diff a fixed order whatever order the container yields, for example de
    // before it.
    std::sort(locales.begin(), locales.end());
    record(ctx, tx, p, "online.terms_published", version, scope, "terms_version", v.ID,
           nlohmann::json{{"version", v.Version}, {"locales", locales}, {"current", valid.MakeCurrent}});
    // Written in the same transaction as the version, so a rollback leaves no effect pointing at a
    // version that was not stored.
    store::RecordIdempotentEffect(ctx, tx, store::effect::kTermsVersion, v.ID);
  });
  return v;
}

std::optional<TermsVersion> Service::CurrentTerms(const Context& ctx, store::Querier& q,
                                                  const store::EstablishmentScope& scope) const {
  return currentOf(ctx, q, scope, settingsRow(ctx, q, scope));
}

// Takes a settings row the caller has already read, which spares a second read and keeps the
// answer consistent with that row.
std::optional<TermsVersion> Service::currentOf(const Context& ctx, store::Querier& q,
                                               const store::EstablishmentScope& scope,
                                               const store::OnlineSettings& row) const {
  if (!row.CurrentTermsVersionID) return std::nullopt;
  return errors::Prefixed("online", [&] {
    // A settings row that points at a version no longer stored yields no current terms instead of
    // an error.
    return store::IfFound([&] { return store::GetTermsVersion(ctx, q, scope, *row.CurrentTermsVersionID); });
  });
}

}  // namespace velmora::online
