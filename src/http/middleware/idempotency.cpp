#include "http/middleware/idempotency.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/hash.h"
#include "domain/auth/auth.h"
#include "http/problem/problem.h"
#include "reqctx/reqctx.h"
#include "store/errors.h"

namespace velmora::http::middleware {
namespace {

using namespace std::chrono_literals;

// Passes the answer on and keeps a copy of it, up to max bytes. An answer of a row that an
// earlier request left under the key (store::AnswerKeyedEffect) is marked replayed.
class CaptureWriter final : public WrappingWriter {
 public:
  CaptureWriter(api::ResponseWriter& inner, std::size_t max, const Context& ctx)
      : WrappingWriter(inner), max_(max), ctx_(ctx) {}
  // A stream cannot be replayed.
  std::shared_ptr<api::Stream> Detach(Head = Head::Now) override { return nullptr; }
  void WriteHeader(int status) override {
    if (status_ == 0) Begin(status);
    WrappingWriter::WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (status_ == 0) Begin(200);
    if (!overflow_) {
      if (buf_.size() + data.size() > max_) {
        overflow_ = true;
        std::string().swap(buf_);
      } else {
        buf_.append(data);
      }
    }
    WrappingWriter::Write(data);
  }

  int status_ = 0;
  std::string buf_;
  std::size_t max_;
  bool overflow_ = false;
  bool no_replay_ = false;

