/*
 * Reads and writes the online booking state of one establishment with hand-written SQL, turning
 * rows into records and back. Each select constant is paired with a Scan function that reads its
 * columns by position, and the queries append their own WHERE clause to that constant. Public
 * functions check the scope first, then run the statement under a label that names the operation.
 * Nothing here opens a transaction, so a caller that needs several calls to take effect together,
 * such as DeactivatePaymentProviders followed by SavePaymentProviderSettings, passes the same
 * transaction as the Querier.
 */
#include "store/online_settings.h"

#include <fmt/format.h>

#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/rows_sql.h"

namespace velmora::store {

// Texts with only Terms set to "Termini" become {"terms":"Termini"}. from_json turns the missing
// keys back into empty strings, so a value survives the round trip unchanged.
void to_json(nlohmann::json& j, const TermsTexts& t) {
  j = nlohmann::json{{"terms", t.Terms}};
  if (!t.Privacy.empty()) j["privacy"] = t.Privacy;
  if (!t.Marketing.empty()) j["marketing"] = t.Marketing;
}

// A missing key takes the empty default, but a key that is present with a non-string value, null
// included, makes value() throw.
void from_json(const nlohmann::json& j, TermsTexts& t) {
  t.Terms = j.value("terms", std::string());
  t.Privacy = j.value("privacy", std::string());
  t.Marketing = j.value("marketing", std::string());
}

namespace {

// ScanSettings reads these columns as positions 0 to 6, so adding or moving one here means
// changing it there too. The WHERE clauses appended later rely on the os alias.
constexpr std::string_view kSettingsSelect =
    "SELECT os.establishment_id, os.config, os.email_config, os.current_terms_version_id, os.version, os.created_at, "
    "os.updated_at FROM online_settings AS os";
constexpr std::string_view kTermsSelect =
    "SELECT tv.id, tv.establishment_id, tv.version, tv.texts, tv.published_at, tv.created_by_user_id, tv.created_at "
    "FROM terms_versions AS tv";
// Unaliased names for the INSERT in SavePaymentProviderSettings. There are 11, in the order the
// values are bound there, and the count passed to Placeholders has to match.
constexpr std::string_view kProviderColumns =
    "id, establishment_id, provider, mode, active, credentials, public_config, verified_at, version, created_at, "
    "updated_at";
constexpr std::string_view kProviderSelect =
    "SELECT pps.id, pps.establishment_id, pps.provider, pps.mode, pps.active, pps.credentials, pps.public_config, "
    "pps.verified_at, pps.version, pps.created_at, pps.updated_at FROM payment_provider_settings AS pps";

// Instants written here are UTC already (time points carry no zone); kept to the microsecond
// both databases store.
Instant UTC(Instant t) { return std::chrono::floor<std::chrono::microseconds>(t); }

// Position 3 is optional because EnsureOnlineSettings creates the row with a NULL current terms
// version.
OnlineSettings ScanSettings(const Row& r) {
  return OnlineSettings{
      r.Get<std::string>(0),  r.Get<JSON>(1),    r.Get<JSON>(2),   r.Get<std::optional<std::string>>(3),
      r.Get<std::int64_t>(4), r.Get<Instant>(5), r.Get<Instant>(6)};
}

// The values fill TermsVersion in declaration order, so the struct's fields and the columns of
// kTermsSelect must stay aligned.
TermsVersion ScanTerms(const Row& r) {
  return TermsVersion{r.Get<std::string>(0), r.Get<std::string>(1),
                      r.Get<std::string>(2), FromJSONColumn<std::map<std::string, TermsTexts>>(r.At(3)),
                      r.Get<Instant>(4),     r.Get<std::optional<std::string>>(5),
                      r.Get<Instant>(6)};
}

// Positions 0 to 10 follow kProviderSelect. The verification time at 7 may be NULL, for a row not
// yet verified.
PaymentProviderSettings ScanProvider(const Row& r) {
  return PaymentProviderSettings{r.Get<std::string>(0),
                                 r.Get<std::string>(1),
                                 r.Get<std::string>(2),
                                 r.Get<std::string>(3),
                                 r.Get<bool>(4),
                                 r.Get<std::string>(5),
                                 FromJSONColumn<std::map<std::string, nlohmann::json>>(r.At(6)),
                                 r.Get<std::optional<Instant>>(7),
                                 r.Get<std::int64_t>(8),
                                 r.Get<Instant>(9),
                                 r.Get<Instant>(10)};
}

// Serializes the public config for binding; an empty map is written as an empty object, not as
// NULL.
Value ConfigText(const std::map<std::string, nlohmann::json>& m) {
  return Value(m.empty() ? std::string("{}") : nlohmann::json(m).dump());
}

// Looks a row up by id within the scope, so an id that belongs to another establishment is simply
// not found. An implausible id gets the same error without reaching the database. The scope is not
// checked here; the caller has done it.
PaymentProviderSettings ProviderByID(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     std::string_view id) {
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get payment provider settings", [&] {
    return ScanProvider(q.QueryOne(
        ctx, std::string(kProviderSelect) + " WHERE pps.id = $1 AND pps.establishment_id = $2", {id, scope.ID()}));
  });
}

}  // namespace

