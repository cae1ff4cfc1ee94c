/*
 * Holds the general steps around a handler: request ID and client address, access log, catching
 * exceptions, and limits on body size and type. Each Middleware takes the next handler and returns
 * one that answers with a problem or calls it. RequestContext creates the reqctx info whose
 * request ID the log lines of AccessLog and Recoverer carry. Those two wrap the writer in a
 * StatusRecorder to learn what was sent. OnPrefix and APIBody choose between handler chains that
 * are built once, not per request.
 */
#include "http/middleware/basic.h"

#include <algorithm>

#include "core/duration.h"
#include "core/text.h"
#include "core/uuid.h"
#include "http/middleware/netaddr.h"
#include "http/problem/problem.h"
#include "reqctx/reqctx.h"

namespace velmora::http::middleware {
namespace {

bool Trusted(const std::vector<config::IPPrefix>& prefixes, const std::string& ip) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return p.Contains(ip); });
}

// Keeps empty pieces: "a,,b" gives three, and an empty string gives one. The result is never
// empty, so front() can be called on it.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// The client behind trusted proxies: walk the forwarded chain from the right; the first entry
// that is no trusted proxy is the client. A malformed entry stops the walk.
std::string ForwardedClient(const std::vector<config::IPPrefix>& trusted, const api::Request& r, std::string peer) {
  // Several header lines count as one list, in the order received.
  std::vector<std::string_view> entries;
  for (auto line : r.headers.Values("X-Forwarded-For")) {
    for (auto e : SplitComma(line)) entries.push_back(e);
  }
  // Without entries, or when the rightmost one is malformed, the peer itself remains the answer.
  std::string candidate = std::move(peer);
  // For "A, B, C" with C trusted and B not, the result is B. A is not looked at, because only B,
  // which is no trusted proxy, vouches for it. If all are trusted, the leftmost is returned.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto a = ParseAddr(TrimSpace(*it));
    if (!a) break;
    candidate = a->String();
    if (!Trusted(trusted, candidate)) break;
  }
  return candidate;
}

// A Transfer-Encoding header counts as a body whatever its value; a Content-Length counts unless
// it is "0".
bool HasBody(const api::Request& r) {
  if (!r.body.empty() || r.headers.Get("Transfer-Encoding")) return true;
  auto len = r.headers.Get("Content-Length");
  return len && TrimSpace(*len) != "0";
}

bool IsTokenChar(char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?= \t";
  return c > 0x20 && c < 0x7f && kSpecials.find(c) == std::string_view::npos;
}

}  // namespace

// Remembers the first status only, though later calls are still passed on.
void StatusRecorder::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
  WrappingWriter::WriteHeader(status);
}

void StatusRecorder::Write(std::string_view data) {
  // Writing without a status means 200, as in HTTP servers generally. Even an empty write marks
  // the answer as started.
  if (status_ == 0) status_ = 200;
  WrappingWriter::Write(data);
  bytes_ += static_cast<std::int64_t>(data.size());
}

// The ID is echoed in a response header and written to the log, so only 1 to 64 characters of a
// small plain set are accepted.
bool ValidRequestID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// Compares case-sensitively and treats an unknown method as unsafe, so new methods get the
// stricter checks.
bool IsUnsafe(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "TRACE" && method != "OPTIONS";
}

// "Application/JSON; charset=utf-8" gives "application/json". Anything malformed gives an empty
// string: "json", "/json", "json/", and also "a/b/c", since a second slash is no token character.
std::string MediaType(std::string_view content_type) {
  const auto type = ToLowerASCII(TrimSpace(content_type.substr(0, content_type.find(';'))));
  const auto slash = type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) return {};
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (i != slash && !IsTokenChar(type[i])) return {};
  }
  return type;
}

Middleware RequestContext(std::vector<config::IPPrefix> trusted_proxies) {
  return [trusted = std::move(trusted_proxies)](Handler next) -> Handler {
    return [trusted, next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      auto info = std::make_shared<reqctx::Info>();
      auto given = r.headers.Get("X-Request-ID");
      info->RequestID = given && ValidRequestID(*given) ? std::string(*given) : NewUUIDv7();
      info->ClientIP = "unknown";
      info->HTTPS = r.tls;
      if (auto peer = ParsePeer(r.remote_addr)) {
        info->ClientIP = peer->String();
        // The forwarded headers are read only when the direct peer is a trusted proxy; from others
        // they could claim anything.
        if (Trusted(trusted, info->ClientIP)) {
          info->ClientIP = ForwardedClient(trusted, r, info->ClientIP);
          if (auto proto = r.headers.Get("X-Forwarded-Proto")) {
            // Only the first value counts, and it can only turn HTTPS on: "http" does not undo a
            // TLS connection.
            if (ToLowerASCII(TrimSpace(SplitComma(*proto).front())) == "https") info->HTTPS = true;
          }
        }
      }
      // Set before next, so that refusals by later steps carry the ID too.
      w.Header().Set("X-Request-ID", info->RequestID);
      r.ctx = reqctx::With(r.ctx, std::move(info));
      next(w, r);
    };
  };
}

