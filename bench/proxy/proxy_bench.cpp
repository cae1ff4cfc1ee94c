// The loopback proxy of remote mode against direct requests to the same instance over the same
// pinned client: the latency a panel request gains, and the throughput of a large answer.
// Direct: the pinned client to the instance. Proxied: a loopback connection to the proxy, which
// passes the request on through the pinned client.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "http/server/server.h"
#include "http/server/testing.h"
#include "http/server/tls_testing.h"
#include "pin_testing.h"
#include "proxy.h"
#include "quick.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace api = http::api;

// One instance over TLS answering /body/<bytes>, and a proxy in front of it.
struct World {
  std::unique_ptr<http::server::Server> instance;
  std::shared_ptr<fiscalagent::HTTPTransport> pinned;
  std::unique_ptr<desktopapp::remote::Proxy> proxy;
  std::string origin;

  World() {
    auto cert = http::server::testing::SelfSigned();
    auto o = http::server::testing::Loopback();
    o.TLS = http::server::FixedCertificate(*cert);
    instance = std::make_unique<http::server::Server>(
        o,
        [](api::ResponseWriter& w, api::Request& r) {
          w.Header().Set("Content-Type", "application/octet-stream");
          w.Write(std::string(std::stoul(r.path.substr(6)), 'x'));
        },
        nullptr);
    instance->Listen();
    instance->Start();
    origin = "https://" + instance->Addr();
    pinned = fiscalagent::NewPinnedTransport(desktopapp::testing::PEMFingerprint(cert->ChainPEM));
    proxy = desktopapp::remote::Proxy::Start(Context::Background(), origin, pinned, nullptr);
  }
  ~World() {
    proxy->Close();
    instance->Shutdown(WithTimeout(Context::Background(), 5s).first);
  }
};

World& Shared() {
  static World w;
  return w;
}

void BM_Direct(benchmark::State& state) {
  auto& w = Shared();
  const auto n = state.range(0);
  fiscalagent::HTTPRequest r{.Method = "GET", .URL = w.origin + "/body/" + std::to_string(n)};
  r.MaxBody = static_cast<std::size_t>(n) + 1;
  for (auto _ : state) {
    auto a = w.pinned->Do(Context::Background(), r);
    if (a.Status != 200 || a.Body.size() != static_cast<std::size_t>(n)) {
      state.SkipWithError("direct answer wrong");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_Proxied(benchmark::State& state) {
  auto& w = Shared();
  const auto n = state.range(0);
  const std::string host = w.proxy->URL().substr(7);
  const std::string req = "GET /body/" + std::to_string(n) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  for (auto _ : state) {
    // A streamed answer ends its connection, as a browser finds too: one connection each.
    http::server::testing::Client c(host);
    c.Send(req);
    const auto a = c.ReadAnswer();
    if (!a.starts_with("HTTP/1.1 200") || a.size() < static_cast<std::size_t>(n)) {
      state.SkipWithError("proxied answer wrong");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * n);
}

BENCHMARK(BM_Direct)->Arg(1024)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Proxied)->Arg(1024)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
