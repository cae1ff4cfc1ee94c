/*
 * Lists, reads, creates and updates establishments on top of the store layer, turning store errors
 * into this domain's own. Reads by id and updates first exchange principal, id and permission for
 * a scope, and the store calls then take that scope; the public reads start from a slug and have
 * no principal. Create and Update collect field faults into one ValidationError and throw it
 * before writing. The row, its audit entry and a possible pricing event then share one
 * transaction, so a failure in one undoes them together. The service holds just a database pointer
 * and the optional write dependencies, so the database must outlive it.
 */
#include "domain/establishment/service.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/event/records.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/idempotency.h"

namespace velmora::establishment {

namespace {

using configerr::ValidationError;
using nlohmann::json;

// Rethrows e as it is when it matches a sentinel in pass, and otherwise throws it with the prefix.
// The pass list is for errors whose type and wording callers rely on: a taken slug in Create keeps
// its own message, while a driver failure becomes "establishment: create" plus the cause.
[[noreturn]] void RethrowAs(std::string_view prefix, const std::exception_ptr& e,
                            std::initializer_list<const errors::Sentinel*> pass) {
  for (const auto* s : pass) {
    if (errors::Is(e, *s)) std::rethrow_exception(e);
  }
  throw errors::Prefix(prefix, e);
}

// Authorize with ErrNotFound as ErrNoEstablishment; access errors unchanged.
store::EstablishmentScope Reach(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view id,
                                std::string_view permission) {
  return auth::AuthorizeOr(ErrNoEstablishment, ctx, q, p, id, permission);
}

// One grant must satisfy the whole condition, so an owner role in one organisation never combines
// with a lesser role in another. An empty EstablishmentID covers the whole organisation: a grant
// for organisation A and establishment 7 passes for 7 but not for 8, while one for A with no
// establishment passes for both.
bool OwnsOrganization(const auth::Principal& p, std::string_view org, std::string_view est) {
  return std::any_of(p.Grants.begin(), p.Grants.end(), [&](const auth::Grant& g) {
    return g.Role == "owner" && g.OrganizationID == org && (g.EstablishmentID.empty() || g.EstablishmentID == est);
  });
}

// ValidateSlug throws for a malformed slug and for a reserved word alike, and the two are told
// apart by message text. "no_such" gives false and "api" gives true. Changing the text of
// ErrInvalidSlug on one side only would break this.
bool ValidSlugPattern(std::string_view slug) {
  try {
    ValidateSlug(slug);
    return true;
  } catch (const errors::Error& e) {
    // A reserved word still has the pattern.
    return e.Text() != ErrInvalidSlug.Text();
  }
}

// Writes the audit entry through q, so callers pass their open transaction to make the entry
// commit or roll back with the change. The establishment id goes in twice, as the establishment
// the entry belongs to and as the entity it describes.
void Record(const Context& ctx, store::Querier& q, const audit::Writer& w, const auth::Principal* p,
            std::string_view ip, const std::string& est_id, std::string action, json diff) {
  w.Record(ctx, q, audit::Entry{est_id, auth::AuditActor(p, ip), std::move(action), "establishment", est_id,
                                std::move(diff)});
}

// PostgreSQL's jsonb does not keep the written text (member order, blanks), so equal documents
// are compared as values.
bool SameJSON(const store::JSON& a, const store::JSON& b) {
  if (a.Text() == b.Text()) return true;
  // Parsing runs without exceptions, so bad text yields a discarded value. The check below makes
  // two unreadable documents with different text count as different rather than equal.
  auto pa = json::parse(a.Text(), nullptr, false), pb = json::parse(b.Text(), nullptr, false);
  return !pa.is_discarded() && !pb.is_discarded() && pa == pb;
}

json FromTo(const json& from, const json& to) { return json{{"from", from}, {"to", to}}; }

// The driver a stored settings document names; "" for none or a document that does not read.
std::string StoredFiscalDriver(const store::JSON& doc, std::string_view currency) {
  // An unreadable stored document must not block a settings update, since that update is what
  // replaces it. Other exceptions still pass through.
  try {
    return ParseSettings(doc, currency).FiscalDriver;
  } catch (const SettingsReadError&) {
    return "";
  }
}

}  // namespace

// Called first in Create and Update, so a read-only service fails before any access check or
// query. Log and FiscalDriverRegistered are not required here; Update copes with an absent
// FiscalDriverRegistered.
const WriteDeps& Service::Writable() const {
  if (!deps_ || !deps_->Clock || !deps_->Audit || !deps_->Outbox) {
    throw errors::Error("establishment: write dependencies not configured");
  }
  return *deps_;
}

store::Page<store::Establishment> Service::List(const Context& ctx, const auth::Principal* p, std::string_view cursor,
                                                int limit) const {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  if (p->TOTPEnrolmentRequired) throw auth::ErrTOTPEnrolmentRequired;
  // The principal's grants become id lists that bound the query itself, so paging counts just the
  // rows the principal may reach.
  auto scope = auth::Scope(p);
  // Out-of-range limits are corrected, not refused: 0 and -3 become 50, and 500 becomes 200.
  if (limit <= 0) limit = 50;
  limit = std::min(limit, 200);
  store::Page<store::Establishment> page;
  try {
    page = store::ListEstablishments(ctx, *db_, cursor, limit, scope.OrganizationIDs, scope.EstablishmentIDs);
  } catch (...) {
    // A bad cursor is the caller's mistake and gets its own sentinel; other failures keep their
    // cause under the "establishment: list" prefix.
    if (errors::Is(std::current_exception(), store::ErrInvalidCursor)) throw ErrInvalidListCursor;
    errors::Rethrow("establishment: list");
  }
  if (p->Kind == auth::KindAPIKey &&
      std::find(p->Scopes.begin(), p->Scopes.end(), "bookings.read") == p->Scopes.end()) {
    throw auth::ErrForbidden;
  }
  return page;
}

// A missing row gives the same error whether the access check or the read after it finds it
// missing, so a row that vanishes between the two looks like an unknown id.
store::Establishment Service::Get(const Context& ctx, const auth::Principal* p, std::string_view id) const {
  auto scope = Reach(ctx, *db_, p, id, "bookings.read");
  return store::NotFoundAs(ErrNoEstablishment, "establishment: get",
                           [&] { return store::GetEstablishment(ctx, *db_, scope); });
}

Public Service::GetPublic(const Context& ctx, std::string_view slug) const {
  // Slugs are stored in lower case, so "LIDO-0" has to be folded to find "lido-0".
  std::string s = ToLowerASCII(slug);
  // A malformed slug ends here as not found, without a query. A reserved word goes on to the
  // lookup.
  if (!ValidSlugPattern(s)) throw ErrNoEstablishment;
  store::Establishment e = store::NotFoundAs(ErrNoEstablishment, "establishment: get public",
                                             [&] { return store::GetEstablishmentBySlug(ctx, *db_, s); });
  if (e.ArchivedAt) throw ErrNoEstablishment;
  // Filled by position, so this list must follow the member order of Public. Several neighbours
  // are plain strings, and swapping two of them would still compile.
  Public out{e.Slug,         e.Name,         e.Timezone, e.Currency, e.DefaultLocale, e.EnabledLocales, e.BookingEnabled,
             e.ContactEmail, e.ContactPhone, e.Address,  e.Theme,    std::nullopt};
  // There is no principal to authorize here, so the scope for reading seasons is taken from the id
  // of the row just found.
  store::EstablishmentScope scope = errors::Prefixed("establishment: public season scope",
                                                     [&] { return store::SystemEstablishmentScope(ctx, *db_, e.ID); });
  errors::Prefixed("establishment: public season", [&] {
    // Takes the first active season in the order the store lists them, looking at one page of at
    // most 50. With none active, Season stays empty.
    for (auto& season : store::ListSeasons(ctx, *db_, scope, 50, "").Items) {
      if (season.Status == "active") {
        out.Season = std::move(season);
        break;
      }
    }
  });
  return out;
}

std::vector<std::string> Service::EmbedOrigins(const Context& ctx, std::string_view slug) const {
  std::string s = ToLowerASCII(slug);
  // A slug that fails validation, reserved words included, is answered with an empty list before
  // any query. An unknown slug gives the same answer, while store failures are still thrown.
  try {
    ValidateSlug(s);
  } catch (const errors::Error&) {
    return {};
  }
  const auto est = errors::Prefixed("establishment: embed origins", [&] {
    return store::IfFound([&] { return store::GetEstablishmentBySlug(ctx, *db_, s); });
  });
  if (!est) return {};
  return est->AllowedEmbedOrigins;
}

// Picks the organisation for a new establishment. Just users with an organisation-wide owner grant
// qualify; an owner of a single establishment does not. A requested id must be among the owned
// ones, and with none requested the choice must be unambiguous.
std::string Service::OwnedOrganization(const auth::Principal* p, std::string_view requested) const {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  if (p->TOTPEnrolmentRequired) throw auth::ErrTOTPEnrolmentRequired;
  if (p->Kind != auth::KindUser) throw auth::ErrForbidden;
  std::vector<std::string> owned;
  for (const auto& g : p->Grants) {
    // Duplicates are dropped because the count decides below: two grants for the same organisation
    // would otherwise look like two organisations and ask for a choice.
    if (g.Role == "owner" && g.EstablishmentID.empty() &&
        std::find(owned.begin(), owned.end(), g.OrganizationID) == owned.end()) {
      owned.push_back(g.OrganizationID);
    }
  }
  if (!requested.empty()) {
    if (std::find(owned.begin(), owned.end(), requested) == owned.end()) throw auth::ErrForbidden;
    return std::string(requested);
  }
  if (owned.size() > 1) {
    throw configerr::Invalid("organization_id", "Indica l'organizzazione: sei proprietario di più organizzazioni.");
  }
  if (owned.empty()) throw auth::ErrForbidden;
  return owned.front();
}

store::Establishment Service::Create(const Context& ctx, const auth::Principal* p, const CreateInput& in) const {
  const auto& deps = Writable();
  // Runs before the fields are validated, so a caller with no right to create gets an access error
  // and not a list of field faults.
  std::string org = OwnedOrganization(p, in.OrganizationID);

  // The validators add their faults here and return the normalised value, so one failed request
  // reports its bad fields together. The returned values may be used only after ThrowIfAny below
  // has passed.
  ValidationError errs;
  std::string slug = ValidateSlugField(errs, in.Slug);
  std::string name = ValidateName(errs, in.Name);
  std::string tz = ValidateTimezoneField(errs, TrimSpace(in.Timezone).empty() ? "Europe/Rome" : in.Timezone);
  std::string currency = ValidateCurrency(errs, TrimSpace(in.Currency).empty() ? "EUR" : in.Currency);
  std::string def = std::string(TrimSpace(in.DefaultLocale));
  if (def.empty()) def = "it";
  // An absent list means the default locale alone, but a present empty list is passed on as it is
  // and is a fault.
  auto locales = ValidateLocales(errs, def, in.EnabledLocales.value_or(std::vector<std::string>{def}));
  auto contacts = ValidateContacts(errs, in.ContactEmail, in.ContactPhone);
  auto address = ValidateAddress(errs, in.Address);
  errs.ThrowIfAny();

  auto row = store::NewEstablishmentDefaults(org, slug, name, deps.Clock->Now());
  row.Timezone = tz;
  row.Currency = currency;
  row.DefaultLocale = locales.Default;
  row.EnabledLocales = locales.Enabled;
  row.ContactEmail = contacts.Email;
  row.ContactPhone = contacts.Phone;
  row.Address = address;
  row.BookingEnabled = false;
  row.Theme = {};
  row.Version = 1;
  row.Settings = SettingsJSON(DefaultSettings());
  try {
    store::RunInTx(ctx, *db_, [&](store::Tx& tx) {
      if (store::EstablishmentSlugTaken(ctx, tx, row.Slug, row.ID)) throw ErrSlugTaken;
      // Another request can take the slug between the check above and this insert. The store then
      // reports a conflict, which becomes the same error the check gives.
      try {
        store::InsertEstablishment(ctx, tx, row);
      } catch (...) {
        if (errors::Is(std::current_exception(), store::ErrConflict)) throw ErrSlugTaken;
        throw;
      }
      Record(ctx, tx, *deps.Audit, p, in.IP, row.ID, "establishment.created",
             json{{"organization_id", row.OrganizationID},
                  {"slug", row.Slug},
                  {"name", row.Name},
                  {"timezone", row.Timezone},
                  {"currency", row.Currency}});
      store::RecordCreatedResource(ctx, tx, store::effect::kEstablishments, row.ID);
    });
  } catch (...) {
    RethrowAs("establishment: create", std::current_exception(), {&ErrSlugTaken});
  }
  return row;
}

store::Establishment Service::Update(const Context& ctx, const auth::Principal* p, std::string_view id,
                                     const UpdateInput& in) const {
  const auto& deps = Writable();
  auto scope = Reach(ctx, *db_, p, id, "establishment.configure");
  // Presence alone triggers the owner rule: sending the current archived state needs an owner too.
  // An owner of just this establishment is enough, unlike in Create.
  if (in.Archived && (p->Kind != auth::KindUser || !OwnsOrganization(*p, scope.OrganizationID(), scope.ID()))) {
    throw auth::ErrForbidden;
  }
  store::Establishment out;
  try {
    store::RunInSharedTx(ctx, *db_, [&](store::Tx& tx) {
      // Read inside the transaction, so the version check, the diff and the final write refer to
      // the same row. The version is checked before the fields, so a stale request reports the
      // conflict even if its fields are also invalid.
      auto cur = store::GetEstablishment(ctx, tx, scope);
      configerr::CheckVersion(in.IfMatch, cur.Version);
      auto row = cur;
      json changes = json::object();
      bool pricing = false;
      ValidationError errs;
      // Compares normalised values, so " SOLE " against a stored "sole" records nothing. Entries
      // may be made from invalid input, but ThrowIfAny discards them with the request.
      auto diff = [&](const char* key, const auto& from, const auto& to) {
        if (!(from == to)) changes[key] = FromTo(json(from), json(to));
      };
      if (in.Name) {
        row.Name = ValidateName(errs, *in.Name);
        diff("name", cur.Name, row.Name);
      }
      if (in.Slug) {
        row.Slug = ValidateSlugField(errs, *in.Slug);
        diff("slug", cur.Slug, row.Slug);
      }
      if (in.Timezone) {
        row.Timezone = ValidateTimezoneField(errs, *in.Timezone);
        diff("timezone", cur.Timezone, row.Timezone);
      }
      if (in.Currency) {
        row.Currency = ValidateCurrency(errs, *in.Currency);
        diff("currency", cur.Currency, row.Currency);
        pricing = pricing || row.Currency != cur.Currency;
      }
      if (in.DefaultLocale || in.EnabledLocales) {
        // The two locale fields depend on each other, so they are validated as a pair, with the
        // stored value standing in for the one not sent.
        auto l = ValidateLocales(errs, in.DefaultLocale ? *in.DefaultLocale : cur.DefaultLocale,
                                 in.EnabledLocales ? *in.EnabledLocales : cur.EnabledLocales);
        row.DefaultLocale = l.Default;
        row.EnabledLocales = l.Enabled;
        diff("default_locale", cur.DefaultLocale, row.DefaultLocale);
        diff("enabled_locales", cur.EnabledLocales, row.EnabledLocales);
      }
      if (in.ContactEmail || in.ContactPhone) {
        auto c = ValidateContacts(errs, in.ContactEmail ? *in.ContactEmail : cur.ContactEmail,
                                  in.ContactPhone ? *in.ContactPhone : cur.ContactPhone);
        row.ContactEmail = c.Email;
        row.ContactPhone = c.Phone;
        // For contacts and address the audit entry says only that they changed and does not carry
        // the values.
        if (row.ContactEmail != cur.ContactEmail) changes["contact_email"] = "changed";
        if (row.ContactPhone != cur.ContactPhone) changes["contact_phone"] = "changed";
      }
      if (in.Address) {
        row.Address = ValidateAddress(errs, *in.Address);
        if (!(row.Address == cur.Address)) changes["address"] = "changed";
      }
      if (in.Geo) {
        ValidateGeo(errs, *in.Geo);
        row.Geo = *in.Geo;
        changes["geo"] = "changed";
      }
      if (in.ConcessionRef) {
        row.ConcessionRef = ValidateConcessionRef(errs, *in.ConcessionRef);
        changes["concession_ref"] = "changed";
      }
      if (in.BookingEnabled) {
        row.BookingEnabled = *in.BookingEnabled;
        diff("booking_enabled", cur.BookingEnabled, row.BookingEnabled);
      }
      if (in.AllowedEmbedOrigins) {
        row.AllowedEmbedOrigins = ValidateEmbedOrigins(errs, *in.AllowedEmbedOrigins);
        diff("allowed_embed_origins", cur.AllowedEmbedOrigins, row.AllowedEmbedOrigins);
      }
      if (in.Theme) {
        row.Theme = ValidateTheme(errs, *in.Theme);
        changes["theme"] = "changed";
      }
      if (in.Settings) {
        auto s = ValidateSettings(errs, *in.Settings);
        // The fiscal driver is kept unless the update names one, and only a registered one.
        const std::string stored_driver = StoredFiscalDriver(cur.Settings, cur.Currency);
        // Empty and "none" both mean no driver. Mapping them to one code keeps a change from "" to
        // "none" from counting as a change of driver.
        auto code = [](const std::string& d) { return d.empty() ? std::string("none") : d; };
        if (s.FiscalDriver.empty()) s.FiscalDriver = stored_driver;
        if (code(s.FiscalDriver) != code(stored_driver)) {
          const bool known = s.FiscalDriver == "none" ||
                             (deps.FiscalDriverRegistered && deps.FiscalDriverRegistered(s.FiscalDriver));
          if (!known) errs.Add("settings.fiscal.driver", "Driver fiscale non registrato.");
          changes["fiscal_driver"] = FromTo(code(stored_driver), s.FiscalDriver);
        }
        // Compares the settings with the driver put back to the stored one, so a change of driver
        // alone is audited as fiscal_driver and raises no pricing event. Moving the VAT rate from
        // 0 to 2200 does differ and sets pricing.
        auto unchanged_driver = s;
        unchanged_driver.FiscalDriver = stored_driver;
        if (!SameJSON(SettingsJSON(std::move(unchanged_driver)), cur.Settings)) {
          changes["settings"] = "changed";
          pricing = true;
        }
        row.Settings = SettingsJSON(std::move(s));
      }
      errs.ThrowIfAny();
      // These checks query the database, so they wait until the fields are valid and run only when
      // the value really changed.
      if (row.Slug != cur.Slug && store::EstablishmentSlugTaken(ctx, tx, row.Slug, row.ID)) throw ErrSlugTaken;
      if (row.Currency != cur.Currency && store::EstablishmentHoldsAmounts(ctx, tx, scope)) throw ErrCurrencyInUse;

      auto now = deps.Clock->Now();
      row.Version = cur.Version + 1;
      row.UpdatedAt = now;
      std::string action = "establishment.updated";
      // Asking for the state already held changes nothing here: the first archive time is kept and
      // the action stays "establishment.updated".
      if (in.Archived && *in.Archived != cur.ArchivedAt.has_value()) {
        row.ArchivedAt = *in.Archived ? std::optional<Instant>(now) : std::nullopt;
        action = *in.Archived ? "establishment.archived" : "establishment.restored";
        changes["archived"] = FromTo(!*in.Archived, *in.Archived);
      }
      bool written = false;
      try {
        // Writes only if the stored version is still the one read above. This guards against a
        // concurrent update even when the caller sent no IfMatch; on a miss the row is read again
        // to report its current version.
        written = store::UpdateEstablishmentIfVersion(ctx, tx, scope, row, cur.Version);
      } catch (...) {
        if (errors::Is(std::current_exception(), store::ErrConflict)) throw ErrSlugTaken;
        throw;
      }
      if (!written) throw configerr::VersionConflictError(store::GetEstablishment(ctx, tx, scope).Version);
      Record(ctx, tx, *deps.Audit, p, in.IP, row.ID, action, json{{"version", row.Version}, {"changes", changes}});
      if (pricing) {
        event::ConfigChange c;
        c.Entity = "establishment_settings";
        c.EntityID = row.ID;
        c.Change = "updated";
        c.Version = row.Version;
        // Written through the same transaction, so a failed event write also undoes the row and
        // its audit entry.
        deps.Outbox->Write(ctx, tx, EventPricingChanged, row.ID, 1, c);
      }
      out = std::move(row);
    });
  } catch (...) {
    auto e = std::current_exception();
    // Checked before RethrowAs, which would otherwise prefix it: a row that disappears after the
    // access check is reported as not found.
    if (errors::Is(e, store::ErrNotFound)) throw ErrNoEstablishment;
    RethrowAs("establishment: update", e,
              {&configerr::ErrValidationFailed, &configerr::ErrVersionConflict, &ErrSlugTaken});
  }
  return out;
}

}  // namespace velmora::establishment
