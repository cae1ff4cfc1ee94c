#pragma once
// Shared between the printing service's files only.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/time.h"
#include "core/uuid.h"
#include "domain/printing/service.h"
#include "jobs/jobs.h"

namespace velmora::printing {

struct Service::Shared {
  jobs::WakeSignal Wake;
  std::mutex Mu;
  std::map<std::string, Instant, std::less<>> LogoFailed;  // printer id -> last failed load
};

// At most n code points; invalid bytes count as one.
std::string CutRunes(std::string_view s, std::size_t n);

// A row id in its 36-character form.
inline bool IsRowID(std::string_view s) { return s.size() == 36 && IsUUID(s); }

}  // namespace velmora::printing
