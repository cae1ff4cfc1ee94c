#pragma once
// Components, extras and packs as the API shows them.
#include "http/api/contract/seasons_types.h"
#include "store/catalog.h"

namespace velmora::http::admin {

api::Component ComponentToAPI(const store::Component& c);
api::Extra ExtraToAPI(const store::Extra& e);
api::Pack PackToAPI(const store::Pack& p);

}  // namespace velmora::http::admin
