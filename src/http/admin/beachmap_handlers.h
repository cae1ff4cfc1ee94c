#pragma once
// The beachmap area under /api/admin/v1: maps, zones and pools, and a spot's calendar; built
// at start and only read afterwards.
#include <memory>
#include <string>

#include "http/admin/kit.h"
#include "http/api/contract/beachmap_operations.h"

namespace velmora {
namespace beachmap { class Service; }
namespace inventory { class Service; }
}  // namespace velmora

namespace velmora::http::admin {

// Each service may be absent where the installation does not provide it; a handler that needs
// an absent one answers "not_implemented".
class BeachmapHandlers : public HandlerSet, public api::BeachmapOperations {
 public:
  // Required: the map, zone and pool operations have no "not_implemented" answer.
  std::shared_ptr<beachmap::Service> Mapping;
  // Required: the inventory operations have no "not_implemented" answer.
  std::shared_ptr<inventory::Service> Inventory;

  // Maps, zones and pools.
  void ListMaps(ResponseWriter& w, Request& r, std::string establishmentId, api::ListMapsParams params) override;
  void CreateMap(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateMapParams params) override;
  void GetMap(ResponseWriter& w, Request& r, std::string establishmentId, std::string mapId) override;
  void SaveMap(ResponseWriter& w, Request& r, std::string establishmentId, std::string mapId,
               api::SaveMapParams params) override;
  void DeleteMap(ResponseWriter& w, Request& r, std::string establishmentId, std::string mapId,
                 api::DeleteMapParams params) override;
  void GenerateMapRows(ResponseWriter& w, Request& r, std::string establishmentId, std::string mapId,
                       api::GenerateMapRowsParams params) override;
  void ReorientMap(ResponseWriter& w, Request& r, std::string establishmentId, std::string mapId,
                   api::ReorientMapParams params) override;
  void ListZones(ResponseWriter& w, Request& r, std::string establishmentId, api::ListZonesParams params) override;
  void CreateZone(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateZoneParams params) override;
  void GetZone(ResponseWriter& w, Request& r, std::string establishmentId, std::string zoneId) override;
  void UpdateZone(ResponseWriter& w, Request& r, std::string establishmentId, std::string zoneId,
                  api::UpdateZoneParams params) override;
  void DeleteZone(ResponseWriter& w, Request& r, std::string establishmentId, std::string zoneId,
                  api::DeleteZoneParams params) override;
  void ListPools(ResponseWriter& w, Request& r, std::string establishmentId, api::ListPoolsParams params) override;
  void CreatePool(ResponseWriter& w, Request& r, std::string establishmentId, api::CreatePoolParams params) override;
  void GetPool(ResponseWriter& w, Request& r, std::string establishmentId, std::string poolId) override;
  void UpdatePool(ResponseWriter& w, Request& r, std::string establishmentId, std::string poolId,
                  api::UpdatePoolParams params) override;
  void DeletePool(ResponseWriter& w, Request& r, std::string establishmentId, std::string poolId,
                  api::DeletePoolParams params) override;
  // A spot's calendar.
  void GetSpotCalendar(ResponseWriter& w, Request& r, std::string establishmentId, std::string spotId,
                       api::GetSpotCalendarParams params) override;
};

}  // namespace velmora::http::admin
