#include "domain/catalog/service.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "domain/auth/authorize.h"
#include "domain/establishment/validate.h"
#include "domain/event/records.h"
#include "domain/policy/resolve.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/mapping.h"

namespace velmora::catalog {

using configerr::ValidationError;
using nlohmann::json;

namespace {

const std::vector<std::string_view> kChannels{"desk", "online", "api"};
const std::vector<std::string_view> kFormulas{"half_day", "day", "multi_day", "week", "fortnight", "month", "season"};
const std::vector<std::string_view> kSpotKinds{"umbrella", "gazebo", "tent",   "palm",   "custom",
                                               "sunbed",   "daybed", "cabana", "hammock"};

constexpr std::size_t kCodeMax = 64;
constexpr std::size_t kNameMax = 200;
constexpr std::size_t kDescriptionMax = 4000;
constexpr std::size_t kImageMax = 2048;
constexpr int kCountMax = 1000;
constexpr int kSortMax = 1000000;

bool LowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z]{2,3}(-[A-Za-z0-9]{2,8})?$
bool ValidLocale(std::string_view l) {
  auto dash = l.find('-');
  auto lang = l.substr(0, dash);
  if (lang.size() < 2 || lang.size() > 3 || !std::ranges::all_of(lang, [](char c) { return c >= 'a' && c <= 'z'; }))
    return false;
  if (dash == std::string_view::npos) return true;
  auto region = l.substr(dash + 1);
  return region.size() >= 2 && region.size() <= 8 &&
         std::ranges::all_of(region, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string Joined(const std::vector<std::string_view>& v) { return fmt::format("{}", fmt::join(v, ", ")); }

void SortOrderRule(ValidationError& errs, int sort_order) {
  if (sort_order < -kSortMax || sort_order > kSortMax) errs.Add("sort_order", "Valore fuori intervallo.");
}

std::optional<std::int64_t> VATRule(ValidationError& errs, std::optional<std::int64_t> rate) {
  if (rate && (*rate < 0 || *rate > 10000)) {
    errs.Add("vat_rate_bp", "L'aliquota deve essere tra 0 e 10000 punti base (100%).");
    return std::nullopt;
  }
  return rate;
}

std::optional<std::string> Trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(TrimSpace(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// Audit rows carry whole rows under the record's field names.
json RowJSON(const store::Component& c) {
  json j{{"ID", c.ID},           {"EstablishmentID", c.EstablishmentID}, {"Code", c.Code},
         {"Name", c.Name},       {"Tracked", c.Tracked},                 {"Version", c.Version},
         {"CreatedAt", FormatRFC3339(c.CreatedAt)}, {"UpdatedAt", FormatRFC3339(c.UpdatedAt)}};
  j["PoolID"] = c.PoolID ? json(*c.PoolID) : json(nullptr);
  return j;
}

json RowJSON(const store::Extra& e) {
  json j{{"ID", e.ID},
         {"EstablishmentID", e.EstablishmentID},
         {"Code", e.Code},
         {"Name", e.Name},
         {"Description", e.Description},
         {"PricingUnit", e.PricingUnit},
         {"MaxQuantity", e.MaxQuantity},
         {"AttachTo", e.AttachTo},
         {"AllowedPackIDs", e.AllowedPackIDs},
         {"Channels", e.Channels},
         {"SortOrder", e.SortOrder},
         {"Active", e.Active},
         {"Version", e.Version},
         {"CreatedAt", FormatRFC3339(e.CreatedAt)},
         {"UpdatedAt", FormatRFC3339(e.UpdatedAt)},
         {"ShowOnMap", e.ShowOnMap},
         {"MapLabel", e.MapLabel}};
  j["ComponentCode"] = e.ComponentCode ? json(*e.ComponentCode) : json(nullptr);
  j["VATRateBP"] = e.VATRateBP ? json(*e.VATRateBP) : json(nullptr);
  return j;
}

json RowJSON(const store::Pack& p) {
  json j{{"ID", p.ID},
         {"EstablishmentID", p.EstablishmentID},
         {"Code", p.Code},
         {"Name", p.Name},
         {"Description", p.Description},
         {"Composition", p.Composition},
         {"RequiresSpotKind", p.RequiresSpotKind},
         {"AllowedZoneIDs", p.AllowedZoneIDs},
         {"AllowedFormulas", p.AllowedFormulas},
         {"Channels", p.Channels},
         {"MaxPerBooking", p.MaxPerBooking},
         {"RequiresApproval", p.RequiresApproval},
         {"SortOrder", p.SortOrder},
         {"Active", p.Active},
         {"Version", p.Version},
         {"CreatedAt", FormatRFC3339(p.CreatedAt)},
         {"UpdatedAt", FormatRFC3339(p.UpdatedAt)}};
  j["Image"] = p.Image ? json(*p.Image) : json(nullptr);
  j["VATRateBP"] = p.VATRateBP ? json(*p.VATRateBP) : json(nullptr);
  return j;
}

template <class Row>
json Diff(const Row* before, const Row* after) {
  json d = json::object();
  if (before) d["before"] = RowJSON(*before);
  if (after) d["after"] = RowJSON(*after);
  return d;
}

// A read's failure: the kind's not-found, or "catalog: ...".
[[noreturn]] void MapReadErr(std::exception_ptr e, const NotFoundError& not_found) {
  if (errors::Is(e, store::ErrNotFound)) throw not_found;
  throw errors::Prefix("catalog", e);
}

[[noreturn]] void MapWriteErr(std::exception_ptr e, const NotFoundError& not_found) {
  if (errors::Is(e, store::ErrConflict)) throw ErrCodeTaken;
  MapReadErr(e, not_found);
}

template <class F>
auto Reading(const NotFoundError& not_found, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    MapReadErr(std::current_exception(), not_found);
  }
}

template <class F>
auto Writing(const NotFoundError& not_found, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    MapWriteErr(std::current_exception(), not_found);
  }
}

// A delete the database refuses because sales still name the row is a conflict, not a failure.
template <class F>
void Deleting(const NotFoundError& not_found, const establishment::ConflictError& sold, F&& fn) {
  try {
    fn();
  } catch (...) {
    auto e = std::current_exception();
    if (store::IsForeignKeyViolation(e)) throw sold;
    MapWriteErr(e, not_found);
  }
}

template <class F>
auto Catalog(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    throw errors::Prefix("catalog", std::current_exception());
  }
}

// The answer to a versioned update that changed nothing: gone, or changed meanwhile.
template <class Reread>
[[noreturn]] void LostRace(const NotFoundError& not_found, Reread reread) {
  auto version = Reading(not_found, reread);
  throw configerr::VersionConflictError(version);
}

// A list's failure other than a bad cursor: "catalog: list <kind>: ...".
template <class F>
auto Listing(std::string_view what, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    auto e = std::current_exception();
    if (errors::Is(e, store::ErrInvalidCursor)) throw;
    throw errors::Prefix(fmt::format("catalog: list {}", what), e);
  }
}

event::ConfigChange Change(std::string_view entity, std::string_view id, std::string_view code,
                           std::string_view change) {
  event::ConfigChange c;
  c.Entity = std::string(entity);
  c.EntityID = std::string(id);
  c.Code = std::string(code);
  c.Change = std::string(change);
  return c;
}

std::vector<std::string> ComponentCodes(const Context& ctx, const WriteCtx& w) {
  return Catalog([&] {
    std::vector<std::string> codes;
    for (const auto& c : store::ListAllComponents(ctx, w.tx, w.es)) codes.push_back(c.Code);
    return codes;
  });
}

bool Contains(const std::vector<std::string>& v, std::string_view s) { return std::ranges::find(v, s) != v.end(); }

// A booking policy's scope names the pack by id or code; a scope that cannot be read counts.
bool PackInPolicies(const Context& ctx, const WriteCtx& w, std::string_view id, std::string_view code) {
  auto scopes = Catalog([&] { return store::CatalogPolicyScopes(ctx, w.tx, w.es); });
  for (const auto& text : scopes) {
    if (text.empty()) continue;
    policy::Scope scope;
    try {
      scope = json::parse(text).get<policy::Scope>();
    } catch (const std::exception&) {
      return true;
    }
    for (const auto& s : scope.Packs)
      if ((!id.empty() && s == id) || (!code.empty() && s == code)) return true;
  }
  return false;
}

// ---- validation of each kind ----

ComponentInput ValidateComponent(const ComponentInput& in, std::string_view locale) {
  ValidationError errs;
  ComponentInput out;
  out.Code = std::string(TrimSpace(in.Code));
  ValidateCode(errs, "code", out.Code);
  out.Name = NormalizeText(errs, "name", in.Name, locale, true, kNameMax);
  auto pool = Trimmed(in.PoolID);
  if (in.Tracked && !pool) errs.Add("pool_id", "Un componente tracciato richiede il pool da cui consumare.");
  if (!in.Tracked && pool) errs.Add("pool_id", "Il pool si indica solo per i componenti tracciati.");
  out.Tracked = in.Tracked;
  if (in.Tracked) out.PoolID = pool;
  errs.ThrowIfAny();
  return out;
}

void CheckComponentPool(const Context& ctx, const WriteCtx& w, const ComponentInput& in) {
  if (!in.PoolID) return;
  std::optional<store::Pool> pool;
  try {
    pool = store::GetPool(ctx, w.tx, w.es, *in.PoolID);
  } catch (...) {
    auto e = std::current_exception();
    if (!errors::Is(e, store::ErrNotFound)) throw errors::Prefix("catalog: load pool", e);
  }
  if (!pool) throw configerr::Invalid("pool_id", "Pool inesistente in questo stabilimento.");
  if (pool->ComponentCode != in.Code) {
    throw configerr::Invalid("pool_id", fmt::format("Il pool contiene il componente {}, non {}.",
                                                    Quote(pool->ComponentCode), Quote(in.Code)));
  }
}

ExtraInput ValidateExtra(const ExtraInput& in, std::string_view locale) {
  ValidationError errs;
  ExtraInput out = in;
  out.Code = std::string(TrimSpace(in.Code));
  ValidateCode(errs, "code", out.Code);
  out.Name = NormalizeText(errs, "name", in.Name, locale, true, kNameMax);
  out.Description = NormalizeText(errs, "description", in.Description, locale, false, kDescriptionMax);
  out.ComponentCode = Trimmed(in.ComponentCode);
  if (in.PricingUnit != "per_booking" && in.PricingUnit != "per_day" && in.PricingUnit != "per_slot")
    errs.Add("pricing_unit", "Usa per_booking, per_day o per_slot.");
  if (out.AttachTo.empty()) out.AttachTo = "line";
  if (out.AttachTo != "line" && out.AttachTo != "booking") errs.Add("attach_to", "Usa line o booking.");
  out.MaxQuantity = BoundedInt(errs, "max_quantity", in.MaxQuantity, 1);
  out.AllowedPackIDs = DedupeIDs(errs, "allowed_pack_ids", in.AllowedPackIDs);
  if (!out.AllowedPackIDs.empty() && out.AttachTo == "booking")
    errs.Add("allowed_pack_ids", "Un extra legato alla prenotazione non può essere riservato a specifici pack.");
  out.Channels = NormalizeSet(errs, "channels", in.Channels, kChannels, true);
  SortOrderRule(errs, in.SortOrder);
  out.VATRateBP = VATRule(errs, in.VATRateBP);
  if (in.MapLabel) {
    out.MapLabel = std::string(TrimSpace(*in.MapLabel));
    if (establishment::CountChars(*out.MapLabel) > 3) errs.Add("map_label", "Al massimo 3 caratteri.");
  }
  if (in.ShowOnMap.value_or(false) && (!out.MapLabel || out.MapLabel->empty()))
    errs.Add("map_label", "Indica la sigla da mostrare sulla mappa.");
  errs.ThrowIfAny();
  return out;
}

void CheckExtraRefs(const Context& ctx, const WriteCtx& w, const ExtraInput& in) {
  ValidationError errs;
  if (in.ComponentCode && !Contains(ComponentCodes(ctx, w), *in.ComponentCode))
    errs.Add("component_code", "Componente inesistente: crealo prima nel catalogo.");
  if (!in.AllowedPackIDs.empty()) {
    auto found = Catalog(
        [&] { return store::CatalogExistingIDs(ctx, w.tx, w.es, "packs", in.AllowedPackIDs, "existing pack ids"); });
    for (std::size_t i = 0; i < in.AllowedPackIDs.size(); ++i)
      if (!Contains(found, in.AllowedPackIDs[i]))
        errs.Add(fmt::format("allowed_pack_ids[{}]", i), "Pack inesistente in questo stabilimento.");
  }
  errs.ThrowIfAny();
}

void ApplyExtra(store::Extra& row, const ExtraInput& in) {
  row.Code = in.Code;
  row.Name = in.Name;
  row.Description = in.Description;
  row.ComponentCode = in.ComponentCode;
  row.PricingUnit = in.PricingUnit;
  row.MaxQuantity = in.MaxQuantity.value_or(1);
  row.AttachTo = in.AttachTo;
  row.AllowedPackIDs = in.AllowedPackIDs;
  row.Channels = in.Channels;
  row.SortOrder = in.SortOrder;
  row.VATRateBP = in.VATRateBP;
  if (in.Active) row.Active = *in.Active;
  if (in.ShowOnMap) row.ShowOnMap = *in.ShowOnMap;
  if (in.MapLabel) row.MapLabel = *in.MapLabel;
}

PackInput ValidatePack(const PackInput& in, std::string_view locale) {
  ValidationError errs;
  PackInput out = in;
  out.Code = std::string(TrimSpace(in.Code));
  ValidateCode(errs, "code", out.Code);
  out.Name = NormalizeText(errs, "name", in.Name, locale, true, kNameMax);
  out.Description = NormalizeText(errs, "description", in.Description, locale, false, kDescriptionMax);
  out.Image = ValidateImage(errs, in.Image);
  out.Composition.clear();
  if (in.Composition.empty()) errs.Add("composition", "Indica almeno un componente.");
  for (const auto& [code, qty] : in.Composition) {
    if (qty < 1 || qty > kCountMax) {
      errs.Add("composition." + code, fmt::format("La quantità deve essere tra 1 e {}.", kCountMax));
      continue;
    }
    out.Composition[code] = qty;
  }
  out.RequiresSpotKind = NormalizeSet(errs, "requires_spot_kind", in.RequiresSpotKind, kSpotKinds, false);
  out.AllowedZoneIDs = DedupeIDs(errs, "allowed_zone_ids", in.AllowedZoneIDs);
  out.AllowedFormulas = NormalizeSet(errs, "allowed_formulas", in.AllowedFormulas, kFormulas, true);
  out.Channels = NormalizeSet(errs, "channels", in.Channels, kChannels, true);
  out.MaxPerBooking = BoundedInt(errs, "max_per_booking", in.MaxPerBooking, 1);
  SortOrderRule(errs, in.SortOrder);
  out.VATRateBP = VATRule(errs, in.VATRateBP);
  errs.ThrowIfAny();
  return out;
}

void CheckPackRefs(const Context& ctx, const WriteCtx& w, const PackInput& in) {
  ValidationError errs;
  auto codes = ComponentCodes(ctx, w);
  for (const auto& [code, qty] : in.Composition)
    if (!Contains(codes, code)) errs.Add("composition." + code, "Componente inesistente: crealo prima nel catalogo.");
  if (!in.AllowedZoneIDs.empty()) {
    auto found = Catalog(
        [&] { return store::CatalogExistingIDs(ctx, w.tx, w.es, "zones", in.AllowedZoneIDs, "existing zone ids"); });
    for (std::size_t i = 0; i < in.AllowedZoneIDs.size(); ++i)
      if (!Contains(found, in.AllowedZoneIDs[i]))
        errs.Add(fmt::format("allowed_zone_ids[{}]", i), "Zona inesistente in questo stabilimento.");
  }
  errs.ThrowIfAny();
}

void ApplyPack(store::Pack& row, const PackInput& in) {
  row.Code = in.Code;
  row.Name = in.Name;
  row.Description = in.Description;
  row.Image = in.Image;
  row.Composition = in.Composition;
  row.RequiresSpotKind = in.RequiresSpotKind;
  row.AllowedZoneIDs = in.AllowedZoneIDs;
  row.AllowedFormulas = in.AllowedFormulas;
  row.Channels = in.Channels;
  row.MaxPerBooking = in.MaxPerBooking.value_or(1);
  row.RequiresApproval = in.RequiresApproval;
  row.SortOrder = in.SortOrder;
  row.VATRateBP = in.VATRateBP;
  if (in.Active) row.Active = *in.Active;
}

bool ListsID(const std::vector<std::vector<std::string>>& lists, std::string_view id) {
  return std::ranges::any_of(lists, [&](const auto& l) { return Contains(l, id); });
}

}  // namespace

