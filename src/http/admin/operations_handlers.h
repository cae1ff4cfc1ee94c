#pragma once
// The operations area under /api/admin/v1: the day's operations: availability, planning, holds,
// blocks, find-a-spot and automatic assignment; built at start and only read afterwards.
#include <memory>
#include <string>

#include "http/admin/kit.h"
#include "http/api/contract/operations_operations.h"

namespace velmora {
namespace findspot { class Service; }
namespace inventory { class Service; }
namespace booking { class Service; }
}  // namespace velmora

namespace velmora::http::admin {

// Each service may be absent where the installation does not provide it; a handler that needs
// an absent one answers "not_implemented".
class OperationsHandlers : public HandlerSet, public api::OperationsOperations {
 public:
  // Find-a-spot; without its booker, booking a proposal answers "not_implemented".
  std::shared_ptr<findspot::Service> SpotFinder;
  // Required: the inventory operations have no "not_implemented" answer.
  std::shared_ptr<inventory::Service> Inventory;
  // Desk bookings: required, as the catalog.
  std::shared_ptr<booking::Service> Bookings;

  // Holds and spot blocks.
  void CreateHold(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateHoldParams params) override;
  void GetHold(ResponseWriter& w, Request& r, std::string establishmentId, std::string holdId) override;
  void ReleaseHold(ResponseWriter& w, Request& r, std::string establishmentId, std::string holdId,
                   api::ReleaseHoldParams params) override;
  void ListSpotBlocks(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::ListSpotBlocksParams params) override;
  void CreateSpotBlock(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::CreateSpotBlockParams params) override;
  void DeleteSpotBlock(ResponseWriter& w, Request& r, std::string establishmentId, std::string blockId,
                       api::DeleteSpotBlockParams params) override;
  // Inventory reads: availability, the day board, planning, the lifeguard list.
  void GetAvailability(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::GetAvailabilityParams params) override;
  void GetOperationsDay(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::GetOperationsDayParams params) override;
  void GetPlanning(ResponseWriter& w, Request& r, std::string establishmentId, api::GetPlanningParams params) override;
  void GetLifeguardList(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::GetLifeguardListParams params) override;
  // Find-a-spot.
  void FindSpot(ResponseWriter& w, Request& r, std::string establishmentId, api::FindSpotParams params) override;
  void BookFindSpotProposal(ResponseWriter& w, Request& r, std::string establishmentId,
                            api::BookFindSpotProposalParams params) override;
  // Automatic assignment.
  void AutoAssign(ResponseWriter& w, Request& r, std::string establishmentId, api::AutoAssignParams params) override;
};

}  // namespace velmora::http::admin
