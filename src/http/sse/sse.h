#pragma once
// The live event stream of the manager panels: server-sent events over a detached answer, and
// the replay bus that lets a panel that reconnects catch up on what it missed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "domain/event/bus.h"
#include "http/api/http.h"

namespace velmora::http::sse {

class Replayer {
 public:
  virtual ~Replayer() = default;
  // The recorded events of the establishment that came after the event last_id, oldest first;
  // nullopt when last_id is empty or not (any longer) recorded.
  virtual std::optional<std::vector<event::Event>> Since(const std::string& establishment_id,
                                                         const std::string& last_id) const = 0;
};

// Wraps the application's event bus: records the newest events of every establishment in a ring
// before forwarding them unchanged.
class ReplayBus final : public event::EventBus, public Replayer {
 public:
  static constexpr std::size_t kDefaultSize = 512;

  // size below 1 counts as 1.
  explicit ReplayBus(std::shared_ptr<event::EventBus> inner, std::size_t size = kDefaultSize);

  // Events without an id or an establishment are forwarded but not recorded.
  void Publish(const Context& ctx, const event::Event& e) override;
  event::Subscription Subscribe(const Context& ctx, const std::string& establishment_id) override;
  std::optional<std::vector<event::Event>> Since(const std::string& establishment_id,
                                                 const std::string& last_id) const override;

 private:
  struct Ring {
    std::vector<event::Event> buf;  // grows to size, then wraps
    std::size_t next = 0;           // slot of the next event once full
  };
  std::shared_ptr<event::EventBus> inner_;
  std::size_t size_;
  mutable std::mutex mu_;
  std::map<std::string, Ring, std::less<>> rings_;
};

struct Options {
  std::shared_ptr<event::EventBus> Bus;
  // Interval of the ": ping" comments; zero or less: 25 s.
  std::chrono::steady_clock::duration Heartbeat{};
  // Deadline of each frame; zero or less: 10 s.
  std::chrono::steady_clock::duration WriteTimeout{};
  std::shared_ptr<Logger> Log;  // nullptr: nothing is logged
  // nullptr: the bus, when it replays.
  std::shared_ptr<Replayer> Replay;
};

class Server {
 public:
  explicit Server(Options options);

  // Opens the establishment's stream: subscribes, sends the headers and the opening frame, the
  // events after the request's Last-Event-ID, then every live event and a heartbeat, until the
  // client leaves or falls behind, a write fails or the server stops. Returns at once: the answer
  // goes on detached from the worker. Throws "sse: subscribe: <cause>" before anything is sent,
  // and "sse: streaming not supported" when the writer cannot detach.
  void Serve(api::ResponseWriter& w, api::Request& r, const std::string& establishment_id);

  // Streams this server dropped (lagging, write failure) while their client was still there.
  std::uint64_t Disconnected() const { return shared_->disconnected.load(); }

  struct Shared {
    std::shared_ptr<Logger> log;
    std::atomic<std::uint64_t> disconnected{0};
  };

 private:
  Options options_;
  std::shared_ptr<Shared> shared_;
};

// The frame of one event: "id: ...\nevent: <topic>\ndata: <message JSON>\n\n".
std::string EventFrame(const event::Event& e);

}  // namespace velmora::http::sse