// ---- shared field rules ----

void ValidateCode(ValidationError& errs, std::string_view field, std::string_view code) {
  std::string f(field);
  if (code.empty()) {
    errs.Add(f, "Il codice è obbligatorio.");
  } else if (code.size() > kCodeMax) {
    errs.Add(f, fmt::format("Il codice può avere al massimo {} caratteri.", kCodeMax));
  } else if (!LowerOrDigit(code[0]) ||
             !std::ranges::all_of(code, [](char c) { return LowerOrDigit(c) || c == '_' || c == '-'; })) {
    errs.Add(f, "Usa solo lettere minuscole, cifre, \"_\" e \"-\" (es. sunbed, pack-front).");
  }
}

store::I18nText NormalizeText(ValidationError& errs, std::string_view field, const store::I18nText& text,
                              std::string_view default_locale, bool required, std::size_t max) {
  store::I18nText out;  // std::map: locales in ascending byte order
  for (const auto& [locale, value] : text) {
    auto f = fmt::format("{}.{}", field, locale);
    std::string v(TrimSpace(value));
    if (!ValidLocale(locale)) {
      errs.Add(f, "Codice lingua non valido.");
      continue;
    }
    if (v.empty()) continue;
    if (establishment::CountChars(v) > max) {
      errs.Add(f, fmt::format("Al massimo {} caratteri.", max));
      continue;
    }
    out[locale] = std::move(v);
  }
  if (required && !out.contains(std::string(default_locale)))
    errs.Add(fmt::format("{}.{}", field, default_locale),
             "Il testo nella lingua predefinita dello stabilimento è obbligatorio.");
  return out;
}

