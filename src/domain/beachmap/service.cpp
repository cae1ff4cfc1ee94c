/*
 * Reads and edits an establishment's zones and the capacity pools attached to them. Each public
 * call first turns the principal and establishment into a scope; the writers then normalise and
 * validate their input and run checks, store write, audit entry and outbox event in one
 * transaction. A zone in "zone" mode owns a system-managed pool that follows its name and active
 * spot count, while hand-made pools bind to "quantity" zones. Zone writes must therefore reach the
 * store before SyncZonePools runs, because it reads the zone back. Updates and deletes compare
 * versions, so a caller holding a stale copy is refused rather than overwriting newer data.
 */
#include "core/freetext.h"
#include "domain/beachmap/service.h"

#include <algorithm>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calendar/zone.h"
#include "core/text.h"
#include "core/time.h"
#include "domain/auth/authorize.h"
#include "domain/beachmap/internal.h"
#include "domain/event/records.h"
#include "domain/policy/resolve.h"
#include "domain/pricing/types.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/spot_allocations.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/idempotency.h"
#include "reqctx/reqctx.h"

namespace velmora::beachmap {

using configerr::ValidationError;
using internal::CheckVersion;
using internal::Found;
using internal::Kept;
using internal::Wrapf;
using nlohmann::json;

namespace {

constexpr std::string_view kCodeFormat = "Formato non valido (minuscole, cifre, - e _; massimo 32).";
constexpr std::string_view kNonNegative = "Deve essere un intero non negativo.";
constexpr std::size_t kTextMax = 200;
constexpr std::size_t kOverridesMax = 100;

// The pattern is compiled on the first call and shared afterwards. It accepts "it" and "en-GB",
// and refuses "IT" or "italiano".
const std::regex& LanguagePattern() {
  static const std::regex re("^[a-z]{2,3}(-[A-Za-z0-9]{2,8})?$");
  return re;
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "è" is the
// two bytes C3 A8: C3 is counted and A8 is not, giving 1. The mask works whether char is signed or
// not.
std::size_t CodePoints(std::string_view s) {
  return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (c & 0xC0) != 0x80; }));
}

// Folds an empty string into "no value", so later code has one form of absence to test for
// optional ids.
std::optional<std::string> NonEmpty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

json Opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json RowJSON(const store::Zone& z) {
  json j{{"ID", z.ID},
         {"EstablishmentID", z.EstablishmentID},
         {"MapID", Opt(z.MapID)},
         {"Code", z.Code},
         {"Name", z.Name},
         {"AssignmentMode", z.AssignmentMode},
         {"OnlineVisible", z.OnlineVisible},
         {"OnlineQuota", nullptr},
         {"PriceCategory", z.PriceCategory},
         {"AutoAssign", z.AutoAssign},
         {"SortOrder", z.SortOrder},
         {"Version", z.Version},
         {"CreatedAt", FormatRFC3339(z.CreatedAt)},
         {"UpdatedAt", FormatRFC3339(z.UpdatedAt)}};
  // The quota key is already present as null, so audit rows keep the same set of keys whether or
  // not a quota is set.
  if (z.OnlineQuota) j["OnlineQuota"] = *z.OnlineQuota;
  return j;
}

json RowJSON(const store::Pool& p) {
  return json{{"ID", p.ID},
              {"EstablishmentID", p.EstablishmentID},
              {"ZoneID", Opt(p.ZoneID)},
              {"ComponentCode", p.ComponentCode},
              {"Name", p.Name},
              {"Capacity", p.Capacity},
              {"CapacityOverrides", p.CapacityOverrides},
              {"SystemManaged", p.SystemManaged},
              {"Version", p.Version},
              {"CreatedAt", FormatRFC3339(p.CreatedAt)},
              {"UpdatedAt", FormatRFC3339(p.UpdatedAt)}};
}

// Builds the event body that Record sends out. An absent map becomes an empty MapID, which is what
// pool changes carry because they pass nullopt.
event::ConfigChange Change(std::string_view entity, std::string_view id, std::string_view change,
                           std::optional<std::string> map_id, std::int64_t version) {
  event::ConfigChange c;
  c.Entity = std::string(entity);
  c.EntityID = std::string(id);
  c.Change = std::string(change);
  c.MapID = map_id.value_or("");
  c.Version = version;
  return c;
}

