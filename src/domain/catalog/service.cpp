/*
 * Serves an establishment's catalog of components, extras and packs, and builds the condensed
 * catalog the price engine works from. Reads authorize and then query the database; changes go
 * through Service::Write, which opens one transaction where the input is normalized, its
 * references are checked, the row is stored and the audit entry is recorded. Extras and packs
 * share one set of templates, with ExtraKind and PackKind supplying what differs, while components
 * have their own code. Small wrappers turn store failures into not-found, conflict or prefixed
 * errors.
 */
#include "domain/catalog/service.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/freetext.h"
#include "core/text.h"
#include "core/time.h"
#include "domain/auth/authorize.h"
#include "domain/establishment/validate.h"
#include "domain/event/records.h"
#include "domain/policy/resolve.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/idempotency.h"
#include "store/ids.h"
#include "store/mapping.h"

namespace velmora::catalog {

using configerr::ValidationError;
using nlohmann::json;

namespace {

// The order of these lists matters: NormalizeSet returns values in list order, so reordering an
// entry changes what later saves store.
const std::vector<std::string_view> kChannels{"desk", "online", "api"};
const std::vector<std::string_view> kFormulas{"half_day", "day", "multi_day", "week", "fortnight", "month", "season"};
const std::vector<std::string_view> kSpotKinds{"umbrella", "gazebo", "tent",   "palm",   "custom",
                                               "sunbed",   "daybed", "cabana", "hammock"};

// Codes and image paths are limited by their size in bytes, names and descriptions by what
// establishment::CountChars returns.
constexpr std::size_t kCodeMax = 64;
constexpr std::size_t kNameMax = 200;
constexpr std::size_t kDescriptionMax = 4000;
constexpr std::size_t kImageMax = 2048;
constexpr int kCountMax = 1000;
constexpr int kSortMax = 1000000;

bool LowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z]{2,3}(-[A-Za-z0-9]{2,8})?$
bool ValidLocale(std::string_view l) {
  // Without a dash, find gives npos and substr(0, npos) takes the whole string as the language, so
  // "it" passes with no region.
  auto dash = l.find('-');
  auto lang = l.substr(0, dash);
  if (lang.size() < 2 || lang.size() > 3 || !std::ranges::all_of(lang, [](char c) { return c >= 'a' && c <= 'z'; }))
    return false;
  if (dash == std::string_view::npos) return true;
  // Everything after the first dash is the region, so "it-" fails on length and "en-US-x" fails on
  // its second dash. The cast below is needed because std::isalnum is undefined for negative char
  // values.
  auto region = l.substr(dash + 1);
  return region.size() >= 2 && region.size() <= 8 &&
         std::ranges::all_of(region, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string Joined(const std::vector<std::string_view>& v) { return fmt::format("{}", fmt::join(v, ", ")); }

// Both ends are allowed: -1000000 and 1000000 pass, 1000001 does not.
void SortOrderRule(ValidationError& errs, int sort_order) {
  if (sort_order < -kSortMax || sort_order > kSortMax) errs.Add("sort_order", "Valore fuori intervallo.");
}

// Rates are in basis points, so 2200 is 22%. A missing rate passes through as missing, and a
// rejected one comes back the same way, so the caller must reach ThrowIfAny or a bad rate would
// look like none given.
std::optional<std::int64_t> VATRule(ValidationError& errs, std::optional<std::int64_t> rate) {
  if (rate && (*rate < 0 || *rate > 10000)) {
    errs.Add("vat_rate_bp", "L'aliquota deve essere tra 0 e 10000 punti base (100%).");
    return std::nullopt;
  }
  return rate;
}

// Turns blank text into absence, so callers treat "  " and no value alike.
std::optional<std::string> Trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(TrimSpace(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// Audit rows carry whole rows under the record's field names.
json RowJSON(const store::Component& c) {
  // Fields are listed by hand, so a column added to the row has to be added here too or the audit
  // entries will lack it.
  json j{{"ID", c.ID},           {"EstablishmentID", c.EstablishmentID}, {"Code", c.Code},
         {"Name", c.Name},       {"Tracked", c.Tracked},                 {"Version", c.Version},
         {"CreatedAt", FormatRFC3339(c.CreatedAt)}, {"UpdatedAt", FormatRFC3339(c.UpdatedAt)}};
  // Writes null instead of leaving the key out, so the before and after sides carry the same keys.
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

// Builds the audit diff from whichever sides exist: a creation has only "after", a deletion only
// "before", an update both. A caller that passes a bare nullptr must name Row itself, since it
// cannot be deduced from nullptr.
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

// Ends in a throw on both paths, which is why Writing needs no return after its catch block.
[[noreturn]] void MapWriteErr(std::exception_ptr e, const NotFoundError& not_found) {
  // Conflicts are picked out first; what remains gets the same treatment as a failed read.
  if (errors::Is(e, store::ErrConflict)) throw ErrCodeTaken;
  MapReadErr(e, not_found);
}

// Runs a store read and returns its result. The caller chooses the error that stands for a missing
// row, so the same wrapper serves components, extras and packs.
template <class F>
auto Reading(const NotFoundError& not_found, F&& fn) -> decltype(fn()) {
  return store::NotFoundAs(not_found, "catalog", std::forward<F>(fn));
}

// Returns what fn returns, and that matters for updates: a versioned update that changed nothing
// reports false without throwing, so the caller has to test the result and call LostRace.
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
    // Tested before MapWriteErr, which does not look for foreign keys and so could not answer with
    // the sold error.
    if (store::IsForeignKeyViolation(e)) throw sold;
    MapWriteErr(e, not_found);
  }
}

// For store calls where a missing row has no meaning of its own: failures just gain the "catalog"
// prefix.
template <class F>
auto Catalog(F&& fn) -> decltype(fn()) {
  return errors::Prefixed("catalog", [&] { return fn(); });
}

// The answer to a versioned update that changed nothing: gone, or changed meanwhile.
template <class Reread>
[[noreturn]] void LostRace(const NotFoundError& not_found, Reread reread) {
  // The reread settles which case it is. If the row is gone, Reading throws not_found here;
  // otherwise the current version goes into the conflict error.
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
    // A bare throw passes the cursor error on unprefixed, with its own type, so callers can tell a
    // bad request from a failing database.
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
    // Reads through the write's own transaction, like the other reference checks.
    for (const auto& c : store::ListAllComponents(ctx, w.tx, w.es)) codes.push_back(c.Code);
    return codes;
  });
}

bool Contains(const std::vector<std::string>& v, std::string_view s) { return std::ranges::find(v, s) != v.end(); }

// A booking policy's scope names the pack by id or code; a scope that cannot be read counts.
bool PackInPolicies(const Context& ctx, const WriteCtx& w, std::string_view id, std::string_view code) {
  auto scopes = Catalog([&] { return store::CatalogPolicyScopes(ctx, w.tx, w.es); });
  for (const auto& text : scopes) {
    // An empty scope names no pack, so it cannot hold one.
    if (text.empty()) continue;
    policy::Scope scope;
    try {
      // Parsing and conversion share the try block, so broken JSON and JSON of the wrong shape are
      // both treated as unreadable.
      scope = json::parse(text).get<policy::Scope>();
    } catch (const std::exception&) {
      // Errs on the side of "named": a delete then archives the pack and a code change is refused,
      // rather than cutting a policy that may depend on it.
      return true;
    }
    // An empty id or code means "do not match on this". UpdatePack passes an empty id because a
    // rename breaks references by code alone; without these guards an empty entry in a scope would
    // count as a match.
    for (const auto& s : scope.Packs)
      if ((!id.empty() && s == id) || (!code.empty() && s == code)) return true;
  }
  return false;
}

// ---- validation of each kind ----

ComponentInput ValidateComponent(const ComponentInput& in, std::string_view locale) {
  // Faults are gathered and thrown together by ThrowIfAny, so one answer can name several fields.
  // The result is the normalized copy, and that copy, not the raw input, must go to the pool check
  // and the row.
  ValidationError errs;
  ComponentInput out;
  out.Code = std::string(TrimSpace(in.Code));
  ValidateCode(errs, "code", out.Code);
  out.Name = NormalizeText(errs, "name", in.Name, locale, true, kNameMax);
  auto pool = Trimmed(in.PoolID);
  // This check and the next keep Tracked and PoolID in step: a tracked component has a pool, an
  // untracked one has none. Trimmed has already turned a blank id into absence, so a tracked
  // component with pool "  " is refused.
  if (in.Tracked && !pool) errs.Add("pool_id", "Un componente tracciato richiede il pool da cui consumare.");
  if (!in.Tracked && pool) errs.Add("pool_id", "Il pool si indica solo per i componenti tracciati.");
  out.Tracked = in.Tracked;
  if (in.Tracked) out.PoolID = pool;
  errs.ThrowIfAny();
  return out;
}

// Confirms that the pool exists in this establishment and holds this very component. An untracked
// component has no PoolID after validation and returns at once.
void CheckComponentPool(const Context& ctx, const WriteCtx& w, const ComponentInput& in) {
  if (!in.PoolID) return;
  const auto pool = errors::Prefixed("catalog: load pool", [&] {
    // IfFound gives an empty result for a missing pool, so the caller gets an error on the pool_id
    // field instead of a general not-found.
    return store::IfFound([&] { return store::GetPool(ctx, w.tx, w.es, *in.PoolID); });
  });
  if (!pool) throw configerr::Invalid("pool_id", "Pool inesistente in questo stabilimento.");
  // Compares against the trimmed code, so this has to run after ValidateComponent. On a rename the
  // pool must already name the new code.
  if (pool->ComponentCode != in.Code) {
    throw configerr::Invalid("pool_id", fmt::format("Il pool contiene il componente {}, non {}.",
                                                    Quote(pool->ComponentCode), Quote(in.Code)));
  }
}

ExtraInput ValidateExtra(const ExtraInput& in, std::string_view locale) {
  ValidationError errs;
  // Starts from a copy, so fields without a rule here, such as Active and ShowOnMap, travel on as
  // given, including their absence.
  ExtraInput out = in;
  out.Code = std::string(TrimSpace(in.Code));
  ValidateCode(errs, "code", out.Code);
  out.Name = NormalizeText(errs, "name", in.Name, locale, true, kNameMax);
  // Unlike the name, a description may lack the default language; the final true is handed to the
  // control character check as its multiline setting.
  out.Description = NormalizeText(errs, "description", in.Description, locale, false, kDescriptionMax, true);
  out.ComponentCode = Trimmed(in.ComponentCode);
  if (in.PricingUnit != "per_booking" && in.PricingUnit != "per_day" && in.PricingUnit != "per_slot")
    errs.Add("pricing_unit", "Usa per_booking, per_day o per_slot.");
  // The default is filled in before the checks, so the allowed_pack_ids rule further down sees the
  // final value and treats an empty AttachTo as "line".
  if (out.AttachTo.empty()) out.AttachTo = "line";
  if (out.AttachTo != "line" && out.AttachTo != "booking") errs.Add("attach_to", "Usa line o booking.");
  out.MaxQuantity = BoundedInt(errs, "max_quantity", in.MaxQuantity, 1);
  out.AllowedPackIDs = DedupeIDs(errs, "allowed_pack_ids", in.AllowedPackIDs);
  if (!out.AllowedPackIDs.empty() && out.AttachTo == "booking")
    errs.Add("allowed_pack_ids", "Un extra legato alla prenotazione non può essere riservato a specifici pack.");
  out.Channels = NormalizeSet(errs, "channels", in.Channels, kChannels, true);
  SortOrderRule(errs, in.SortOrder);
  out.VATRateBP = VATRule(errs, in.VATRateBP);
  // An absent label and a blank one differ: absent leaves the stored label alone in ApplyExtra,
  // while blank is trimmed to an empty string and clears it.
  if (in.MapLabel) {
    out.MapLabel = std::string(TrimSpace(*in.MapLabel));
    if (establishment::CountChars(*out.MapLabel) > 3) errs.Add("map_label", "Al massimo 3 caratteri.");
  }
  // Looks at this input alone, not at the stored row, so a request that turns ShowOnMap on has to
  // carry the label with it.
  if (in.ShowOnMap.value_or(false) && (!out.MapLabel || out.MapLabel->empty()))
    errs.Add("map_label", "Indica la sigla da mostrare sulla mappa.");
  errs.ThrowIfAny();
  return out;
}

void CheckExtraRefs(const Context& ctx, const WriteCtx& w, const ExtraInput& in) {
  // These checks need the database, so they run after ValidateExtra has refused malformed fields.
  // An unknown component or pack is therefore reported in a later answer than, say, a bad code.
  ValidationError errs;
  if (in.ComponentCode && !Contains(ComponentCodes(ctx, w), *in.ComponentCode))
    errs.Add("component_code", "Componente inesistente: crealo prima nel catalogo.");
  if (!in.AllowedPackIDs.empty()) {
    auto found = Catalog(
        [&] { return store::CatalogExistingIDs(ctx, w.tx, w.es, "packs", in.AllowedPackIDs, "existing pack ids"); });
    // The query returns the ids that exist; comparing one by one reports each unknown pack under
    // its own index instead of in one general error.
    for (std::size_t i = 0; i < in.AllowedPackIDs.size(); ++i)
      if (!Contains(found, in.AllowedPackIDs[i]))
        errs.Add(fmt::format("allowed_pack_ids[{}]", i), "Pack inesistente in questo stabilimento.");
  }
  errs.ThrowIfAny();
}

// Shared by create and update. Active, ShowOnMap and MapLabel are written only when given, so
// leaving them out keeps what the row holds. The remaining fields are replaced outright: an absent
// ComponentCode or VATRateBP clears the stored one.
void ApplyExtra(store::Extra& row, const ExtraInput& in) {
  row.Code = in.Code;
  row.Name = in.Name;
  row.Description = in.Description;
  row.ComponentCode = in.ComponentCode;
  row.PricingUnit = in.PricingUnit;
  // BoundedInt has already put 1 in place of a missing value, so after validation this fallback
  // has no effect.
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
  // As with extras, the copy carries fields without a rule, here RequiresApproval and Active,
  // through to ApplyPack.
  PackInput out = in;
  out.Code = std::string(TrimSpace(in.Code));
  ValidateCode(errs, "code", out.Code);
  out.Name = NormalizeText(errs, "name", in.Name, locale, true, kNameMax);
  out.Description = NormalizeText(errs, "description", in.Description, locale, false, kDescriptionMax, true);
  out.Image = ValidateImage(errs, in.Image);
  // Rebuilt from the accepted entries. A bad quantity adds an error and the loop goes on, so
  // several can be reported at once. Quantity 0 is an error and not a way to drop a component;
  // leaving its code out does that.
  out.Composition.clear();
  if (in.Composition.empty()) errs.Add("composition", "Indica almeno un componente.");
  for (const auto& [code, qty] : in.Composition) {
    if (qty < 1 || qty > kCountMax) {
      errs.Add("composition." + code, fmt::format("La quantità deve essere tra 1 e {}.", kCountMax));
      continue;
    }
    out.Composition[code] = qty;
  }
  // Spot kinds may be left empty, whereas formulas and channels need at least one value.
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
  // Loaded without a test first, because a validated pack names at least one component.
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

// Replaces the whole row content except Active, which changes only when given. An update that
// omits Image or VATRateBP therefore clears it, and RequiresApproval takes whatever the input
// holds.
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

// Price rule targets arrive as a list of id lists; one hit in one list is enough.
bool ListsID(const std::vector<std::vector<std::string>>& lists, std::string_view id) {
  return std::ranges::any_of(lists, [&](const auto& l) { return Contains(l, id); });
}

}  // namespace

// ---- shared field rules ----

void ValidateCode(ValidationError& errs, std::string_view field, std::string_view code) {
  std::string f(field);
  // The chain reports one fault at most, and the empty test must come first because code[0] is
  // read further down. Nothing is trimmed here, so callers trim beforehand. "pack-front" passes,
  // while "_front" fails on its first character. Since accepted characters are ASCII, the byte
  // limit equals the number of characters in a valid code.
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
                              std::string_view default_locale, bool required, std::size_t max, bool multiline) {
  store::I18nText out;  // std::map: locales in ascending byte order
  for (const auto& [locale, value] : text) {
    auto f = fmt::format("{}.{}", field, locale);
    std::string v(TrimSpace(value));
    // The locale is judged before the text, so a malformed locale is an error even when its text
    // is blank.
    if (!ValidLocale(locale)) {
      errs.Add(f, "Codice lingua non valido.");
      continue;
    }
    // Blank text under a valid locale is dropped without an error, which is how a translation is
    // removed.
    if (v.empty()) continue;
    if (establishment::CountChars(v) > max) {
      errs.Add(f, fmt::format("Al massimo {} caratteri.", max));
      continue;
    }
    if (HasControlChars(v, multiline)) {
      errs.Add(f, kControlCharsMessage);
      continue;
    }
    out[locale] = std::move(v);
  }
  // Looks at what survived the loop, so a default-language text of nothing but spaces counts as
  // missing.
  if (required && !out.contains(std::string(default_locale)))
    errs.Add(fmt::format("{}.{}", field, default_locale),
             "Il testo nella lingua predefinita dello stabilimento è obbligatorio.");
  return out;
}

std::vector<std::string> NormalizeSet(ValidationError& errs, std::string_view field,
                                      const std::vector<std::string>& values,
                                      const std::vector<std::string_view>& allowed, bool required) {
  // Keeps one flag for each allowed value. Reading the flags back in list order removes duplicates
  // and fixes the order: channels {"api", "desk", "api"} set flags 0 and 2 and come out as
  // {"desk", "api"}.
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
  // Tests the raw values, not the result: a list holding only unknown values already has an error
  // for each entry and need not also be called empty.
  if (required && values.empty()) errs.Add(std::string(field), "Seleziona almeno un valore.");
  return out;
}

std::vector<std::string> DedupeIDs(ValidationError& errs, std::string_view field, const std::vector<std::string>& ids) {
  // Keeps the first occurrence in the given order, after trimming: {" a", "b", "a"} gives {"a",
  // "b"}. A blank id is the only fault found here; whether the ids exist is left to CheckExtraRefs
  // and CheckPackRefs.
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

// A blank image means no image and is no error. A rejected one also returns nullopt, so only errs
// tells the two apart until the caller throws.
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
  // A missing value takes the fallback without complaint. A bad one, such as 0 or 1001, adds an
  // error and returns the fallback merely so the caller can go on checking the other fields.
  if (!value) return fallback;
  if (*value >= 1 && *value <= kCountMax) return *value;
  errs.Add(std::string(field), fmt::format("Deve essere tra 1 e {}.", kCountMax));
  return fallback;
}

// ---- the frame ----

store::EstablishmentScope Service::Authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  // The scope returned here is what the store calls take as their establishment, so a method has
  // to pass through this before it can query rows.
  return auth::AuthorizeOr(ErrEstablishmentNotFound, ctx, *deps_.DB, p, establishment, permission);
}

// The frame around each change in the catalog. Permission is settled first, then one transaction
// covers loading the establishment and running fn. Whatever fn throws leaves through RunInTx, so
// validation, version and conflict errors all use a plain throw to abandon the change.
void Service::Write(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
                    const std::function<void(const Context&, WriteCtx&)>& fn) const {
  // Changes need establishment.configure, while the list, get and pricing methods ask for
  // bookings.read.
  auto scope = Authorize(ctx, p, establishment, "establishment.configure");
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto est = store::NotFoundAs(ErrEstablishmentNotFound, "catalog: load establishment",
                                 [&] { return store::GetEstablishment(ctx, tx, scope); });
    // The loaded establishment travels along because the validators need its DefaultLocale to know
    // which translation is required.
    WriteCtx w{tx, scope, std::move(est), p, std::string(ip)};
    fn(ctx, w);
  });
}