std::vector<std::string> NormalizeSet(ValidationError& errs, std::string_view field,
                                      const std::vector<std::string>& values,
                                      const std::vector<std::string_view>& allowed, bool required) {
  std::vector<bool> given(allowed.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto it = std::ranges::find(allowed, values[i]);
    if (it == allowed.end()) {
      errs.Add(fmt::format("{}[{}]", field, i), fmt::format("Valore non ammesso: usa uno tra {}.", Joined(allowed)));
      continue;
    }
    given[static_cast<std::size_t>(it - allowed.begin())] = true;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < allowed.size(); ++i)
    if (given[i]) out.emplace_back(allowed[i]);
  if (required && values.empty()) errs.Add(std::string(field), "Seleziona almeno un valore.");
  return out;
}

std::vector<std::string> DedupeIDs(ValidationError& errs, std::string_view field, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::string id(TrimSpace(ids[i]));
    if (id.empty()) {
      errs.Add(fmt::format("{}[{}]", field, i), "ID mancante.");
      continue;
    }
    if (!Contains(out, id)) out.push_back(std::move(id));
  }
  return out;
}

std::optional<std::string> ValidateImage(ValidationError& errs, const std::optional<std::string>& image) {
  auto v = Trimmed(image);
  if (!v) return std::nullopt;
  if (v->size() > kImageMax) {
    errs.Add("image", fmt::format("Al massimo {} caratteri.", kImageMax));
    return std::nullopt;
  }
  if (!v->starts_with("https://") && !v->starts_with("http://") && !v->starts_with("/")) {
    errs.Add("image", "Indica un URL http(s) o un percorso che inizia con \"/\".");
    return std::nullopt;
  }
  return v;
}

