#pragma once
// Names for files a web page hands over: safe on every system, and free in their folder.
#include <functional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace velmora::desktop {

inline const errors::Sentinel ErrNoDownloadsFolder("shell: no downloads folder");

inline constexpr std::size_t kMaxFileNameBytes = 200;
inline constexpr std::size_t kMaxExtensionBytes = 20;
inline constexpr int kMaxNameVariants = 1000;

// The last path element, with characters no system accepts (or that hide in a name) made "_".
std::string SanitizeFileName(std::string_view name);
// CON, PRN, AUX, NUL, COM1-9, LPT1-9 in any case.
bool IsReservedDeviceName(std::string_view name);
// folder/name, or the first free "stem (n).ext" for n from 1 to 1000.
std::string UniquePath(const std::string& folder, const std::string& name,
                       const std::function<bool(const std::string&)>& taken);
// "Downloads" in the user's home folder; empty when the home folder is unknown.
std::string UserDownloadsFolder();
// Creates folder when missing; a path counts as taken when anything (a broken link too) is there.
std::string DownloadPath(const std::string& folder, std::string_view suggested);

}  // namespace velmora::desktop
