/*
 * Declares the service that reads and changes an establishment's components, extras and packs,
 * together with the input types, errors and validation helpers it works with. A change goes
 * through Write, which checks permission, opens the transaction and hands the callback a WriteCtx;
 * the private helpers then take that same WriteCtx, so their checks and records belong to the one
 * transaction. Components have operations of their own, while the extra and pack methods share
 * templates parameterised by a kind. Separately, two free functions turn stored rows into the
 * catalog that pricing works on: one reads, the other only assembles. Validation helpers collect
 * problems in a caller's ValidationError, so one pass can report several fields.
 */
#pragma once
// The catalog of an establishment: components, extras and packs. Every change runs in one
// transaction with its audit row and, for extras and packs, its "config.pricing_changed" event.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "domain/event/outbox.h"
#include "domain/event/records.h"
#include "domain/pricing/types.h"
#include "store/catalog.h"
#include "store/establishments.h"
#include "store/mapping.h"

namespace velmora::catalog {

using establishment::NotFoundError;

// These are inline so that the program holds one object per error, however many source files
// include the header.
inline const NotFoundError ErrEstablishmentNotFound("establishment");
inline const NotFoundError ErrComponentNotFound("component");
inline const NotFoundError ErrPackNotFound("pack");
inline const NotFoundError ErrExtraNotFound("extra");
// The text speaks of another element of the establishment, not of the same kind: the clash is
// worded for the whole catalog.
inline const establishment::ConflictError ErrCodeTaken("codice già usato da un altro elemento dello stabilimento");
inline const establishment::ConflictError ErrComponentInUse("componente usato da pack, extra o pool");
// Booking policies name a pack by its code, so a code can be tied down even where nothing refers
// to the pack's id.
inline const establishment::ConflictError ErrPackCodeInPolicy("codice del pack usato da una policy di prenotazione");
// Still named by bookings, renewal proposals, waitlist entries or ticket types: the database keeps it.
inline const establishment::ConflictError ErrPackSold("pack usato da prenotazioni o vendite: disattivalo invece di eliminarlo");
// The message points the user to deactivation, which keeps the row that existing bookings refer
// to.
inline const establishment::ConflictError ErrExtraSold("extra usato da prenotazioni: disattivalo invece di eliminarlo");

// The database is borrowed through a raw pointer, while the other collaborators are shared.
// Copying a Deps therefore copies handles: both copies use the same clock, audit writer, outbox
// and log.
struct Deps {
  // Null until the caller sets it, and not owned here, so the database must outlive the services
  // that point to it.
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;
};

struct ComponentInput {
  std::string Code;
  store::I18nText Name;
  bool Tracked = false;
  // Optional, so an absent pool stays distinct from an empty string.
  std::optional<std::string> PoolID;
};

// Optional fields keep "not given" apart from a real value: an Active of nullopt differs from
// false, and a MaxQuantity of nullopt differs from 0. Plain fields such as SortOrder cannot show
// that they were left out; they simply arrive with their default.
struct ExtraInput {
  std::string Code;
  store::I18nText Name;
  store::I18nText Description;
  // The component is named by code, whereas AllowedPackIDs below names packs by id; the two are
  // not interchangeable.
  std::optional<std::string> ComponentCode;
  std::string PricingUnit;
  std::optional<int> MaxQuantity;
  std::string AttachTo;
  std::vector<std::string> AllowedPackIDs;
  std::vector<std::string> Channels;
  int SortOrder = 0;
  std::optional<bool> Active;
  std::optional<std::int64_t> VATRateBP;
  std::optional<bool> ShowOnMap;
  std::optional<std::string> MapLabel;
};

struct PackInput {
  std::string Code;
  store::I18nText Name;
  store::I18nText Description;
  std::optional<std::string> Image;
  // The map holds one entry per key and iterates in key order, so {"a": 2, "b": 1} compares equal
  // to the same pairs inserted as b, then a. A repeated key cannot survive to be detected here.
  std::map<std::string, std::int64_t> Composition;
  std::vector<std::string> RequiresSpotKind;
  std::vector<std::string> AllowedZoneIDs;
  std::vector<std::string> AllowedFormulas;
  std::vector<std::string> Channels;
  std::optional<int> MaxPerBooking;
  bool RequiresApproval = false;
  int SortOrder = 0;
  std::optional<bool> Active;
  std::optional<std::int64_t> VATRateBP;
};

// What the write frame hands to a change: the open transaction, the resolved scope, the
// establishment row read in it, the caller and its address.
struct WriteCtx {
  // A reference to the open transaction, valid only while the callback runs. Don't store a
  // WriteCtx or capture it in work that outlives the call.
  store::Tx& tx;
  store::EstablishmentScope es;
  // A copy of the row, so it does not follow updates that the callback itself makes to the
  // establishment.
  store::Establishment est;
  // Borrowed from the caller of the write, unlike ip, which is an owned string.
  const auth::Principal* p = nullptr;
  std::string ip;
};

// Its methods are const and its only state is deps_, so a Service is cheap to copy and a call
// leaves nothing behind in the object.
class Service {
 public:
  explicit Service(Deps deps) : deps_(std::move(deps)) {}
  // Returns a copy bound to another database; the original keeps its own. The copy shares the same
  // clock, audit writer, outbox and log, and db must outlive it because only its address is kept.
  Service WithDB(store::DB& db) const {
    Service s = *this;
    s.deps_.DB = &db;
    return s;
  }

