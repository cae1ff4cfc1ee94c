#pragma once
// What the printable pages of the panel share: the establishment block and the reader's language.
#include <optional>
#include <string>

#include "http/api/http.h"
#include "printout/pages.h"
#include "store/establishments.h"

namespace velmora::http::admin {

// The establishment's name, address lines and concession; the organisation's legal name (only
// when it differs from the establishment's), VAT number and fiscal code when it was found.
printout::pages::Header pageHeader(const store::Establishment& e, const std::optional<store::Organization>& org);

// The caller's locale when it has one, else the establishment's default.
std::string pageLocale(const api::Request& r, const store::Establishment& e);

}  // namespace velmora::http::admin
