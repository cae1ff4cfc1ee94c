#pragma once
// Small files a crash must never leave half-written and a planted link must never redirect:
// keys, tokens, state and the files dropped for other programs.
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace velmora {

// A failed step of WritePrivateFile, for callers that word the failure their own way. Text:
// "<step> <file>: <reason>"; the steps are "create", "chmod", "write", "sync", "close" and
// "rename" of the temporary file, then "open folder" and "sync folder".
class FileWriteError : public errors::Error {
 public:
  FileWriteError(std::string step, const std::string& file, int err);
  const std::string& Step() const noexcept { return step_; }
  int Errno() const noexcept { return errno_; }

 private:
  std::string step_;
  int errno_;
};

// Replaces path with data in one rename: the bytes go to tmp (path + ".tmp" when empty), made
// exclusively without following links and given exactly mode whatever the umask, synced and
// closed, renamed over path, and the folder synced. Whatever already stands at tmp (a crash's
// leftover, or a link planted there) is removed first by name, never what a link points to. On
// failure the temporary file is removed and path keeps its old content.
void WritePrivateFile(const std::string& path, std::string_view data, unsigned mode = 0600,
                      const std::string& tmp = {});

}  // namespace velmora
