// HTTP/2, on a TLS connection that chose "h2": one nghttp2 session on the connection's strand;
// each stream is an exchange of its own whose handler runs on the loop's workers.
#include "http/server/internal.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/text.h"

namespace velmora::http::server {

constexpr std::uint32_t kH2MaxStreams = 100;
constexpr std::int32_t kH2StreamWindow = 128 << 10;
constexpr std::int32_t kH2ConnectionWindow = 1 << 20;
constexpr std::size_t kH2WriteBatch = 64u << 10;
// Stream resets a client may cause: a burst, then so many a second.
[[maybe_unused]] constexpr std::uint64_t kH2ResetBurst = 1000, kH2ResetRate = 33;

class H2Stream;

class H2Session final : public std::enable_shared_from_this<H2Session> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit H2Session(std::shared_ptr<Connection> conn) : conn_(std::move(conn)), tick_(conn_->strand_) {}
  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  bool Start();
  // Shutdown: no new streams; the open ones finish, detached ones end now.
  void GoAway();
  // The connection closed: every stream ends with it.
  void Closed();

  // Strand only, from the streams:
  void Send();
  void AfterWrite(Exchange::Completion d) { after_write_.push_back(std::move(d)); }
  void Reset(std::int32_t id, std::uint32_t code) {
    if (dead_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    Send();
  }
  // The stream's body is no longer held: its room goes to the streams waiting for some.
  void Release(H2Stream& s);
  bool Dead() const { return dead_; }
  bool Closing() const { return goaway_; }
  nghttp2_session* Session() { return session_; }
  Connection& Conn() { return *conn_; }
  Server::Impl& Srv() { return *conn_->server_; }
  // Room for the bodies of one connection. A stream with a body is admitted once its whole body
  // (its Content-Length, else the body limit) fits beside the admitted ones, the first always;
  // until then its window stays closed, so it holds no more than the window it started with.
  // The admitted ones can always finish, so waiting ones are never stuck behind each other.
  std::size_t Budget() const { return std::max<std::size_t>(conn_->server_->options.MaxBodyBytes, 4u << 20); }

 private:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* user);
  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);

  H2Stream* Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void Read();
  void OnRead(beast::error_code ec, std::size_t n);
  void Tick();
  void Dispatch(H2Stream& s);
  bool Admit(H2Stream& s);
  // The bytes taken, applied once nghttp2 is not inside a callback: the windows open again.
  void ApplyConsumed() {
    for (const auto& c : std::exchange(consume_, {})) {
      if (c.connection) nghttp2_session_consume_connection(session_, c.connection);
      if (c.stream) nghttp2_session_consume_stream(session_, c.id, c.stream);  // refused once the stream is gone
    }
  }
  void MaybeEnd() {
    if (!dead_ && !writing_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      conn_->Close();
    }
  }

  std::shared_ptr<Connection> conn_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<Exchange::Completion> after_write_;
  struct Consumed {
    std::int32_t id;
    std::size_t connection, stream;
  };
  std::vector<Consumed> consume_;
  std::size_t reserved_ = 0;           // what the admitted streams' bodies may take
  std::deque<std::int32_t> waiting_;   // streams with a body, waiting to be admitted
  std::string out_;
  std::vector<char> in_ = std::vector<char>(16384);
  net::steady_timer tick_;
  Clock::time_point quiet_since_ = Clock::now();
  bool used_ = false;
  bool reading_ = false;
  bool receiving_ = false;
  bool writing_ = false;
  bool goaway_ = false;
  bool dead_ = false;
};

class H2Stream final : public Exchange, public std::enable_shared_from_this<H2Stream> {
 public:
  using Clock = std::chrono::steady_clock;

  H2Stream(std::shared_ptr<H2Session> session, std::int32_t id) : id_(id), session_(std::move(session)) {}

  ConnStrand& Strand() override { return session_->Conn().strand_; }
  bool Head() const override { return head_; }
  bool Gone() const override { return gone_.load(); }
  api::Stream::Duration WriteTimeout() const override { return session_->Srv().options.WriteTimeout; }
  void Work(std::function<void()> f) override { Server::Impl::Handle(session_->Conn().loop_, std::move(f)); }

