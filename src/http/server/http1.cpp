// HTTP/1.1 on a connection: Beast parses each request under the time-outs and limits, a handler
// answers it, and the connection reads the next one or closes.
#include "http/server/internal.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace velmora::http::server {

// Carries one client connection through repeated requests. Start notes the peer's address and goes
// to TLS or straight to ReadHeader; from there OnHeader reads the body and OnRequest builds the
// request and runs the handler. The answer leaves whole through Answer, in pieces through
// SendStreamHeader and SendChunk, or through an adopted detached stream. Done and StreamEnded then
// lead back to ReadHeader or to Close. The flags busy_, answering_, watching_ and closing_ record
// where the request stands, so shutdown and the watch for a departed client can step in between.
void Connection::Start() {
  beast::error_code ec;
  auto ep = Tcp().socket().remote_endpoint(ec);
  if (!ec) {
    remote_ = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                   : ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  if (server_->options.TLS) {
    net::post(strand_, [self = shared_from_this()] { self->StartTLS(); });
    return;
  }
  ReadHeader();
}

// Sets closing_ before looking at the state. A request still with its handler is left alone here:
// Done sees the flag once the answer is out and closes then.
void Connection::CloseIfIdle() {
  net::post(strand_, [self = shared_from_this()] {
    self->closing_ = true;
    if (self->h2_) {
      self->GoAwayH2();
    } else if (self->detached_) {
      self->request_cancel_();
      self->EndDetached();
    } else if (!self->busy_) {
      self->Close();
    }
  });
}

void Connection::SendStreamHeader(int status, const api::Headers& headers, Exchange::Completion done, bool keep) {
  auto res = std::make_shared<bhttp::response<bhttp::empty_body>>(static_cast<bhttp::status>(status), version_);
  for (const auto& [k, v] : headers.Lines()) res->insert(k, v);
  if (!head_) res->chunked(true);
  // Kept: the handler's own Connection header goes out as it set it.
  if (!(keep && keep_alive_ && !head_)) res->keep_alive(false);
  // The serializer refers to *res, so the completion handler holds both until the header is
  // written.
  auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*res);
  Tcp().expires_after(server_->options.WriteTimeout);
  Io([&](auto& s) {
    bhttp::async_write_header(s, *sr, [self = shared_from_this(), res, sr, done](beast::error_code ec, std::size_t) {
      done(!ec);
    });
  });
}

void Connection::SendChunk(std::shared_ptr<std::string> data, bool last, Exchange::Completion done,
                           std::optional<std::chrono::steady_clock::duration> timeout) {
  if (head_) {  // the answer to HEAD has no body
    done(true);
    return;
  }
  Tcp().expires_after(timeout ? *timeout : std::chrono::steady_clock::duration(server_->options.WriteTimeout));
  auto self = shared_from_this();
  // With last set, only the terminating chunk is written and data is ignored; remaining bytes must
  // go in an earlier call.
  if (last) {
    Io([&](auto& s) {
      net::async_write(s, bhttp::make_chunk_last(), [self, done](beast::error_code ec, std::size_t) { done(!ec); });
    });
    return;
  }
  Io([&](auto& s) {
    // make_chunk refers to the string's bytes without copying them, so the handler holds data
    // until the write ends.
    net::async_write(s, bhttp::make_chunk(net::buffer(*data)),
                     [self, data, done](beast::error_code ec, std::size_t) { done(!ec); });
  });
}

// The watch has to stop before the write starts: StopWatching cancels what is pending on the
// socket, which would include the write.
void Connection::Answer(int status, api::Headers headers, std::string body) {
  StopWatching();
  SendWhole(status, std::move(headers), std::move(body));
}