OnlineSettings GetOnlineSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return Read("get online settings", [&] {
    return ScanSettings(
        q.QueryOne(ctx, std::string(kSettingsSelect) + " WHERE os.establishment_id = $1", {scope.ID()}));
  });
}

// The insert does nothing when the row exists, so two callers can race here without a
// duplicate-key error. The read that follows returns whichever row is stored, which may hold
// another config than the one passed in.
OnlineSettings EnsureOnlineSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope, const JSON& config,
                                    const JSON& email_config, Instant now) {
  scope.MustBeValid();
  auto at = UTC(now);
  Write("ensure online settings", [&] {
    // $4 is bound once and used for both times, so a new row starts with equal creation and update
    // instants.
    q.Exec(ctx,
           "INSERT INTO online_settings (establishment_id, config, email_config, current_terms_version_id, version, "
           "created_at, updated_at) VALUES ($1, $2, $3, NULL, 1, $4, $4) ON CONFLICT (establishment_id) DO NOTHING",
           {scope.ID(), config.Empty() ? JSON("{}") : config, email_config.Empty() ? JSON("{}") : email_config, at});
  });
  return GetOnlineSettings(ctx, q, scope);
}

// Optimistic locking: the version in the WHERE clause lets the update through only if nobody
// changed the row since the caller read it. With expected 1 and a stored version of 1 the row
// becomes 2 and the result is true. With a stored version of 2 no row matches, row.Version goes
// back to 1 and the result is false.
bool UpdateOnlineSettingsVersioned(const Context& ctx, Querier& q, const EstablishmentScope& scope, OnlineSettings& row,
                                   std::int64_t expected) {
  scope.MustBeValid();
  // Set before the statement because row.Version is itself bound as the new version; the paths
  // that do not write have to undo it.
  row.Version = expected + 1;
  try {
    auto n = Write("update online settings", [&] {
      return q.Exec(
          ctx,
          "UPDATE online_settings SET config = $1, email_config = $2, current_terms_version_id = $3, "
          "version = $4, updated_at = $5 WHERE establishment_id = $6 AND version = $7",
          {row.Config.Empty() ? JSON("{}") : row.Config, row.EmailConfig.Empty() ? JSON("{}") : row.EmailConfig,
           row.CurrentTermsVersionID, row.Version, row.UpdatedAt, scope.ID(), expected});
    });
    if (n == 1) return true;
  } catch (...) {
    // A failed statement must not leave the record claiming a version that was not written.
    row.Version = expected;
    throw;
  }
  row.Version = expected;
  return false;
}

// Unlike the settings row, this update takes no expected version: the database increments whatever
// is stored, and the last call wins.
void UpdateEstablishmentOnline(const Context& ctx, Querier& q, const EstablishmentScope& scope, bool booking_enabled,
                               const std::vector<std::string>& allowed_embed_origins, const Theme& theme, Instant now) {
  scope.MustBeValid();
  auto n = Write("update establishment online", [&] {
    return q.Exec(ctx,
                  "UPDATE establishments SET booking_enabled = $1, allowed_embed_origins = $2, theme = $3, "
                  "updated_at = $4, version = version + 1 WHERE id = $5",
                  {booking_enabled, JSONText(allowed_embed_origins), JSONText(theme), UTC(now), scope.ID()});
  });
  // The id is the only condition, so zero rows means the establishment does not exist.
  if (n == 0) throw ErrNotFound;
}

// The row is taken by value, so setting the establishment below does not reach the caller's copy.
void InsertTermsVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, TermsVersion row) {
  scope.MustBeValid();
  // The scope decides the owner, whatever the caller put in the field.
  row.EstablishmentID = scope.ID();
  Write("insert terms version", [&] {
    q.Exec(ctx,
           "INSERT INTO terms_versions (id, establishment_id, version, texts, published_at, created_by_user_id, "
           "created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
           {row.ID, row.EstablishmentID, row.Version, row.Texts.empty() ? Value("{}") : JSONText(row.Texts),
            row.PublishedAt, row.CreatedByUserID, row.CreatedAt});
  });
}

TermsVersion GetTermsVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get terms version", [&] {
    return ScanTerms(q.QueryOne(ctx, std::string(kTermsSelect) + " WHERE tv.id = $1 AND tv.establishment_id = $2",
                                {id, scope.ID()}));
  });
}

// Ordering by id after the publication time keeps the result stable when versions share an
// instant, which matters once LIMIT cuts the list.
std::vector<TermsVersion> ListTermsVersions(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            int limit) {
  scope.MustBeValid();
  std::int64_t n = limit <= 0 ? 200 : limit;
  return rows::Prefixed("store: list terms versions", [&] {
    return Collect<TermsVersion>(
        ctx, q,
        std::string(kTermsSelect) +
            " WHERE tv.establishment_id = $1 ORDER BY tv.published_at DESC, tv.id DESC LIMIT $2",
        {scope.ID(), n}, ScanTerms);
  });
}

