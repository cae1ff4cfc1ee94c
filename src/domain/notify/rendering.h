#pragma once
// Pieces of the e-mail renderer that the editable texts share.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::notify::rendering {

inline constexpr std::string_view kParagraphStyle = "margin:0 0 16px;font-size:16px;line-height:1.55;color:#222222";

// The five HTML-special characters as entities.
std::string EscapeHTML(std::string_view s);

// The partial's name when the whole line is one partial reference ("{{> summary}}").
std::optional<std::string> PartialName(std::string_view line);

}  // namespace velmora::notify::rendering