// Takes one of three ways out: headers alone for HEAD and bodiless statuses, a head built by
// PlainHead with the body beside it, or a Beast message when PlainHead declines. Each ends in
// Done.
void Connection::SendWhole(int status, api::Headers headers, std::string body) {
  bool keep = keep_alive_ && !closing_;
  auto st = static_cast<bhttp::status>(status);
  bool bodiless = bhttp::to_status_class(st) == bhttp::status_class::informational ||
                  st == bhttp::status::no_content || st == bhttp::status::not_modified;
  if (head_ || bodiless) {
    // HEAD gets the length the GET would carry; 1xx, 204 and 304 carry none.
    auto res = std::make_shared<bhttp::response<bhttp::empty_body>>(st, version_);
    for (const auto& [k, v] : headers.Lines()) res->insert(k, v);
    if (bodiless) {
      res->erase(bhttp::field::content_length);
    } else if (res->find(bhttp::field::content_length) == res->end()) {
      res->content_length(body.size());
    }
    res->keep_alive(keep);
    Tcp().expires_after(server_->options.WriteTimeout);
    Io([&](auto& s) {
      bhttp::async_write(s, *res, [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
        self->Done(!ec && keep);
      });
    });
    return;
  }
  if (PlainHead(st, headers, body.size(), keep)) {
    // Beast's TLS stream ends a two-buffer write once the first buffer is out: it hands on the
    // spent buffer's empty prefix, and the write loop takes those zero bytes for the end, so an
    // answer past 16 KiB would never get its body. Over TLS the head goes in front of the body.
    const bool tls = stream_.index() == 1;
    if (tls) body.insert(0, out_head_);
    // The write refers to out_head_ and out_body_ in place. Neither may change until the handler
    // runs, which holds because the next request is read only after Done.
    out_body_ = std::move(body);
    Tcp().expires_after(server_->options.WriteTimeout);
    Io([&](auto& s) {
      auto sent = [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
        self->out_body_ = std::string();
        self->Done(!ec && keep);
      };
      if (tls) {
        net::async_write(s, net::buffer(out_body_), std::move(sent));
      } else {
        std::array<net::const_buffer, 2> parts{net::buffer(out_head_), net::buffer(out_body_)};
        net::async_write(s, parts, std::move(sent));
      }
    });
    return;
  }
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(st, version_);
  for (const auto& [k, v] : headers.Lines()) res->insert(k, v);
  res->body() = std::move(body);
  res->keep_alive(keep);
  // Works out Content-Length from the body, so it comes after the body is in place.
  res->prepare_payload();
  Tcp().expires_after(server_->options.WriteTimeout);
  Io([&](auto& s) {
    bhttp::async_write(s, *res, [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
      self->Done(!ec && keep);
    });
  });
}