  void SendStreamHeader(int status, const api::Headers& headers, Completion done, bool = false) override {
    if (!Open() || Submit(status, headers, !head_, std::nullopt) != 0) return done(false);
    if (head_) eof_ = true;
    session_->AfterWrite(std::move(done));
    session_->Send();
  }

  void SendChunk(std::shared_ptr<std::string> data, bool last, Completion done,
                 std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) override {
    if (!Open()) return done(false);
    if (head_) return done(true);  // the answer to HEAD ended with its headers
    write_timeout_ = timeout ? *timeout : WriteTimeout();
    if (!write_since_) write_since_ = Clock::now();
    queue_.push_back({data ? std::move(data) : std::make_shared<std::string>(), 0, std::move(done)});
    if (last) eof_ = true;
    if (deferred_) {
      deferred_ = false;
      nghttp2_session_resume_data(session_->Session(), id_);
    }
    session_->Send();
  }

  void Answer(int status, api::Headers headers, std::string body) override {
    if (!Open()) return;
    bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
    std::optional<std::size_t> length;
    if (bodiless) {
      headers.Del("Content-Length");
    } else if (!(head_ && headers.Get("Content-Length"))) {
      length = body.size();  // HEAD gets the length the GET would carry
    }
    bool data = !head_ && !bodiless && !body.empty();
    if (data) {
      queue_.push_back({std::make_shared<std::string>(std::move(body)), 0, {}});
      write_timeout_ = WriteTimeout();
      write_since_ = Clock::now();
    }
    eof_ = true;
    if (Submit(status, headers, data, length) != 0) return session_->Reset(id_, NGHTTP2_INTERNAL_ERROR);
    session_->Send();
  }

  void Done(bool) override {
    Cancel();
    if (Open() && !eof_) session_->Reset(id_, NGHTTP2_INTERNAL_ERROR);
  }

  void Adopt(std::shared_ptr<DetachedStream> s) override {
    detached_ = std::move(s);
    if (!Open()) {
      gone_ = true;
      std::exchange(detached_, nullptr)->Finish(true);
      return;
    }
    detached_->Start();
    if (session_->Closing()) {
      Cancel();
      detached_->Close();
    }
  }

  void StreamEnded(bool graceful) override {
    detached_.reset();
    Cancel();
    if (!graceful && Open() && !finished_) session_->Reset(id_, NGHTTP2_CANCEL);
  }

