/*
 * Carries out the launcher's requests by logging them and, when a browser is allowed, passing them
 * to the desktop's openers. OpenURL picks the path: a plain address goes straight to the opener,
 * while one with a fragment goes through a forwarding page on disk, with a hint in the log when no
 * browser can be used. mu_ guards the last panel address and the quit flag that Run waits on.
 */
#include "desktop/ui.h"

#include <filesystem>

#include "core/html_escape.h"
#include "core/private_file.h"
#include "desktop/files.h"
#include "desktop/open.h"

namespace velmora::desktop {

namespace fs = std::filesystem;

namespace {

// Where a user without a browser finds the one-time token, and the call that finishes the first
// run; the token itself stays off a terminal others may read.
void FirstRunHint(Logger& log, const std::string& dataDir, std::string_view page) {
  // Without "/admin/" in the page, find returns npos and the whole address becomes the base.
  const auto base = page.substr(0, page.find("/admin/"));
  log.Info("velmora desktop: first run not finished: the one-time setup token is open_url's #token= in the "
           "instance file; send it as setup_token with the first owner to the first-run address",
           {{"instance_file", (fs::path(dataDir) / "instance.json").string()},
            {"first_run", "POST " + std::string(base) + "/api/desktop/v1/first-run"}});
}

}  // namespace

std::string HTMLEscape(std::string_view s) { return EscapeHTML(s); }

// A null log is replaced here, so the methods use log_ without checking it.
HeadlessUI::HeadlessUI(std::shared_ptr<Logger> log, bool browser, std::string dataDir, std::string goos)
    : log_(log ? std::move(log) : DiscardLogger()), browser_(browser), data_dir_(std::move(dataDir)), goos_(std::move(goos)) {}

std::string HeadlessUI::Panel() {
  std::lock_guard lock(mu_);
  return panel_;
}

void HeadlessUI::OpenURL(const std::string& url) {
  {
    std::lock_guard lock(mu_);
    panel_ = url;
  }
  // The log gets only the part before the fragment, which may hold the token; with no '#', npos
  // makes substr keep the whole address.
  const auto hash = url.find('#');
  log_->Info("velmora desktop: panel", {{"url", url.substr(0, hash)}});
  if (hash == std::string::npos || data_dir_.empty()) {
    if (browser_) desktop::OpenURL(goos_, url);
    return;
  }
  const auto page = url.substr(0, hash);
  if (!browser_) return FirstRunHint(*log_, data_dir_, page);
  try {
    OpenPrivately(url);
  } catch (...) {
    FirstRunHint(*log_, data_dir_, page);
    throw;
  }
}

void HeadlessUI::OpenPrivately(const std::string& url) {
  if (!IsWebLink(url)) throw ErrRefusingToOpen;
  const auto page = (fs::path(data_dir_) / kOpenPageFile).string();
  // The address lands inside two quoted attributes, where a raw quote would end the attribute
  // early.
  const auto esc = HTMLEscape(url);
  WritePrivateFile(page, "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                      "<meta http-equiv=\"refresh\" content=\"0;url=" + esc + "\"><title>Velmora</title>"
                      "<a href=\"" + esc + "\">Velmora</a>\n");
  // An opener that finds no browser (xdg-open without a display exits 3) is no browser either.
  auto no_browser = [log = log_, dir = data_dir_, panel = url.substr(0, url.find('#'))](const std::string& why) {
    log->Warn("desktop browser not opened", {{"error", why}});
    FirstRunHint(*log, dir, panel);
  };
  // The page must be written before this starts the opener. The callback holds its own copies of
  // the logger, folder and address instead of this, so it does not depend on the object's
  // lifetime.
  Start(OpenCommand(goos_, page), std::move(no_browser));
}

void HeadlessUI::OpenFolder(const std::string& path) {
  log_->Info("velmora desktop: data folder", {{"path", path}});
  if (browser_) desktop::OpenFolder(goos_, path);
}

void HeadlessUI::NotifyPage(const std::string& title, const std::string& message, const std::string& page) {
  log_->Info("velmora desktop: notification", {{"title", title}, {"message", message}});
  if (!browser_) return;
  try {
    ShowNotification(goos_, title, message, page);
  } catch (const std::exception&) {
    log_->Warn("desktop notification not shown", {{"error", std::current_exception()}});
  }
}

void HeadlessUI::Notify(const std::string& title, const std::string& message) { NotifyPage(title, message, ""); }

void HeadlessUI::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

// The end of ctx does not signal cv_, so the wait wakes every 100 ms to check it. quit_ is never
// reset, so a Quit made before Run lets it return at once.
void HeadlessUI::Run(const Context& ctx, const std::vector<MenuItem>&) {
  std::unique_lock lock(mu_);
  while (!quit_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(100));
}

}  // namespace velmora::desktop
