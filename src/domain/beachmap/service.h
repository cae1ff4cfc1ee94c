#pragma once
// The beach map of an establishment: maps, spots, decorations, zones and pools. Every change runs
// in one transaction with its audit row and its "config.map_changed" event.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/catalog/service.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "domain/beachmap/reorient.h"
#include "domain/beachmap/rowgen.h"
#include "domain/event/outbox.h"
#include "store/mapping.h"

#include <nlohmann/json.hpp>

namespace velmora::beachmap {

inline constexpr std::string_view EventMapChanged = "config.map_changed";

inline const catalog::NotFoundError ErrMapNotFound("map");
inline const catalog::NotFoundError ErrZoneNotFound("zone");
inline const catalog::NotFoundError ErrPoolNotFound("pool");
inline const establishment::ConflictError ErrZoneCodeTaken("zone code already used in this establishment");
inline const establishment::ConflictError ErrZoneHasSpots("the zone still has spots");
inline const establishment::ConflictError ErrZoneHasPools("the zone has bound pools");
inline const establishment::ConflictError ErrZoneReferenced(
    "the zone is referenced by price rules, promo codes, agreements, packs or booking policies");
inline const establishment::ConflictError ErrPoolSystemManaged("system managed pools are read-only");
// Earlier allocations, releases or proposals still name the spots: the database keeps them.
inline const establishment::ConflictError ErrSpotsKept(
    "spots still named by past allocations or other records: deactivate them instead");
// Bookings, holds or tickets still name the zone (or its system pool), or the pool: the database
// keeps them.
inline const establishment::ConflictError ErrZoneInUse("the zone is still named by bookings, holds or tickets");
inline const establishment::ConflictError ErrPoolInUse("the pool is still used by bookings or holds");
inline const establishment::ConflictError ErrLabelsExist("generated labels already exist on the map");

// One configuration document that names a zone.
struct ZoneReference {
  std::string Kind;  // "price_rule", "promo_code", "agreement", "pack", "booking_policy"
  std::string ID;
  std::string Name;
};

class ZoneReferencedError : public errors::Error {
 public:
  ZoneReferencedError(std::string zone_id, std::vector<ZoneReference> refs);
  bool Matches(const errors::Sentinel& s) const noexcept override {
    return ErrZoneReferenced.Matches(s) || configerr::ErrConfigConflict.Matches(s);
  }
  std::string ZoneID;
  std::vector<ZoneReference> References;
};

// The inventory's answer to "which of these spots are allocated on first or later", on the
// caller's handle: the ids that are, each once, ascending.
class AllocationChecker {
 public:
  virtual ~AllocationChecker() = default;
  virtual std::vector<std::string> SpotsWithFutureAllocations(const Context& ctx, store::Querier& q,
                                                              const store::EstablishmentScope& scope,
                                                              const std::vector<std::string>& spot_ids,
                                                              calendar::Date first) const = 0;
};

// The store's allocation check without the inventory service: for the map's own tests and benchmarks.
class StoreAllocations : public AllocationChecker {
 public:
  explicit StoreAllocations(std::shared_ptr<clock::Clock> clock) : clock_(std::move(clock)) {}
  std::vector<std::string> SpotsWithFutureAllocations(const Context& ctx, store::Querier& q,
                                                      const store::EstablishmentScope& scope,
                                                      const std::vector<std::string>& spot_ids,
                                                      calendar::Date first) const override;

 private:
  std::shared_ptr<clock::Clock> clock_;  // holds expire by it
};

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;
  std::shared_ptr<AllocationChecker> Allocations;
};

struct ZoneInput {
  std::optional<std::string> MapID;
  std::string Code;
  store::I18nText Name;
  std::string AssignmentMode;
  bool OnlineVisible = true;
  std::optional<store::OnlineQuota> OnlineQuota;
  std::string PriceCategory;
  bool AutoAssign = false;
  int SortOrder = 0;
};

struct ZoneView {
  store::Zone Zone;
  std::int64_t SpotCount = 0;  // active spots only
  std::optional<std::string> PoolID;
};