int BoundedInt(ValidationError& errs, std::string_view field, std::optional<int> value, int fallback) {
  if (!value) return fallback;
  if (*value >= 1 && *value <= kCountMax) return *value;
  errs.Add(std::string(field), fmt::format("Deve essere tra 1 e {}.", kCountMax));
  return fallback;
}

// ---- the frame ----

store::EstablishmentScope Service::Authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  try {
    return auth::Authorize(ctx, *deps_.DB, p, establishment, permission);
  } catch (...) {
    if (errors::Is(std::current_exception(), store::ErrNotFound)) throw ErrEstablishmentNotFound;
    throw;
  }
}

void Service::Write(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
                    const std::function<void(const Context&, WriteCtx&)>& fn) const {
  auto scope = Authorize(ctx, p, establishment, "establishment.configure");
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    store::Establishment est;
    try {
      est = store::GetEstablishment(ctx, tx, scope);
    } catch (...) {
      auto e = std::current_exception();
      if (errors::Is(e, store::ErrNotFound)) throw ErrEstablishmentNotFound;
      throw errors::Prefix("catalog: load establishment", e);
    }
    WriteCtx w{tx, scope, std::move(est), p, std::string(ip)};
    fn(ctx, w);
  });
}

void Service::Record(const Context& ctx, const WriteCtx& w, std::string_view action, std::string_view entity_type,
                     const event::ConfigChange* change, std::string_view id, json diff) const {
  Catalog([&] {
    deps_.Audit->Record(ctx, w.tx,
                        audit::Entry{w.es.ID(), auth::AuditActor(w.p, w.ip), std::string(action),
                                     std::string(entity_type), std::string(id), std::move(diff)});
    if (change) deps_.Outbox->Write(ctx, w.tx, establishment::EventPricingChanged, w.es.ID(), 1, *change);
  });
}