PaymentProviderSettings GetPaymentProviderSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                   std::string_view provider, std::string_view mode) {
  scope.MustBeValid();
  return Read("get payment provider settings", [&] {
    return ScanProvider(q.QueryOne(
        ctx, std::string(kProviderSelect) + " WHERE pps.establishment_id = $1 AND pps.provider = $2 AND pps.mode = $3",
        {scope.ID(), provider, mode}));
  });
}

// The query has no ORDER BY or LIMIT: it counts on at most one active row per establishment.
PaymentProviderSettings GetActivePaymentProvider(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  return Read("get active payment provider", [&] {
    return ScanProvider(
        q.QueryOne(ctx, std::string(kProviderSelect) + " WHERE pps.establishment_id = $1 AND pps.active = $2",
                   {scope.ID(), true}));
  });
}

// True sorts above false in descending order, so an active row comes first even if another mode
// was updated later. Update time, then id, decide among inactive rows.
PaymentProviderSettings LatestPaymentProviderSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                      std::string_view provider) {
  scope.MustBeValid();
  return Read("get payment provider settings", [&] {
    return ScanProvider(q.QueryOne(ctx,
                                   std::string(kProviderSelect) +
                                       " WHERE pps.establishment_id = $1 AND pps.provider = $2 "
                                       "ORDER BY pps.active DESC, pps.updated_at DESC, pps.id DESC LIMIT 1",
                                   {scope.ID(), provider}));
  });
}

// Only rows still active are matched, so a repeated call changes no version or update time. Call
// it before saving a different provider as active, since a second active row is refused.
void DeactivatePaymentProviders(const Context& ctx, Querier& q, const EstablishmentScope& scope, Instant now) {
  scope.MustBeValid();
  Write("deactivate payment providers", [&] {
    q.Exec(ctx,
           "UPDATE payment_provider_settings SET active = $1, updated_at = $2, version = version + 1 "
           "WHERE establishment_id = $3 AND active = $4",
           {false, UTC(now), scope.ID(), true});
  });
}

// Looks up the pair of provider and mode first, then inserts or updates. The caller's row is
// changed along the way, so afterwards it carries the id, version and creation time that were
// written.
void SavePaymentProviderSettings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 PaymentProviderSettings& row) {
  scope.MustBeValid();
  row.EstablishmentID = scope.ID();
  // A missing row is an expected outcome here and comes back as an empty result instead of an
  // error.
  auto stored = IfFound([&] { return GetPaymentProviderSettings(ctx, q, scope, row.Provider, row.Mode); });
  if (!stored) {
    if (row.ID.empty()) row.ID = NewID();
    if (row.Version == 0) row.Version = 1;
    Write("insert payment provider settings", [&] {
      q.Exec(
          ctx,
          fmt::format("INSERT INTO payment_provider_settings ({}) VALUES ({})", kProviderColumns, Placeholders(1, 11)),
          {row.ID, row.EstablishmentID, row.Provider, row.Mode, row.Active, row.Credentials,
           ConfigText(row.PublicConfig), row.VerifiedAt, row.Version, row.CreatedAt, row.UpdatedAt});
    });
    return;
  }
  // Whatever id, version or creation time the caller supplied is replaced: a fresh record with
  // version 0 saved over a stored version 3 goes out as version 4 under the stored id.
  row.ID = stored->ID;
  row.CreatedAt = stored->CreatedAt;
  row.Version = stored->Version + 1;
  Write("update payment provider settings", [&] {
    // Provider, mode and created_at are absent from the SET list, as the first two found the row
    // and the last must not move.
    q.Exec(ctx,
           "UPDATE payment_provider_settings SET active = $1, credentials = $2, public_config = $3, verified_at = $4, "
           "version = $5, updated_at = $6 WHERE id = $7 AND establishment_id = $8",
           {row.Active, row.Credentials, ConfigText(row.PublicConfig), row.VerifiedAt, row.Version, row.UpdatedAt,
            row.ID, scope.ID()});
  });
}

// Loads the row first because public_config is written back whole; the keys already in it would be
// lost if only the label were sent.
void MarkPaymentProviderVerified(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                                 Instant now, std::string_view account_label) {
  scope.MustBeValid();
  auto row = ProviderByID(ctx, q, scope, id);
  row.VerifiedAt = UTC(now);
  // An empty label leaves an earlier one in place, so verifying again without a label does not
  // erase it.
  if (!account_label.empty()) row.PublicConfig["account_label"] = std::string(account_label);
  Write("verify payment provider settings", [&] {
    q.Exec(ctx,
           "UPDATE payment_provider_settings SET verified_at = $1, public_config = $2 WHERE id = $3 AND "
           "establishment_id = $4",
           {row.VerifiedAt, ConfigText(row.PublicConfig), row.ID, scope.ID()});
  });
}

}  // namespace velmora::store
