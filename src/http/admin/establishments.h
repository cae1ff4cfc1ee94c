#pragma once
// Establishments as the API shows and takes them; shared with the online-settings handlers.
#include <vector>

#include "domain/establishment/service.h"
#include "http/api/contract/access_types.h"
#include "store/establishments.h"

namespace velmora::http::admin {

api::Establishment EstablishmentToAPI(const store::Establishment& e);
api::Theme ThemeToAPI(const store::Theme& t);
// The whole stored theme: a member left out is empty (a flag left out is unset, not false).
store::Theme ThemeFromAPI(const api::Theme& t);
// Members left out leave their property unchanged. faults are those the decoding of the body
// kept (decodeKeepingFaults): each is refused by name; settings that do not convert, or lack a
// member the change needs, are refused on "settings" followed by one error per member at fault.
// The version and the client address are the caller's.
establishment::UpdateInput establishmentUpdateFromAPI(const api::EstablishmentUpdate& u,
                                                      const std::vector<api::MemberFault>& faults);

inline constexpr char kBadSettings[] =
    "Impostazioni non valide: controlla numeri decimali, date (AAAA-MM-GG) e ricorrenze (MM-GG).";

}  // namespace velmora::http::admin