// ---- the price engine's catalog ----

pricing::Catalog Service::PricingCatalog(const Context& ctx, const auth::Principal* p,
                                         std::string_view establishment) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  return LoadPricingCatalog(ctx, *deps_.DB, scope);
}

pricing::Catalog LoadPricingCatalog(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es) {
  try {
    auto est = store::GetEstablishment(ctx, q, es);
    // A document that does not read fails the load: its fallback defaults would price wrongly.
    auto settings = establishment::ParseSettings(est.Settings, est.Currency).Pricing;
    settings.Currency = est.Currency;
    auto packs = store::ListAllPacks(ctx, q, es);
    auto extras = store::ListAllExtras(ctx, q, es);
    auto zones = store::CatalogListZones(ctx, q, es);
    auto spots = store::CatalogListSpots(ctx, q, es);
    return BuildPricingCatalog(settings, packs, extras, zones, spots);
  } catch (...) {
    auto e = std::current_exception();
    if (errors::Is(e, store::ErrNotFound)) throw ErrEstablishmentNotFound;
    throw errors::Prefix("catalog: pricing catalog", e);
  }
}

pricing::Catalog BuildPricingCatalog(const pricing::Settings& settings, const std::vector<store::Pack>& packs,
                                     const std::vector<store::Extra>& extras, const std::vector<store::Zone>& zones,
                                     const std::vector<store::Spot>& spots) {
  pricing::Catalog c;
  c.Settings = settings;
  c.Packs.reserve(packs.size());
  for (const auto& r : packs) c.Packs.push_back({r.ID, r.Code, r.VATRateBP, r.Active});
  c.Extras.reserve(extras.size());
  for (const auto& r : extras) c.Extras.push_back({r.ID, r.Code, r.PricingUnit, r.VATRateBP, r.Active});
  c.Zones.reserve(zones.size());
  for (const auto& r : zones) c.Zones.push_back({r.ID, r.Code, r.PriceCategory});
  c.Spots.reserve(spots.size());
  for (const auto& r : spots)
    c.Spots.push_back({r.ID, r.Label, r.ZoneID, r.PriceCategoryOverride.value_or(""), r.Attributes});
  return c;
}

