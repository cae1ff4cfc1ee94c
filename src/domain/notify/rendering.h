#pragma once
// Pieces of the e-mail renderer that the editable texts share.
#include <optional>
#include <string>
#include <string_view>

#include "core/html_escape.h"

namespace velmora::notify::rendering {

inline constexpr std::string_view kParagraphStyle = "margin:0 0 16px;font-size:16px;line-height:1.55;color:#222222";

using velmora::EscapeHTML;

// The partial's name when the whole line is one partial reference ("{{> summary}}").
std::optional<std::string> PartialName(std::string_view line);

}  // namespace velmora::notify::rendering
