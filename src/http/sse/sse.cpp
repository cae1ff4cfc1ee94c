#include "http/sse/sse.h"

#include <nlohmann/json.hpp>

#include <set>

#include "errors/errors.h"

namespace velmora::http::sse {

using namespace std::chrono_literals;

namespace {

std::string WithoutLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

constexpr std::string_view kOpening = "retry: 5000\n: connected\n\n";
constexpr std::string_view kResumeUnavailable = ": resume unavailable\n\n";
constexpr std::string_view kPing = ": ping\n\n";

}  // namespace

std::string EventFrame(const event::Event& e) {
  auto msg = event::ToStreamMessage(e);
  nlohmann::ordered_json j = msg;
  return "id: " + WithoutLineBreaks(e.ID) + "\nevent: " + WithoutLineBreaks(msg.Topic) + "\ndata: " + j.dump() +
         "\n\n";
}

ReplayBus::ReplayBus(std::shared_ptr<event::EventBus> inner, std::size_t size)
    : inner_(std::move(inner)), size_(size == 0 ? 1 : size) {}

void ReplayBus::Publish(const Context& ctx, const event::Event& e) {
  if (!e.ID.empty() && !e.EstablishmentID.empty()) {
    std::lock_guard lock(mu_);
    auto& ring = rings_[e.EstablishmentID];
    if (ring.buf.size() < size_) {
      ring.buf.push_back(e);
    } else {
      ring.buf[ring.next] = e;
      ring.next = (ring.next + 1) % size_;
    }
  }
  // Recorded first: a subscriber that sees the event can always find it for a replay.
  inner_->Publish(ctx, e);
}

event::Subscription ReplayBus::Subscribe(const Context& ctx, const std::string& establishment_id) {
  return inner_->Subscribe(ctx, establishment_id);
}

std::optional<std::vector<event::Event>> ReplayBus::Since(const std::string& establishment_id,
                                                          const std::string& last_id) const {
  if (last_id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = rings_.find(establishment_id);
  if (it == rings_.end()) return std::nullopt;
  const auto& ring = it->second;
  std::size_t n = ring.buf.size();
  // Position k in arrival order; the oldest sits at next once the ring wrapped.
  auto at = [&](std::size_t k) -> const event::Event& { return ring.buf[(ring.next + k) % n]; };
  for (std::size_t k = n; k-- > 0;) {
    if (at(k).ID == last_id) {
      std::vector<event::Event> out;
      out.reserve(n - k - 1);
      for (std::size_t m = k + 1; m < n; ++m) out.push_back(at(m));
      return out;
    }
  }
  return std::nullopt;
}

namespace {

// One open stream. Everything after Start runs in the detached answer's sequence.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Server::Shared> shared, std::shared_ptr<api::Stream> out, event::Subscription sub,
         Context ctx, std::string establishment_id, std::chrono::steady_clock::duration heartbeat)
      : shared_(std::move(shared)), out_(std::move(out)), sub_(std::move(sub)), events_(sub_.Events()),
        ctx_(std::move(ctx)), establishment_id_(std::move(establishment_id)), heartbeat_(heartbeat) {}

  void Start(std::string first, std::set<std::string> replayed) {
    replayed_ = std::move(replayed);
    auto self = shared_from_this();
    out_->OnClose([self] { self->End(); });
    WriteFrame(std::move(first));
    Tick();
    // Runs on the publisher's thread: it only schedules the work, and holds no strong reference
    // to the stream, so the stream is never destroyed there.
    events_->SetListener([out = out_, weak = weak_from_this()] {
      out->Post([weak] {
        if (auto s = weak.lock()) s->Next();
      });
    });
  }

 private:
  void Tick() {
    if (ended_) return;
    cancel_tick_ = out_->After(heartbeat_, [self = shared_from_this()] {
      if (self->ended_) return;
      self->ping_due_ = true;
      self->Next();
      self->Tick();
    });
  }

  // The next frame, once the one before is out: a client that stops reading leaves its events
  // in the subscription's bounded queue, where the lag rule sees them.
  void Next() {
    if (ended_ || writing_) return;
    // Dropped by the bus for falling behind: what is left in the queue is not all, and the client
    // resumes from the last frame it got.
    if (sub_.Lagged()) {
      Drop("lagging");
      return End();
    }
    if (ping_due_) {
      ping_due_ = false;
      WriteFrame(std::string(kPing));
      return;
    }
    while (auto e = events_->TryReceive()) {
      auto cap = events_->Capacity();
      if (cap > 1 && events_->Len() >= cap - 1) {
        Drop("lagging");
        return End();
      }
      if (replayed_.erase(e->ID) > 0) continue;  // already sent by the replay
      std::string frame;
      try {
        frame = EventFrame(*e);
      } catch (const std::exception&) {
        Drop("write_error");
        return End();
      }
      WriteFrame(std::move(frame));
      return;
    }
    if (events_->Closed()) End();
  }

  void WriteFrame(std::string bytes) {
    writing_ = true;
    out_->Write(std::move(bytes), [self = shared_from_this()](bool ok) {
      self->writing_ = false;
      if (!ok) {
        self->Drop("write_error");
        return self->End();
      }
      self->Next();
    });
  }

  void Drop(std::string_view reason) {
    if (ended_ || ctx_.Done()) return;  // the client left by itself
    ++shared_->disconnected;
    if (shared_->log) {
      shared_->log->Debug("sse client disconnected", {{"establishment_id", establishment_id_}, {"reason", reason}});
    }
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    if (cancel_tick_) cancel_tick_();
    sub_.Cancel();
    out_->Close();
  }

  std::shared_ptr<Server::Shared> shared_;
  std::shared_ptr<api::Stream> out_;
  event::Subscription sub_;
  std::shared_ptr<event::EventChannel> events_;
  Context ctx_;
  std::string establishment_id_;
  std::chrono::steady_clock::duration heartbeat_;
  std::set<std::string> replayed_;
  std::function<void()> cancel_tick_;
  bool writing_ = false;
  bool ping_due_ = false;
  bool ended_ = false;
};

}  // namespace

