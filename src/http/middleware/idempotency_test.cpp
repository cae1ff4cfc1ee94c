#include "http/middleware/idempotency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "crypto/hash.h"
#include "domain/auth/auth.h"
#include "http/problem/problem.h"
#include "http/middleware/testing.h"
#include "migrations/runner.h"
#include "reqctx/reqctx.h"
#include "store/idempotency.h"
#include "store/testing.h"

namespace velmora::http::middleware {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Chain;
using testing::TestServer;

// Idempotency over the real server and database.
class IdempotencyTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = std::make_unique<store::TestDB>(GetParam());
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(Context::Background());
    t_->db->ExecScript(Context::Background(), "CREATE TABLE made (id TEXT PRIMARY KEY)");
    server_ = Serve(clock_);
  }

  // A server on the test database whose own clock is the one given.
  std::unique_ptr<TestServer> Serve(std::shared_ptr<clock::Clock> clock) {
    IdempotencyOptions o;
    o.DB = t_->db.get();
    o.Clock = std::move(clock);
    o.Skip = {"/api/admin/v1/auth/"};
    o.MaxBody = 256;
    o.Lease = 2min;
    o.Log = std::make_shared<Logger>(logs_, LogLevel::Debug);
    // A caller who may no longer make the request says so.
    o.MayRepeat = [](const api::Request& r) { return !r.headers.Get("X-Test-Refused").has_value(); };
    // A test principal from a header, so that scopes can differ.
    Middleware as_user = [](Handler next) -> Handler {
      return [next](api::ResponseWriter& w, api::Request& r) {
        if (auto u = r.headers.Get("X-Test-User")) {
          auth::Principal p;
          p.Kind = "user";
          p.UserID = std::string(*u);
          r.ctx = auth::WithPrincipal(r.ctx, std::make_shared<const auth::Principal>(p));
        }
        next(w, r);
      };
    };
    return std::make_unique<TestServer>(Chain({RequestContext({}), Recoverer(nullptr), as_user, Idempotency(o)},
                                              [this](auto& w, auto& r) { Handle(w, r); }));
  }

  // The claim on the key made that much earlier, on the database's clock, as by a process that
  // has stalled or died since.
  void Age(const std::string& key, Instant::duration by) {
    const auto at =
        t_->db->QueryOne(Context::Background(), "SELECT created_at FROM idempotency_keys WHERE key = $1", {key})
            .Get<Instant>(0);
    t_->db->Exec(Context::Background(), "UPDATE idempotency_keys SET created_at = $1 WHERE key = $2", {at - by, key});
  }
  // The key's lifetime over on the database's clock.
  void Expire(const std::string& key) {
    t_->db->Exec(Context::Background(), "UPDATE idempotency_keys SET expires_at = created_at WHERE key = $1", {key});
  }
  std::int64_t Made() {
    return t_->db->QueryOne(Context::Background(), "SELECT count(*) FROM made").Get<std::int64_t>(0);
  }

  void Handle(api::ResponseWriter& w, api::Request& r) {
    const int n = ++runs_;
    if (r.path == "/api/slow") {
      started_.set_value();
      release_.get_future().wait();
    }
    if (r.path == "/api/throw") throw std::runtime_error("handler bug");
    if (r.path == "/api/fail") return problem::Write(w, &r, "internal_error");
    if (r.path == "/api/later") return problem::Write(w, &r, "rate_limited", {problem::RetryAfter(5s)});
    if (r.path == "/api/invalid") return problem::Write(w, &r, "validation_failed");
    if (r.path == "/api/big") return w.Write(std::string(300, 'x'));
    if (r.path == "/api/secret") NoReplay(w);
    // Answers a row that an earlier request left under the key X-Found-Key names, as a payment
    // kept on its own row does.
    if (r.path == "/api/found") store::AnswerKeyedEffect(r.ctx, r.headers.Get("X-Found-Key").value_or(""));
    // Makes a row and names it on the key in the same commit, as a creating operation does; an
    // earlier run's row is answered instead. "/api/made-lost" loses its answer after the commit,
    // "/api/made-late" also refuses its repeat by a check made before it looks for its row, and
    // the first run of "/api/made-held" waits for held_ before it makes its row.
    if (r.path.starts_with("/api/made")) {
      std::string id = store::StoredIdempotentEffect(r.ctx, kMade).value_or("");
      if (r.path == "/api/made-late" && !id.empty()) return problem::Write(w, &r, "validation_failed");
      if (r.path == "/api/made-held" && n == 1) {
        held_started_.set_value();
        held_.get_future().wait();
      }
      if (id.empty()) {
        id = "m" + std::to_string(n);
        try {
          store::RunInTx(r.ctx, *t_->db, [&](store::Tx& tx) {
            tx.Exec(r.ctx, "INSERT INTO made (id) VALUES ($1)", {id});
            store::RecordIdempotentEffect(r.ctx, tx, kMade, id);
          });
        } catch (...) {
          // As an operation's handler answers what it throws.
          return problem::Error(w, r, nullptr, std::current_exception());
        }
        if (r.path == "/api/made-lost" || r.path == "/api/made-late") return problem::Write(w, &r, "internal_error");
      }
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("Location", "/api/made/" + id);
      w.WriteHeader(201);
      return w.Write(Json{{"id", id}}.dump());
    }
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("ETag", "\"" + std::to_string(n) + "\"");
    w.Header().Set("Location", "/api/things/" + std::to_string(n));
    w.Header().Set("X-Other", "first");
    w.WriteHeader(201);
    w.Write(Json{{"run", n}}.dump());
  }

  testing::Answer Post(const std::string& target, const std::string& key, const std::string& body = "{}",
                       const std::string& extra = "", TestServer* via = nullptr) {
    return (via != nullptr ? *via : *server_)
        .Do("POST", target, "Idempotency-Key: " + key + "\r\nContent-Type: application/json\r\n" + extra, body);
  }

  static constexpr store::EffectKind kMade{"made"};
  std::shared_ptr<MemorySink> logs_ = std::make_shared<MemorySink>();
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>(Instant{} + 1000h);
  std::unique_ptr<store::TestDB> t_;
  std::unique_ptr<TestServer> server_;
  std::atomic<int> runs_{0};
  std::promise<void> started_, release_, held_started_, held_;
};

