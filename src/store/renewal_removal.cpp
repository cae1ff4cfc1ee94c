#include "store/renewal_removal.h"

#include "store/errors.h"

namespace velmora::store {

bool DeleteRenewalCampaign(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id) {
  scope.MustBeValid();
  return Write("delete renewal campaign", [&] {
    // The proposals go with it (ON DELETE CASCADE).
    return q.Exec(ctx, "DELETE FROM renewal_campaigns WHERE establishment_id = $1 AND id = $2",
                  {scope.ID(), std::string(id)}) > 0;
  });
}

}  // namespace velmora::store
