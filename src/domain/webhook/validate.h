#pragma once
// Validation and normalisation of a webhook endpoint's fields. Each check adds its refusals to
// the collector under the request's field name, so one request reports every bad field.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/configerr/configerr.h"

namespace velmora::webhook {

// The trimmed URL, or empty when refused (field "url"). A name that the hosts file maps to an
// address delivery would refuse is refused too.
std::string ValidateURL(configerr::ValidationError& v, std::string_view url, bool allow_private,
                        const std::string& hosts_file = "/etc/hosts");
// The trimmed filters without repeats, or nullopt when refused (field "events").
std::optional<std::vector<std::string>> ValidateEvents(configerr::ValidationError& v,
                                                       const std::vector<std::string>& filters);
// "*", a known event type, or "family.*" for a family of known types.
bool ValidFilter(std::string_view filter);
// The trimmed description, or empty when refused (field "description").
std::string ValidateDescription(configerr::ValidationError& v, std::string_view description);
// The URL with its query string hidden ("...?…"), for audit rows.
std::string RedactURL(std::string_view url);

}  // namespace velmora::webhook
