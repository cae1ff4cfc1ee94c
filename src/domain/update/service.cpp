/*
 * Decides when the release feed is read, keeps the outcome under mu_ and builds the status answers
 * from it. Refresh, Check and CheckNow differ in when they count a fetch as due and whether they
 * wait, but share FetchOrWait, which drops the lock while the feed is read and relies on
 * in_flight_ to hold back a second fetch. Snapshot then turns the kept state into an answer, so a
 * failed or skipped fetch still gives one.
 */
#include "domain/update/service.h"

#include "domain/auth/auth.h"

namespace velmora::update {

namespace {

using namespace std::chrono_literals;

constexpr auto kOnDemandEvery = 60s;
constexpr auto kAfterSuccess = 24h;
// Counted from the start of the failed attempt, while kAfterSuccess counts from the end of the
// good one.
constexpr auto kAfterFailure = 1h;
constexpr auto kFreshFor = 24h * 7;
constexpr auto kFetchTimeout = 30s;

// One grant with the permission is enough, whatever it covers; a principal without grants falls
// through to ErrForbidden.
void Admit(const auth::Principal* p) {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  if (p->Kind != auth::KindUser || p->TOTPEnrolmentRequired) throw auth::ErrForbidden;
  for (const auto& g : p->Grants) {
    if (auth::RoleHas(g.Role, "establishment.configure")) return;
  }
  throw auth::ErrForbidden;
}

}  // namespace

// clock_ and log_ get defaults here and are used unchecked later; fetcher_, enabled_ and on_newer_
// may stay empty and are tested before use.
Service::Service(Fetcher fetcher, std::string current, std::string kind, std::string os, std::string arch,
                 std::shared_ptr<clock::Clock> clock, EnabledFunc enabled, NewerFunc on_newer,
                 std::shared_ptr<Logger> log)
    : fetcher_(std::move(fetcher)),
      current_(std::move(current)),
      kind_(kind.empty() ? std::string(kKindBinary) : std::move(kind)),
      os_(std::move(os)),
      arch_(std::move(arch)),
      clock_(clock ? std::move(clock) : clock::System()),
      enabled_(std::move(enabled)),
      on_newer_(std::move(on_newer)),
      log_(log ? std::move(log) : DiscardLogger()) {}

std::shared_ptr<Service> NewService(Fetcher fetcher, std::string current, std::string kind, std::string os,
                                    std::string arch, std::shared_ptr<clock::Clock> clock, EnabledFunc enabled,
                                    NewerFunc on_newer, std::shared_ptr<Logger> log) {
  return std::make_shared<Service>(std::move(fetcher), std::move(current), std::move(kind), std::move(os),
                                   std::move(arch), std::move(clock), std::move(enabled), std::move(on_newer),
                                   std::move(log));
}

// The job captures a bare this, so the service must outlive whatever runs it.
std::vector<jobs::Job> Service::Jobs() {
  // Every process: what it finds is kept in this process's memory.
  return {jobs::Job{"updates.check", 60s, true, 30s, nullptr, [this](const Context& ctx) { Refresh(ctx); }, true}};
}

bool Service::Active(const Context& ctx, bool* enabled) const {
  bool on = false;
  try {
    on = !enabled_ || enabled_(ctx);
  } catch (...) {
    on = false;  // a switch that cannot be read counts as off
  }
  // Written before the other conditions count: with the switch on but no feed, the caller gets
  // true here and false as the result.
  if (enabled != nullptr) *enabled = on;
  return on && fetcher_ && releasefeed::IsRelease(current_);
}

void Service::FetchOrWait(const Context& wait_ctx, const Context& fetch_ctx, bool wait,
                          const std::function<bool(Instant now)>& due) {
  {
    std::unique_lock lock(mu_);
    if (in_flight_) {
      if (!wait) return;
      // The 50 ms limit makes the loop look at wait_ctx again even without a signal. A waiter does
      // not fetch for itself afterwards, even if that fetch failed.
      auto token = wait_ctx.StopToken();
      while (in_flight_ && !wait_ctx.Done()) done_.wait_for(lock, token, 50ms, [&] { return !in_flight_; });
      return;
    }
    const Instant now = clock_->Now();
    // due runs with mu_ held, so it may read the guarded fields but must not lock.
    if (!due(now)) return;
    in_flight_ = true;
    last_attempt_ = now;
  }

  std::optional<releasefeed::Release> got;
  std::exception_ptr failure;
  try {
    got = fetcher_(fetch_ctx);
  } catch (...) {
    // Caught so that in_flight_ is reset below; left set, it would block every later fetch.
    failure = std::current_exception();
  }
  std::string announce;
  {
    std::lock_guard lock(mu_);
    in_flight_ = false;
    last_failed_ = !got;
    if (got) {
      checked_at_ = clock_->Now();
      if (releasefeed::CompareVersions(got->Version, current_) > 0 && got->Version != announced_) {
        announced_ = announce = got->Version;
      }
      release_ = std::move(got);
    }
  }
  done_.notify_all();
  if (failure) log_->Debug("update check failed", {{"error", failure}});
  // Runs without mu_, so the callback may call back into this service.
  if (!announce.empty()) {
    log_->Info("a new Velmora version is available", {{"current", current_}, {"latest", announce}});
    if (on_newer_) on_newer_(announce);
  }
}

bool Service::OnDemandDue(Instant now) const { return !last_attempt_ || now - *last_attempt_ >= kOnDemandEvery; }

void Service::Refresh(const Context& ctx) {
  if (!Active(ctx)) return;
  FetchOrWait(ctx, ctx, false, [this](Instant now) {
    if (!last_attempt_) return true;
    // Must come before the success rule: after a success at 0 h and a failure at 24 h, checked_at_
    // is still 0 h, and that rule would allow a fetch on every run.
    if (last_failed_) return now - *last_attempt_ >= kAfterFailure;
    return now - checked_at_ >= kAfterSuccess;
  });
}

Status Service::Check(const Context& ctx) {
  if (Active(ctx)) {
    FetchOrWait(ctx, ctx, true, [this](Instant now) { return OnDemandDue(now); });
  }
  return Snapshot(ctx);
}

Status Service::Status(const Context& ctx, const auth::Principal* p) {
  Admit(p);
  return Snapshot(ctx);
}

Status Service::CheckNow(const Context& ctx, const auth::Principal* p) {
  Admit(p);
  if (Active(ctx)) {
    // The caller may go away; the fetch it started still ends and is kept.
    auto [fetch_ctx, release] = WithTimeout(WithoutCancel(ctx), kFetchTimeout);
    FetchOrWait(ctx, fetch_ctx, true, [this](Instant now) { return OnDemandDue(now); });
    release();
  }
  return Snapshot(ctx);
}

Status Service::Snapshot(const Context& ctx) {
  bool enabled = false;
  // Asked before locking, so the enabled_ callback does not run under mu_.
  const bool active = Active(ctx, &enabled);
  std::lock_guard lock(mu_);
  update::Status s;
  s.Current = current_;
  s.State = !active ? kStateDisabled : (last_failed_ ? kStateUnavailable : kStateOK);
  s.HowToUpdate = kind_;
  s.CheckEnabled = enabled;
  s.Pending = active && !release_ && !last_failed_;
  s.LastAttemptAt = last_attempt_;
  s.OS = os_;
  s.Arch = arch_;
  // An older release is hidden, not dropped, so Pending stays false.
  if (release_ && clock_->Now() - checked_at_ <= kFreshFor) {
    const auto& r = *release_;
    s.Latest = r.Version;
    s.PublishedAt = r.PublishedAt;
    s.ReleaseNotesURL = r.ReleaseNotesURL;
    s.CheckedAt = checked_at_;
    s.UpdateAvailable = releasefeed::CompareVersions(r.Version, current_) > 0;
    if (kind_ != kKindDocker) {
      const std::string edition = kind_ == kKindDesktop ? "desktop" : "server";
      for (const auto& f : r.Files) {
        if (f.Edition == edition && f.OS == os_ && f.Arch == arch_) {
          s.DownloadURL = f.URL;
          break;
        }
      }
      if (s.DownloadURL.empty()) s.DownloadURL = r.DownloadPage.empty() ? std::string(kDownloadPage) : r.DownloadPage;
    }
  }
  return s;
}

}  // namespace velmora::update