// Writes the audit entry and, if change is given, the pricing event, both through w.tx so that
// they belong to the same transaction as the row. Call it after the row has been written, with the
// diff built from the final values.
void Service::Record(const Context& ctx, const WriteCtx& w, std::string_view action, std::string_view entity_type,
                     const event::ConfigChange* change, std::string_view id, json diff) const {
  Catalog([&] {
    deps_.Audit->Record(ctx, w.tx,
                        audit::Entry{w.es.ID(), auth::AuditActor(w.p, w.ip), std::string(action),
                                     std::string(entity_type), std::string(id), std::move(diff)});
    // Packs and extras feed BuildPricingCatalog, so their changes are announced; components are
    // not among its inputs and pass nullptr.
    if (change) deps_.Outbox->Write(ctx, w.tx, establishment::EventPricingChanged, w.es.ID(), 1, *change);
  });
}

// ---- the price engine's catalog ----

pricing::Catalog Service::PricingCatalog(const Context& ctx, const auth::Principal* p,
                                         std::string_view establishment) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  return LoadPricingCatalog(ctx, *deps_.DB, scope);
}

// Checks no permission, so the caller must already hold an authorized scope. Taking a Querier lets
// it run on the database handle or inside an open transaction.
pricing::Catalog LoadPricingCatalog(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es) {
  return store::NotFoundAs(ErrEstablishmentNotFound, "catalog: pricing catalog", [&] {
    auto est = store::GetEstablishment(ctx, q, es);
    // A document that does not read fails the load: its fallback defaults would price wrongly.
    auto settings = establishment::ParseSettings(est.Settings, est.Currency).Pricing;
    // The establishment's own currency wins over whatever the settings document yielded.
    settings.Currency = est.Currency;
    auto packs = store::ListAllPacks(ctx, q, es);
    auto extras = store::ListAllExtras(ctx, q, es);
    auto zones = store::CatalogListZones(ctx, q, es);
    auto spots = store::CatalogListSpots(ctx, q, es);
    return BuildPricingCatalog(settings, packs, extras, zones, spots);
  });
}

