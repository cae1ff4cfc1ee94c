#include "fiscalagent/agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "errors/prefixed.h"

namespace velmora::fiscalagent {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kJobsPerPoll = 10;
constexpr auto kRegisterEvery = 120s;
constexpr auto kMaxBackoff = 60s;
constexpr auto kStatusTimeout = 10s;
constexpr auto kDriverTimeout = 45s;
constexpr auto kRequestTimeout = 20s;
constexpr auto kPollSlack = 15s;
constexpr int kSubmitTries = 5;
constexpr auto kMaxSubmitDelay = 10s;
constexpr std::size_t kMaxRaw = 16384;
constexpr std::size_t kDecodedLimit = 8u << 20;
constexpr std::size_t kDiscardLimit = 64u << 10;
constexpr std::size_t kRefusedLimit = 4096;

std::string statusText(int status, const std::string& type, const std::string& detail) {
  std::string s = "instance answered " + std::to_string(status);
  if (!type.empty()) s += " " + type;
  if (!detail.empty()) s += ": " + detail;
  return s;
}

std::string text(const Json& j, const char* name) {
  auto it = j.find(name);
  return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
}

Instant instant(const Json& j, const char* name) {
  auto s = text(j, name);
  if (s.empty()) return {};
  auto t = ParseRFC3339(s);
  if (!t) throw errors::Error(fmt::format("fiscalbridge: bad instant in {}", name));
  return *t;
}

std::int64_t number(const Json& j, const char* name) {
  auto it = j.find(name);
  return it == j.end() || it->is_null() ? 0 : it->get<std::int64_t>();
}

fiscalbridge::Document documentFromAPI(const Json& j) {
  fiscalbridge::Document d;
  d.EstablishmentID = text(j, "establishment_id");
  d.BookingID = text(j, "booking_id");
  d.PaymentID = text(j, "payment_id");
  d.Currency = text(j, "currency");
  d.Total = number(j, "total");
  d.IssuedAt = instant(j, "issued_at");
  d.IdempotencyKey = text(j, "idempotency_key");
  for (const auto& l : j.value("lines", Json::array())) {
    d.Lines.push_back({text(l, "description"), number(l, "quantity"), number(l, "unit_gross"), number(l, "gross"),
                       number(l, "vat_rate_bp")});
  }
  for (const auto& p : j.value("payments", Json::array())) d.Payments.push_back({text(p, "method"), number(p, "amount")});
  return d;
}

fiscalbridge::Job jobFromAPI(const Json& j) {
  fiscalbridge::Job out;
  out.ID = text(j, "id");
  out.Kind = text(j, "kind");
  out.Attempt = static_cast<int>(number(j, "attempt"));
  out.LeaseExpiresAt = instant(j, "lease_expires_at");
  out.Ref = text(j, "ref");
  if (auto it = j.find("document"); it != j.end() && it->is_object()) out.Document = documentFromAPI(*it);
  return out;
}

// A job id as one path segment.
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The driver's raw answer when it is a JSON object of 1 to 16384 bytes.
bool keepRaw(const std::string& raw) {
  if (raw.empty() || raw.size() > kMaxRaw) return false;
  auto first = raw.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || raw[first] != '{') return false;
  return Json::accept(raw);
}

fiscalbridge::Result failure(const std::exception_ptr& e) {
  fiscalbridge::Result r;
  r.Outcome = "failed";
  r.Error = errors::Text(e);
  r.Retryable = IsRetryable(e);
  return r;
}

fiscalbridge::Result failed(std::string error) {
  fiscalbridge::Result r;
  r.Outcome = "failed";
  r.Error = std::move(error);
  return r;
}

std::chrono::nanoseconds nextDelay(std::chrono::nanoseconds last, std::chrono::nanoseconds max) {
  if (last == std::chrono::nanoseconds::zero()) return 1s;
  return std::min<std::chrono::nanoseconds>(last * 2, max);
}

}  // namespace

StatusError::StatusError(int status, std::string type, std::string detail)
    : errors::Error(statusText(status, type, detail)), Status(status), Type(std::move(type)), Detail(std::move(detail)) {}

std::string ResultKey(const fiscalbridge::Job& job) {
  if (job.Kind == "issue" && job.Document && !job.Document->IdempotencyKey.empty()) {
    return "issue:" + job.Document->IdempotencyKey;
  }
  if (!job.Ref.empty()) return "void:" + job.Ref;
  return "job:" + job.ID;
}