  // nghttp2's data source: what is queued, up to length bytes.
  ssize_t Fill(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    std::size_t n = 0;
    while (n < length && !queue_.empty()) {
      auto& c = queue_.front();
      auto k = std::min(length - n, c.data->size() - c.off);
      std::memcpy(buf + n, c.data->data() + c.off, k);
      n += k;
      c.off += k;
      if (c.off < c.data->size()) break;
      if (c.done) session_->AfterWrite(std::move(c.done));
      queue_.pop_front();
    }
    if (!queue_.empty()) return static_cast<ssize_t>(n);
    write_since_.reset();
    if (eof_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n > 0) return static_cast<ssize_t>(n);
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  // nghttp2 is done with the stream: a reset, the connection's end, or the answer complete.
  void OnClosed(std::uint32_t code) {
    closed_ = true;
    if (code != NGHTTP2_NO_ERROR || !finished_) gone_ = true;
    Cancel();
    if (detached_) std::exchange(detached_, nullptr)->Finish(true);
    auto queued = std::move(queue_);
    queue_.clear();
    for (auto& c : queued) {
      if (c.done) c.done(false);
    }
    if (!running_) ReleaseBody();
  }

  // Shutdown: a detached answer has only a client that would wait; it ends now.
  void EndOnShutdown() {
    if (!detached_) return;
    Cancel();
    detached_->Close();
  }

  void ReleaseBody() {
    if (reserved_ > 0 && !session_->Dead()) session_->Release(*this);
  }

  void Cancel() { cancel_(); }

  // The answer to a request refused before its handler: its status and text.
  void Refuse(int status, std::string_view text) {
    if (answered_refusal_) return;
    answered_refusal_ = true;
    api::Headers h;
    h.Set("Content-Type", "text/plain; charset=utf-8");
    Answer(status, std::move(h), std::string(text));
  }

  // Reads: on the strand, filled by the session's callbacks.
  std::int32_t id_;
  std::string method_, path_, authority_;
  api::Headers headers_;
  std::string body_;
  std::size_t header_bytes_ = 0;
  std::size_t reserved_ = 0;  // its share of the connection's room for bodies, once admitted
  std::size_t owed_ = 0;      // body bytes not yet given back to its window
  bool admitted_ = false;
  bool waiting_ = false;
  int refused_ = 0;       // the status a limit answered with, 0 while none
  bool answered_refusal_ = false;
  bool headers_done_ = false;
  bool dispatched_ = false;
  bool running_ = false;  // its handler has not returned yet
  bool head_ = false;
  bool finished_ = false;  // the last frame of the answer went out
  Clock::time_point begun_ = Clock::now();
  std::optional<Clock::time_point> write_since_;  // the oldest write not taken yet
  api::Stream::Duration write_timeout_{};
  CancelFunc cancel_;

 private:
  bool Open() const { return !closed_ && !session_->Dead(); }

  // HTTP/2 has no connection-specific headers, and its header names are lower case.
  int Submit(int status, const api::Headers& headers, bool data, std::optional<std::size_t> length) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    auto bad = [](std::string_view t) {
      return std::any_of(t.begin(), t.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    };
    for (const auto& [k, v] : headers.Lines()) {
      auto name = ToLowerASCII(k);
      if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
          name == "transfer-encoding" || name == "upgrade" || name.empty() || name[0] == ':' || bad(name) || bad(v) ||
          (length && name == "content-length")) {
        continue;
      }
      fields.emplace_back(std::move(name), v);
    }
    if (length) fields.emplace_back("content-length", std::to_string(*length));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [k, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                                std::uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
      return static_cast<H2Stream*>(src->ptr)->Fill(buf, len, flags);
    };
    return nghttp2_submit_response(session_->Session(), id_, nva.data(), nva.size(), data ? &provider : nullptr);
  }

  struct Chunk {
    std::shared_ptr<std::string> data;
    std::size_t off;
    Completion done;
  };

  std::shared_ptr<H2Session> session_;
  std::deque<Chunk> queue_;
  std::shared_ptr<DetachedStream> detached_;
  std::atomic<bool> gone_{false};
  bool eof_ = false;
  bool deferred_ = false;
  bool closed_ = false;
};

bool H2Session::Start() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  // Stream windows open only for bodies that have room (Budget), so what a connection holds is bounded.
  nghttp2_option_set_no_auto_window_update(opt, 1);
#ifdef VELMORA_NGHTTP2_RESET_RATE
  nghttp2_option_set_stream_reset_rate_limit(opt, kH2ResetBurst, kH2ResetRate);
#endif
  int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;
  const auto& o = Srv().options;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kH2StreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(o.MaxHeaderBytes)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow) != 0) {
    return false;
  }
  Tick();
  Read();
  Send();
  return true;
}

void H2Session::Read() {
  if (reading_ || dead_) return;
  reading_ = true;
  conn_->Tcp().expires_never();  // the session's own clock keeps the time-outs
  std::get<1>(conn_->stream_).async_read_some(
      net::buffer(in_), net::bind_executor(conn_->strand_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->reading_ = false;
        self->OnRead(ec, n);
      }));
}

void H2Session::OnRead(beast::error_code ec, std::size_t n) {
  if (dead_) return;
  if (ec) return conn_->Close();
  receiving_ = true;
  auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(in_.data()), n);
  receiving_ = false;
  if (rv < 0) return conn_->Close();
  ApplyConsumed();
  Send();
  if (dead_) return;
  if (nghttp2_session_want_read(session_)) return Read();
  MaybeEnd();
}