// ---- components ----

store::Page<store::Component> Service::ListComponents(const Context& ctx, const auth::Principal* p,
                                                      std::string_view establishment, std::string_view cursor,
                                                      int limit) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  return Listing("components", [&] { return store::ListComponents(ctx, *deps_.DB, scope, limit, cursor); });
}

store::Component Service::GetComponent(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                       std::string_view id) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  return Reading(ErrComponentNotFound, [&] { return store::GetComponent(ctx, *deps_.DB, scope, id); });
}

void Service::ComponentInUse(const Context& ctx, const WriteCtx& w, std::string_view code) const {
  auto packs = Catalog([&] { return store::ListAllPacks(ctx, w.tx, w.es); });
  for (const auto& pack : packs)
    if (pack.Composition.contains(std::string(code)))
      throw errors::Wrap(std::make_exception_ptr(ErrComponentInUse),
                         fmt::format("{} (pack {})", ErrComponentInUse.Text(), pack.Code));
  auto extras = Catalog([&] { return store::ListAllExtras(ctx, w.tx, w.es); });
  for (const auto& extra : extras)
    if (extra.ComponentCode == code)
      throw errors::Wrap(std::make_exception_ptr(ErrComponentInUse),
                         fmt::format("{} (extra {})", ErrComponentInUse.Text(), extra.Code));
  auto pools = Catalog([&] { return store::CatalogPoolsUsingComponent(ctx, w.tx, w.es, code); });
  if (pools > 0)
    throw errors::Wrap(std::make_exception_ptr(ErrComponentInUse),
                       fmt::format("{} ({} pool)", ErrComponentInUse.Text(), pools));
}

store::Component Service::CreateComponent(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                          std::string_view establishment, const ComponentInput& in) const {
  store::Component row;
  Write(ctx, p, ip, establishment, [&](const Context& c, WriteCtx& w) {
    auto n = ValidateComponent(in, w.est.DefaultLocale);
    CheckComponentPool(c, w, n);
    auto now = deps_.Clock->Now();
    row = store::Component{store::NewID(), w.es.ID(), n.Code, n.Name, n.Tracked, n.PoolID, 1, now, now};
    Writing(ErrComponentNotFound, [&] { store::InsertComponent(c, w.tx, w.es, row); });
    Record(c, w, "component.created", "component", nullptr, row.ID, Diff<store::Component>(nullptr, &row));
  });
  return row;
}

store::Component Service::UpdateComponent(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                          std::string_view establishment, std::optional<std::int64_t> expected,
                                          std::string_view id, const ComponentInput& in) const {
  store::Component row;
  Write(ctx, p, ip, establishment, [&](const Context& c, WriteCtx& w) {
    auto old = Reading(ErrComponentNotFound, [&] { return store::GetComponent(c, w.tx, w.es, id); });
    configerr::CheckVersion(expected, old.Version);
    auto n = ValidateComponent(in, w.est.DefaultLocale);
    CheckComponentPool(c, w, n);
    if (n.Code != old.Code) ComponentInUse(c, w, old.Code);
    row = old;
    row.Code = n.Code;
    row.Name = n.Name;
    row.Tracked = n.Tracked;
    row.PoolID = n.PoolID;
    row.Version = old.Version + 1;
    row.UpdatedAt = deps_.Clock->Now();
    if (!Writing(ErrComponentNotFound, [&] { return store::UpdateComponent(c, w.tx, w.es, row, old.Version); })) {
      LostRace(ErrComponentNotFound, [&] { return store::GetComponent(c, w.tx, w.es, id).Version; });
    }
    Record(c, w, "component.updated", "component", nullptr, row.ID, Diff(&old, &row));
  });
  return row;
}