TEST_P(IdempotencyTest, ReplaysTheFirstAnswer) {
  auto first = Post("/api/things", "key-00001");
  auto again = Post("/api/things", "key-00001");
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(first.status, 201);
  EXPECT_FALSE(first.Has("Idempotent-Replayed"));
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  for (auto h : {"Content-Type", "ETag", "Location"}) EXPECT_EQ(again.Header(h), first.Header(h)) << h;
  EXPECT_FALSE(again.Has("X-Other"));
  EXPECT_NE(again.Header("X-Request-ID"), first.Header("X-Request-ID"));
}

TEST_P(IdempotencyTest, AnotherRequestWithTheKeyIsRefused) {
  Post("/api/things?a=1", "key-00002", R"({"n":1})");
  for (auto [target, body] : {std::pair{"/api/things?a=1", R"({"n":2})"}, std::pair{"/api/things?a=2", R"({"n":1})"},
                              std::pair{"/api/other?a=1", R"({"n":1})"}}) {
    auto a = Post(target, "key-00002", body);
    EXPECT_EQ(a.status, 422) << target << body;
    EXPECT_EQ(Json::parse(a.body)["type"], "idempotency_key_reused");
  }
  auto checkout = Post("/api/things?a=1", "key-00002", R"({"n":1})", "X-Velmora-Checkout: c1\r\n");
  EXPECT_EQ(checkout.status, 422);
  EXPECT_EQ(runs_, 1);
}