Middleware AccessLog(std::shared_ptr<Logger> log, RouteOf route) {
  if (!log) log = DiscardLogger();
  return [log, route = std::move(route)](Handler next) -> Handler {
    return [log, route, next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      const auto start = std::chrono::steady_clock::now();
      StatusRecorder rec(w);
      // An exception passing through here skips the log line, so Recoverer has to sit inside this
      // step for failed requests to be logged.
      next(rec, r);
      // Read after next, so a pattern set on the request further in is seen. The route callback is
      // the second choice.
      std::string pattern = r.pattern;
      if (pattern.empty() && route) pattern = route(r);
      if (pattern.empty()) pattern = "unmatched";
      // A handler that wrote nothing counts as 200.
      const int status = rec.Status() == 0 ? 200 : rec.Status();
      LogLevel level = LogLevel::Info;
      // Checked first, so a health path logs at debug even with a 5xx status.
      if (pattern == "/healthz" || pattern == "/readyz" || status == 499) {
        level = LogLevel::Debug;
      } else if (status >= 500) {
        level = LogLevel::Error;
      }
      if (!log->Enabled(level)) return;  // health checks at info: no line to build
      log->Emit(level, "http request",
                {{"method", r.method},
                 {"route", pattern},
                 {"status", status},
                 {"bytes", rec.Bytes()},
                 {"duration", FormatDuration(std::chrono::steady_clock::now() - start)},
                 {"request_id", reqctx::From(r.ctx)->RequestID}});
    };
  };
}

Middleware Recoverer(std::shared_ptr<Logger> log) {
  if (!log) log = DiscardLogger();
  return [log](Handler next) -> Handler {
    return [log, next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      // The handler writes through the recorder, which is how the catch block knows whether an
      // answer has begun. The exception ends here and is not thrown on.
      StatusRecorder rec(w);
      try {
        next(rec, r);
      } catch (...) {
        log->Error("panic in handler",
                   {{"panic", std::current_exception()}, {"request_id", reqctx::From(r.ctx)->RequestID}});
        // Once the status line is out, the answer cannot be replaced; the client sees it cut short.
        if (rec.Status() == 0) problem::Write(rec, &r, "internal_error");
      }
    };
  };
}

Middleware OnPrefix(std::string prefix, std::vector<Middleware> chain) {
  return [prefix = std::move(prefix), chain = std::move(chain)](Handler next) -> Handler {
    Handler inner = next;
    // Wraps from the last to the first, so for {A, B} a request passes A, then B, then next.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) inner = (*it)(std::move(inner));
    return [prefix, inner = std::move(inner), next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      // A plain text prefix: "/api/x" also takes in "/api/xy".
      if (r.path.starts_with(prefix)) {
        inner(w, r);
      } else {
        next(w, r);
      }
    };
  };
}

Middleware LimitBody(std::int64_t limit) {
  // A negative limit becomes 0; cast directly, it would turn into a huge one. A body of exactly
  // the limit passes.
  const auto max = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  return [max](Handler next) -> Handler {
    return [max, next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      if (r.body.size() > max) {
        problem::Write(w, &r, "bad_request", {problem::Detail("Corpo della richiesta troppo grande.")});
        return;
      }
      next(w, r);
    };
  };
}

Middleware RequireJSON() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      auto ct = r.headers.Get("Content-Type");
      // A DELETE without body or Content-Type passes. A body without Content-Type is refused, and
      // a given type is checked even when there is no body.
      if (IsUnsafe(r.method) && (HasBody(r) || ct)) {
        const auto type = MediaType(ct.value_or(""));
        if (type.empty() || (type != "application/json" && !type.ends_with("+json"))) {
          problem::Write(w, &r, "unsupported_media_type", {problem::Detail("Usa Content-Type: application/json.")});
          return;
        }
      }
      next(w, r);
    };
  };
}

Middleware APIBody(std::int64_t default_limit, std::vector<Upload> uploads) {
  return [default_limit, uploads = std::move(uploads)](Handler next) -> Handler {
    // The size is checked before the type here; for uploads below it is the other way round.
    Handler json = LimitBody(default_limit)(RequireJSON()(next));
    std::vector<Handler> limited;
    // limited[i] belongs to uploads[i], so both must keep the same order.
    for (const auto& u : uploads) limited.push_back(LimitBody(u.MaxBytes)(next));
    return [uploads, json = std::move(json), limited = std::move(limited)](api::ResponseWriter& w, api::Request& r) {
      for (std::size_t i = 0; i < uploads.size(); ++i) {
        const auto& u = uploads[i];
        // The first upload that fits decides, and an entry without a Match function is skipped.
        // Requests that fit none go through the JSON path.
        if (u.Method != r.method || !u.Match || !u.Match(r.path)) continue;
        const auto type = MediaType(r.headers.Get("Content-Type").value_or(""));
        // MediaType returns lower case without parameters, so the accepted types have to be listed
        // in that form.
        if (type.empty() || std::find(u.MediaTypes.begin(), u.MediaTypes.end(), type) == u.MediaTypes.end()) {
          std::string accepted;
          for (const auto& m : u.MediaTypes) accepted += (accepted.empty() ? "" : " o ") + m;
          problem::Write(w, &r, "unsupported_media_type", {problem::Detail("Usa Content-Type: " + accepted + ".")});
          return;
        }
        limited[i](w, r);
        return;
      }
      json(w, r);
    };
  };
}

bool IsImportUploadPath(std::string_view path) {
  constexpr std::string_view kHead = "/api/admin/v1/establishments/";
  constexpr std::string_view kTail = "/imports";
  // The size test also catches "/api/admin/v1/establishments/imports", where head and tail share a
  // slash: 36 characters against 29 + 8 = 37. Without it the length below would wrap around and
  // the path would be accepted.
  if (!path.starts_with(kHead) || !path.ends_with(kTail) || path.size() <= kHead.size() + kTail.size()) return false;
  const auto segment = path.substr(kHead.size(), path.size() - kHead.size() - kTail.size());
  return segment.find('/') == std::string_view::npos;
}

}  // namespace velmora::http::middleware