bool Contains(const std::vector<std::string>& v, std::string_view s) { return std::ranges::find(v, s) != v.end(); }

// The zone ids a conditions document names; nullopt when it cannot be read (it names them all).
std::optional<std::vector<std::string>> ConditionZones(const std::string& doc) {
  if (doc.empty()) return std::vector<std::string>{};
  try {
    auto j = json::parse(doc);
    // A JSON null counts as "names no zone", like an empty document. Text that does not parse and
    // JSON of the wrong shape both end in the catch below, since the library's exceptions derive
    // from std::exception.
    if (j.is_null()) return std::vector<std::string>{};
    return j.get<pricing::Conditions>().ZoneIDs;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Same contract as ConditionZones, but here the document itself is the array of zone ids, with no
// object around it.
std::optional<std::vector<std::string>> PackZones(const std::string& doc) {
  if (doc.empty()) return std::vector<std::string>{};
  try {
    auto j = json::parse(doc);
    if (j.is_null()) return std::vector<std::string>{};
    return j.get<std::vector<std::string>>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Same contract as ConditionZones, reading the zone list of a policy scope. Its entries may be
// zone codes as well as ids, which is why ZoneReferences scans policies with by_code set.
std::optional<std::vector<std::string>> ScopeZones(const std::string& doc) {
  if (doc.empty()) return std::vector<std::string>{};
  try {
    auto j = json::parse(doc);
    if (j.is_null()) return std::vector<std::string>{};
    return j.get<policy::Scope>().Zones;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool OptEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

// ---- errors ----

ZoneReferencedError::ZoneReferencedError(std::string zone_id, std::vector<ZoneReference> refs)
    : errors::Error([&] {
        // The base class is initialised before the members, so the message is built from refs
        // before References takes them over by move. Moving earlier would leave the list in the
        // text empty.
        std::vector<std::string> parts;
        for (const auto& r : refs) parts.push_back(fmt::format("{} {} ({})", r.Kind, Quote(r.Name), r.ID));
        return fmt::format("{}: {}", ErrZoneReferenced.Text(), fmt::join(parts, ", "));
      }()),
      ZoneID(std::move(zone_id)),
      References(std::move(refs)) {}

// ---- field rules ----

bool MatchesCode(std::string_view s) {
  // The size is in bytes, which equals characters here because the checks below admit ASCII only.
  if (s.empty() || s.size() > 32) return false;
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The first character must be a lowercase letter or a digit: "a-1" and "1_b" pass, "-a" and "_b"
  // do not.
  if (!ok(s[0])) return false;
  return std::ranges::all_of(s, [&](char c) { return ok(c) || c == '_' || c == '-'; });
}

// Adds one error per faulty entry under path.key, for example "name.it", and one on the path
// itself when a required text has no usable language. Lengths are measured on the raw value, so
// surrounding spaces count; callers run CleanI18n only afterwards.
void ValidateI18n(ValidationError& errs, const std::string& path, const store::I18nText& text, bool required) {
  bool any = false;
  for (const auto& [key, value] : text) {
    if (!std::regex_match(key, LanguagePattern())) {
      errs.Add(path + "." + key, "Codice lingua non valido.");
      // An entry with a bad language key is skipped entirely, so it cannot satisfy the required
      // rule: {"IT": "Mare"} alone gives an error on name.IT and another on name.
      continue;
    }
    if (CodePoints(value) > kTextMax)
      errs.Add(path + "." + key, fmt::format("Massimo {} caratteri.", kTextMax));
    else if (HasControlChars(value))
      errs.Add(path + "." + key, kControlCharsMessage);
    // A blank value is not an error in itself; it just does not count towards the required
    // language. A value that is too long still counts, so it is reported once and not also as
    // missing.
    if (!TrimSpace(value).empty()) any = true;
  }
  if (required && !any) errs.Add(path, "Obbligatorio in almeno una lingua.");
}

// Trims each value and drops the blank ones, so a language left empty in the input disappears from
// the stored text.
store::I18nText CleanI18n(const store::I18nText& text) {
  store::I18nText out;
  for (const auto& [key, value] : text) {
    std::string t(TrimSpace(value));
    if (!t.empty()) out[key] = std::move(t);
  }
  return out;
}

// Removes empty ids and duplicates: {"b", "", "a", "b"} becomes {"a", "b"}. The sort must come
// before std::unique, which only removes neighbouring equals.
std::vector<std::string> UniqueSorted(std::vector<std::string> ids) {
  std::erase(ids, std::string());
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Collects all field errors instead of stopping at the first, and rewrites the input in place:
// codes and names trimmed, an empty map id turned into nullopt. Callers must store this same
// object afterwards, not an earlier copy.
ValidationError ValidateZoneInput(ZoneInput& in) {
  ValidationError errs;
  in.Code = std::string(TrimSpace(in.Code));
  in.PriceCategory = std::string(TrimSpace(in.PriceCategory));
  if (!MatchesCode(in.Code)) errs.Add("code", std::string(kCodeFormat));
  ValidateI18n(errs, "name", in.Name, true);
  in.Name = CleanI18n(in.Name);
  const auto& m = in.AssignmentMode;
  if (m != "seat" && m != "zone" && m != "quantity")
    errs.Add("assignment_mode", "Valore non valido (seat, zone, quantity).");
  // Must precede the map check below, otherwise an empty string would pass as a map for a seat or
  // zone mode.
  in.MapID = NonEmpty(in.MapID);
  if (!in.MapID && (m == "seat" || m == "zone"))
    errs.Add("map_id", "Obbligatoria per le zone con postazioni (seat, zone).");
  if (in.OnlineQuota) {
    const auto& q = *in.OnlineQuota;
    if (q.Type == "percent") {
      // Both ends are allowed, so 0 and 100 pass while -1 and 101 fail. A count has a lower bound
      // only.
      if (q.Value < 0 || q.Value > 100) errs.Add("online_quota.value", "Percentuale tra 0 e 100.");
    } else if (q.Type == "count") {
      if (q.Value < 0) errs.Add("online_quota.value", std::string(kNonNegative));
    } else {
      errs.Add("online_quota.type", "Valore non valido (percent, count).");
    }
  }
  if (!MatchesCode(in.PriceCategory)) errs.Add("price_category", std::string(kCodeFormat));
  if (in.AutoAssign && m != "zone") errs.Add("auto_assign", "Disponibile solo per le zone in modalità zone.");
  return errs;
}

// Validates and normalises in place like ValidateZoneInput, and also leaves the capacity overrides
// sorted by start date unless there are too many of them.
ValidationError ValidatePoolInput(PoolInput& in) {
  ValidationError errs;
  in.ComponentCode = std::string(TrimSpace(in.ComponentCode));
  in.ZoneID = NonEmpty(in.ZoneID);
  if (!MatchesCode(in.ComponentCode)) errs.Add("component_code", std::string(kCodeFormat));
  ValidateI18n(errs, "name", in.Name, true);
  in.Name = CleanI18n(in.Name);
  if (in.Capacity < 0) errs.Add("capacity", std::string(kNonNegative));
  auto& ov = in.CapacityOverrides;
  // Exactly 100 overrides pass. With 101 the method returns here, so an oversized list is neither
  // checked item by item nor sorted.
  if (ov.size() > kOverridesMax) {
    errs.Add("capacity_overrides", fmt::format("Massimo {} variazioni.", kOverridesMax));
    return errs;
  }
  // Runs before the sort so that the index in an error such as capacity_overrides[2].to is the
  // position the caller sent.
  for (std::size_t i = 0; i < ov.size(); ++i) {
    auto f = fmt::format("capacity_overrides[{}]", i);
    if (ov[i].From.IsZero() || ov[i].To.IsZero()) {
      // A missing date ends the date checks for this item, since comparing it would add a
      // misleading second error. From equal to To is a valid one-day override.
      errs.Add(f, "Date obbligatorie.");
    } else if (ov[i].To < ov[i].From) {
      errs.Add(f + ".to", "Deve essere uguale o successiva a from.");
    }
    if (ov[i].Capacity < 0) errs.Add(f + ".capacity", std::string(kNonNegative));
  }
  std::ranges::stable_sort(ov, {}, &store::CapacityOverride::From);
  // The overlap check assumes well-formed intervals, so it is skipped while any other error
  // stands.
  if (!errs.Empty()) return errs;
  for (std::size_t i = 1; i < ov.size(); ++i) {
    // Both ends are inclusive: 1–10 followed by 10–15 overlaps on day 10, while 1–10 followed by
    // 11–15 does not. Comparing neighbours is enough to detect a clash, because after sorting by
    // From an interval that reaches a later one also reaches the one right after it.
    if (ov[i].From > ov[i - 1].To) continue;
    errs.Add("capacity_overrides",
             fmt::format("Gli intervalli {}\u2013{} e {}\u2013{} si sovrappongono.", ov[i - 1].From.String(),
                         ov[i - 1].To.String(), ov[i].From.String(), ov[i].To.String()));
  }
  return errs;
}

// ---- allocations ----

std::vector<std::string> StoreAllocations::SpotsWithFutureAllocations(const Context& ctx, store::Querier& q,
                                                                      const store::EstablishmentScope& scope,
                                                                      const std::vector<std::string>& spot_ids,
                                                                      calendar::Date first) const {
  // The store gets both the caller's first date and the current instant, the latter from this
  // object's clock and not from the caller.
  return store::SpotsWithAllocationsFrom(ctx, q, scope, spot_ids, first, clock_->Now());
}

// ---- service frame ----

Service::Service(Deps deps) : deps_(std::move(deps)) {
  // Replaces a missing logger once here, so code using deps_.Log needs no null check.
  if (!deps_.Log) deps_.Log = DiscardLogger();
}

// Every public method calls this before validating or opening a transaction. The returned scope is
// then passed to the store calls, which ties them to the establishment that was authorized.
store::EstablishmentScope Service::Authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  return auth::Authorize(ctx, *deps_.DB, p, establishment, permission);
}

// Writes the audit entry and the outbox event through the caller's querier. Call it inside the
// InTx body that makes the change, so that the change and its two records share one transaction.
void Service::Record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view action,
                     const store::EstablishmentScope& es, const event::ConfigChange& change, json diff) const {
  auto& tx = q;
  auto info = reqctx::From(ctx);
  // The request info can be absent, in which case the actor is recorded with an empty client
  // address.
  deps_.Audit->Record(ctx, tx,
                      audit::Entry{es.ID(), auth::AuditActor(p, info ? info->ClientIP : ""), std::string(action),
                                   change.Entity, change.EntityID, std::move(diff)});
  deps_.Outbox->Write(ctx, tx, EventMapChanged, es.ID(), 1, change);
}

void Service::InTx(const Context& ctx, std::string_view prefix, const std::function<void(store::Tx&)>& fn) const {
  errors::Prefixed(prefix, [&] { store::RunInTx(ctx, *deps_.DB, fn); });
}

// ---- zone pools and references ----

std::vector<std::string> Service::SyncZonePools(const Context& ctx, store::Querier& q,
                                                const store::EstablishmentScope& es,
                                                const std::vector<std::string>& zone_ids) const {
  auto ids = UniqueSorted(zone_ids);
  if (ids.empty()) return {};
  auto zones = store::ListZonesByIDs(ctx, q, es, ids);
  auto counts = store::MappingActiveSpotCountsByZone(ctx, q, es, ids);
  std::map<std::string, store::Pool> system;
  for (auto& pool : store::ListZonePools(ctx, q, es, ids))
    if (pool.SystemManaged && pool.ZoneID) system.emplace(*pool.ZoneID, std::move(pool));
  auto now = deps_.Clock->Now();
  std::vector<std::string> out;
  for (const auto& z : zones) {
    auto it = system.find(z.ID);
    // A zone missing from the counts has no active spots, and its pool then gets capacity 0.
    auto count = counts.contains(z.ID) ? counts.at(z.ID) : 0;
    if (z.AssignmentMode == "zone") {
      if (it == system.end()) {
        store::Pool row;
        row.ID = store::NewID();
        row.ZoneID = z.ID;
        row.ComponentCode = "spot";
        row.Name = z.Name;
        row.Capacity = count;
        row.SystemManaged = true;
        row.Version = 1;
        row.CreatedAt = row.UpdatedAt = now;
        errors::Prefixed("mapping: create zone pool", [&] { store::InsertPool(ctx, q, es, row); });
        out.push_back(row.ID);
      } else if (it->second.Capacity != count || it->second.Name != z.Name) {
        errors::Prefixed("mapping: update zone pool",
                [&] { store::MappingSyncSystemPool(ctx, q, es, it->second.ID, count, z.Name, now); });
        out.push_back(it->second.ID);
      }
    } else if (it != system.end()) {
      errors::Prefixed("mapping: delete zone pool",
                       [&] { Kept(ErrPoolInUse, [&] { store::DeletePool(ctx, q, es, it->second.ID); }); });
      out.push_back(it->second.ID);
    }
  }
  return out;
}

// Lists, by zone id, the price rules, promo codes, agreements, packs and booking policies that
// name each zone. The documents are loaded once and matched in memory against all given zones. A
// zone nobody names has no key in the result, and CheckZonesDeletable relies on that.
std::map<std::string, std::vector<ZoneReference>> Service::ZoneReferences(const Context& ctx, store::Querier& q,
                                                                          const store::EstablishmentScope& es,
                                                                          const std::vector<store::Zone>& zones) {
  std::map<std::string, std::vector<ZoneReference>> out;
  if (zones.empty()) return out;
  auto docs = errors::Prefixed("mapping: zone references", [&] { return store::ListZoneReferenceDocs(ctx, q, es); });
  using Decode = std::optional<std::vector<std::string>> (*)(const std::string&);
  auto scan = [&](const std::vector<store::ZoneReferenceRow>& rows, std::string_view kind, Decode decode,
                  bool by_code) {
    for (const auto& row : rows) {
      auto named = decode(row.Document);
      for (const auto& z : zones) {
        // An unreadable document counts as naming every zone, so it blocks a deletion instead of
        // letting a reference go unnoticed.
        bool hit = !named || Contains(*named, z.ID) || (by_code && Contains(*named, z.Code));
        if (hit) out[z.ID].push_back(ZoneReference{std::string(kind), row.ID, row.Label});
      }
    }
  };
  scan(docs.PriceRules, "price_rule", ConditionZones, false);
  scan(docs.PromoCodes, "promo_code", ConditionZones, false);
  scan(docs.Agreements, "agreement", ConditionZones, false);
  scan(docs.Packs, "pack", PackZones, false);
  // Policies are the one kind also matched by zone code, so a policy listing "vip" is a reference
  // to the zone with that code.
  scan(docs.Policies, "booking_policy", ScopeZones, true);
  return out;
}

// ---- zones ----

std::vector<ZoneView> Service::ZoneViews(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                                         std::vector<store::Zone> zones) const {
  std::vector<std::string> ids;
  for (const auto& z : zones) ids.push_back(z.ID);
  auto counts = store::MappingActiveSpotCountsByZone(ctx, q, es, ids);
  std::map<std::string, std::string> first_pool;
  for (const auto& pool : store::ListZonePools(ctx, q, es, ids))
    if (pool.ZoneID) first_pool.try_emplace(*pool.ZoneID, pool.ID);
  std::vector<ZoneView> out;
  out.reserve(zones.size());
  for (auto& z : zones) {
    ZoneView v;
    v.SpotCount = counts.contains(z.ID) ? counts.at(z.ID) : 0;
    if (auto it = first_pool.find(z.ID); it != first_pool.end()) v.PoolID = it->second;
    // The zone is moved last because the lookups above still need its id.
    v.Zone = std::move(z);
    out.push_back(std::move(v));
  }
  return out;
}

ZoneView Service::LoadZoneView(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                               std::string_view id) const {
  auto z = Found(ErrZoneNotFound, [&] { return store::GetZone(ctx, q, es, id); });
  // One zone in gives exactly one view out, so front() has an element.
  return ZoneViews(ctx, q, es, {std::move(z)}).front();
}

// Refuses deletion for spots first, then bound pools, then references, so the user is told about
// the nearest obstacle first. Call it in the transaction that deletes, after the zones are locked.
void Service::CheckZonesDeletable(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                                  const std::vector<store::Zone>& zones) const {
  if (zones.empty()) return;
  std::vector<std::string> ids;
  for (const auto& z : zones) ids.push_back(z.ID);
  // This is a separate count from the active one that sizes pools, so do not swap one for the
  // other.
  auto spots = store::MappingSpotCountsByZone(ctx, q, es, ids);
  for (const auto& z : zones)
    if (auto it = spots.find(z.ID); it != spots.end() && it->second > 0)
      Wrapf(ErrZoneHasSpots, fmt::format("zone {}: move or delete its {} spots first", z.Code, it->second));
  std::map<std::string, std::int64_t> bound;
  for (const auto& pool : store::ListZonePools(ctx, q, es, ids))
    if (!pool.SystemManaged && pool.ZoneID) ++bound[*pool.ZoneID];
  for (const auto& z : zones)
    if (auto it = bound.find(z.ID); it != bound.end())
      Wrapf(ErrZoneHasPools, fmt::format("zone {}: delete or unbind its {} pools first", z.Code, it->second));
  auto refs = ZoneReferences(ctx, q, es, zones);
  for (const auto& z : zones)
    if (auto it = refs.find(z.ID); it != refs.end()) throw ZoneReferencedError(z.ID, it->second);
}

namespace {

// A zone without a map passes, since quantity zones may have none. A map id not found in this
// establishment becomes a field error on map_id.
void CheckZoneMap(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                  const std::optional<std::string>& map_id) {
  if (!map_id) return;
  store::NotFoundAs(configerr::Invalid("map_id", "Mappa inesistente."), [&] { store::GetMap(ctx, q, es, *map_id); });
}

// Copies the editable fields only. Id, establishment, version and timestamps stay as the caller
// set them, which lets create and update share it.
void ApplyZone(store::Zone& z, const ZoneInput& in) {
  z.MapID = in.MapID;
  z.Code = in.Code;
  z.Name = in.Name;
  z.AssignmentMode = in.AssignmentMode;
  z.OnlineVisible = in.OnlineVisible;
  z.OnlineQuota = in.OnlineQuota;
  z.PriceCategory = in.PriceCategory;
  z.AutoAssign = in.AutoAssign;
  z.SortOrder = in.SortOrder;
}

template <class F>
auto CodeUnique(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    if (errors::Is(std::current_exception(), store::ErrConflict)) throw ErrZoneCodeTaken;
    throw;
  }
}

}  // namespace

ZonePage Service::ListZones(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                            std::optional<std::string> map_id, std::string_view cursor, int limit) const {
  auto es = Authorize(ctx, p, establishment, "bookings.read");
  auto page = store::ListZones(ctx, *deps_.DB, es, std::move(map_id), cursor, limit);
  // The page, the counts and the pools are separate reads with no transaction opened here, so a
  // concurrent change can show in one and not in another.
  return ZonePage{ZoneViews(ctx, *deps_.DB, es, std::move(page.Items)), page.NextCursor};
}

ZoneView Service::GetZone(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                          std::string_view id) const {
  auto es = Authorize(ctx, p, establishment, "bookings.read");
  return LoadZoneView(ctx, *deps_.DB, es, id);
}

ZoneView Service::CreateZone(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             ZoneInput in) const {
  auto es = Authorize(ctx, p, establishment, "establishment.configure");
  ValidateZoneInput(in).ThrowIfAny();
  store::Zone row;
  row.ID = store::NewID();
  row.Version = 1;
  row.CreatedAt = row.UpdatedAt = deps_.Clock->Now();
  ApplyZone(row, in);
  ZoneView out;
  InTx(ctx, "mapping: create zone", [&](store::Tx& tx) {
    CheckZoneMap(ctx, tx, es, row.MapID);
    CodeUnique([&] { store::InsertZone(ctx, tx, es, row); });
    // Needs the row just inserted, since the sync loads zones from the store. A new zone in "zone"
    // mode gets its system pool here.
    auto synced = SyncZonePools(ctx, tx, es, {row.ID});
    Record(ctx, tx, p, "zone.created", es, Change("zone", row.ID, "created", row.MapID, 1),
           json{{"after", RowJSON(row)}, {"pools_synced", synced}});
    store::RecordCreatedResource(ctx, tx, store::effect::kZones, row.ID);
    // Loaded after the sync so that the view carries the id of a pool created above.
    out = LoadZoneView(ctx, tx, es, row.ID);
  });
  return out;
}

ZoneView Service::UpdateZone(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             std::string_view id, std::optional<std::int64_t> expected, ZoneInput in) const {
  auto es = Authorize(ctx, p, establishment, "establishment.configure");
  ValidateZoneInput(in).ThrowIfAny();
  ZoneView out;
  InTx(ctx, "mapping: update zone", [&](store::Tx& tx) {
    // The lock comes before the read, so the version and mode checked below belong to the locked
    // row.
    store::LockZones(ctx, tx, es, {std::string(id)});
    auto before = Found(ErrZoneNotFound, [&] { return store::GetZone(ctx, tx, es, id); });
    CheckVersion(expected, before.Version);
    CheckZoneMap(ctx, tx, es, in.MapID);
    // With spots present, the map is fixed and the mode cannot become "quantity"; switching
    // between "seat" and "zone" stays possible.
    auto spots = store::MappingSpotCountsByZone(ctx, tx, es, {before.ID});
    if (spots.contains(before.ID) && spots.at(before.ID) > 0) {
      if (!OptEqual(in.MapID, before.MapID))
        Wrapf(ErrZoneHasSpots, "move or delete its spots before changing the map");
      if (in.AssignmentMode == "quantity") Wrapf(ErrZoneHasSpots, "a quantity zone cannot have spots");
    }
    // Hand-made pools may bind only to quantity zones, as CheckPoolZone enforces, so leaving that
    // mode with one still bound would break the rule.
    if (before.AssignmentMode == "quantity" && in.AssignmentMode != "quantity") {
      for (const auto& pool : store::ListZonePools(ctx, tx, es, {before.ID}))
        if (!pool.SystemManaged) Wrapf(ErrZoneHasPools, "unbind its pools before changing the mode");
    }
    auto after = before;
    ApplyZone(after, in);
    after.UpdatedAt = deps_.Clock->Now();
    bool updated = CodeUnique([&] { return store::UpdateZoneVersioned(ctx, tx, es, after, before.Version); });
    // No row matched the version read above. The zone is read again to tell the two causes apart:
    // gone gives not found, still there gives a conflict carrying the current version.
    if (!updated) {
      auto now = Found(ErrZoneNotFound, [&] { return store::GetZone(ctx, tx, es, id); });
      throw configerr::VersionConflictError(now.Version);
    }
    // Runs on the saved mode: "seat" to "zone" creates the system pool, "zone" to "seat" deletes
    // it, and a new name is copied to it.
    auto synced = SyncZonePools(ctx, tx, es, {after.ID});
    Record(ctx, tx, p, "zone.updated", es, Change("zone", after.ID, "updated", after.MapID, after.Version),
           json{{"before", RowJSON(before)}, {"after", RowJSON(after)}, {"pools_synced", synced}});
    out = LoadZoneView(ctx, tx, es, after.ID);
  });
  return out;
}

void Service::DeleteZone(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view id, std::optional<std::int64_t> expected) const {
  auto es = Authorize(ctx, p, establishment, "establishment.configure");
  InTx(ctx, "mapping: delete zone", [&](store::Tx& tx) {
    store::LockZones(ctx, tx, es, {std::string(id)});
    auto before = Found(ErrZoneNotFound, [&] { return store::GetZone(ctx, tx, es, id); });
    CheckVersion(expected, before.Version);
    CheckZonesDeletable(ctx, tx, es, {before});
    // Two failures are named separately: ErrZoneInUse when the store will not let the row go,
    // ErrZoneNotFound when there is no row to delete.
    Found(ErrZoneNotFound, [&] { Kept(ErrZoneInUse, [&] { store::DeleteZone(ctx, tx, es, id); }); });
    // The row no longer exists at this point, so the event and diff are built from the copy read
    // before, with its last version.
    Record(ctx, tx, p, "zone.deleted", es, Change("zone", before.ID, "deleted", before.MapID, before.Version),
           json{{"before", RowJSON(before)}});
  });
}

// ---- pools ----

namespace {

// A pool without a zone is allowed. Otherwise the zone must exist and be in "quantity" mode,
// because the pool of a "zone" mode zone belongs to SyncZonePools.
void CheckPoolZone(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                   const std::optional<std::string>& zone_id) {
  if (!zone_id) return;
  const auto z = store::IfFound([&] { return store::GetZone(ctx, q, es, *zone_id); });
  if (!z) throw configerr::Invalid("zone_id", "Zona inesistente.");
  if (z->AssignmentMode != "quantity")
    throw configerr::Invalid("zone_id", "Un pool si può legare solo a una zona a quantità.");
}

// Leaves SystemManaged, id, version and timestamps alone, so user input cannot turn a pool into a
// system one.
void ApplyPool(store::Pool& row, const PoolInput& in) {
  row.ZoneID = in.ZoneID;
  row.ComponentCode = in.ComponentCode;
  row.Name = in.Name;
  row.Capacity = in.Capacity;
  row.CapacityOverrides = in.CapacityOverrides;
}

// The pool as read for a change: present and not the system's.
store::Pool WritablePool(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                         std::string_view id, std::optional<std::int64_t> expected) {
  auto row = Found(ErrPoolNotFound, [&] { return store::GetPool(ctx, q, es, id); });
  // SyncZonePools owns these rows and would overwrite a changed name or capacity on its next run.
  // This check comes before the version check, so the caller learns the real reason even with a
  // stale version.
  if (row.SystemManaged) throw ErrPoolSystemManaged;
  CheckVersion(expected, row.Version);
  return row;
}

}  // namespace

store::Page<store::Pool> Service::ListPools(const Context& ctx, const auth::Principal* p,
                                            std::string_view establishment, std::optional<std::string> zone_id,
                                            std::string_view cursor, int limit) const {
  auto es = Authorize(ctx, p, establishment, "bookings.read");
  return store::ListPools(ctx, *deps_.DB, es, std::move(zone_id), cursor, limit);
}

store::Pool Service::GetPool(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             std::string_view id) const {
  auto es = Authorize(ctx, p, establishment, "bookings.read");
  return Found(ErrPoolNotFound, [&] { return store::GetPool(ctx, *deps_.DB, es, id); });
}

store::Pool Service::CreatePool(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                PoolInput in) const {
  auto es = Authorize(ctx, p, establishment, "establishment.configure");
  ValidatePoolInput(in).ThrowIfAny();
  store::Pool row;
  row.ID = store::NewID();
  row.Version = 1;
  row.CreatedAt = row.UpdatedAt = deps_.Clock->Now();
  ApplyPool(row, in);
  InTx(ctx, "mapping: create pool", [&](store::Tx& tx) {
    CheckPoolZone(ctx, tx, es, row.ZoneID);
    store::InsertPool(ctx, tx, es, row);
    Record(ctx, tx, p, "pool.created", es, Change("pool", row.ID, "created", std::nullopt, 1),
           json{{"after", RowJSON(row)}});
    store::RecordCreatedResource(ctx, tx, store::effect::kPools, row.ID);
  });
  // The row is returned without being read back, so the establishment id is filled in from the
  // scope.
  row.EstablishmentID = es.ID();
  return row;
}

store::Pool Service::UpdatePool(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                std::string_view id, std::optional<std::int64_t> expected, PoolInput in) const {
  auto es = Authorize(ctx, p, establishment, "establishment.configure");
  ValidatePoolInput(in).ThrowIfAny();
  store::Pool after;
  InTx(ctx, "mapping: update pool", [&](store::Tx& tx) {
    // No lock is taken here, unlike for zones. A concurrent edit is caught by the versioned update
    // below, which compares against the version read now.
    auto before = WritablePool(ctx, tx, es, id, expected);
    CheckPoolZone(ctx, tx, es, in.ZoneID);
    // Starting from a full copy keeps the fields that ApplyPool does not touch, and leaves before
    // intact for the diff.
    after = before;
    ApplyPool(after, in);
    after.UpdatedAt = deps_.Clock->Now();
    if (!store::UpdatePoolVersioned(ctx, tx, es, after, before.Version)) {
      auto again = Found(ErrPoolNotFound, [&] { return store::GetPool(ctx, tx, es, id); });
      throw configerr::VersionConflictError(again.Version);
    }
    Record(ctx, tx, p, "pool.updated", es, Change("pool", after.ID, "updated", std::nullopt, after.Version),
           json{{"before", RowJSON(before)}, {"after", RowJSON(after)}});
  });
  return after;
}

void Service::DeletePool(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view id, std::optional<std::int64_t> expected) const {
  auto es = Authorize(ctx, p, establishment, "establishment.configure");
  InTx(ctx, "mapping: delete pool", [&](store::Tx& tx) {
    // Goes through the same gate as an update, so a system pool cannot be deleted by hand; it
    // disappears when its zone leaves "zone" mode.
    auto before = WritablePool(ctx, tx, es, id, expected);
    Found(ErrPoolNotFound, [&] { Kept(ErrPoolInUse, [&] { store::DeletePool(ctx, tx, es, id); }); });
    Record(ctx, tx, p, "pool.deleted", es, Change("pool", before.ID, "deleted", std::nullopt, before.Version),
           json{{"before", RowJSON(before)}});
  });
}

}  // namespace velmora::beachmap