pricing::Catalog BuildPricingCatalog(const pricing::Settings& settings, const std::vector<store::Pack>& packs,
                                     const std::vector<store::Extra>& extras, const std::vector<store::Zone>& zones,
                                     const std::vector<store::Spot>& spots) {
  // Works on the rows it is given and touches no database, so it can be called with rows from
  // elsewhere.
  pricing::Catalog c;
  c.Settings = settings;
  c.Packs.reserve(packs.size());
  // Inactive packs and extras are copied with their flag rather than filtered out. The braces fill
  // fields by position, so their order must follow the pricing structs.
  for (const auto& r : packs) c.Packs.push_back({r.ID, r.Code, r.VATRateBP, r.Active});
  c.Extras.reserve(extras.size());
  for (const auto& r : extras) c.Extras.push_back({r.ID, r.Code, r.PricingUnit, r.VATRateBP, r.Active});
  c.Zones.reserve(zones.size());
  for (const auto& r : zones) c.Zones.push_back({r.ID, r.Code, r.PriceCategory});
  c.Spots.reserve(spots.size());
  // A spot without a price category of its own gets an empty string, not its zone's category;
  // ZoneID goes along, so the zone's entry can still be looked up.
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

// Returns quietly when nothing uses the code and throws ErrComponentInUse otherwise. Packs, extras
// and pools are tried in that order and the first hit ends the search, so the message names one
// user even if there are more. References are by code, which is why a rename needs this check as
// much as a delete.
void Service::ComponentInUse(const Context& ctx, const WriteCtx& w, std::string_view code) const {
  auto packs = Catalog([&] { return store::ListAllPacks(ctx, w.tx, w.es); });
  for (const auto& pack : packs)
    if (pack.Composition.contains(std::string(code)))
      throw errors::Wrap(std::make_exception_ptr(ErrComponentInUse),
                         fmt::format("{} (pack {})", ErrComponentInUse.Text(), pack.Code));
  auto extras = Catalog([&] { return store::ListAllExtras(ctx, w.tx, w.es); });
  // An extra without a component holds an empty optional, which compares unequal to a code.
  for (const auto& extra : extras)
    if (extra.ComponentCode == code)
      throw errors::Wrap(std::make_exception_ptr(ErrComponentInUse),
                         fmt::format("{} (extra {})", ErrComponentInUse.Text(), extra.Code));
  // Pools are merely counted, so here the message gives a number instead of a name.
  auto pools = Catalog([&] { return store::CatalogPoolsUsingComponent(ctx, w.tx, w.es, code); });
  if (pools > 0)
    throw errors::Wrap(std::make_exception_ptr(ErrComponentInUse),
                       fmt::format("{} ({} pool)", ErrComponentInUse.Text(), pools));
}

store::Component Service::CreateComponent(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                          std::string_view establishment, const ComponentInput& in) const {
  // Declared outside the lambda so the stored row can be returned once Write has finished.
  store::Component row;
  Write(ctx, p, ip, establishment, [&](const Context& c, WriteCtx& w) {
    // Validation comes first because the pool check compares the trimmed code, and both come
    // before the insert so that a refused input writes nothing.
    auto n = ValidateComponent(in, w.est.DefaultLocale);
    CheckComponentPool(c, w, n);
    auto now = deps_.Clock->Now();
    // Filled by position, so the values must keep the order of the struct's fields. The version
    // starts at 1 and both timestamps share one clock reading.
    row = store::Component{store::NewID(), w.es.ID(), n.Code, n.Name, n.Tracked, n.PoolID, 1, now, now};
    // A store conflict on insert reaches the caller as ErrCodeTaken through MapWriteErr.
    Writing(ErrComponentNotFound, [&] { store::InsertComponent(c, w.tx, w.es, row); });
    Record(c, w, "component.created", "component", nullptr, row.ID, Diff<store::Component>(nullptr, &row));
    // Notes the new id in the same transaction as the insert.
    store::RecordCreatedResource(c, w.tx, store::effect::kComponents, row.ID);
  });
  return row;
}

store::Component Service::UpdateComponent(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                          std::string_view establishment, std::optional<std::int64_t> expected,
                                          std::string_view id, const ComponentInput& in) const {
  store::Component row;
  Write(ctx, p, ip, establishment, [&](const Context& c, WriteCtx& w) {
    // The version read here serves twice: CheckVersion compares it with the one the client
    // expected, and the update below is made conditional on it.
    auto old = Reading(ErrComponentNotFound, [&] { return store::GetComponent(c, w.tx, w.es, id); });
    configerr::CheckVersion(expected, old.Version);
    auto n = ValidateComponent(in, w.est.DefaultLocale);
    CheckComponentPool(c, w, n);
    // Packs, extras and pools refer to a component by its code, so a rename would cut them loose.
    // The old code is the one to look up; changes to the other fields skip this check.
    if (n.Code != old.Code) ComponentInUse(c, w, old.Code);
    // Starts from the stored row so that ID, EstablishmentID and CreatedAt survive the update.
    row = old;
    row.Code = n.Code;
    row.Name = n.Name;
    row.Tracked = n.Tracked;
    row.PoolID = n.PoolID;
    row.Version = old.Version + 1;
    row.UpdatedAt = deps_.Clock->Now();
    // Guards against a writer that came in after the read. If two requests both read version 4 and
    // the first stores 5, the second finds no row at version 4, gets false, and LostRace answers
    // with the current version 5.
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
    // A component in use is refused outright; unlike extras and packs it is not archived instead.
    // The stored code is checked, since a delete brings no input.
    ComponentInUse(c, w, old.Code);
    Writing(ErrComponentNotFound, [&] { store::DeleteComponent(c, w.tx, w.es, id); });
    // The row is gone by now, so the diff is built from the copy read earlier.
    Record(c, w, "component.deleted", "component", nullptr, old.ID, Diff<store::Component>(&old, nullptr));
  });
}

// ---- extras and packs ----
// Both kinds share their operations; what differs is described by a kind record.

namespace {

// Adapter that lets the item templates work on extras. It holds no state: the templates reach its
// types, names, errors and store calls through the Kind parameter. A further kind has to offer the
// same members with the same signatures, because the templates use them by name.
struct ExtraKind {
  using Row = store::Extra;
  using Input = ExtraInput;
  // Serves as the audit entity type, as the event's entity and as the first half of action names
  // such as "extra.created", so changing it changes recorded data.
  static constexpr std::string_view kName = "extra";
  static constexpr store::EffectKind kCollection = store::effect::kExtras;
  static constexpr std::string_view kList = "extras";
  static const NotFoundError& NotFound() { return ErrExtraNotFound; }
  // Thrown by Deleting when a foreign key still holds the row.
  static const establishment::ConflictError& Sold() { return ErrExtraSold; }
  static Input Validate(const Input& in, std::string_view locale) { return ValidateExtra(in, locale); }
  static void CheckRefs(const Context& c, const WriteCtx& w, const Input& in) { CheckExtraRefs(c, w, in); }
  static void Apply(Row& row, const Input& in) { ApplyExtra(row, in); }
  static Row Get(const Context& c, store::Querier& q, const store::EstablishmentScope& s, std::string_view id) {
    return store::GetExtra(c, q, s, id);
  }
  static void Insert(const Context& c, store::Querier& q, const store::EstablishmentScope& s, const Row& r) {
    store::InsertExtra(c, q, s, r);
  }
  static bool Update(const Context& c, store::Querier& q, const store::EstablishmentScope& s, const Row& r,
                     std::int64_t expected) {
    return store::UpdateExtra(c, q, s, r, expected);
  }
  static void Delete(const Context& c, store::Querier& q, const store::EstablishmentScope& s, std::string_view id) {
    store::DeleteExtra(c, q, s, id);
  }
  static store::Page<Row> List(const Context& c, store::Querier& q, const store::EstablishmentScope& s,
                               std::optional<bool> active, std::string_view cursor, int limit) {
    return store::ListExtras(c, q, s, active, cursor, limit);
  }
  // Price rules that target the extra keep it.
  static bool Referenced(const Context& c, const WriteCtx& w, const Row& row) {
    return ListsID(Catalog([&] { return store::CatalogPriceRuleTargets(c, w.tx, w.es, "extra"); }), row.ID);
  }
};

// Adapter for packs with the same members as ExtraKind. The real difference lies in Referenced,
// since more kinds of record can name a pack than an extra.
struct PackKind {
  using Row = store::Pack;
  using Input = PackInput;
  static constexpr std::string_view kName = "pack";
  static constexpr store::EffectKind kCollection = store::effect::kPacks;
  static constexpr std::string_view kList = "packs";
  static const NotFoundError& NotFound() { return ErrPackNotFound; }
  static const establishment::ConflictError& Sold() { return ErrPackSold; }
  static Input Validate(const Input& in, std::string_view locale) { return ValidatePack(in, locale); }
  static void CheckRefs(const Context& c, const WriteCtx& w, const Input& in) { CheckPackRefs(c, w, in); }
  static void Apply(Row& row, const Input& in) { ApplyPack(row, in); }
  static Row Get(const Context& c, store::Querier& q, const store::EstablishmentScope& s, std::string_view id) {
    return store::GetPack(c, q, s, id);
  }
  static void Insert(const Context& c, store::Querier& q, const store::EstablishmentScope& s, const Row& r) {
    store::InsertPack(c, q, s, r);
  }
  static bool Update(const Context& c, store::Querier& q, const store::EstablishmentScope& s, const Row& r,
                     std::int64_t expected) {
    return store::UpdatePack(c, q, s, r, expected);
  }
  static void Delete(const Context& c, store::Querier& q, const store::EstablishmentScope& s, std::string_view id) {
    store::DeletePack(c, q, s, id);
  }
  static store::Page<Row> List(const Context& c, store::Querier& q, const store::EstablishmentScope& s,
                               std::optional<bool> active, std::string_view cursor, int limit) {
    return store::ListPacks(c, q, s, active, cursor, limit);
  }
  // Price rules, fixed-duration prices, extras and booking policies that name the pack keep it.
  static bool Referenced(const Context& c, const WriteCtx& w, const Row& row) {
    // The checks stop at the first hit, so extras are loaded and policy scopes parsed only when
    // the earlier ones found nothing.
    if (ListsID(Catalog([&] { return store::CatalogPriceRuleTargets(c, w.tx, w.es, "pack"); }), row.ID)) return true;
    if (Catalog([&] { return store::CatalogPackHasFixedPrices(c, w.tx, w.es, row.ID); })) return true;
    auto extras = Catalog([&] { return store::ListAllExtras(c, w.tx, w.es); });
    // Extras hold pack ids in AllowedPackIDs, so a pack listed there has to stay.
    if (std::ranges::any_of(extras, [&](const auto& e) { return Contains(e.AllowedPackIDs, row.ID); })) return true;
    // Both id and code are passed, because a deleted pack would break a scope written either way.
    return PackInPolicies(c, w, row.ID, row.Code);
  }
};

std::string Action(std::string_view kind, std::string_view change) { return fmt::format("{}.{}", kind, change); }

}  // namespace

template <class Kind>
store::Page<typename Kind::Row> Service::ListItems(const Context& ctx, const auth::Principal* p,
                                                   std::string_view establishment, std::optional<bool> active,
                                                   std::string_view cursor, int limit) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  // The cursor and limit go to the store as given; Listing adds the kind's plural name to
  // failures.
  return Listing(Kind::kList, [&] { return Kind::List(ctx, *deps_.DB, scope, active, cursor, limit); });
}