struct PoolInput {
  std::optional<std::string> ZoneID;
  std::string ComponentCode;
  store::I18nText Name;
  std::int64_t Capacity = 0;
  std::vector<store::CapacityOverride> CapacityOverrides;
};

using ZonePage = store::Page<ZoneView>;

// An image or GeoJSON drawn under the map; stored as JSON in the map's background column.
struct Background {
  std::string Type;  // "image" or "geojson"
  std::string URL;
  std::optional<nlohmann::json> GeoJSON;
  std::optional<double> Scale, Rotation, OffsetX, OffsetY, Opacity;
};
void to_json(nlohmann::json& j, const Background& b);
void from_json(const nlohmann::json& j, Background& b);
// None for an empty, null or unreadable value.
std::optional<Background> ParseBackground(const store::JSON& stored);

struct MapInput {
  store::I18nText Name;
  int Width = 0;
  int Height = 0;
  int GridSize = 0;
  std::optional<beachmap::Background> Background;
  std::string SeaSide;
  int SortOrder = 0;
};

struct SpotInput {
  std::string ID;
  std::string ZoneID;
  std::string Label;
  std::string RowLabel;
  int Number = 0;
  std::string Kind;
  std::string Asset;
  double X = 0, Y = 0, Rotation = 0;
  store::Shape Shape;
  std::map<std::string, std::int64_t> Capacity;
  std::map<std::string, std::int64_t> MaxExtra;
  std::optional<std::string> PriceCategoryOverride;
  std::vector<std::string> Attributes;
  bool Active = true;
  bool OnlineExcluded = false;
};

struct DecorationInput {
  std::string ID;
  std::string Kind;
  std::string Asset;
  std::string Variant;
  double X = 0, Y = 0, Rotation = 0;
  store::Shape Shape;
  store::I18nText Label;
};

struct SaveInput {
  MapInput Map;
  std::vector<SpotInput> Spots;
  std::vector<DecorationInput> Decorations;
};

struct MapView {
  store::Map Map;
  std::int64_t SpotCount = 0;  // active or not
};

struct Document {
  MapView View;
  std::vector<store::Spot> Spots;
  std::vector<store::MapDecoration> Decorations;
};

struct GenerateResult {
  std::vector<SpotInput> Spots;
  std::vector<std::string> ConflictingLabels;  // generated labels already on the map
  bool Applied = false;
  std::optional<beachmap::Document> Document;  // the saved map, after an apply
};

struct ReorientInput {
  std::string SeaSide;
  bool DryRun = false;
  bool AcknowledgeFutureAllocations = false;
  std::string IP;  // as the handler saw it; the audit row takes the request's own
};

struct ReorientResult {
  beachmap::Document Document;  // saved, previewed, or unchanged when the side is the same
  std::string From;
  std::string To;
  beachmap::Transform Transform = "none";
  bool Applied = false;
  std::int64_t FutureAllocations = 0;  // booking lines and blocks holding the map's spots from today
  std::int64_t SpotsWithFutureAllocations = 0;
};

class Service {
 public:
  explicit Service(Deps deps);
  Service WithDB(store::DB& db) const {
    Service s = *this;
    s.deps_.DB = &db;
    return s;
  }

  ZonePage ListZones(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                     std::optional<std::string> map_id, std::string_view cursor, int limit) const;
  ZoneView GetZone(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                   std::string_view id) const;
  ZoneView CreateZone(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                      ZoneInput in) const;
  ZoneView UpdateZone(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                      std::string_view id, std::optional<std::int64_t> expected, ZoneInput in) const;
  void DeleteZone(const Context& ctx, const auth::Principal* p, std::string_view establishment, std::string_view id,
                  std::optional<std::int64_t> expected) const;

  store::Page<store::Pool> ListPools(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                     std::optional<std::string> zone_id, std::string_view cursor, int limit) const;
  store::Pool GetPool(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                      std::string_view id) const;
  store::Pool CreatePool(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         PoolInput in) const;
  store::Pool UpdatePool(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view id, std::optional<std::int64_t> expected, PoolInput in) const;
  void DeletePool(const Context& ctx, const auth::Principal* p, std::string_view establishment, std::string_view id,
                  std::optional<std::int64_t> expected) const;