  store::Page<store::Component> ListComponents(const Context& ctx, const auth::Principal* p,
                                               std::string_view establishment, std::string_view cursor,
                                               int limit) const;
  store::Component GetComponent(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                std::string_view id) const;
  store::Component CreateComponent(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                   std::string_view establishment, const ComponentInput& in) const;
  // An expected of nullopt is not the same as 0: a caller with no expectation must pass nullopt.
  store::Component UpdateComponent(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                   std::string_view establishment, std::optional<std::int64_t> expected,
                                   std::string_view id, const ComponentInput& in) const;
  // Returns nothing, as a component has no archived outcome, unlike DeleteExtra and DeletePack.
  void DeleteComponent(const Context& ctx, const auth::Principal* p, std::string_view ip,
                       std::string_view establishment, std::optional<std::int64_t> expected,
                       std::string_view id) const;

  // The active filter has three states: true, false and nullopt. Passing false asks for something
  // different from leaving it out.
  store::Page<store::Extra> ListExtras(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                       std::optional<bool> active, std::string_view cursor, int limit) const;
  store::Extra GetExtra(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                        std::string_view id) const;
  store::Extra CreateExtra(const Context& ctx, const auth::Principal* p, std::string_view ip,
                           std::string_view establishment, const ExtraInput& in) const;
  store::Extra UpdateExtra(const Context& ctx, const auth::Principal* p, std::string_view ip,
                           std::string_view establishment, std::optional<std::int64_t> expected, std::string_view id,
                           const ExtraInput& in) const;
  // True when the extra was archived because price rules still target it.
  bool DeleteExtra(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
                   std::optional<std::int64_t> expected, std::string_view id) const;

  store::Page<store::Pack> ListPacks(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     std::optional<bool> active, std::string_view cursor, int limit) const;
  store::Pack GetPack(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                      std::string_view id) const;
  store::Pack CreatePack(const Context& ctx, const auth::Principal* p, std::string_view ip,
                         std::string_view establishment, const PackInput& in) const;
  store::Pack UpdatePack(const Context& ctx, const auth::Principal* p, std::string_view ip,
                         std::string_view establishment, std::optional<std::int64_t> expected, std::string_view id,
                         const PackInput& in) const;
  // True when the pack was archived because configuration still refers to it.
  bool DeletePack(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
                  std::optional<std::int64_t> expected, std::string_view id) const;

  // What the price engine needs of the establishment, read without a transaction.
  pricing::Catalog PricingCatalog(const Context& ctx, const auth::Principal* p, std::string_view establishment) const;

  // The one way a catalog change is made: permission, transaction, establishment row, fn.
  void Write(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
             const std::function<void(const Context&, WriteCtx&)>& fn) const;