// Not from inside nghttp2's callbacks: the read that called them sends when they are done.
void H2Session::Send() {
  if (writing_ || dead_ || receiving_) return;
  out_.clear();
  while (out_.size() < kH2WriteBatch) {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return conn_->Close();
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  auto dones = std::exchange(after_write_, {});
  if (out_.empty()) {
    for (auto& d : dones) d(true);
    return MaybeEnd();
  }
  writing_ = true;
  conn_->Tcp().expires_after(Srv().options.WriteTimeout);
  net::async_write(std::get<1>(conn_->stream_), net::buffer(out_),
                   net::bind_executor(conn_->strand_, [self = shared_from_this(), dones = std::move(dones)](
                                                          beast::error_code ec, std::size_t) {
                     self->writing_ = false;
                     for (const auto& d : dones) d(!ec);
                     if (self->dead_) return;
                     if (ec) return self->conn_->Close();
                     self->Send();
                   }));
}

bool H2Session::Admit(H2Stream& s) {
  auto need = Srv().options.MaxBodyBytes;
  if (auto cl = s.headers_.Get("content-length")) {
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (ec == std::errc() && end == cl->data() + cl->size()) need = std::min(need, v);
  }
  if (reserved_ > 0 && reserved_ + need > Budget()) return false;
  reserved_ += need;
  s.reserved_ = need;
  s.admitted_ = true;
  s.waiting_ = false;
  if (s.owed_ > 0) consume_.push_back({s.id_, 0, std::exchange(s.owed_, 0)});
  return true;
}

void H2Session::Release(H2Stream& s) {
  reserved_ -= std::min(reserved_, std::exchange(s.reserved_, 0));
  while (!waiting_.empty()) {
    auto* w = Find(waiting_.front());
    if (w && w->waiting_ && !Admit(*w)) break;
    waiting_.pop_front();
  }
  // Maybe from inside a callback of nghttp2: the windows open from the strand.
  net::post(conn_->strand_, [self = shared_from_this()] {
    if (self->dead_) return;
    self->ApplyConsumed();
    self->Send();
  });
}

// Once a second: the idle connection ends; a stream whose request or answer stalls is reset.
void H2Session::Tick() {
  tick_.expires_after(std::chrono::seconds(1));
  tick_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->dead_) return;
    const auto& o = self->Srv().options;
    auto now = Clock::now();
    if (self->streams_.empty() && !self->goaway_ &&
        now - self->quiet_since_ >= (self->used_ ? std::chrono::seconds(o.IdleTimeout) : o.HeaderTimeout)) {
      self->goaway_ = true;
      nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
    }
    std::vector<std::int32_t> stalled;
    for (const auto& [id, s] : self->streams_) {
      bool reading = !nghttp2_session_get_stream_remote_close(self->session_, id);
      if ((!s->headers_done_ && now - s->begun_ >= o.HeaderTimeout) || (reading && now - s->begun_ >= o.ReadTimeout) ||
          (s->write_since_ && now - *s->write_since_ >= s->write_timeout_)) {
        stalled.push_back(id);
      }
    }
    for (auto id : stalled) nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    self->Send();
    if (!self->dead_) self->Tick();
  });
}

void H2Session::GoAway() {
  if (dead_ || goaway_) return;
  goaway_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  std::vector<std::shared_ptr<H2Stream>> open;
  for (const auto& [id, s] : streams_) open.push_back(s);
  for (const auto& s : open) s->EndOnShutdown();
  Send();
}

void H2Session::Closed() {
  if (dead_) return;
  auto open = std::exchange(streams_, {});
  for (const auto& [id, s] : open) s->OnClosed(NGHTTP2_CANCEL);
  dead_ = true;
  tick_.cancel();
  for (const auto& d : std::exchange(after_write_, {})) d(false);
}

int H2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<H2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  self.streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(self.shared_from_this(), frame->hd.stream_id);
  self.used_ = true;
  return 0;
}

int H2Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                        const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto& self = *static_cast<H2Session*>(user);
  auto* s = self.Find(frame->hd.stream_id);
  if (!s || s->refused_) return 0;
  // Counted as the header list size is (RFC 9113, 6.5.2), trailers included.
  s->header_bytes_ += namelen + valuelen + 32;
  if (s->header_bytes_ > self.Srv().options.MaxHeaderBytes) {
    s->refused_ = 431;
    s->headers_ = {};
    return 0;
  }
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not passed on
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s->method_ = std::move(v);
  } else if (n == ":path") {
    s->path_ = std::move(v);
  } else if (n == ":authority") {
    s->authority_ = std::move(v);
  } else if (n.empty() || n[0] != ':') {
    s->headers_.Add(std::string(n), std::move(v));
  }
  return 0;
}

