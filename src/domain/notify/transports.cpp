// The file drop and the log-only transport, and the choice among the transports at start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/uuid.h"
#include "crypto/hash.h"
#include "domain/notify/mail.h"
#include "errors/errors.h"

namespace velmora::notify {

namespace {

std::string sanitizeFilename(std::string_view s) {
  std::string out;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
  }
  return out;
}

std::string fileStamp(Instant t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

[[noreturn]] void sysError(std::string_view prefix, std::string_view what) {
  throw errors::Error(fmt::format("{}: {}: {}", prefix, what, std::strerror(errno)));
}

// mkdir -p with 0700 for every folder it makes.
void makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) sysError("notify: mail dir", cur.string());
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) sysError("notify: mail dir", dir.string());
  if (!S_ISDIR(st.st_mode)) throw errors::Error(fmt::format("notify: mail dir: {}: not a directory", dir.string()));
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      sysError("notify: mail file", "write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string FileTransport::Send(const Context&, const Email& e) {
  const auto data = messageBytes(e);
  const std::filesystem::path dir(dir_);
  makeDirs(dir);
  Instant stamp = e.Date;
  if (stamp == Instant{} && clock_) stamp = clock_->Now();
  auto id = sanitizeFilename(e.DedupeID);
  if (id.empty()) id = sanitizeFilename(e.MessageID);
  const auto name = fileStamp(stamp) + "-" + id + ".eml";

  std::string rnd(8, '\0');
  RandomBytes(rnd.data(), rnd.size());
  const auto tmp = dir / (".tmp-" + crypto::HexEncode(rnd) + ".eml");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) sysError("notify: mail file", "create");
  try {
    writeAll(fd, data);
    if (::fsync(fd) != 0) sysError("notify: mail file", "sync");
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    sysError("notify: mail file", "close");
  }
  if (::rename(tmp.c_str(), (dir / name).c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    sysError("notify: mail file", "rename");
  }
  return name;
}

std::string LogTransport::Send(const Context&, const Email& e) {
  if (log_) log_->Info("email not sent (no VELMORA_SMTP_URL)", {{"to", MaskEmail(e.To)}, {"message_id", e.DedupeID}});
  return {};
}

std::shared_ptr<Transport> TransportFor(std::string_view smtp_url, std::string_view mail_dir,
                                        std::shared_ptr<clock::Clock> clock, std::shared_ptr<Logger> log) {
  if (!smtp_url.empty()) return std::make_shared<SMTPTransport>(std::string(smtp_url));
  if (!mail_dir.empty()) return std::make_shared<FileTransport>(std::string(mail_dir), std::move(clock));
  return std::make_shared<LogTransport>(std::move(log));
}

}  // namespace velmora::notify
