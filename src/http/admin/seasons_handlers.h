/*
 * Ties the HTTP operations of the seasons area to the domain services that do the work. The class
 * inherits one virtual method per operation, and each override gets the path's ids and the typed
 * parameters already taken apart. The handler itself holds nothing but shared pointers to
 * services, which have to be set before the first request and keep no state of a request between
 * calls. The services are only declared ahead here, which is enough for a shared_ptr member; a
 * source that calls through one must include that service's own header.
 */
#pragma once
// The seasons area under /api/admin/v1: seasons, rate periods, closure days, the catalog, setup,
// copying and rolling over a season; built at start and only read afterwards.
#include <memory>
#include <string>

#include "http/admin/kit.h"
#include "http/api/contract/seasons_operations.h"

namespace velmora {
namespace season { class Service; }
namespace catalog { class Service; }
namespace pricingcfg { class Service; }
namespace rollover { class Service; }
namespace setup { class Service; }
}  // namespace velmora

namespace velmora::http::admin {

// Each service may be absent where the installation does not provide it; a handler that needs
// an absent one answers "not_implemented".
class SeasonsHandlers : public HandlerSet, public api::SeasonsOperations {
 public:
  // Serves seasons, rate periods and closure days. A handler set built without it holds a null
  // pointer, and those operations then answer 501 before they read the request.
  std::shared_ptr<season::Service> Seasons;
  // Required: the catalog operations have no "not_implemented" answer.
  std::shared_ptr<catalog::Service> Catalog;
  // Required, as the catalog.
  std::shared_ptr<pricingcfg::Service> Pricing;
  // Season rollover.
  std::shared_ptr<rollover::Service> Rollover;
  // Setup wizard and reset; absent: "not_implemented".
  std::shared_ptr<setup::Service> Setup;

  // Seasons, rate periods and closure days.
  void ListSeasons(ResponseWriter& w, Request& r, std::string establishmentId, api::ListSeasonsParams params) override;
  // Answers 201 with the new row's version as its ETag. The params are not read: an If-Match has
  // no meaning for a row that does not exist yet.
  void CreateSeason(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateSeasonParams params) override;
  // The answer's ETag is the value to send as If-Match with a later update or delete.
  void GetSeason(ResponseWriter& w, Request& r, std::string establishmentId, std::string seasonId) override;
  // Replaces the whole season, save that a status left out keeps the current one. With an If-Match
  // that names an old version nothing is written and the answer is 412.
  void UpdateSeason(ResponseWriter& w, Request& r, std::string establishmentId, std::string seasonId,
                    api::UpdateSeasonParams params) override;
  // Answers 204 with no body. Only a draft can go; any other status, or a row elsewhere that still
  // refers to the season, is a conflict.
  void DeleteSeason(ResponseWriter& w, Request& r, std::string establishmentId, std::string seasonId,
                    api::DeleteSeasonParams params) override;
  // An absent season_id means the periods of every season of the establishment.
  void ListRatePeriods(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::ListRatePeriodsParams params) override;
  // The season is named in the body and not in the path, so an unknown one is a field error and
  // not a 404.
  void CreateRatePeriod(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::CreateRatePeriodParams params) override;
  void GetRatePeriod(ResponseWriter& w, Request& r, std::string establishmentId, std::string ratePeriodId) override;
  // Can move the period to another season through the body's season_id. A colour left out is
  // cleared, not kept.
  void UpdateRatePeriod(ResponseWriter& w, Request& r, std::string establishmentId, std::string ratePeriodId,
                        api::UpdateRatePeriodParams params) override;
  void DeleteRatePeriod(ResponseWriter& w, Request& r, std::string establishmentId, std::string ratePeriodId,
                        api::DeleteRatePeriodParams params) override;
  // Both bounds are optional and inclusive. Errors in the two are reported together.
  void ListClosureDays(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::ListClosureDaysParams params) override;
  // The day must fall inside one of the establishment's seasons, and a second closure on the same
  // date is a conflict.
  void CreateClosureDay(ResponseWriter& w, Request& r, std::string establishmentId,
                        api::CreateClosureDayParams params) override;
  void GetClosureDay(ResponseWriter& w, Request& r, std::string establishmentId, std::string closureDayId) override;
  // May change the date itself; a reason left out becomes empty.
  void UpdateClosureDay(ResponseWriter& w, Request& r, std::string establishmentId, std::string closureDayId,
                        api::UpdateClosureDayParams params) override;
  // Without an If-Match the row is deleted whatever its version.
  void DeleteClosureDay(ResponseWriter& w, Request& r, std::string establishmentId, std::string closureDayId,
                        api::DeleteClosureDayParams params) override;
  // Components, extras and packs.
  void ListComponents(ResponseWriter& w, Request& r, std::string establishmentId,
                      api::ListComponentsParams params) override;
  void CreateComponent(ResponseWriter& w, Request& r, std::string establishmentId,
                       api::CreateComponentParams params) override;
  void GetComponent(ResponseWriter& w, Request& r, std::string establishmentId, std::string componentId) override;
  void UpdateComponent(ResponseWriter& w, Request& r, std::string establishmentId, std::string componentId,
                       api::UpdateComponentParams params) override;
  void DeleteComponent(ResponseWriter& w, Request& r, std::string establishmentId, std::string componentId,
                       api::DeleteComponentParams params) override;
  void ListExtras(ResponseWriter& w, Request& r, std::string establishmentId, api::ListExtrasParams params) override;
  void CreateExtra(ResponseWriter& w, Request& r, std::string establishmentId, api::CreateExtraParams params) override;
  void GetExtra(ResponseWriter& w, Request& r, std::string establishmentId, std::string extraId) override;
  void UpdateExtra(ResponseWriter& w, Request& r, std::string establishmentId, std::string extraId,
                   api::UpdateExtraParams params) override;
  void DeleteExtra(ResponseWriter& w, Request& r, std::string establishmentId, std::string extraId,
                   api::DeleteExtraParams params) override;
  void ListPacks(ResponseWriter& w, Request& r, std::string establishmentId, api::ListPacksParams params) override;
  void CreatePack(ResponseWriter& w, Request& r, std::string establishmentId, api::CreatePackParams params) override;
  void GetPack(ResponseWriter& w, Request& r, std::string establishmentId, std::string packId) override;
  void UpdatePack(ResponseWriter& w, Request& r, std::string establishmentId, std::string packId,
                  api::UpdatePackParams params) override;
  void DeletePack(ResponseWriter& w, Request& r, std::string establishmentId, std::string packId,
                  api::DeletePackParams params) override;
  // Copying a season.
  void CopySeason(ResponseWriter& w, Request& r, std::string establishmentId, std::string seasonId,
                  api::CopySeasonParams params) override;
  // Season rollover.
  void RolloverSeason(ResponseWriter& w, Request& r, std::string establishmentId, std::string seasonId,
                      api::RolloverSeasonParams params) override;
  // Setup wizard.
  void ListSetupTemplates(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void GetSetupStatus(ResponseWriter& w, Request& r, std::string establishmentId) override;
  void ApplySetupTemplate(ResponseWriter& w, Request& r, std::string establishmentId,
                          api::ApplySetupTemplateParams params) override;
  void CreateQuickPricelist(ResponseWriter& w, Request& r, std::string establishmentId,
                            api::CreateQuickPricelistParams params) override;
  void ResetEstablishmentSetup(ResponseWriter& w, Request& r, std::string establishmentId,
                               api::ResetEstablishmentSetupParams params) override;
};

}  // namespace velmora::http::admin