int H2Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<H2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* s = self.Find(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) s->headers_done_ = true;
  if (s->refused_ == 431) {
    s->Refuse(431, "request header fields too large\n");
    return 0;
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !s->refused_ && !s->dispatched_) self.Dispatch(*s);
  return 0;
}

int H2Session::OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                      void* user) {
  auto& self = *static_cast<H2Session*>(user);
  auto* s = self.Find(id);
  if (!s || s->refused_ || s->dispatched_) {
    self.consume_.push_back({id, len, len});
    return 0;
  }
  if (s->body_.size() + len > self.Srv().options.MaxBodyBytes) {
    s->refused_ = 413;
    s->waiting_ = false;
    s->body_ = std::string();
    s->ReleaseBody();
    self.consume_.push_back({id, len, len + std::exchange(s->owed_, 0)});
    s->Refuse(413, "request body too large\n");
    return 0;
  }
  s->body_.append(reinterpret_cast<const char*>(data), len);
  if (!s->admitted_ && !s->waiting_ && !self.Admit(*s)) {
    s->waiting_ = true;
    self.waiting_.push_back(id);
  }
  if (s->admitted_) {
    self.consume_.push_back({id, len, len});
  } else {
    self.consume_.push_back({id, len, 0});
    s->owed_ += len;
  }
  return 0;
}

int H2Session::OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto& self = *static_cast<H2Session*>(user);
  auto it = self.streams_.find(id);
  if (it == self.streams_.end()) return 0;
  auto s = std::move(it->second);
  self.streams_.erase(it);
  if (self.streams_.empty()) self.quiet_since_ = Clock::now();
  s->OnClosed(code);
  return 0;
}

int H2Session::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<H2Session*>(user);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto* s = self.Find(frame->hd.stream_id);
  if (!s) return 0;
  s->finished_ = true;
  // Answered before the request ended (a refused body): the rest of it is not wanted.
  if (!nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id)) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

// The request is whole: it becomes an api::Request, with :authority as its Host.
void H2Session::Dispatch(H2Stream& s) {
  s.dispatched_ = true;
  s.waiting_ = false;  // whole within its first window: it needs no room any more
  s.head_ = s.method_ == "HEAD";
  auto req = std::make_shared<api::Request>();
  try {
    *req = api::Request::FromTarget(s.method_, s.path_);
  } catch (const std::exception&) {
    return s.Refuse(400, "malformed request target\n");
  }
  std::vector<std::string_view> cookies;
  for (const auto& [k, v] : s.headers_.Lines()) {
    if (k == "cookie") {
      cookies.push_back(v);
    } else {
      req->headers.Add(k, v);
    }
  }
  // Split into several fields on the way, the cookie header is one again (RFC 9113, 8.2.3).
  if (!cookies.empty()) {
    std::string joined;
    for (auto c : cookies) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    req->headers.Add("cookie", std::move(joined));
  }
  if (!s.authority_.empty()) {
    req->headers.Set("Host", s.authority_);
  } else if (req->headers.Values("Host").size() != 1) {
    return s.Refuse(400, "a request needs one Host header\n");
  }
  req->body = std::exchange(s.body_, {});
  req->remote_addr = conn_->remote_;
  req->tls = true;
  auto [ctx, cancel] = WithCancel(Srv().base);
  req->ctx = ctx;
  s.cancel_ = cancel;
  auto stream = s.shared_from_this();
  auto& srv = Srv();
  s.running_ = true;
  auto job = [stream, req, &srv] {
    RunExchange(srv, stream, *req);
    stream->Post([stream] {
      stream->running_ = false;
      stream->ReleaseBody();
    });
  };
  if (srv.options.Inline && srv.options.Inline(*req)) return job();
  Server::Impl::Handle(conn_->loop_, std::move(job));
}

void Connection::StartH2() {
  h2_ = std::make_shared<H2Session>(shared_from_this());
  if (!h2_->Start()) Close();
}

void Connection::GoAwayH2() { h2_->GoAway(); }

void Connection::EndH2() {
  if (h2_) std::exchange(h2_, nullptr)->Closed();
}

}  // namespace velmora::http::server