// Builds the status line and headers in out_head_, or returns false before touching it if Beast
// should build the message. It declines statuses Beast has no name for, headers that would clash
// with the ones written here, and line breaks that would split a header. A 200 on HTTP/1.1 with no
// headers, 5 body bytes and keep set gives "HTTP/1.1 200 OK", "Content-Length: 5" and an empty
// line.
bool Connection::PlainHead(bhttp::status st, const api::Headers& headers, std::size_t length, bool keep) {
  if (bhttp::int_to_status(static_cast<unsigned>(st)) == bhttp::status::unknown) return false;
  auto breaks = [](std::string_view t) {
    return std::any_of(t.begin(), t.end(), [](char c) { return c == '\r' || c == '\n'; });
  };
  for (const auto& [k, v] : headers.Lines()) {
    if (beast::iequals(k, "Connection") || beast::iequals(k, "Content-Length") ||
        beast::iequals(k, "Transfer-Encoding") || breaks(k) || breaks(v)) {
      return false;
    }
  }
  auto& h = out_head_;
  h.clear();
  h += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  // The longest 64-bit length has 20 digits, so to_chars has room.
  char num[24];
  auto end = std::to_chars(num, num + sizeof num, static_cast<unsigned>(st)).ptr;
  h.append(num, end);
  h += ' ';
  auto reason = bhttp::obsolete_reason(st);
  h.append(reason.data(), reason.size());
  h += "\r\n";
  for (const auto& [k, v] : headers.Lines()) {
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  // HTTP/1.1 keeps connections open by default and HTTP/1.0 closes them, so only a departure from
  // the default is written.
  if (version_ >= 11 && !keep) h += "Connection: close\r\n";
  if (version_ == 10 && keep) h += "Connection: keep-alive\r\n";
  h += "Content-Length: ";
  end = std::to_chars(num, num + sizeof num, length).ptr;
  h.append(num, end);
  h += "\r\n\r\n";
  return true;
}

void Connection::Done(bool keep) {
  request_cancel_();
  busy_ = false;
  // closing_ is read again because shutdown may have begun after keep was decided.
  if (!keep || closing_) {
    Close();
    return;
  }
  ReadHeader();
}

void Connection::Adopt(std::shared_ptr<DetachedStream> s) {
  // Stored before the checks, so that Close finds the stream and finishes it even though it was
  // never started.
  detached_ = std::move(s);
  if (gone_) {  // the client left while the handler ran; its watch has fired already
    Close();
    return;
  }
  detached_->Start();
  if (closing_) {
    request_cancel_();
    EndDetached();
  }
}

void Connection::StreamEnded(bool graceful) {
  // Dropped first, so a Close reached through Done does not finish the stream a second time.
  detached_.reset();
  bool keep = graceful && keep_alive_ && !head_ && !closing_;
  if (keep) StopWatching();
  Done(keep);
}

// Setting answering_ and clearing the stamp keep a check already posted by WatchIfBusySince from
// starting a new watch. watching_ falls before the cancel, so a wait that has already completed is
// ignored by its handler too.
void Connection::StopWatching() {
  answering_ = true;
  busy_since_.store(0, std::memory_order_relaxed);
  if (!watching_) return;
  watching_ = false;
  beast::error_code ec;
  Tcp().socket().cancel(ec);
}

void Connection::WatchIfBusySince(std::int64_t since) {
  // since names one request by its start stamp. The exchange lets one post through per stamp: with
  // 500, the first call swaps out an older value and posts, the second gets 500 back and stops.
  if (busy_since_.load(std::memory_order_relaxed) != since || watch_posted_.exchange(since) == since) return;
  Post([self = shared_from_this(), since] {
    // Checked again because the request may have been answered, or another begun, before this ran.
    if (!self->busy_ || self->answering_ || self->watching_ ||
        self->busy_since_.load(std::memory_order_relaxed) != since) {
      return;
    }
    self->watching_ = true;
    self->WatchPeer();
  });
}

void Connection::ReadHeader() {
  // A Beast parser reads a single message, so each request needs a new one, with its limits set
  // before any bytes arrive.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_->options.MaxHeaderBytes));
  parser_->body_limit(server_->options.MaxBodyBytes);
  // A new connection, or one with bytes of the next request already buffered, is on the header
  // time-out at once. Otherwise the idle time-out covers the wait for the first bytes, and the
  // header time-out starts when they come.
  if (first_ || buffer_.size() > 0) {
    first_ = false;
    Tcp().expires_after(server_->options.HeaderTimeout);
    return ReadHeaderRest();
  }
  Tcp().expires_after(server_->options.IdleTimeout);
  Io([&](auto& s) {
    s.async_read_some(buffer_.prepare(kReadSize),
                      net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                        if (ec) return self->Close();
                        // Without the commit the parser would not see the bytes just read.
                        self->buffer_.commit(n);
                        self->Tcp().expires_after(self->server_->options.HeaderTimeout);
                        self->ReadHeaderRest();
                      }));
  });
}

void Connection::ReadHeaderRest() {
  Io([&](auto& s) {
    bhttp::async_read_header(s, buffer_, *parser_,
                             net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->OnHeader(ec);
                             }));
  });
}

void Connection::OnHeader(beast::error_code ec) {
  if (ec) return Fail(ec);
  // Replaces the header deadline; the same parser carries on into the body.
  Tcp().expires_after(server_->options.ReadTimeout);
  Io([&](auto& s) {
    bhttp::async_read(s, buffer_, *parser_,
                      net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->OnRequest(ec);
                      }));
  });
}

void Connection::Fail(beast::error_code ec) {
  if (ec == bhttp::error::body_limit) return Refuse(bhttp::status::payload_too_large, "request body too large\n");
  if (ec == bhttp::error::header_limit) {
    return Refuse(bhttp::status::request_header_fields_too_large, "request header fields too large\n");
  }
  // Comparing categories separates parser errors from socket errors and time-outs. The three codes
  // excluded belong to the parser's category but mean that the input ended, so the connection
  // closes without an answer.
  if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::short_read) {
    return Refuse(bhttp::status::bad_request, "malformed request\n");
  }
  Close();
}

