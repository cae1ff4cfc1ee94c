#pragma once
// The desktop program's small files in its data folder (instance lock, instance file, launcher
// state), the loopback port it keeps, and the activation line a second start sends.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "errors/errors.h"

namespace velmora::desktop {

inline const errors::Sentinel ErrAlreadyRunning("desktop: Velmora is already running");
inline const errors::Sentinel ErrActivationRefused("desktop: activation refused");

// Creates dir and its missing parents owner-only (0700).
void MakePrivateDir(const std::string& dir);

// The value indented by two blanks, no final line feed, through WritePrivateFile (0600).
void WriteJSON0600(const std::string& path, const nlohmann::json& value);

// The exclusive lock of a data folder: velmora.lock held open under flock. The file is never
// written or removed; the lock ends with Release or with the process.
class InstanceLock {
 public:
  InstanceLock() = default;
  // Creates the folder (0700; "desktop: data dir: ..."), ErrAlreadyRunning while another
  // process holds the lock, "desktop: lock: ..." for any other failure.
  static InstanceLock Acquire(const std::string& dataDir);
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock() { Release(); }
  // Harmless when empty or repeated.
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct InstanceInfo {
  std::int64_t PID = 0;
  std::string BaseURL;
  std::string OpenURL;
  std::string ActivateAddr;   // left out when empty
  std::string ActivateToken;  // left out when empty
};

void WriteInstanceInfo(const std::string& dataDir, const InstanceInfo& info);
// The read error as it comes (a missing file included); "desktop: instance file: ..." for bad JSON.
InstanceInfo ReadInstanceInfo(const std::string& dataDir);
// The page in the data folder that forwards the browser to the first-run link.
inline constexpr std::string_view kOpenPageFile = "open-panel.html";
// Removes instance.json and the forwarding page: both carry the one-time setup token.
void RemoveInstanceInfo(const std::string& dataDir);

// The server's loopback port of the last start (state.json), 0 when unknown.
int LoadState(const std::string& dataDir);
void SaveState(const std::string& dataDir, int port);

// The preferred port when it lies in 1024..65535 and can be bound on 127.0.0.1, else one the
// system picks; the port is not held after the call. The probe reuses addresses like the
// server does, so a port the last run left in TIME_WAIT still counts as free.
int ReserveLoopbackPort(int preferred);

// The listener of activation lines: one JSON line {"token":..,"action":"show"} over loopback.
class ActivationServer {
 public:
  // "desktop: activation listener: ..." when 127.0.0.1:0 cannot be bound.
  static std::unique_ptr<ActivationServer> Listen(std::function<void()> on);
  ~ActivationServer();
  std::string Addr() const;
  const std::string& Token() const { return token_; }
  void Close();

  // Connections handled at once; a flood beyond it is closed unanswered.
  static constexpr int kMaxHandlers = 8;

 private:
  ActivationServer() = default;
  void Serve();
  void Handle(int fd);

  int fd_ = -1;
  int port_ = 0;
  std::string token_;
  std::function<void()> on_;
  std::atomic<bool> closing_{false};
  std::atomic<int> handlers_{0};
  std::thread thread_;
};

// Sends the activation line to a loopback address; ErrActivationRefused unless "ok" comes back.
void SendActivation(const Context& ctx, const std::string& addr, const std::string& token);

}  // namespace velmora::desktop