template <class Kind>
typename Kind::Row Service::GetItem(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                    std::string_view id) const {
  auto scope = Authorize(ctx, p, establishment, "bookings.read");
  return Reading(Kind::NotFound(), [&] { return Kind::Get(ctx, *deps_.DB, scope, id); });
}

// Creates an extra or pack: normalize, check references, fill the row, insert, then record the
// audit entry, the pricing event and the new id. A throw at one step skips those after it.
template <class Kind>
typename Kind::Row Service::CreateItem(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                       std::string_view establishment, const typename Kind::Input& in) const {
  typename Kind::Row row;
  Write(ctx, p, ip, establishment, [&](const Context& c, WriteCtx& w) {
    auto n = Kind::Validate(in, w.est.DefaultLocale);
    Kind::CheckRefs(c, w, n);
    auto now = deps_.Clock->Now();
    // Value-initialized first, so fields that Kind::Apply leaves alone start from defined values.
    row = typename Kind::Row{};
    row.ID = store::NewID();
    row.EstablishmentID = w.es.ID();
    // Has to precede Kind::Apply, which touches Active only when the input names it. Without a
    // value the new row is active; with an explicit false it starts out inactive.
    row.Active = true;
    row.Version = 1;
    row.CreatedAt = row.UpdatedAt = now;
    Kind::Apply(row, n);
    Writing(Kind::NotFound(), [&] { Kind::Insert(c, w.tx, w.es, row); });
    // Built after Apply, because the event carries the row's normalized code.
    auto change = Change(Kind::kName, row.ID, row.Code, "created");
    Record(c, w, Action(Kind::kName, "created"), Kind::kName, &change, row.ID,
           Diff<typename Kind::Row>(nullptr, &row));
    store::RecordCreatedResource(c, w.tx, Kind::kCollection, row.ID);
  });
  return row;
}