TEST_P(IdempotencyTest, KeyLengthMethodsSkipsAndScopes) {
  for (std::size_t n : {7u, 129u}) {
    auto a = Post("/api/things", std::string(n, 'k'));
    EXPECT_EQ(a.status, 400) << n;
    EXPECT_EQ(Json::parse(a.body)["detail"], "Idempotency-Key deve avere tra 8 e 128 caratteri.");
  }
  EXPECT_EQ(Post("/api/things", std::string(8, 'k')).status, 201);
  EXPECT_EQ(Post("/api/things", std::string(128, 'k')).status, 201);
  EXPECT_EQ(runs_, 2);

  server_->Do("PUT", "/api/things", "Idempotency-Key: put-key-1\r\n", "{}");
  server_->Do("PUT", "/api/things", "Idempotency-Key: put-key-1\r\n", "{}");
  Post("/api/admin/v1/auth/login", "skip-key-1");
  Post("/api/admin/v1/auth/login", "skip-key-1");
  EXPECT_EQ(runs_, 6);

  Post("/api/things", "shared-key", "{}", "X-Test-User: u1\r\n");
  Post("/api/things", "shared-key", "{}", "X-Test-User: u2\r\n");
  Post("/api/things", "shared-key", "{}");
  EXPECT_EQ(runs_, 9);
}

TEST_P(IdempotencyTest, InProgressWhileTheFirstRuns) {
  auto first = std::async(std::launch::async, [&] { return Post("/api/slow", "slow-key-1"); });
  started_.get_future().wait();
  auto second = Post("/api/slow", "slow-key-1");
  release_.set_value();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(Json::parse(second.body)["type"], "idempotency_in_progress");
  EXPECT_FALSE(second.Has("Retry-After"));
  EXPECT_EQ(first.get().status, 201);
  EXPECT_EQ(runs_, 1);
}

TEST_P(IdempotencyTest, WhatIsNotKeptRunsAgain) {
  for (const std::string path : {"/api/fail", "/api/throw", "/api/later", "/api/big", "/api/secret"}) {
    const int before = runs_;
    auto a = Post(path, "again-key" + path);
    auto b = Post(path, "again-key" + path);
    EXPECT_EQ(runs_, before + 2) << path;
    EXPECT_FALSE(b.Has("Idempotent-Replayed")) << path;
    if (path == "/api/big") {
      EXPECT_EQ(a.body.size(), 300u);
    }
  }
  // Client errors are kept.
  const int before = runs_;
  auto a = Post("/api/invalid", "invalid-key");
  auto b = Post("/api/invalid", "invalid-key");
  EXPECT_EQ(runs_, before + 1);
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(b.body, a.body);
  EXPECT_EQ(b.Header("Content-Type"), "application/problem+json");
}

TEST_P(IdempotencyTest, ExpiredKeyRunsAsNew) {
  Post("/api/things", "expiring-key");
  clock_->Advance(24h);
  EXPECT_EQ(Post("/api/things", "expiring-key").Header("Idempotent-Replayed"), "true");
  Expire("expiring-key");
  auto a = Post("/api/things", "expiring-key");
  EXPECT_FALSE(a.Has("Idempotent-Replayed"));
  EXPECT_EQ(runs_, 2);
}

