// A slow provider and many pay clicks never stall the server: the HTTP server as it is set up
// for production, payment starts through the real card driver against a stand-in that takes 8 s
// to open a session, and reads beside them that must keep answering at once. Both dialects.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/gateway/fixture_testing.h"
#include "domain/gateway/standin_testing.h"
#include "domain/stripe/driver.h"
#include "domain/stripe/standin_testing.h"
#include "http/server/server.h"
#include "http/server/testing.h"
#include "store/bookings.h"

namespace velmora::gateway::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The status of one request on a connection of its own; 0 when none came within 60 s.
int StatusOf(const std::string& addr, const std::string& target) {
  auto [host, port] = http::server::SplitHostPort(addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req = "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    const auto until = Clock::now() + 60s;
    char buf[512];
    while (got.size() < 12 && Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got.size() >= 12 && got.starts_with("HTTP/1.1 ") ? std::stoi(got.substr(9, 3)) : 0;
}

class Liveness : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped()) return;
    provider_ = std::make_unique<stripe::testing::StandIn>(clock_);
    provider_->AddKey(std::string(kStandInLiveKey), stripe::testing::Account{.ID = "acct_live"});
    drivers_->drivers["stripe"] = stripe::Driver::New({.BaseURL = provider_->URL(), .Clock = clock_});
    settings_->active = ProviderConfig{.Code = "stripe",
                                       .Mode = "live",
                                       .Credentials = {{"secret_key", std::string(kStandInLiveKey)}},
                                       .Online = true};
    http::server::Options o;  // the production loops and slots
    o.Addr = "127.0.0.1:0";
    server_ = std::make_unique<http::server::Server>(
        o,
        [this](http::api::ResponseWriter& w, http::api::Request& r) {
          const std::string path(r.path);
          if (path.starts_with("/pay/")) {
            StartRequest req;
            req.BookingID = path.substr(5);
            req.Amount = 3000;
            try {
              gw_->Start(r.ctx, db(), a_, req);
              w.WriteHeader(201);
            } catch (...) {
              auto e = std::current_exception();
              w.WriteHeader(errors::Is(e, ErrPaymentInProgress)     ? 409
                            : errors::Is(e, ErrProviderUnavailable) ? 503
                                                                     : 500);
            }
            return;
          }
          // A read as a panel or the public site makes one.
          store::GetBooking(r.ctx, db(), a_, read_);
          w.Write("read");
        },
        nullptr);
    server_->Listen();
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Shutdown(WithTimeout(Context::Background(), 30s).first);
    server_.reset();
    provider_.reset();
    GatewayTest::TearDown();
  }

  // Sends the clicks at once and reads beside them until every click is answered; the statuses
  // of the clicks, and the slowest read.
  std::pair<std::map<int, int>, Clock::duration> Clicks(const std::vector<std::string>& bookings) {
    std::map<int, int> statuses;
    std::mutex mu;
    std::atomic<std::size_t> answered = 0;
    std::vector<std::thread> clicks;
    for (const auto& b : bookings) {
      clicks.emplace_back([&, b] {
        const int status = StatusOf(server_->Addr(), "/pay/" + b);
        std::lock_guard lock(mu);
        ++statuses[status];
        ++answered;
      });
    }
    Clock::duration slowest{};
    while (answered < bookings.size()) {
      const auto at = Clock::now();
      http::server::testing::Client c(server_->Addr());
      const auto [head, body] = c.Exchange("GET", "/read");
      EXPECT_EQ(body, "read") << head;
      slowest = std::max(slowest, Clock::now() - at);
      std::this_thread::sleep_for(20ms);
    }
    for (auto& t : clicks) t.join();
    return {statuses, slowest};
  }

  std::unique_ptr<stripe::testing::StandIn> provider_;
  std::unique_ptr<http::server::Server> server_;
  std::string read_;
};

// Generous for a loaded machine under the sanitizers; waits behind the provider last seconds.
constexpr auto kReadAtOnce = 1s;

TEST_P(Liveness, ReadsAnswerAtOnceWhilePayClicksWaitOnASlowProvider) {
  read_ = Priced("confirmed", 1000).ID;
  provider_->Delay(8s, "/v1/checkout/sessions", 1000);

  // Forty visitors clicking once each.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(Priced("pending_payment", 3000).ID);
  auto [statuses, slowest] = Clicks(many);
  EXPECT_LT(slowest, kReadAtOnce) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  EXPECT_GE(statuses[201], 1);
  EXPECT_EQ(statuses[201] + statuses[503], 40) << "every click started or refused as busy";

  // One visitor clicking 55 times on one booking.
  const std::vector<std::string> one(55, Priced("pending_payment", 3000).ID);
  std::tie(statuses, slowest) = Clicks(one);
  EXPECT_LT(slowest, kReadAtOnce) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  EXPECT_EQ(statuses[201], 1);
  EXPECT_EQ(statuses[409], 54);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Liveness, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::gateway::testing