// Writes next over old (read in this transaction) by version; a lost race is a version conflict.
template <class Kind>
void Service::ChangeItem(const Context& c, const WriteCtx& w, const typename Kind::Row& old,
                         const typename Kind::Row& next, std::string_view change) const {
  // The caller must already have set next.Version to old.Version + 1; the condition here uses the
  // old number. A false result means no row had that version any more.
  if (!Writing(Kind::NotFound(), [&] { return Kind::Update(c, w.tx, w.es, next, old.Version); })) {
    LostRace(Kind::NotFound(), [&] { return Kind::Get(c, w.tx, w.es, old.ID).Version; });
  }
  // The same change word goes into the event and, behind the kind's name, into the audit action,
  // as in "pack.archived".
  auto record = Change(Kind::kName, next.ID, next.Code, change);
  Record(c, w, Action(Kind::kName, change), Kind::kName, &record, next.ID, Diff(&old, &next));
}

template <class Kind>
typename Kind::Row Service::UpdateItem(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                       std::string_view establishment, std::optional<std::int64_t> expected,
                                       std::string_view id, const typename Kind::Input& in,
                                       const std::function<void(const Context&, const WriteCtx&,
                                                                const typename Kind::Row&,
                                                                const typename Kind::Input&)>& before) const {
  typename Kind::Row row;
  Write(ctx, p, ip, establishment, [&](const Context& c, WriteCtx& w) {
    auto old = Reading(Kind::NotFound(), [&] { return Kind::Get(c, w.tx, w.es, id); });
    // Checked before the input is validated, so a client working from an outdated copy learns that
    // first instead of getting field errors.
    configerr::CheckVersion(expected, old.Version);
    auto n = Kind::Validate(in, w.est.DefaultLocale);
    Kind::CheckRefs(c, w, n);
    // Optional hook for a rule of one kind. It sees the stored row and the normalized input, after
    // the reference checks and before anything is written, so it can refuse the change by
    // throwing. Extras pass nullptr, which makes the function empty and skips the call.
    if (before) before(c, w, old, n);
    // Copying the stored row first keeps its identity and creation time, and also the optional
    // fields that Apply skips when they are absent.
    row = old;
    Kind::Apply(row, n);
    row.Version = old.Version + 1;
    row.UpdatedAt = deps_.Clock->Now();
    ChangeItem<Kind>(c, w, old, row, "updated");
  });
  return row;
}