 private:
  void Begin(int status) {
    status_ = status;
    if (status < 300 && store::AnsweredKeyedEffect(ctx_)) Header().Set("Idempotent-Replayed", "true");
  }
  const Context& ctx_;
};

// The stored content type also carries the first answer's ETag and Location, one "Name: value"
// line each after it (header values never hold a line feed).
constexpr std::array<std::string_view, 2> kReplayedHeaders = {"ETag", "Location"};

std::string EncodeHeaders(const api::Headers& h) {
  std::string out(h.Get("Content-Type").value_or(""));
  for (auto name : kReplayedHeaders) {
    if (auto v = h.Get(name)) out += "\n" + std::string(name) + ": " + std::string(*v);
  }
  return out;
}

void ApplyHeaders(std::string_view stored, api::Headers& h) {
  bool first = true;
  while (true) {
    const auto nl = stored.find('\n');
    const auto line = stored.substr(0, nl);
    if (first) {
      if (!line.empty()) h.Set("Content-Type", std::string(line));
      first = false;
    } else if (auto colon = line.find(": "); colon != std::string_view::npos) {
      h.Set(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    if (nl == std::string_view::npos) return;
    stored.remove_prefix(nl + 1);
  }
}

std::string_view Trimmed(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

std::string_view LastSegment(std::string_view path) {
  path = Trimmed(path);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
}

// The claims of requests that ended while the database was away, which could not be dropped then:
// the next request through drops them, so that their repetition need not wait for the lease.
class Unreleased {
 public:
  void Add(store::HeldClaim claim) {
    std::lock_guard lock(mu_);
    if (claims_.size() < kMax) claims_.push_back(std::move(claim));
    any_ = true;
  }
  void Drop(const Context& ctx, store::DB& db) {
    if (!any_.load(std::memory_order_relaxed)) return;
    std::vector<store::HeldClaim> todo;
    {
      std::lock_guard lock(mu_);
      todo.swap(claims_);
      any_ = false;
    }
    for (std::size_t i = 0; i < todo.size(); ++i) {
      try {
        store::ReleaseIdempotencyKey(ctx, db, todo[i].scope, todo[i].key, todo[i].claimed_at);
      } catch (...) {
        // Still away: the rest wait for the next request.
        for (; i < todo.size(); ++i) Add(std::move(todo[i]));
        return;
      }
    }
  }

 private:
  static constexpr std::size_t kMax = 4096;
  std::mutex mu_;
  std::vector<store::HeldClaim> claims_;
  std::atomic<bool> any_{false};
};

// The collection the request posts to, when its creations are answered by a read.
const CreatedCollection* CollectionOf(const IdempotencyOptions& o, std::string_view path) {
  const auto name = LastSegment(path);
  if (name.empty()) return nullptr;
  const auto found = std::ranges::find(o.Created, name, &CreatedCollection::name);
  return found == o.Created.end() ? nullptr : &*found;
}

// The read of the row a creation made, when its stored effect names one of the collection the
// request posted to: a repetition after a lost answer is answered from that row as it is now.
std::optional<api::Request> CreatedResourceRead(const api::Request& r, const CreatedCollection* collection,
                                                std::string_view effect) {
  const auto colon = effect.find(':');
  if (collection == nullptr || colon == std::string_view::npos || collection->kind.name != effect.substr(0, colon)) {
    return std::nullopt;
  }
  const std::string_view id = effect.substr(colon + 1);
  api::Request get = r;
  get.method = "GET";
  get.path = fmt::format("{}/{}", Trimmed(r.path), id);
  if (!r.raw_path.empty()) get.raw_path = fmt::format("{}/{}", Trimmed(r.raw_path), id);
  get.raw_query.clear();
  get.body.clear();
  get.path_values.clear();
  get.pattern.clear();
  return get;
}

// The caller of a repeated creation, for the read of the row it made: an API key holding the
// creation's permission reads with the collection's read permission besides; a role that may
// create may read.
std::shared_ptr<const auth::Principal> ReadingAsCreator(const Context& ctx, const CreatedCollection& collection) {
  auto p = auth::PrincipalFrom(ctx);
  if (!p || p->Kind != auth::KindAPIKey || std::ranges::find(p->Scopes, collection.permission) == p->Scopes.end() ||
      std::ranges::find(p->Scopes, collection.read) != p->Scopes.end()) {
    return nullptr;
  }
  auto as = std::make_shared<auth::Principal>(*p);
  as->Scopes.emplace_back(collection.read);
  return as;
}

// What a resumed run made, named for its conflict: the kind and the id (of a record kept as JSON,
// its first id member).
std::string EffectName(std::string_view effect) {
  const auto colon = effect.find(':');
  if (colon == std::string_view::npos) return std::string(effect);
  const auto kind = effect.substr(0, colon);
  std::string id(effect.substr(colon + 1));
  if (id.starts_with('{')) {
    const auto j = nlohmann::json::parse(id, nullptr, false);
    id.clear();
    if (j.is_object()) {
      for (const auto& [name, value] : j.items()) {
        if (name.ends_with("id") && value.is_string()) {
          id = value.get<std::string>();
          break;
        }
      }
    }
  }
  return id.empty() ? std::string(kind) : fmt::format("{} {}", kind, id);
}

// Sends an answer held back in full.
void Forward(const api::ResponseRecorder& held, api::ResponseWriter& w) {
  for (const auto& [name, value] : held.Sent().Lines()) w.Header().Add(name, value);
  w.WriteHeader(held.Status());
  if (!held.Body().empty()) w.Write(held.Body());
}

// A read answered as the creation it repeats.
class AsCreated final : public WrappingWriter {
 public:
  using WrappingWriter::WrappingWriter;
  void WriteHeader(int status) override {
    if (started_) return;
    started_ = true;
    WrappingWriter::WriteHeader(status == 200 ? 201 : status);
  }
  void Write(std::string_view data) override {
    if (!started_) WriteHeader(200);
    WrappingWriter::Write(data);
  }

 private:
  bool started_ = false;
};

// Whether the request is one the middleware keeps: a POST with a key to an operation that takes
// one, outside the skipped paths.
bool Keyed(const IdempotencyOptions& o, const api::Request& r, std::string_view key) {
  if (r.method != "POST" || key.empty()) return false;
  if (std::ranges::any_of(o.Skip, [&](const std::string& p) { return r.path.starts_with(p); })) return false;
  return !o.TakesKey || o.TakesKey(r);
}

// A POST under its key, from the claim to what is kept of its answer. Each step is one outcome.
class KeyedRequest {
 public:
  KeyedRequest(const IdempotencyOptions& o, Unreleased& unreleased, api::Request& r, std::string key)
      : o_(o),
        unreleased_(unreleased),
        r_(r),
        // The outcome is kept even when the client has already gone.
        bg_(WithoutCancel(r.ctx)),
        key_(std::move(key)),
        collection_(CollectionOf(o, r.path)) {
    hash_ = crypto::Sha256Hex(r.method + " " + r.path + "?" + r.raw_query + "\n" +
                              std::string(r.headers.Get("X-Velmora-Checkout").value_or("")) + "\n" + r.body);
    auto principal = auth::PrincipalFrom(r.ctx);
    scope_ = principal ? principal->ID() : "anon:" + reqctx::From(r.ctx)->ClientIP;
  }

  // Claims the key, or finds the row on it once an expired row, or a claim whose process died
  // before it stored anything, has made way. Both are told on the database's clock. False when
  // the store failed: that is answered.
  bool TakeKey(api::ResponseWriter& w) {
    store::IdempotencyKey row;
    row.Scope = scope_;
    row.Key = key_;
    row.RequestHash = hash_;
    const auto lease = std::chrono::duration_cast<std::chrono::microseconds>(o_.Lease);
    try {
      unreleased_.Drop(bg_, *o_.DB);
      outcome_ = store::ClaimIdempotencyKey(r_.ctx, *o_.DB, row, TTL());
      if (outcome_.claimed) return true;
      const auto& stored = outcome_.row;
      // A claim that stored an effect neither lapses nor expires: its repetition answers that effect.
      const bool gone = outcome_.expired ? store::ReleaseExpiredIdempotencyKey(r_.ctx, *o_.DB, scope_, key_, lease)
                                       : stored.State == store::KeyState::kRunning && stored.RequestHash == hash_ &&
                                             store::ReleaseLapsedIdempotencyKey(r_.ctx, *o_.DB, scope_, key_, lease);
      if (gone) outcome_ = store::ClaimIdempotencyKey(r_.ctx, *o_.DB, row, TTL());
      return true;
    } catch (...) {
      problem::Error(w, r_, o_.Log.get(), std::current_exception());
      return false;
    }
  }

  // Whether this request runs: on a claim of its own, or to answer the effect an earlier run of
  // it stored and died before answering. A repetition while the first is still answering gets
  // the same.
  bool Runs() const { return outcome_.claimed || Resumed(); }

  // The answer of a request that does not run: the first run's, kept, or a refusal.
  void AnswerStored(api::ResponseWriter& w) const {
    const auto& stored = outcome_.row;
    if (stored.RequestHash != hash_) return problem::Write(w, &r_, "idempotency_key_reused");
    if (stored.State != store::KeyState::kAnswered) return problem::Write(w, &r_, "idempotency_in_progress");
    if (!Permitted(w)) return;
    ApplyHeaders(stored.ResponseContentType.value_or(""), w.Header());
    w.Header().Set("Idempotent-Replayed", "true");
    w.WriteHeader(static_cast<int>(stored.ResponseStatus.value_or(200)));
    if (stored.ResponseBody && !stored.ResponseBody->data.empty()) {
      const auto& b = stored.ResponseBody->data;
      w.Write(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
  }

  // Runs the request under its claim, then keeps its answer or gives the key back.
  void Run(api::ResponseWriter& w, const Handler& next) {
    // A run that answers an earlier run's effect shows what that run made: the effect stays on the
    // key for a caller who may.
    if (Resumed() && !Permitted(w)) return;
    held_ = {scope_, key_, outcome_.row.CreatedAt};
    const std::string effect = Resumed() ? outcome_.row.Effect.value_or("") : "";
    const auto read = Resumed() ? CreatedResourceRead(r_, collection_, effect) : std::nullopt;
    r_.ctx = store::WithIdempotentRequest(r_.ctx, held_, effect,
                                          collection_ != nullptr ? std::string(collection_->kind.name) : "", o_.Log);
    // A resumed run's answer is held back until it is known to answer the stored effect.
    api::ResponseRecorder held;
    CaptureWriter capture(Resumed() ? static_cast<api::ResponseWriter&>(held) : w,
                          static_cast<std::size_t>(o_.MaxBody), r_.ctx);
    try {
      if (read) {
        ReadBack(capture, *read, next);
      } else {
        next(capture, r_);
      }
    } catch (...) {
      Release();
      throw;
    }
    const int status = capture.status_ == 0 ? 200 : capture.status_;
    const bool transient = status >= 500 || capture.Header().Get("Retry-After").has_value();
    if (Resumed()) {
      if (status >= 400 && status != 401 && status != 403 && !transient) return AnswerConflict(w, effect);
      if (status < 300) w.Header().Set("Idempotent-Replayed", "true");
      Forward(held, w);
    }
    // A row read back as anything but the creation (not readable by this caller now) is no
    // answer to keep: the effect stays named on the key for the next repetition.
    const bool read_failed = read && status != 201;
    if (transient || read_failed || (Resumed() && status >= 300) || capture.overflow_ || capture.no_replay_) {
      return Release();
    }
    Keep(capture, status);
  }

 private:
  std::chrono::microseconds TTL() const { return std::chrono::duration_cast<std::chrono::microseconds>(o_.TTL); }

  bool Resumed() const {
    return !outcome_.claimed && outcome_.row.RequestHash == hash_ && outcome_.row.State == store::KeyState::kEffectStored;
  }

  // Whether the caller may be given what an earlier run answered or made: one who may make the
  // operation today. Any other is refused with no part of it; false once that is answered.
  bool Permitted(api::ResponseWriter& w) const {
    try {
      if (!o_.MayRepeat || o_.MayRepeat(r_)) return true;
      problem::Write(w, &r_, "forbidden");
    } catch (...) {
      problem::Error(w, r_, o_.Log.get(), std::current_exception());
    }
    return false;
  }

  // The creation answered by reading the row it made, under the creation's permission.
  void ReadBack(api::ResponseWriter& w, const api::Request& read, const Handler& next) const {
    api::Request get = read;
    get.ctx = r_.ctx;
    if (auto as = ReadingAsCreator(r_.ctx, *collection_)) get.ctx = auth::WithPrincipal(get.ctx, std::move(as));
    AsCreated created(w);
    next(created, get);
  }

  // Refused by a check made after what the first run changed, or its effect no longer readable:
  // never an answer to keep in the effect's place, nor a second effect.
  void AnswerConflict(api::ResponseWriter& w, std::string_view effect) const {
    problem::Write(w, &r_, "conflict",
                   {problem::Detail(fmt::format("Questa richiesta è già stata eseguita ({}), ma il suo "
                                                "risultato non si può più mostrare.",
                                                EffectName(effect)))});
  }

  // The answer kept for every repetition.
  void Keep(CaptureWriter& capture, int status) {
    try {
      store::Bytes body{{capture.buf_.begin(), capture.buf_.end()}};
      store::CompleteIdempotencyKey(bg_, *o_.DB, held_.scope, held_.key, held_.claimed_at, status,
                                    EncodeHeaders(capture.Header()), body, TTL());
    } catch (...) {
      o_.Log->Warn("store idempotent response", {{"error", std::current_exception()}});
      Release();
    }
  }

  // Gives the key back, so that a repetition runs. A claim that stored its effect stays, whatever
  // was answered, so that a repetition answers that effect again rather than making it twice.
  void Release() {
    try {
      store::ReleaseIdempotencyKey(bg_, *o_.DB, held_.scope, held_.key, held_.claimed_at);
    } catch (...) {
      // The database away is told once by its pool; the claim is dropped once it is back.
      if (!store::IsUnavailable(std::current_exception())) {
        o_.Log->Warn("release idempotency key", {{"error", std::current_exception()}});
      }
      unreleased_.Add(held_);
    }
  }

  const IdempotencyOptions& o_;
  Unreleased& unreleased_;
  api::Request& r_;
  const Context bg_;
  std::string key_, hash_, scope_;
  const CreatedCollection* collection_;
  store::ClaimOutcome outcome_;
  store::HeldClaim held_;
};

}  // namespace

void NoReplay(api::ResponseWriter& w) {
  api::ResponseWriter* at = &w;
  while (at != nullptr) {
    if (auto* c = dynamic_cast<CaptureWriter*>(at)) {
      c->no_replay_ = true;
      return;
    }
    auto* wrapper = dynamic_cast<WrappingWriter*>(at);
    at = wrapper != nullptr ? &wrapper->Unwrap() : nullptr;
  }
}

Middleware Idempotency(IdempotencyOptions o) {
  if (!o.Log) o.Log = DiscardLogger();
  if (o.TTL <= 0ns) o.TTL = store::kKeyLifetime;
  if (o.MaxBody <= 0) o.MaxBody = 1 << 20;
  if (o.Lease <= 0ns) o.Lease = store::kClaimLease;
  auto unreleased = std::make_shared<Unreleased>();
  return [o, unreleased](Handler next) -> Handler {
    return [o, unreleased, next = std::move(next)](api::ResponseWriter& w, api::Request& r) {
      auto key = std::string(r.headers.Get("Idempotency-Key").value_or(""));
      if (!Keyed(o, r, key)) return next(w, r);
      if (key.size() < 8 || key.size() > 128) {
        return problem::Write(w, &r, "bad_request", {problem::Detail("Idempotency-Key deve avere tra 8 e 128 caratteri.")});
      }
      KeyedRequest k(o, *unreleased, r, std::move(key));
      if (!k.TakeKey(w)) return;
      if (!k.Runs()) return k.AnswerStored(w);
      k.Run(w, next);
    };
  };
}

}  // namespace velmora::http::middleware
