/*
 * Answers the control interface from a little state that a test sets: Settings follows check, and
 * Runtime follows the address last given to ServeLAN. Backup, restore and setup-token calls do
 * nothing and return empty results.
 */
#pragma once
// The desktop program's control as the assembly sees it: its settings can be switched or fail,
// and local-network mode can be on (with its address and certificate) or off.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/control/control.h"
#include "errors/errors.h"

namespace velmora::app::testing {

class FakeControl : public desktop::control::Control {
 public:
  enum class Check { On, Off, Unreadable };
  // Atomic because Settings reads it without taking mu_, so a test can switch it while another
  // thread is asking.
  std::atomic<Check> check{Check::On};

  void ServeLAN(std::string url, std::string fingerprint) {
    std::lock_guard lock(mu_);
    lan_url_ = std::move(url);
    lan_fingerprint_ = std::move(fingerprint);
  }

  desktop::control::Backup BackupNow(const Context&, std::string_view) override { return {}; }
  desktop::control::BackupList Backups(const Context&) override { return {}; }
  void ConsumeSetupToken(std::string_view, const std::function<void()>&) override {}
  meta::Runtime Runtime() override {
    auto d = std::make_shared<meta::Desktop>();
    // The same lock as in ServeLAN, so an address is never paired with another call's fingerprint.
    std::lock_guard lock(mu_);
    // The address alone decides the mode: ServeLAN with an empty url goes back to "local".
    d->Mode = lan_url_.empty() ? "local" : "lan";
    d->LANURL = lan_url_;
    d->LANFingerprint = lan_fingerprint_;
    return {.Edition = "desktop", .Desktop = d};
  }
  desktop::control::Backup ScheduleRestore(const Context&, std::string_view) override { return {}; }
  desktop::control::Settings Settings(const Context&) override {
    if (check == Check::Unreadable) throw errors::Error("settings unreadable");
    desktop::control::Settings s;
    s.UpdateCheck = check == Check::On;
    return s;
  }
  // Echoes the settings without storing them; a later Settings call still answers from check.
  desktop::control::Settings UpdateSettings(const Context&, const desktop::control::Settings& s) override { return s; }

 private:
  std::mutex mu_;
  std::string lan_url_, lan_fingerprint_;
};

}  // namespace velmora::app::testing
