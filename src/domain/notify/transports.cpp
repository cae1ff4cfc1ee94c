// The file drop and the log-only transport, and the choice among the transports at start.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/private_file.h"
#include "core/uuid.h"
#include "crypto/hash.h"
#include "domain/notify/mail.h"
#include "errors/errors.h"

namespace velmora::notify {

namespace {

// Keeps ASCII letters, digits, '-' and '_' and drops the rest, so an id can bring neither a dot
// nor a path separator into a file name: "m1@host" becomes "m1host" and "../.." becomes empty,
// which the caller has to handle.
std::string sanitizeFilename(std::string_view s) {
  std::string out;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
  }
  return out;
}

// Splits the time into a UTC day and the rest of that day: 1781252130 gives 20260612T081530Z. The
// fixed width makes names sort by time.
std::string fileStamp(Instant t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// Reads errno, so call it right after the failing system call.
[[noreturn]] void sysError(std::string_view prefix, std::string_view what) {
  throw errors::Error(fmt::format("{}: {}: {}", prefix, what, std::strerror(errno)));
}

// mkdir -p with 0700 for every folder it makes.
void makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // EEXIST is fine: the folder was there before or another process has just made it. Its mode is
    // left as it is.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) sysError("notify: mail dir", cur.string());
  }
  // EEXIST is also the answer for a plain file, so the end of the path is checked once more. stat
  // follows links, so a link to a folder passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) sysError("notify: mail dir", dir.string());
  if (!S_ISDIR(st.st_mode)) throw errors::Error(fmt::format("notify: mail dir: {}: not a directory", dir.string()));
}

}  // namespace

std::string FileTransport::Send(const Context&, const Email& e) {
  // Built first, so a message that cannot be built leaves no folder behind.
  const auto data = messageBytes(e);
  const std::filesystem::path dir(dir_);
  makeDirs(dir);
  Instant stamp = e.Date;
  // Without a clock a zero date stays and gives a 1970 name.
  if (stamp == Instant{} && clock_) stamp = clock_->Now();
  auto id = sanitizeFilename(e.DedupeID);
  if (id.empty()) id = sanitizeFilename(e.MessageID);
  const auto name = fileStamp(stamp) + "-" + id + ".eml";

  // Eight random bytes, sixteen hex digits, keep simultaneous sends from sharing a temporary file.
  std::string rnd(8, '\0');
  RandomBytes(rnd.data(), rnd.size());
  const auto tmp = dir / (".tmp-" + crypto::HexEncode(rnd) + ".eml");
  try {
    WritePrivateFile((dir / name).string(), data, 0600, tmp.string());
  } catch (const FileWriteError& err) {
    throw errors::Error(fmt::format("notify: mail file: {}: {}", err.Step(), std::strerror(err.Errno())));
  }
  return name;
}

// The empty id tells the caller that nothing was delivered. A null log is allowed.
std::string LogTransport::Send(const Context&, const Email& e) {
  if (log_) log_->Info("email not sent (no VELMORA_SMTP_URL)", {{"to", MaskEmail(e.To)}, {"message_id", e.DedupeID}});
  return {};
}

// The first setting that is not empty decides; the clock goes only to the file drop and the log
// only to the log transport.
std::shared_ptr<Transport> TransportFor(std::string_view smtp_url, std::string_view mail_dir,
                                        std::shared_ptr<clock::Clock> clock, std::shared_ptr<Logger> log) {
  if (!smtp_url.empty()) return std::make_shared<SMTPTransport>(std::string(smtp_url));
  if (!mail_dir.empty()) return std::make_shared<FileTransport>(std::string(mail_dir), std::move(clock));
  return std::make_shared<LogTransport>(std::move(log));
}

}  // namespace velmora::notify
