#pragma once
// For tests of the assembled server: a development configuration on a data folder of its own,
// requests on a kept-alive loopback connection, the bootstrap owner's sign-in and a run that
// ends with its guard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/served_testing.h"
#include "http/middleware/testing.h"
#include "http/server/testing.h"

namespace velmora::app::apptest {

inline constexpr const char* kOwnerPassword = "a very long password";

// The owner's e-mail in mixed case: the start keeps it in lower case.
inline config::Config TestConfig(const std::filesystem::path& dir,
                                 const std::map<std::string, std::string>& extra = {}) {
  auto env = extra;
  env.emplace("VELMORA_BOOTSTRAP_OWNER_EMAIL", "Owner@Example.com");
  return testing::ServedConfig(dir, env);
}

// One request on a kept-alive connection: the head (status line and headers) and the body.
inline std::pair<std::string, std::string> Call(http::server::testing::Client& c, const std::string& method,
                                                const std::string& target, const std::string& headers,
                                                const std::string& body = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers;
  if (method != "GET") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  c.Send(req + "\r\n" + body);
  auto answer = c.ReadAnswer();
  auto cut = answer.find("\r\n\r\n");
  return std::pair{answer.substr(0, cut + 4), answer.substr(cut + 4)};
}

// The session and CSRF header lines of a user.
inline std::string SignInAs(http::server::testing::Client& c, const std::string& email, const std::string& password) {
  auto [head, body] = Call(c, "POST", "/api/admin/v1/auth/login", "",
                           nlohmann::json{{"email", email}, {"password", password}}.dump());
  EXPECT_NE(head.find(" 200 "), std::string::npos) << head << body;
  std::string session, csrf;
  for (std::size_t at = head.find("Set-Cookie: "); at != std::string::npos; at = head.find("Set-Cookie: ", at + 1)) {
    auto line = head.substr(at + 12, head.find(';', at) - at - 12);
    auto eq = line.find('=');
    (line.starts_with("velmora_session=") ? session : csrf) = line.substr(eq + 1);
  }
  return http::testing::SignedInHeaders(session, csrf);
}

// The session and CSRF header lines of the bootstrap owner.
inline std::string SignInOwner(http::server::testing::Client& c) { return SignInAs(c, "owner@example.com", kOwnerPassword); }

// A data folder of the test's own, gone after it.
class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = std::filesystem::temp_directory_path() / ("velmora-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Runs the app until the returned guard goes.
inline std::shared_ptr<void> Running(App& a, std::thread& run) {
  auto [ctx, stop] = WithCancel(Context::Background());
  run = std::thread([&a, ctx = ctx] { a.Run(ctx); });
  return std::shared_ptr<void>(nullptr, [&run, stop = stop](void*) {
    stop();
    run.join();
  });
}

}  // namespace velmora::app::apptest
