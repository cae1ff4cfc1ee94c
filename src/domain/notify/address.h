#pragma once
// One e-mail address in the standard syntax: a bare addr-spec, or a mailbox with an optional
// display name and the address in angle brackets. Comments and groups are not accepted.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::notify {

struct ParsedAddress {
  std::string Name;     // the display name, unquoted; empty when none
  std::string Address;  // local@domain as written
};

// nullopt when the text is not exactly one address.
std::optional<ParsedAddress> ParseAddress(std::string_view text);

}  // namespace velmora::notify