// Deletes an unreferenced row, archives a referenced one (once: an archived row stays as it is).
template <class Kind>
bool Service::DeleteItem(const Context& ctx, const auth::Principal* p, std::string_view ip,
                         std::string_view establishment, std::optional<std::int64_t> expected,
                         std::string_view id) const {
  // Tells the caller which of the two outcomes happened: false for a deleted row, true for an
  // archived one.
  bool archived = false;
  Write(ctx, p, ip, establishment, [&](const Context& c, WriteCtx& w) {
    auto old = Reading(Kind::NotFound(), [&] { return Kind::Get(c, w.tx, w.es, id); });
    configerr::CheckVersion(expected, old.Version);
    // Covers references the catalog can look up itself. Sales are not among them; they surface in
    // the delete below, where Deleting turns the foreign key refusal into the kind's sold error.
    if (!Kind::Referenced(c, w, old)) {
      Deleting(Kind::NotFound(), Kind::Sold(), [&] { Kind::Delete(c, w.tx, w.es, old.ID); });
      auto change = Change(Kind::kName, old.ID, old.Code, "deleted");
      Record(c, w, Action(Kind::kName, "deleted"), Kind::kName, &change, old.ID,
             Diff<typename Kind::Row>(&old, nullptr));
      // Leaves the lambda, not DeleteItem, so archived is still false when the method returns.
      return;
    }
    // Set before the Active test, so deleting an archived row again still answers true while
    // adding no version, audit entry or event.
    archived = true;
    if (!old.Active) return;
    // Archiving is an ordinary versioned change. A referenced active pack at version 3 becomes
    // inactive at version 4, and the event says "archived" instead of "updated".
    auto row = old;
    row.Active = false;
    row.Version = old.Version + 1;
    row.UpdatedAt = deps_.Clock->Now();
    ChangeItem<Kind>(c, w, old, row, "archived");
  });
  return archived;
}

