// What HTTP/1.1 and HTTP/2 share: the writer a handler answers through, and the answer of a
// handler that detached, both driving an Exchange on its strand.
#include "http/server/internal.h"

#include <future>

#include "core/blocking.h"

namespace velmora::http::server {

namespace {

// Called from a worker: runs start on the exchange's strand and waits for its completion.
bool WriteFromWorker(const std::shared_ptr<Exchange>& x, std::function<void(Exchange::Completion)> start) {
  std::promise<bool> done;
  auto fut = done.get_future();
  net::post(x->Strand(), [start = std::move(start), &done]() mutable {
    start([&done](bool ok) { done.set_value(ok); });
  });
  WillBlock();
  return fut.get();
}

// The bridge between a handler on a worker thread and the connection's strand.
class Writer final : public api::ResponseWriter {
 public:
  explicit Writer(std::shared_ptr<Exchange> c) : conn_(std::move(c)) {}
  api::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (aborted_) return;
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  void Flush() override;
  void Abort() override {
    aborted_ = true;
    body_.clear();
  }
  bool ClientGone() const override;
  std::shared_ptr<api::Stream> Detach(Head head = Head::Now) override;
  // After the handler returned: the whole answer, or the stream's end.
  void Finish();

 private:
  std::shared_ptr<Exchange> conn_;
  api::Headers headers_;
  int status_ = 0;
  std::string body_;
  bool streaming_ = false;
  bool failed_ = false;
  bool detached_ = false;
  bool aborted_ = false;
};

std::shared_ptr<api::Stream> Writer::Detach(Head head) {
  if (streaming_ || detached_) return nullptr;
  detached_ = true;
  auto s = std::make_shared<DetachedStream>(conn_, status_ == 0 ? 200 : status_, headers_, std::move(body_),
                                            conn_->WriteTimeout(), head == Head::Held);
  body_.clear();
  conn_->Post([c = conn_, s] { c->Adopt(s); });
  return s;
}

void Writer::Flush() {
  if (failed_ || aborted_) return;
  if (!streaming_) {
    streaming_ = true;
    int status = status_ == 0 ? 200 : status_;
    auto headers = headers_;
    failed_ = !WriteFromWorker(
        conn_, [c = conn_, status, headers](Exchange::Completion done) { c->SendStreamHeader(status, headers, done); });
  }
  if (failed_ || body_.empty()) return;
  auto chunk = std::make_shared<std::string>(std::move(body_));
  body_.clear();
  failed_ = !WriteFromWorker(conn_, [c = conn_, chunk](Exchange::Completion done) { c->SendChunk(chunk, false, done); });
}

bool Writer::ClientGone() const { return failed_ || conn_->Gone(); }

void Writer::Finish() {
  if (detached_) return;  // the stream owns the rest of the answer
  if (aborted_) {
    // No last chunk, or no answer at all: the client must not take what it got for the whole.
    conn_->Post([c = conn_] { c->Done(false); });
    return;
  }
  if (streaming_) {
    Flush();
    bool ok = !failed_ &&
              WriteFromWorker(conn_, [c = conn_](Exchange::Completion done) { c->SendChunk(nullptr, true, done); });
    (void)ok;
    conn_->Post([c = conn_] { c->Done(false); });
    return;
  }
  int status = status_ == 0 ? 200 : status_;
  // Dispatched: on a free strand the answer goes out from this thread at once.
  conn_->Dispatch([c = conn_, status, h = std::move(headers_), b = std::move(body_)]() mutable {
    c->Answer(status, std::move(h), std::move(b));
  });
}

}  // namespace

void RunExchange(Server::Impl& srv, std::shared_ptr<Exchange> x, api::Request& req) {
  Writer w(std::move(x));
  try {
    srv.handler(w, req);
  } catch (const std::exception& e) {
    // The recovery middleware answers first; this is the last line of defence.
    srv.log->Error("http: handler failed", {{"error", e.what()}, {"path", req.path}});
  }
  w.Finish();
}

DetachedStream::DetachedStream(std::shared_ptr<Exchange> c, int status, api::Headers headers, std::string first,
                               Duration timeout, bool held)
    : conn_(std::move(c)), status_(status), headers_(std::move(headers)), timeout_(timeout), held_(held) {
  if (!first.empty()) queue_.push_back({std::move(first), {}});
}

void DetachedStream::Write(std::string data, std::function<void(bool)> done) {
  conn_->Post([self = shared_from_this(), data = std::move(data), done = std::move(done)]() mutable {
    if (self->finished_ || self->closing_) {
      if (done) done(false);
      return;
    }
    self->held_ = false;
    self->queue_.push_back({std::move(data), std::move(done)});
    self->Pump();
  });
}

void DetachedStream::Reply(int status, api::Headers headers, std::string body) {
  conn_->Post([self = shared_from_this(), status, headers = std::move(headers), body = std::move(body)]() mutable {
    if (self->finished_ || self->head_started_ || self->closing_) return;
    self->ending_ = true;
    self->status_ = status;
    for (const auto& [k, v] : headers.Lines()) self->headers_.Set(k, v);
    auto replaced = std::move(self->queue_);
    self->queue_.clear();
    for (auto& w : replaced) {
      if (w.done) w.done(false);
    }
    if (!body.empty()) self->queue_.push_back({std::move(body), {}});
    self->closing_ = true;
    self->Pump();
  });
}

void DetachedStream::Close() {
  ending_ = true;
  conn_->Post([self = shared_from_this()] {
    self->closing_ = true;
    self->Pump();
  });
}

void DetachedStream::OnClose(std::function<void()> fn) {
  conn_->Post([self = shared_from_this(), fn = std::move(fn)]() mutable {
    if (self->finished_) {
      fn();
    } else {
      self->on_close_.push_back(std::move(fn));
    }
  });
}

void DetachedStream::Post(std::function<void()> fn) {
  conn_->Post([self = shared_from_this(), fn = std::move(fn)] {
    if (!self->finished_) fn();
  });
}

std::function<void()> DetachedStream::After(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<Timer>(conn_->Strand());
  conn_->Post([self = shared_from_this(), t, d, fn = std::move(fn)]() mutable {
    if (self->finished_ || t->cancelled) return;
    self->timers_.insert(t);
    t->timer.expires_after(d);
    t->timer.async_wait([self, t, fn = std::move(fn)](beast::error_code ec) {
      self->timers_.erase(t);
      if (ec || t->cancelled || self->finished_) return;
      fn();
    });
  });
  // dispatch: a cancel from inside the strand takes effect before any timer handler queued.
  return [weak = std::weak_ptr<DetachedStream>(weak_from_this()), tw = std::weak_ptr<Timer>(t)] {
    auto self = weak.lock();
    if (!self) return;
    net::dispatch(self->conn_->Strand(), [tw] {
      if (auto t = tw.lock()) {
        t->cancelled = true;
        t->timer.cancel();
      }
    });
  };
}

void DetachedStream::SetWriteTimeout(Duration d) {
  conn_->Post([self = shared_from_this(), d] { self->timeout_ = d; });
}

void DetachedStream::Work(std::function<void()> fn) {
  conn_->Work([self = shared_from_this(), fn = std::move(fn)] {
    if (!self->ending_.load()) fn();
  });
}

void DetachedStream::Finish(bool connection_closed, bool graceful) {
  if (finished_) return;
  finished_ = true;
  ending_ = true;
  auto queued = std::move(queue_);
  queue_.clear();
  for (auto& w : queued) {
    if (w.done) w.done(false);
  }
  for (const auto& t : timers_) {
    t->cancelled = true;
    t->timer.cancel();
  }
  timers_.clear();
  auto callbacks = std::move(on_close_);
  on_close_.clear();
  for (auto& fn : callbacks) fn();
  if (!connection_closed) conn_->StreamEnded(graceful);
}

void DetachedStream::Pump() {
  if (finished_ || writing_) return;
  auto self = shared_from_this();
  if (!head_sent_) {
    if (held_ && !closing_) return;
    head_started_ = true;
    writing_ = true;
    conn_->SendStreamHeader(status_, headers_, [self](bool ok) {
      self->writing_ = false;
      self->head_sent_ = true;
      if (!ok || self->conn_->Head()) return self->Finish(false);
      self->Pump();
    }, /*keep=*/true);
    return;
  }
  if (!queue_.empty()) {
    // What piled up while the last write was out goes as one chunk.
    auto chunk = std::make_shared<std::string>();
    std::vector<std::function<void(bool)>> dones;
    for (auto& w : queue_) {
      chunk->append(w.data);
      if (w.done) dones.push_back(std::move(w.done));
    }
    queue_.clear();
    writing_ = true;
    conn_->SendChunk(chunk, false, [self, dones = std::move(dones)](bool ok) {
      self->writing_ = false;
      // Completions first, so a writer learns of its failure before the request ends.
      for (const auto& d : dones) d(ok);
      if (!ok) return self->Finish(false);
      self->Pump();
    }, timeout_);
    return;
  }
  if (closing_) {
    writing_ = true;
    conn_->SendChunk(nullptr, true, [self](bool ok) {
      self->writing_ = false;
      self->Finish(false, ok);
    }, timeout_);
  }
}

}  // namespace velmora::http::server