Agent::Agent(AgentDeps deps) : deps_(std::move(deps)) {
  base_ = deps_.BaseURL;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  if (!deps_.HTTPClient) deps_.HTTPClient = NewCurlTransport();
  if (!deps_.Clock) deps_.Clock = clock::System();
  if (!deps_.Driver) deps_.Driver = std::make_shared<NoopDriver>(deps_.Clock);
  if (!deps_.Results) deps_.Results = std::make_shared<MemoryResults>();
  if (!deps_.Log) deps_.Log = DiscardLogger();
  if (deps_.PollWait < 1 || deps_.PollWait > 25) deps_.PollWait = 25;
}

AgentState Agent::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Agent::change(const std::function<void(AgentState&)>& fn) {
  std::lock_guard lock(mu_);
  fn(state_);
}

bool Agent::sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  if (deps_.Sleep) return deps_.Sleep(ctx, d);
  return ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
}

void Agent::fail(const char* op, const std::exception_ptr& e) {
  const auto msg = errors::Text(e);
  change([&](AgentState& s) {
    s.Connected = false;
    s.LastError = msg;
  });
  deps_.Log->Warn(fmt::format("fiscal bridge {} failed", op), {{"error", msg}});
}

std::string Agent::request(const Context& ctx, const std::string& method, const std::string& path,
                           const std::string* body, std::chrono::milliseconds timeout, Expect expect) const {
  HTTPRequest req;
  req.Method = method;
  req.URL = base_ + path;
  req.Headers = {{"Authorization", "Bearer " + deps_.Token}, {"Accept", "application/json"}};
  if (body) {
    req.Headers.emplace_back("Content-Type", "application/json");
    req.Body = *body;
  }
  if (!deps_.UserAgent.empty()) req.Headers.emplace_back("User-Agent", deps_.UserAgent);
  req.Timeout = timeout;
  req.MaxBody = expect == Expect::JSON ? kDecodedLimit + 1 : kDiscardLimit;
  auto a = deps_.HTTPClient->Do(ctx, req);
  if (a.Status == 401) throw ErrDeviceTokenRefused;
  if (a.Status >= 200 && a.Status < 300) {
    if (expect == Expect::Nothing) return {};
    if (a.Cut || a.Body.size() > kDecodedLimit) throw errors::Error("fiscalbridge: answer larger than 8 MiB");
    return std::move(a.Body);
  }
  std::string type;
  std::string detail;
  if (a.Body.size() <= kDiscardLimit) {
    auto j = Json::parse(a.Body, nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("type"); it != j.end() && it->is_string()) type = it->get<std::string>();
      if (auto it = j.find("detail"); it != j.end() && it->is_string()) detail = it->get<std::string>();
    }
  }
  throw StatusError(a.Status, std::move(type), std::move(detail));
}

void Agent::registerBridge(const Context& ctx) {
  const auto code = deps_.Driver->Code();
  Json status = Json::object();
  try {
    auto [sctx, cancel] = WithTimeout(ctx, kStatusTimeout);
    auto s = deps_.Driver->Status(sctx);
    cancel();
    status["online"] = s.Online;
    if (!s.Message.empty()) status["message"] = s.Message;
  } catch (...) {
    status["online"] = false;
    if (auto msg = errors::Text(std::current_exception()); !msg.empty()) status["message"] = msg;
  }
  // The agent's time, not the printer's own clock.
  status["checked_at"] = FormatRFC3339Nano(deps_.Clock->Now());
  const auto body = Json{{"driver", code}, {"device_status", status}}.dump();
  request(ctx, "PUT", "/api/device/v1/fiscal-bridge", &body, kRequestTimeout, Expect::Nothing);
}

std::vector<fiscalbridge::Job> Agent::poll(const Context& ctx, int wait, int max) {
  const auto path = fmt::format("/api/device/v1/fiscal-bridge/jobs?max={}&wait={}", max, wait);
  const auto timeout = std::chrono::seconds(wait) + kPollSlack;
  auto body = request(ctx, "GET", path, nullptr, timeout, Expect::JSON);
  return errors::Prefixed("fiscalbridge: decode jobs", [&] {
    auto j = Json::parse(body);
    std::vector<fiscalbridge::Job> jobs;
    for (const auto& item : j.at("jobs")) jobs.push_back(jobFromAPI(item));
    return jobs;
  });
}

void Agent::submit(const Context& ctx, const std::string& job_id, const fiscalbridge::Result& r) {
  const auto body = ResultToJSON(r).dump();
  request(ctx, "POST", "/api/device/v1/fiscal-bridge/jobs/" + escapeSegment(job_id) + "/result", &body,
          kRequestTimeout, Expect::Nothing);
}

