#pragma once
// The waitlist's records as the API describes them.
#include "domain/waitlist/service.h"
#include "http/api/contract/passes_types.h"

namespace velmora::http::admin {

api::WaitlistEntry waitlistEntryToAPI(const waitlist::Entry& e);
api::WaitlistOffer waitlistOfferToAPI(const waitlist::Offer& o);

}  // namespace velmora::http::admin
