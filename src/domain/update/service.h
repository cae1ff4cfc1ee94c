#pragma once
// The update check: fetches the release feed now and then (at most one fetch at a time),
// keeps the last release it read and tells whether a newer version than the running one
// exists.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/time.h"
#include "jobs/jobs.h"
#include "releasefeed/feed.h"

namespace velmora::auth {
struct Principal;
}

namespace velmora::update {

inline constexpr std::string_view kStateOK = "ok";
inline constexpr std::string_view kStateUnavailable = "unavailable";
inline constexpr std::string_view kStateDisabled = "disabled";

inline constexpr std::string_view kKindBinary = "binary";
inline constexpr std::string_view kKindDesktop = "desktop";
inline constexpr std::string_view kKindDocker = "docker";

// Where a release without a file for this system is downloaded.
inline constexpr std::string_view kDownloadPage = "https://velmora.app/download";

// Reads the feed; throws on failure. Empty: no feed configured.
using Fetcher = std::function<releasefeed::Release(const Context&)>;
// Asked before each check; false switches the checks off.
using EnabledFunc = std::function<bool(const Context&)>;
// Called with a newer version than the running one, once per version.
using NewerFunc = std::function<void(const std::string& version)>;

struct Status {
  std::string Current;
  std::string State;  // kStateOK, kStateUnavailable or kStateDisabled
  // Filled only from a release read at most seven days ago.
  std::string Latest;
  std::optional<Instant> PublishedAt;
  std::string ReleaseNotesURL;
  std::optional<Instant> CheckedAt;
  bool UpdateAvailable = false;
  std::string DownloadURL;
  std::string HowToUpdate;
  bool CheckEnabled = false;
  // Checks run, no release is known yet and the last attempt did not fail.
  bool Pending = false;
  std::optional<Instant> LastAttemptAt;
  std::string OS;
  std::string Arch;
};

class Service {
 public:
  // kind: "binary" (also for an empty text), "desktop" or "docker". Missing collaborators:
  // the system clock, checks enabled, no callback, the discarding logger.
  Service(Fetcher fetcher, std::string current, std::string kind, std::string os, std::string arch,
          std::shared_ptr<clock::Clock> clock, EnabledFunc enabled, NewerFunc on_newer, std::shared_ptr<Logger> log);

  // "updates.check": every 60 s and at start, 30 s per run, calling Refresh.
  std::vector<jobs::Job> Jobs();

  // The periodic check: fetches only when due, 24 h after the last success and 1 h after a
  // failure; a fetch in flight is left alone.
  void Refresh(const Context& ctx);

  // Fetches unless a fetch runs (then waits for it or the end of ctx) or the last attempt is
  // less than 60 s old; then the status.
  update::Status Check(const Context& ctx);

  // For a person at the panel who may configure an establishment: auth::ErrUnauthenticated
  // without a principal, auth::ErrForbidden for anyone else (API keys included).
  update::Status Status(const Context& ctx, const auth::Principal* p);
  // Check for such a person; a fetch it starts runs to its end even if the caller goes away.
  update::Status CheckNow(const Context& ctx, const auth::Principal* p);

 private:
  bool Active(const Context& ctx, bool* enabled = nullptr) const;
  // Runs one fetch with fetch_ctx on this thread when none is in flight and due says so at
  // the last attempt; otherwise waits for the one in flight (when wait) until wait_ctx ends.
  void FetchOrWait(const Context& wait_ctx, const Context& fetch_ctx, bool wait,
                   const std::function<bool(Instant now)>& due);
  // Checks asked for (Check, CheckNow): at most one attempt a minute. Under mu_.
  bool OnDemandDue(Instant now) const;
  update::Status Snapshot(const Context& ctx);

  Fetcher fetcher_;
  std::string current_;
  std::string kind_;
  std::string os_;
  std::string arch_;
  std::shared_ptr<clock::Clock> clock_;
  EnabledFunc enabled_;
  NewerFunc on_newer_;
  std::shared_ptr<Logger> log_;

  std::mutex mu_;
  std::condition_variable_any done_;
  bool in_flight_ = false;
  std::optional<Instant> last_attempt_;
  bool last_failed_ = false;
  std::optional<releasefeed::Release> release_;
  Instant checked_at_{};
  std::string announced_;
};

std::shared_ptr<Service> NewService(Fetcher fetcher, std::string current, std::string kind, std::string os,
                                    std::string arch, std::shared_ptr<clock::Clock> clock, EnabledFunc enabled,
                                    NewerFunc on_newer, std::shared_ptr<Logger> log);

}  // namespace velmora::update