  store::Page<MapView> ListMaps(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                std::string_view cursor, int limit) const;
  Document GetMap(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                  std::string_view id) const;
  Document CreateMap(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                     MapInput in) const;
  // The whole document replaces the map's spots and decorations; expected is always compared.
  Document SaveMap(const Context& ctx, const auth::Principal* p, std::string_view establishment, std::string_view id,
                   std::int64_t expected, SaveInput in) const;
  void DeleteMap(const Context& ctx, const auth::Principal* p, std::string_view establishment, std::string_view id,
                 std::optional<std::int64_t> expected) const;

  // Without apply a preview that lists the generated labels already on the map; with apply the
  // rows are added through the whole-map save, which needs the expected version.
  GenerateResult GenerateRows(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                              std::string_view id, bool apply, GenerateParams params,
                              std::optional<std::int64_t> expected) const;
  // The layout turned or mirrored to the new sea side; a dry run writes nothing and compares no
  // version.
  ReorientResult ReorientMap(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                             std::string_view id, std::int64_t expected, ReorientInput in) const;

  // A validated document applied to the map row read in tx; writes "map.<action>".
  Document ApplyDocumentAs(const Context& ctx, store::Querier& tx, const auth::Principal* p,
                           const store::EstablishmentScope& es, const store::Map& current, SaveInput in,
                           std::string_view action,
                           const std::function<nlohmann::json(nlohmann::json)>& transform = {}) const;
  static Document LoadDocument(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                               std::string_view id);
  // SpotsAllocatedError when any of the spots is allocated from the establishment's today on.
  void CheckAllocations(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                        const std::vector<std::string>& spot_ids) const;

  // Brings the system pools of the zones in line with their mode, name and active spots; the
  // pools created, changed or removed, by zone id.
  std::vector<std::string> SyncZonePools(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                                         const std::vector<std::string>& zone_ids) const;
  // Whom each zone is named by; zones nothing names are absent.
  static std::map<std::string, std::vector<ZoneReference>> ZoneReferences(const Context& ctx, store::Querier& q,
                                                                          const store::EstablishmentScope& es,
                                                                          const std::vector<store::Zone>& zones);

 private:
  // fn in one transaction; its failure as "prefix: <cause>".
  void InTx(const Context& ctx, std::string_view prefix, const std::function<void(store::Tx&)>& fn) const;
  store::EstablishmentScope Authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view permission) const;
  void Record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view action,
              const store::EstablishmentScope& es, const event::ConfigChange& change, nlohmann::json diff) const;
  std::vector<ZoneView> ZoneViews(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                                  std::vector<store::Zone> zones) const;
  ZoneView LoadZoneView(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                        std::string_view id) const;
  void CheckZonesDeletable(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                           const std::vector<store::Zone>& zones) const;
  // The establishment's calendar day now.
  calendar::Date Today(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es) const;
  GenerateResult PreviewRows(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                             const store::Map& m, GenerateParams params) const;

  Deps deps_;
};

// Field rules, collecting into errs; exposed for tests.
void ValidateI18n(configerr::ValidationError& errs, const std::string& path, const store::I18nText& text,
                  bool required);
store::I18nText CleanI18n(const store::I18nText& text);
bool MatchesCode(std::string_view s);
configerr::ValidationError ValidateZoneInput(ZoneInput& in);
configerr::ValidationError ValidatePoolInput(PoolInput& in);
void ValidateMapInput(configerr::ValidationError& errs, const std::string& prefix, const MapInput& in);
// Normalises the spots and decorations in place.
configerr::ValidationError ValidateDocument(SaveInput& in);
// One spot's own field rules against the map, under path.
void ValidateSpotFields(configerr::ValidationError& errs, const std::string& path, const SpotInput& s,
                        const MapInput& m);
// The stored map as a document to save: the map's fields, every spot and decoration with its id.
SaveInput InputOf(const Document& d);
MapInput MapInputOf(const store::Map& m);
SpotInput SpotInputOf(const store::Spot& s);
double NormalizeRotation(double degrees);
bool IsKitAsset(std::string_view id);
// The non-empty ids, each once, ascending.
std::vector<std::string> UniqueSorted(std::vector<std::string> ids);

}  // namespace velmora::beachmap