fiscalbridge::Result Agent::execute(const Context& ctx, const fiscalbridge::Job& job) {
  auto [dctx, cancel] = WithTimeout(ctx, kDriverTimeout);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } guard{cancel};
  try {
    if (job.Kind == "void") {
      if (job.Ref.empty()) return failed("annullo senza riferimento");
      deps_.Driver->Void(dctx, job.Ref);
      fiscalbridge::Result r;
      r.Outcome = "succeeded";
      r.Ref = job.Ref;
      return r;
    }
    if (job.Kind == "issue") {
      if (!job.Document) return failed("lavoro senza documento");
      auto out = deps_.Driver->Issue(dctx, *job.Document);
      fiscalbridge::Result r;
      r.Outcome = "succeeded";
      r.Ref = out.Ref;
      r.Number = out.Number;
      if (out.IssuedAt != Instant{}) r.IssuedAt = out.IssuedAt;
      if (keepRaw(out.Raw)) r.Raw = out.Raw;
      return r;
    }
    return failed("tipo di lavoro sconosciuto: " + job.Kind);
  } catch (const std::logic_error& e) {
    // A fault of the driver itself, not of the printer: repeating the call would not help.
    return failed(std::string("errore interno del driver fiscale: ") + e.what());
  } catch (const std::bad_alloc& e) {
    return failed(std::string("errore interno del driver fiscale: ") + e.what());
  } catch (const std::exception&) {
    return failure(std::current_exception());
  } catch (...) {
    return failed("errore interno del driver fiscale: " + errors::Text(std::current_exception()));
  }
}

void Agent::handle(const Context& ctx, const fiscalbridge::Job& job) {
  const auto key = ResultKey(job);
  auto result = deps_.Results->Get(key);
  if (!result) {
    result = execute(ctx, job);
    // Stored before it is posted: a restart between the print and the post finds it here.
    if (!result->Retryable) {
      try {
        deps_.Results->Put(key, *result);
      } catch (...) {
        deps_.Log->Error("fiscal bridge: cannot persist result", {{"job_id", job.ID}, {"error", std::current_exception()}});
      }
    }
  }
  std::chrono::nanoseconds delay{};
  for (int attempt = 1; attempt <= kSubmitTries; ++attempt) {
    try {
      submit(ctx, job.ID, *result);
      change([](AgentState& s) { ++s.Processed; });
      return;
    } catch (const StatusError& e) {
      if (e.Status == 409 || e.Status == 404 || e.Status == 400) {
        // The instance's lease rules take over; the result stays stored.
        deps_.Log->Warn("fiscal bridge result refused", {{"job_id", job.ID}, {"error", std::string(e.what())}});
        return;
      }
      if (ctx.Done()) return;
      deps_.Log->Warn("fiscal bridge submit failed, retrying", {{"job_id", job.ID}, {"error", std::string(e.what())}});
    } catch (...) {
      const auto e = std::current_exception();
      if (errors::Is(e, ErrDeviceTokenRefused)) throw;
      if (ctx.Done()) return;
      deps_.Log->Warn("fiscal bridge submit failed, retrying", {{"job_id", job.ID}, {"error", e}});
    }
    delay = nextDelay(delay, kMaxSubmitDelay);
    if (!sleep(ctx, delay)) return;
  }
}

void Agent::Run(const Context& ctx) {
  std::optional<Instant> registered;
  std::chrono::nanoseconds delay{};
  auto backoff = [&] {
    delay = nextDelay(delay, kMaxBackoff);
    sleep(ctx, delay);
  };
  while (!ctx.Done()) {
    if (!registered || deps_.Clock->Now() - *registered >= kRegisterEvery) {
      try {
        registerBridge(ctx);
        registered = deps_.Clock->Now();
      } catch (...) {
        const auto e = std::current_exception();
        if (errors::Is(e, ErrDeviceTokenRefused)) throw;
        if (ctx.Done()) return;
        fail("register", e);
        backoff();
        continue;
      }
    }
    std::vector<fiscalbridge::Job> jobs;
    try {
      jobs = poll(ctx, deps_.PollWait, kJobsPerPoll);
    } catch (...) {
      const auto e = std::current_exception();
      if (ctx.Done()) return;
      if (errors::Is(e, ErrDeviceTokenRefused)) throw;
      fail("poll", e);
      if (const auto* s = errors::As<StatusError>(e); s && s->Status == 409) registered.reset();
      backoff();
      continue;
    }
    if (ctx.Done()) return;
    const auto now = deps_.Clock->Now();
    change([&](AgentState& s) {
      s.Connected = true;
      s.LastError.clear();
      s.LastPollAt = now;
    });
    for (const auto& job : jobs) handle(ctx, job);
    delay = {};
  }
}

}  // namespace velmora::fiscalagent