// From here on the public methods only choose the kind; authorization, transactions and recording
// happen in the templates.
store::Page<store::Extra> Service::ListExtras(const Context& ctx, const auth::Principal* p,
                                              std::string_view establishment, std::optional<bool> active,
                                              std::string_view cursor, int limit) const {
  return ListItems<ExtraKind>(ctx, p, establishment, active, cursor, limit);
}

store::Extra Service::GetExtra(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               std::string_view id) const {
  return GetItem<ExtraKind>(ctx, p, establishment, id);
}

store::Extra Service::CreateExtra(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                  std::string_view establishment, const ExtraInput& in) const {
  return CreateItem<ExtraKind>(ctx, p, ip, establishment, in);
}

store::Extra Service::UpdateExtra(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                  std::string_view establishment, std::optional<std::int64_t> expected,
                                  std::string_view id, const ExtraInput& in) const {
  // Extras have no rule of their own on update, hence the empty hook.
  return UpdateItem<ExtraKind>(ctx, p, ip, establishment, expected, id, in, nullptr);
}

// Returns true when the extra was archived because a price rule still targets it, false when it
// was deleted.
bool Service::DeleteExtra(const Context& ctx, const auth::Principal* p, std::string_view ip,
                          std::string_view establishment, std::optional<std::int64_t> expected,
                          std::string_view id) const {
  return DeleteItem<ExtraKind>(ctx, p, ip, establishment, expected, id);
}

