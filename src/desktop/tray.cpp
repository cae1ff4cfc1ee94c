/*
 * Drives a tray menu beside a headless UI, on the calling thread with Run or on its own thread
 * with StartExternal. A menu that arrives before the tray is ready waits in pending_ until OnReady
 * applies it; SetMenu applies later ones directly. mu_ guards this state and is released before a
 * click handler runs, so a handler may call SetMenu.
 */
#include "desktop/tray.h"

#include <future>
#include <set>
#include <thread>

namespace velmora::desktop {

TrayUI::~TrayUI() {
  tray_->Quit();
  std::vector<std::thread> listeners;
  {
    std::lock_guard lock(mu_);
    listeners.swap(listeners_);
  }
  // Joined without mu_, because a listener takes it to look up its handler and could otherwise
  // deadlock.
  for (auto& t : listeners) t.join();
  if (external_.joinable()) external_.join();
}

void TrayUI::Quit() {
  headless_->Quit();
  tray_->Quit();
}

void TrayUI::Run(const Context& ctx, const std::vector<MenuItem>& menu) {
  {
    std::lock_guard lock(mu_);
    pending_ = menu;
  }
  // The headless side's wait ends with Quit or ctx; either ends the tray loop too.
  std::thread watch([this, ctx] {
    headless_->Run(ctx, {});
    tray_->Quit();
  });
  tray_->Run([this] { OnReady(); });
  // If the tray loop ended by itself, this ends the headless wait so that join can return.
  headless_->Quit();
  watch.join();
}

void TrayUI::OnReady() {
  tray_->SetTooltip("Velmora");
  std::lock_guard lock(mu_);
  ready_ = true;
  Apply(pending_);
}

void TrayUI::SetMenu(const std::vector<MenuItem>& menu) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (!ready_) {
    pending_ = menu;
    return;
  }
  Apply(menu);
}

// Callers hold mu_. Items are never removed: one missing from the menu is hidden, and shown again
// when its ID returns.
void TrayUI::Apply(const std::vector<MenuItem>& menu) {
  if (stopped_) return;
  std::set<std::string> present;
  for (const auto& m : menu) {
    present.insert(m.ID);
    handlers_[m.ID] = m.OnClick;
    auto it = items_.find(m.ID);
    if (it == items_.end()) {
      if (m.ID == "restore" || m.ID == "quit") tray_->AddSeparator();
      auto item = tray_->AddItem(m.Label, m.Checkbox, m.Checked);
      it = items_.emplace(m.ID, item).first;
      // Started once per item; the handler is looked up by ID at each click, so a later menu can
      // swap it.
      listeners_.emplace_back([this, id = m.ID, item] {
        while (item->NextClick()) {
          std::function<void()> f;
          {
            std::lock_guard lock(mu_);
            f = handlers_[id];
          }
          if (f) f();
        }
      });
    }
    auto& item = it->second;
    item->SetTitle(m.Label);
    if (m.Checkbox) item->SetChecked(m.Checked);
    item->SetEnabled(!m.Disabled);
    item->SetVisible(true);
  }
  for (auto& [id, item] : items_) {
    if (!present.contains(id)) item->SetVisible(false);
  }
}

void TrayUI::MenuAction(const std::string& id) {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    if (auto it = handlers_.find(id); it != handlers_.end()) {
      f = it->second;
    } else {
      for (const auto& m : pending_) {
        if (m.ID == id) f = m.OnClick;
      }
    }
  }
  if (f) f();
}

std::function<void()> TrayUI::StartExternal(const std::vector<MenuItem>& menu) {
  {
    std::lock_guard lock(mu_);
    pending_ = menu;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future().share();
  external_ = std::thread([this, done] {
    tray_->Run([this] { OnReady(); });
    done->set_value();
  });
  // Captures no this, and waits at most 2 s for the tray loop to end.
  return [tray = tray_, finished] {
    tray->Quit();
    finished.wait_for(std::chrono::seconds(2));
  };
}

void TrayUI::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

}  // namespace velmora::desktop
