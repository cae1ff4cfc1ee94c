// Calendar files.
#include "domain/notify/internal.h"
#include "domain/notify/view.h"

namespace velmora::notify {

using internal::notBuilt;

std::string ICSCalendar::Bytes() const { notBuilt("ICSCalendar"); }
std::string EscapeICSText(std::string_view) { notBuilt("EscapeICSText"); }
std::string FoldICSLine(std::string_view) { notBuilt("FoldICSLine"); }

}  // namespace velmora::notify