void Service::DeleteComponent(const Context& ctx, const auth::Principal* p, std::string_view ip,
                              std::string_view establishment, std::optional<std::int64_t> expected,
                              std::string_view id) const {
  Write(ctx, p, ip, establishment, [&](const Context& c, WriteCtx& w) {
    auto old = Reading(ErrComponentNotFound, [&] { return store::GetComponent(c, w.tx, w.es, id); });
    configerr::CheckVersion(expected, old.Version);
    ComponentInUse(c, w, old.Code);
    Writing(ErrComponentNotFound, [&] { store::DeleteComponent(c, w.tx, w.es, id); });
    Record(c, w, "component.deleted", "component", nullptr, old.ID, Diff<store::Component>(&old, nullptr));
  });
}

// ---- extras ----

store::Page<store::Extra> Service::ListExtras(const Context& ctx, const auth::Principal* p,
                                              std::string_view establishment, std::optional<bool> active,
                                              std::string_view cursor, int limit) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  return Listing("extras", [&] { return store::ListExtras(ctx, *deps_.DB, scope, active, cursor, limit); });
}

store::Extra Service::GetExtra(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               std::string_view id) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  return Reading(ErrExtraNotFound, [&] { return store::GetExtra(ctx, *deps_.DB, scope, id); });
}

store::Extra Service::CreateExtra(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                  std::string_view establishment, const ExtraInput& in) const {
  store::Extra row;
  Write(ctx, p, ip, establishment, [&](const Context& c, WriteCtx& w) {
    auto n = ValidateExtra(in, w.est.DefaultLocale);
    CheckExtraRefs(c, w, n);
    auto now = deps_.Clock->Now();
    row = store::Extra{};
    row.ID = store::NewID();
    row.EstablishmentID = w.es.ID();
    row.Active = true;
    row.Version = 1;
    row.CreatedAt = row.UpdatedAt = now;
    ApplyExtra(row, n);
    Writing(ErrExtraNotFound, [&] { store::InsertExtra(c, w.tx, w.es, row); });
    auto change = Change("extra", row.ID, row.Code, "created");
    Record(c, w, "extra.created", "extra", &change, row.ID, Diff<store::Extra>(nullptr, &row));
  });
  return row;
}

store::Extra Service::UpdateExtra(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                  std::string_view establishment, std::optional<std::int64_t> expected,
                                  std::string_view id, const ExtraInput& in) const {
  store::Extra row;
  Write(ctx, p, ip, establishment, [&](const Context& c, WriteCtx& w) {
    auto old = Reading(ErrExtraNotFound, [&] { return store::GetExtra(c, w.tx, w.es, id); });
    configerr::CheckVersion(expected, old.Version);
    auto n = ValidateExtra(in, w.est.DefaultLocale);
    CheckExtraRefs(c, w, n);
    row = old;
    ApplyExtra(row, n);
    row.Version = old.Version + 1;
    row.UpdatedAt = deps_.Clock->Now();
    if (!Writing(ErrExtraNotFound, [&] { return store::UpdateExtra(c, w.tx, w.es, row, old.Version); })) {
      LostRace(ErrExtraNotFound, [&] { return store::GetExtra(c, w.tx, w.es, id).Version; });
    }
    auto change = Change("extra", row.ID, row.Code, "updated");
    Record(c, w, "extra.updated", "extra", &change, row.ID, Diff(&old, &row));
  });
  return row;
}

bool Service::DeleteExtra(const Context& ctx, const auth::Principal* p, std::string_view ip,
                          std::string_view establishment, std::optional<std::int64_t> expected,
                          std::string_view id) const {
  bool archived = false;
  Write(ctx, p, ip, establishment, [&](const Context& c, WriteCtx& w) {
    auto old = Reading(ErrExtraNotFound, [&] { return store::GetExtra(c, w.tx, w.es, id); });
    configerr::CheckVersion(expected, old.Version);
    auto targets = Catalog([&] { return store::CatalogPriceRuleTargets(c, w.tx, w.es, "extra"); });
    if (!ListsID(targets, old.ID)) {
      Deleting(ErrExtraNotFound, ErrExtraSold, [&] { store::DeleteExtra(c, w.tx, w.es, old.ID); });
      auto change = Change("extra", old.ID, old.Code, "deleted");
      Record(c, w, "extra.deleted", "extra", &change, old.ID, Diff<store::Extra>(&old, nullptr));
      return;
    }
    archived = true;
    if (!old.Active) return;
    auto row = old;
    row.Active = false;
    row.Version = old.Version + 1;
    row.UpdatedAt = deps_.Clock->Now();
    if (!Writing(ErrExtraNotFound, [&] { return store::UpdateExtra(c, w.tx, w.es, row, old.Version); })) {
      LostRace(ErrExtraNotFound, [&] { return store::GetExtra(c, w.tx, w.es, id).Version; });
    }
    auto change = Change("extra", row.ID, row.Code, "archived");
    Record(c, w, "extra.archived", "extra", &change, row.ID, Diff(&old, &row));
  });
  return archived;
}

// ---- packs ----

