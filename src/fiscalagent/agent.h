#pragma once
// The fiscal bridge agent: registers the PC's local fiscal driver as its establishment's bridge,
// long-polls the instance for fiscal jobs, runs them on the driver and posts the results. Every
// final result is stored before it is posted, so a job handed out again never prints twice.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/fiscalbridge/fiscalbridge.h"
#include "errors/errors.h"
#include "ext/fiscal.h"
#include "fiscalagent/local.h"
#include "fiscalagent/results.h"
#include "fiscalagent/transport.h"

namespace velmora::fiscalagent {

// Any 401 of the instance: the pairing was revoked.
inline const errors::Sentinel ErrDeviceTokenRefused("fiscalbridge: device token refused by the instance");

// A non-success answer other than 401, with the problem's type and detail when it had them.
class StatusError : public errors::Error {
 public:
  StatusError(int status, std::string type, std::string detail);
  int Status = 0;
  std::string Type;
  std::string Detail;
};

struct AgentDeps {
  std::string BaseURL;  // a trailing "/" is dropped
  std::string Token;    // sent as the bearer token, never logged
  std::shared_ptr<HTTPTransport> HTTPClient;      // none: a curl transport
  std::shared_ptr<ext::FiscalDriver> Driver;      // none: NoopDriver on the agent's clock
  std::shared_ptr<ResultStore> Results;           // none: an empty MemoryResults
  std::shared_ptr<clock::Clock> Clock;            // none: the system clock
  std::shared_ptr<Logger> Log;                    // none: records dropped
  std::string UserAgent;                          // sent when not empty
  // Waits d or until ctx ends; false when ctx ended first. None: ctx.SleepFor.
  std::function<bool(const Context& ctx, std::chrono::nanoseconds d)> Sleep;
  int PollWait = 0;  // seconds; 25 when not between 1 and 25
};

struct AgentState {
  bool Connected = false;  // the last poll succeeded
  std::string LastError;   // of the last register or poll failure; empty after a good poll
  std::optional<Instant> LastPollAt;
  std::int64_t Processed = 0;  // results the instance accepted
};

// "issue:" + the document's idempotency key, else "void:" + the reference, else "job:" + the id.
std::string ResultKey(const fiscalbridge::Job& job);

class Agent {
 public:
  explicit Agent(AgentDeps deps);

  // A copy, safe from any thread.
  AgentState State() const;
  // Works until ctx ends (then returns) or the instance refuses the token (then throws
  // ErrDeviceTokenRefused).
  void Run(const Context& ctx);

 private:
  enum class Expect { Nothing, JSON };
  // The answer's body when JSON is expected; throws ErrDeviceTokenRefused, StatusError or the
  // transport's error.
  std::string request(const Context& ctx, const std::string& method, const std::string& path, const std::string* body,
                      std::chrono::milliseconds timeout, Expect expect) const;
  void registerBridge(const Context& ctx);
  std::vector<fiscalbridge::Job> poll(const Context& ctx, int wait, int max);
  void submit(const Context& ctx, const std::string& job_id, const fiscalbridge::Result& r);

  void handle(const Context& ctx, const fiscalbridge::Job& job);
  fiscalbridge::Result execute(const Context& ctx, const fiscalbridge::Job& job);
  void fail(const char* op, const std::exception_ptr& e);
  bool sleep(const Context& ctx, std::chrono::nanoseconds d) const;
  void change(const std::function<void(AgentState&)>& fn);

  AgentDeps deps_;
  std::string base_;
  mutable std::mutex mu_;
  AgentState state_;
};

}  // namespace velmora::fiscalagent