 private:
  // Yields the scope that the store calls work with, so the permission check comes before access
  // to the data. Write has no permission parameter, so a callback cannot choose the permission it
  // runs under.
  store::EstablishmentScope Authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view permission) const;
  // Taking the WriteCtx ties the audit row and the event to the change: they commit or roll back
  // with it. The change is a pointer because components have no pricing event to publish; for them
  // it can be null.
  void Record(const Context& ctx, const WriteCtx& w, std::string_view action, std::string_view entity_type,
              const event::ConfigChange* change, std::string_view id, nlohmann::json diff) const;
  // Looks for uses by code rather than id, and inside the caller's transaction. With no return
  // value, it can report a use only by throwing.
  void ComponentInUse(const Context& ctx, const WriteCtx& w, std::string_view code) const;

  // Extras and packs share their operations through a kind record (service.cpp).
  template <class Kind>
  store::Page<typename Kind::Row> ListItems(const Context& ctx, const auth::Principal* p,
                                            std::string_view establishment, std::optional<bool> active,
                                            std::string_view cursor, int limit) const;
  // A Kind must supply the nested types Row and Input. Neither can be deduced from the arguments,
  // so callers name the kind explicitly. The bodies are in service.cpp, which is why other sources
  // go through the plain public methods.
  template <class Kind>
  typename Kind::Row GetItem(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             std::string_view id) const;
  template <class Kind>
  typename Kind::Row CreateItem(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                std::string_view establishment, const typename Kind::Input& in) const;
  // The before hook receives a row together with the input, so a kind can add checks that depend
  // on both, such as whether the code differs. It gets the WriteCtx and thus runs inside the
  // transaction; returning void, it can stop the update only by throwing.
  template <class Kind>
  typename Kind::Row UpdateItem(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                std::string_view establishment, std::optional<std::int64_t> expected,
                                std::string_view id, const typename Kind::Input& in,
                                const std::function<void(const Context&, const WriteCtx&, const typename Kind::Row&,
                                                         const typename Kind::Input&)>& before) const;
  // Needs an already open WriteCtx, so call it from within a Write callback. It takes the old and
  // next rows together, which lets the two be compared.
  template <class Kind>
  void ChangeItem(const Context& c, const WriteCtx& w, const typename Kind::Row& old, const typename Kind::Row& next,
                  std::string_view change) const;
  // There are three outcomes: false when the row is gone, true when it was archived instead, and
  // an exception when the deletion is refused, as for items already sold.
  template <class Kind>
  bool DeleteItem(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
                  std::optional<std::int64_t> expected, std::string_view id) const;

  Deps deps_;
};

// Reads the establishment's settings and every pack, extra, zone and spot, active or not.
pricing::Catalog LoadPricingCatalog(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es);
// Works only on the rows passed in, with no context or querier, so a catalog can be built from
// hand-made data without a database.
pricing::Catalog BuildPricingCatalog(const pricing::Settings& settings, const std::vector<store::Pack>& packs,
                                     const std::vector<store::Extra>& extras, const std::vector<store::Zone>& zones,
                                     const std::vector<store::Spot>& spots);

// Field validation shared by the kinds, collecting into errs; exposed for tests.
void ValidateCode(configerr::ValidationError& errs, std::string_view field, std::string_view code);
// A text that reaches receipts and pages holds no control character; line breaks only when
// multiline.
store::I18nText NormalizeText(configerr::ValidationError& errs, std::string_view field, const store::I18nText& text,
                              std::string_view default_locale, bool required, std::size_t max,
                              bool multiline = false);
// The allowed values are views, so the strings behind them must live until the call returns.
std::vector<std::string> NormalizeSet(configerr::ValidationError& errs, std::string_view field,
                                      const std::vector<std::string>& values,
                                      const std::vector<std::string_view>& allowed, bool required);
// Has neither an allowed list nor a querier, so it cannot tell whether an id exists; that needs a
// separate lookup.
std::vector<std::string> DedupeIDs(configerr::ValidationError& errs, std::string_view field,
                                   const std::vector<std::string>& ids);
// Takes no field name, unlike its neighbours, so it serves the image field alone.
std::optional<std::string> ValidateImage(configerr::ValidationError& errs, const std::optional<std::string>& image);
// The limits are not parameters, so they are the same for the fields that use it. The result is a
// plain int and cannot signal a rejected value: look at errs before relying on it.
int BoundedInt(configerr::ValidationError& errs, std::string_view field, std::optional<int> value, int fallback);

}  // namespace velmora::catalog