store::Page<store::Pack> Service::ListPacks(const Context& ctx, const auth::Principal* p,
                                            std::string_view establishment, std::optional<bool> active,
                                            std::string_view cursor, int limit) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  return Listing("packs", [&] { return store::ListPacks(ctx, *deps_.DB, scope, active, cursor, limit); });
}

store::Pack Service::GetPack(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             std::string_view id) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  return Reading(ErrPackNotFound, [&] { return store::GetPack(ctx, *deps_.DB, scope, id); });
}

store::Pack Service::CreatePack(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                std::string_view establishment, const PackInput& in) const {
  store::Pack row;
  Write(ctx, p, ip, establishment, [&](const Context& c, WriteCtx& w) {
    auto n = ValidatePack(in, w.est.DefaultLocale);
    CheckPackRefs(c, w, n);
    auto now = deps_.Clock->Now();
    row = store::Pack{};
    row.ID = store::NewID();
    row.EstablishmentID = w.es.ID();
    row.Active = true;
    row.Version = 1;
    row.CreatedAt = row.UpdatedAt = now;
    ApplyPack(row, n);
    Writing(ErrPackNotFound, [&] { store::InsertPack(c, w.tx, w.es, row); });
    auto change = Change("pack", row.ID, row.Code, "created");
    Record(c, w, "pack.created", "pack", &change, row.ID, Diff<store::Pack>(nullptr, &row));
  });
  return row;
}

store::Pack Service::UpdatePack(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                std::string_view establishment, std::optional<std::int64_t> expected,
                                std::string_view id, const PackInput& in) const {
  store::Pack row;
  Write(ctx, p, ip, establishment, [&](const Context& c, WriteCtx& w) {
    auto old = Reading(ErrPackNotFound, [&] { return store::GetPack(c, w.tx, w.es, id); });
    configerr::CheckVersion(expected, old.Version);
    auto n = ValidatePack(in, w.est.DefaultLocale);
    CheckPackRefs(c, w, n);
    if (n.Code != old.Code && PackInPolicies(c, w, "", old.Code)) throw ErrPackCodeInPolicy;
    row = old;
    ApplyPack(row, n);
    row.Version = old.Version + 1;
    row.UpdatedAt = deps_.Clock->Now();
    if (!Writing(ErrPackNotFound, [&] { return store::UpdatePack(c, w.tx, w.es, row, old.Version); })) {
      LostRace(ErrPackNotFound, [&] { return store::GetPack(c, w.tx, w.es, id).Version; });
    }
    auto change = Change("pack", row.ID, row.Code, "updated");
    Record(c, w, "pack.updated", "pack", &change, row.ID, Diff(&old, &row));
  });
  return row;
}

bool Service::DeletePack(const Context& ctx, const auth::Principal* p, std::string_view ip,
                         std::string_view establishment, std::optional<std::int64_t> expected,
                         std::string_view id) const {
  bool archived = false;
  Write(ctx, p, ip, establishment, [&](const Context& c, WriteCtx& w) {
    auto old = Reading(ErrPackNotFound, [&] { return store::GetPack(c, w.tx, w.es, id); });
    configerr::CheckVersion(expected, old.Version);
    auto referenced = [&] {
      if (ListsID(Catalog([&] { return store::CatalogPriceRuleTargets(c, w.tx, w.es, "pack"); }), old.ID)) return true;
      if (Catalog([&] { return store::CatalogPackHasFixedPrices(c, w.tx, w.es, old.ID); })) return true;
      auto extras = Catalog([&] { return store::ListAllExtras(c, w.tx, w.es); });
      if (std::ranges::any_of(extras, [&](const auto& e) { return Contains(e.AllowedPackIDs, old.ID); })) return true;
      return PackInPolicies(c, w, old.ID, old.Code);
    };
    if (!referenced()) {
      Deleting(ErrPackNotFound, ErrPackSold, [&] { store::DeletePack(c, w.tx, w.es, old.ID); });
      auto change = Change("pack", old.ID, old.Code, "deleted");
      Record(c, w, "pack.deleted", "pack", &change, old.ID, Diff<store::Pack>(&old, nullptr));
      return;
    }
    archived = true;
    if (!old.Active) return;
    auto row = old;
    row.Active = false;
    row.Version = old.Version + 1;
    row.UpdatedAt = deps_.Clock->Now();
    if (!Writing(ErrPackNotFound, [&] { return store::UpdatePack(c, w.tx, w.es, row, old.Version); })) {
      LostRace(ErrPackNotFound, [&] { return store::GetPack(c, w.tx, w.es, id).Version; });
    }
    auto change = Change("pack", row.ID, row.Code, "archived");
    Record(c, w, "pack.archived", "pack", &change, row.ID, Diff(&old, &row));
  });
  return archived;
}

}  // namespace velmora::catalog