// A key's lifetime is the database's to tell, as a claim's lease is: a server whose clock runs a
// day ahead finds another's claim running and its kept answer kept; once the day is over on the
// database's clock the request runs anew, except where a run stored an effect and no answer:
// that stays for its repeat, whatever time it is.
TEST_P(IdempotencyTest, ServersWhoseClocksDifferExpireAKeyAlike) {
  auto ahead = Serve(std::make_shared<clock::FakeClock>(clock_->Now() + 25h));
  auto first = std::async(std::launch::async, [&] { return Post("/api/made-held", "day-key-1"); });
  held_started_.get_future().wait();
  Expire("day-key-1");  // a claim still running, whose lifetime is over
  auto repeat = Post("/api/made-held", "day-key-1", "{}", "", ahead.get());
  EXPECT_EQ(repeat.status, 409) << repeat.body;
  EXPECT_EQ(Json::parse(repeat.body)["type"], "idempotency_in_progress");
  held_.set_value();
  const auto made = first.get();
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(Made(), 1);

  // Kept for its day on every server, then run anew.
  Post("/api/things", "day-key-2");
  EXPECT_EQ(Post("/api/things", "day-key-2", "{}", "", ahead.get()).Header("Idempotent-Replayed"), "true");
  Expire("day-key-2");
  EXPECT_FALSE(Post("/api/things", "day-key-2").Has("Idempotent-Replayed"));

  // A stored effect outlives the day: its repeat answers it, and the answer then lives a day.
  EXPECT_EQ(Post("/api/made-lost", "day-key-3").status, 500);
  Expire("day-key-3");
  auto answered = Post("/api/made-lost", "day-key-3", "{}", "", ahead.get());
  EXPECT_EQ(answered.status, 201) << answered.body;
  EXPECT_EQ(answered.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(Made(), 2);
  EXPECT_EQ(Post("/api/made-lost", "day-key-3").body, answered.body);
  EXPECT_EQ(Made(), 2);
}

// What an earlier run answered, or made without answering, is given only to a caller who may make
// the request now: any other is refused with none of it, nothing runs, and the key keeps it for
// when they may again.
TEST_P(IdempotencyTest, ARepeatIsGivenOnlyToACallerWhoMayMakeItNow) {
  for (const auto& [path, first] : {std::pair{"/api/things", 201}, std::pair{"/api/made-lost", 500}}) {
    SCOPED_TRACE(path);
    const std::string key = std::string("may-key") + path;
    EXPECT_EQ(Post(path, key).status, first);
    const int runs = runs_;
    auto refused = Post(path, key, "{}", "X-Test-Refused: 1\r\n");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(Json::parse(refused.body)["type"], "forbidden");
    EXPECT_FALSE(refused.Has("Idempotent-Replayed"));
    EXPECT_FALSE(refused.Has("Location"));
    EXPECT_FALSE(Json::parse(refused.body).contains("id"));
    EXPECT_FALSE(Json::parse(refused.body).contains("run"));
    EXPECT_EQ(runs_, runs);
    auto again = Post(path, key);
    EXPECT_EQ(again.status, 201) << again.body;
    EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  }
  EXPECT_EQ(Made(), 1);
  // Another request with the key is told as such, whoever sends it.
  auto other = Post("/api/things", "may-key/api/things", R"({"n":2})", "X-Test-Refused: 1\r\n");
  EXPECT_EQ(other.status, 422);
}

// An operation that answers a row an earlier request left under the same key (another caller's)
// is marked a replay, and so is its kept answer; a row under another key is no replay.
TEST_P(IdempotencyTest, AnAnswerOfARowAnEarlierRequestLeftIsAReplay) {
  auto found = Post("/api/found", "found-key-1", "{}", "X-Test-User: u2\r\nX-Found-Key: found-key-1\r\n");
  EXPECT_EQ(found.status, 201);
  EXPECT_EQ(found.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(Post("/api/found", "found-key-1", "{}", "X-Test-User: u2\r\n").Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(runs_, 1);
  auto fresh = Post("/api/found", "found-key-2", "{}", "X-Found-Key: found-key-1\r\n");
  EXPECT_EQ(fresh.status, 201);
  EXPECT_FALSE(fresh.Has("Idempotent-Replayed"));
}

TEST_P(IdempotencyTest, ClaimOfACrashedProcessIsTakenOverAfterTheLease) {
  const auto hash = crypto::Sha256Hex(std::string("POST /api/things?\n\n{}"));
  store::IdempotencyKey dead;
  dead.Scope = "anon:127.0.0.1";
  dead.Key = "crashed-key";
  dead.RequestHash = hash;
  dead.CreatedAt = clock_->Now();
  dead.ExpiresAt = clock_->Now() + 24h;
  ASSERT_TRUE(store::ClaimIdempotencyKey(Context::Background(), *t_->db, dead).claimed);

  EXPECT_EQ(Post("/api/things", "crashed-key").status, 409);
  Age("crashed-key", 2min);
  EXPECT_EQ(Post("/api/things", "crashed-key", R"({"other":1})").status, 422);
  auto taken = Post("/api/things", "crashed-key");
  EXPECT_EQ(taken.status, 201);
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(Post("/api/things", "crashed-key").Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(runs_, 1);
}

TEST_P(IdempotencyTest, AStoredEffectWhoseAnswerWasLostIsAnsweredNotMadeAgain) {
  auto rows = [&] { return Made(); };
  // The first run committed its row, then failed to answer: the key keeps the effect, and every
  // repetition, at once, answers that row.
  EXPECT_EQ(Post("/api/made-lost", "lost-key-1").status, 500);
  for (int i = 0; i < 2; ++i) {
    auto again = Post("/api/made-lost", "lost-key-1");
    EXPECT_EQ(again.status, 201) << again.body;
    EXPECT_EQ(Json::parse(again.body)["id"], "m1");
    EXPECT_EQ(again.Header("Location"), "/api/made/m1");
    EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  }
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(Post("/api/made-lost", "lost-key-1", R"({"other":1})").status, 422);

  // A process that died between its commit and its answer left its effect on the claim; the
  // lease does not apply: the repetition answers that effect.
  const auto hash = crypto::Sha256Hex(std::string("POST /api/made?\n\n{}"));
  t_->db->Exec(Context::Background(), "INSERT INTO made (id) VALUES ('dead')");
  store::IdempotencyKey dead;
  dead.Scope = "anon:127.0.0.1";
  dead.Key = "dead-key-1";
  dead.RequestHash = hash;
  dead.State = store::KeyState::kEffectStored;
  dead.Effect = "made:dead";
  dead.CreatedAt = clock_->Now();
  dead.ExpiresAt = clock_->Now() + 24h;
  ASSERT_TRUE(store::ClaimIdempotencyKey(Context::Background(), *t_->db, dead).claimed);
  auto answered = Post("/api/made", "dead-key-1");
  EXPECT_EQ(answered.status, 201);
  EXPECT_EQ(Json::parse(answered.body)["id"], "dead");
  EXPECT_EQ(rows(), 2);
  // Its answer is kept now, and replayed as any other.
  const int before = runs_;
  auto replay = Post("/api/made", "dead-key-1");
  EXPECT_EQ(replay.body, answered.body);
  EXPECT_EQ(replay.Header("Location"), "/api/made/dead");
  EXPECT_EQ(runs_, before);
}

// A resumed run refused by a check made before it found its effect is no answer: the repeat is a
// conflict naming what was made, and the effect stays on the key for every later repeat.
TEST_P(IdempotencyTest, AResumedRunThatFailsNeverReplacesTheStoredEffect) {
  EXPECT_EQ(Post("/api/made-late", "late-key-1").status, 500);
  for (int i = 0; i < 2; ++i) {
    auto again = Post("/api/made-late", "late-key-1");
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(Json::parse(again.body)["type"], "conflict");
    EXPECT_NE(Json::parse(again.body).value("detail", "").find("made m1"), std::string::npos) << again.body;
    EXPECT_FALSE(again.Has("Idempotent-Replayed"));
  }
  auto key = t_->db->QueryOne(Context::Background(),
                              "SELECT state, effect, response_status FROM idempotency_keys WHERE key = $1", {"late-key-1"});
  EXPECT_EQ(key.Get<std::string>(0), "effect_stored");
  EXPECT_EQ(key.Get<std::string>(1), "made:m1");
  EXPECT_FALSE(key.Get<std::optional<std::int64_t>>(2));
  EXPECT_EQ(t_->db->QueryOne(Context::Background(), "SELECT count(*) FROM made").Get<std::int64_t>(0), 1);
}

// A run whose claim lapsed while it ran (its process stalled) and was taken over by a repeat:
// what it does after that touches the newer claim in nothing, and what it made is undone, so
// that the key's creation is made once.
TEST_P(IdempotencyTest, ALateRunLeavesTheClaimThatTookItsPlace) {
  auto late = std::async(std::launch::async, [&] { return Post("/api/made-held", "held-key-1"); });
  held_started_.get_future().wait();
  Age("held-key-1", 3min);
  auto taken = Post("/api/made-held", "held-key-1");
  EXPECT_EQ(taken.status, 201);
  EXPECT_EQ(Json::parse(taken.body)["id"], "m2");
  held_.set_value();
  auto refused = late.get();
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(Json::parse(refused.body)["type"], "conflict");
  EXPECT_TRUE(logs_->Has("idempotent effect without its claim"));
  EXPECT_EQ(Made(), 1);
  auto replay = Post("/api/made-held", "held-key-1");
  EXPECT_EQ(replay.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(replay.body, taken.body);

  // A release of the first claim, as the drop of claims an outage cut off makes it, spares the
  // claim made after it.
  store::IdempotencyKey k;
  k.Scope = "anon:127.0.0.1";
  k.Key = "held-key-2";
  k.RequestHash = "h";
  k.ExpiresAt = clock_->Now() + 24h;
  const auto claimed = store::ClaimIdempotencyKey(Context::Background(), *t_->db, k);
  ASSERT_TRUE(claimed.claimed);
  const auto before = claimed.row.CreatedAt - 3min;
  store::ReleaseIdempotencyKey(Context::Background(), *t_->db, k.Scope, k.Key, before);
  store::CompleteIdempotencyKey(Context::Background(), *t_->db, k.Scope, k.Key, before, 201, "", {});
  auto kept = store::ClaimIdempotencyKey(Context::Background(), *t_->db, k);
  EXPECT_FALSE(kept.claimed);
  EXPECT_EQ(kept.row.State, store::KeyState::kRunning);
}

// A claim's age is the database's to tell: a server whose clock runs ahead never takes over the
// live claim of another, nor does one whose clock lags wait past the lease for a dead one.
TEST_P(IdempotencyTest, ServersWhoseClocksDifferMeasureAClaimAlike) {
  auto ahead = Serve(std::make_shared<clock::FakeClock>(clock_->Now() + 10min));
  auto first = std::async(std::launch::async, [&] { return Post("/api/made-held", "clock-key-1"); });
  held_started_.get_future().wait();
  auto repeat = Post("/api/made-held", "clock-key-1", "{}", "", ahead.get());
  EXPECT_EQ(repeat.status, 409) << repeat.body;
  EXPECT_EQ(Json::parse(repeat.body)["type"], "idempotency_in_progress");
  held_.set_value();
  EXPECT_EQ(first.get().status, 201);
  EXPECT_EQ(Made(), 1);

  // A claim left by a process that died two minutes ago: a server whose clock lags takes it over.
  store::IdempotencyKey dead;
  dead.Scope = "anon:127.0.0.1";
  dead.Key = "clock-key-2";
  dead.RequestHash = crypto::Sha256Hex(std::string("POST /api/things?\n\n{}"));
  dead.CreatedAt = clock_->Now();
  dead.ExpiresAt = clock_->Now() + 24h;
  ASSERT_TRUE(store::ClaimIdempotencyKey(Context::Background(), *t_->db, dead).claimed);
  Age("clock-key-2", 2min);
  auto behind = Serve(std::make_shared<clock::FakeClock>(clock_->Now() - 10min));
  auto taken = Post("/api/things", "clock-key-2", "{}", "", behind.get());
  EXPECT_EQ(taken.status, 201) << taken.body;
}

INSTANTIATE_TEST_SUITE_P(Dialects, IdempotencyTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::middleware
