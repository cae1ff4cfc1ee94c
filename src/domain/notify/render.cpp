// Markdown and rendering.
#include "domain/notify/internal.h"
#include "domain/notify/texts.h"

namespace velmora::notify {

using internal::notBuilt;

Rendered Render(const catalog&, const mailTemplate&, const Branding&, const mailContent&) { notBuilt("Render"); }
std::string headerSafe(std::string_view) { notBuilt("headerSafe"); }
std::vector<mdBlock> parseBlocks(std::string_view) { notBuilt("parseBlocks"); }
std::vector<std::string> splitBlocks(std::string_view) { notBuilt("splitBlocks"); }
std::string blockHTML(std::string_view, const std::vector<std::string>&, std::string_view,
                      const std::map<std::string, std::string>&) {
  notBuilt("blockHTML");
}
std::string blockText(std::string_view, const std::vector<std::string>&, const std::map<std::string, std::string>&) {
  notBuilt("blockText");
}
std::string inlineHTML(std::string_view, std::string_view) { notBuilt("inlineHTML"); }
std::string inlineText(std::string_view) { notBuilt("inlineText"); }
std::pair<std::string, std::vector<std::string>> protectVars(std::string_view) { notBuilt("protectVars"); }
std::string restoreVars(std::string_view, const std::vector<std::string>&, const std::map<std::string, std::string>&,
                        bool) {
  notBuilt("restoreVars");
}
std::string sanitizeHrefs(std::string_view) { notBuilt("sanitizeHrefs"); }
bool safeURL(std::string_view) { notBuilt("safeURL"); }
std::string substitute(std::string_view, const std::map<std::string, std::string>&) { notBuilt("substitute"); }
std::pair<std::string, std::string> renderPartial(std::string_view, const catalog&, const Branding&,
                                                  const mailContent&) {
  notBuilt("renderPartial");
}

}  // namespace velmora::notify