void Connection::Refuse(bhttp::status status, std::string_view text) {
  // The version is fixed at 11 because version_ is set only from a completely parsed request. The
  // connection closes whether or not the write succeeds, as the parser stopped at a point where
  // the next request cannot be found.
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(status, 11);
  res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res->body() = std::string(text);
  res->keep_alive(false);
  res->prepare_payload();
  Tcp().expires_after(server_->options.WriteTimeout);
  Io([&](auto& s) {
    bhttp::async_write(s, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) { self->Close(); });
  });
}

void Connection::OnRequest(beast::error_code ec) {
  if (ec) return Fail(ec);
  // Shutdown may have come while this completion was queued; no handler is started then.
  if (closing_) return Close();
  auto msg = parser_->release();
  version_ = msg.version();
  keep_alive_ = msg.keep_alive();
  head_ = msg.method() == bhttp::verb::head;
  if (version_ >= 11 && msg.count(bhttp::field::host) != 1) {
    keep_alive_ = false;
    return SendWhole(400, BadRequestHeaders(), "a request needs one Host header\n");
  }
  auto req = std::make_shared<api::Request>();
  try {
    *req = api::Request::FromTarget(std::string(msg.method_string()), std::string_view(msg.target()));
  } catch (const std::exception&) {
    // The body has been read already, so the connection can still go on to another request after
    // this answer.
    return SendWhole(400, BadRequestHeaders(), "malformed request target\n");
  }
  for (const auto& field : msg) req->headers.Add(std::string(field.name_string()), std::string(field.value()));
  req->body = std::move(msg.body());
  req->remote_addr = remote_;
  req->tls = stream_.index() == 1;
  auto [ctx, cancel] = WithCancel(server_->base);
  req->ctx = ctx;
  // Kept so that Done, Close, shutdown and the peer watch can cancel the handler's context.
  request_cancel_ = cancel;
  busy_ = true;
  answering_ = false;
  // The handler's time is not limited by the socket's deadline; each write sets its own.
  Tcp().expires_never();
  busy_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  // An inline handler runs on the connection's strand, and other work there waits until it
  // returns.
  if (server_->options.Inline && server_->options.Inline(*req)) return RunHandler(*req);
  Server::Impl::Handle(loop_, [self = shared_from_this(), req] { self->RunHandler(*req); });
}

// Waits until the socket is readable, then peeks one byte to tell a closed connection from more
// input. The byte stays in the socket for the next read.
void Connection::WatchPeer() {
  Tcp().socket().async_wait(tcp::socket::wait_read,
                              net::bind_executor(strand_, [self = shared_from_this()](beast::error_code ec) {
                                if (ec || !self->busy_ || !self->watching_) return;
                                auto& sock = self->Tcp().socket();
                                char c;
                                beast::error_code pec;
                                // Readiness can be a false alarm; a blocking receive would then
                                // hold up the strand.
                                sock.non_blocking(true, pec);
                                auto n = sock.receive(net::buffer(&c, 1), tcp::socket::message_peek, pec);
                                if (pec == net::error::would_block || pec == net::error::try_again ||
                                    pec == net::error::interrupted) {
                                  return self->WatchPeer();
                                }
                                self->watching_ = false;
                                // Input is waiting, perhaps the next request. The watch ends here,
                                // since unread bytes would make every new wait fire at once.
                                if (!pec && n > 0) return;
                                self->gone_ = true;
                                self->request_cancel_();
                                // Without a detached stream the handler may still be running; it
                                // is only cancelled, and the connection closes later through Done
                                // or Adopt.
                                if (self->detached_) self->Close();
                              }));
}

api::Headers Connection::BadRequestHeaders() {
  api::Headers h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  return h;
}

// Can run more than once: closing the socket makes a pending read fail, and its handler comes back
// here. Callers hold a shared pointer, so the object outlives its removal from the server.
void Connection::Close() {
  hello_timer_.cancel();
  beast::error_code ec;
  Tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
  Tcp().close();
  request_cancel_();
  if (detached_) EndDetached(/*closed=*/true);
  EndH2();
  server_->Remove(shared_from_this());
}

// With closed set, the stream is taken out of detached_ before Finish, so a nested call finds
// nothing. Otherwise it is only asked to close and stays in place until StreamEnded drops it.
void Connection::EndDetached(bool closed) {
  if (!detached_) return;
  if (closed) {
    std::exchange(detached_, nullptr)->Finish(true);
  } else {
    detached_->Close();
  }
}
}  // namespace velmora::http::server