store::Page<store::Pack> Service::ListPacks(const Context& ctx, const auth::Principal* p,
                                            std::string_view establishment, std::optional<bool> active,
                                            std::string_view cursor, int limit) const {
  return ListItems<PackKind>(ctx, p, establishment, active, cursor, limit);
}

store::Pack Service::GetPack(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             std::string_view id) const {
  return GetItem<PackKind>(ctx, p, establishment, id);
}

store::Pack Service::CreatePack(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                std::string_view establishment, const PackInput& in) const {
  return CreateItem<PackKind>(ctx, p, ip, establishment, in);
}

store::Pack Service::UpdatePack(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                std::string_view establishment, std::optional<std::int64_t> expected,
                                std::string_view id, const PackInput& in) const {
  // A policy that names the pack by its code would lose it.
  return UpdateItem<PackKind>(ctx, p, ip, establishment, expected, id, in,
                              [](const Context& c, const WriteCtx& w, const store::Pack& old, const PackInput& n) {
                                // Runs only when the code changes, and looks for the old code,
                                // since that is what a scope would hold. The id stays empty
                                // because a rename does not alter it, so policies that name the
                                // pack by id do not stand in the way.
                                if (n.Code != old.Code && PackInPolicies(c, w, "", old.Code)) throw ErrPackCodeInPolicy;
                              });
}

// True means the pack was kept as inactive because something still names it, or was already
// archived; false means it was deleted.
bool Service::DeletePack(const Context& ctx, const auth::Principal* p, std::string_view ip,
                         std::string_view establishment, std::optional<std::int64_t> expected,
                         std::string_view id) const {
  return DeleteItem<PackKind>(ctx, p, ip, establishment, expected, id);
}

}  // namespace velmora::catalog
