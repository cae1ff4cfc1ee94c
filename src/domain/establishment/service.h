#pragma once
// The one way establishments are listed, read, created and changed. Every write runs in one
// transaction with its audit row and, when pricing changed, its "config.pricing_changed" event.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "core/context.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "domain/event/outbox.h"
#include "domain/establishment/validate.h"
#include "store/establishments.h"
#include "store/seasons.h"

namespace velmora::establishment {

inline const errors::Sentinel ErrNoEstablishment("establishment: not found");
inline const errors::Sentinel ErrInvalidListCursor("establishment: invalid cursor");
inline const ConflictError ErrSlugTaken("lo slug è già usato da un altro stabilimento");
// A change of currency once the establishment holds amounts: they would read as the new one.
inline const errors::Sentinel ErrCurrencyInUse("establishment: currency in use");

struct WriteDeps {
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;
  // Whether a fiscal driver of that code is registered; absent, only "none" is.
  std::function<bool(std::string_view)> FiscalDriverRegistered;
};

struct CreateInput {
  std::string OrganizationID;
  std::string Slug;
  std::string Name;
  std::string Timezone;  // empty: "Europe/Rome"
  std::string Currency;  // empty: "EUR"
  std::string DefaultLocale;  // empty: "it"
  std::optional<std::vector<std::string>> EnabledLocales;  // absent: the default locale alone
  std::string ContactEmail;
  std::string ContactPhone;
  store::Address Address;
  std::string IP;
};

// Absent members leave the stored value unchanged; present ones replace it whole.
struct UpdateInput {
  std::optional<std::string> Name, Slug, Timezone, Currency, DefaultLocale, ContactEmail, ContactPhone, ConcessionRef;
  std::optional<std::vector<std::string>> EnabledLocales, AllowedEmbedOrigins;
  std::optional<store::Address> Address;
  std::optional<store::Geo> Geo;
  std::optional<bool> BookingEnabled;
  std::optional<store::Theme> Theme;
  std::optional<establishment::Settings> Settings;
  std::optional<bool> Archived;
  std::optional<std::int64_t> IfMatch;
  std::string IP;
};

// What the public booking site shows of an establishment.
struct Public {
  std::string Slug, Name, Timezone, Currency, DefaultLocale;
  std::vector<std::string> EnabledLocales;
  bool BookingEnabled = false;
  std::string ContactEmail, ContactPhone;
  store::Address Address;
  store::Theme Theme;
  std::optional<store::Season> Season;  // the active season, if any
};

class Service {
 public:
  // Without write deps the service only reads; writes fail "establishment: write dependencies
  // not configured".
  explicit Service(store::DB& db, std::optional<WriteDeps> deps = std::nullopt) : db_(&db), deps_(std::move(deps)) {}

  // Non-archived establishments the principal reaches, by id; limit 1..200 (0 or less is 50).
  store::Page<store::Establishment> List(const Context& ctx, const auth::Principal* p, std::string_view cursor,
                                         int limit) const;
  // Archived ones too; "bookings.read".
  store::Establishment Get(const Context& ctx, const auth::Principal* p, std::string_view id) const;
  // No access check; archived establishments are not found.
  Public GetPublic(const Context& ctx, std::string_view slug) const;
  // The sites that may frame the public pages; empty for an unknown or reserved slug.
  std::vector<std::string> EmbedOrigins(const Context& ctx, std::string_view slug) const;
  // Under an organisation the principal owns.
  store::Establishment Create(const Context& ctx, const auth::Principal* p, const CreateInput& in) const;
  // "establishment.configure"; archiving and restoring also need an owner.
  store::Establishment Update(const Context& ctx, const auth::Principal* p, std::string_view id,
                              const UpdateInput& in) const;

 private:
  const WriteDeps& Writable() const;
  std::string OwnedOrganization(const auth::Principal* p, std::string_view requested) const;

  store::DB* db_;
  std::optional<WriteDeps> deps_;
};

}  // namespace velmora::establishment
