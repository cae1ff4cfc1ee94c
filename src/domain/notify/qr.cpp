// QR codes.
#include "domain/notify/internal.h"
#include "domain/notify/view.h"

namespace velmora::notify {

using internal::notBuilt;

std::pair<std::string, std::string> RenderQR(std::string_view, std::string_view) { notBuilt("RenderQR"); }

}  // namespace velmora::notify