Server::Server(Options options) : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  if (options_.Heartbeat <= std::chrono::steady_clock::duration::zero()) options_.Heartbeat = 25s;
  if (options_.WriteTimeout <= std::chrono::steady_clock::duration::zero()) options_.WriteTimeout = 10s;
  if (!options_.Replay) options_.Replay = std::dynamic_pointer_cast<Replayer>(options_.Bus);
  shared_->log = options_.Log;
}

void Server::Serve(api::ResponseWriter& w, api::Request& r, const std::string& establishment_id) {
  event::Subscription sub;
  try {
    sub = options_.Bus->Subscribe(r.ctx, establishment_id);
  } catch (const std::exception&) {
    errors::Rethrow("sse: subscribe");
  }
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-store");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  auto out = w.Detach();
  if (!out) throw errors::Error("sse: streaming not supported");
  out->SetWriteTimeout(options_.WriteTimeout);

  // Looked up after subscribing, so that nothing published in between is lost; what arrives
  // twice (in the ring and on the subscription) is sent once.
  std::string first(kOpening);
  std::set<std::string> replayed;
  auto last_id = WithoutLineBreaks(r.headers.Get("Last-Event-ID").value_or(""));
  if (!last_id.empty() && options_.Replay) {
    if (auto missed = options_.Replay->Since(establishment_id, last_id)) {
      for (const auto& e : *missed) {
        try {
          first += EventFrame(e);
        } catch (const std::exception&) {
          break;  // the replay ends; live events follow
        }
        replayed.insert(e.ID);
      }
    } else {
      first += kResumeUnavailable;
    }
  }
  auto s = std::make_shared<Stream>(shared_, out, std::move(sub), r.ctx, establishment_id, options_.Heartbeat);
  out->Post([s, first = std::move(first), replayed = std::move(replayed)]() mutable {
    s->Start(std::move(first), std::move(replayed));
  });
}

}  // namespace velmora::http::sse
