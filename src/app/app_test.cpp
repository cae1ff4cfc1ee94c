#include "app/app.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "store/users.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;

config::Config TestConfig(const std::filesystem::path& dir) {
  std::map<std::string, std::string> env{
      {"VELMORA_ADDR", "127.0.0.1:0"},
      {"VELMORA_DATA_DIR", dir.string()},
      {"VELMORA_DEV", "true"},
      {"VELMORA_SECRET_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="},
      {"VELMORA_BOOTSTRAP_OWNER_EMAIL", "Owner@Example.com"},
      {"VELMORA_BOOTSTRAP_OWNER_NAME", "Anna"},
      {"VELMORA_BOOTSTRAP_OWNER_ORG", "Lidi"},
      {"VELMORA_ADMIN_PASSWORD", "a very long password"},
  };
  return config::Parse(config::MapLookup(env));
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velmora-app-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(AppTest, StartsMigratesCreatesTheOwnerOnceAndStopsInOrder) {
  Options opts;
  opts.Signals = false;
  opts.Log = std::make_shared<Logger>(std::make_shared<MemorySink>(), LogLevel::Debug);
  {
    auto a = App::New(TestConfig(dir_), opts);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "velmora.db"));
    EXPECT_EQ(store::GetUserByEmail(Context::Background(), a->DB(), "owner@example.com").Name, "Anna");
    auto [ctx, stop] = WithCancel(Context::Background());
    std::thread run([&, ctx = ctx] { a->Run(ctx); });
    ASSERT_TRUE(a->WaitReady(WithTimeout(Context::Background(), 10s).first));
    EXPECT_NE(a->Addr(), "127.0.0.1:0");
    EXPECT_EQ(a->JobNames(), (std::vector<std::string>{"outbox.dispatch", "webhooks.deliver", "sessions.cleanup",
                                                      "idempotency.cleanup", "device.cleanup_pairing_codes",
                                                      "webhooks.retention"}));
    stop();
    run.join();
  }
  // A second start on the same data finds the owner and the schema in place.
  auto sink = std::make_shared<MemorySink>();
  opts.Log = std::make_shared<Logger>(sink, LogLevel::Debug);
  auto again = App::New(TestConfig(dir_), opts);
  EXPECT_TRUE(sink->Has("bootstrap owner skipped: users already exist"));
  EXPECT_FALSE(sink->Has("migrations applied"));
}

TEST_F(AppTest, RefusesABadConfigurationAndAnUnusableAddress) {
  auto cfg = TestConfig(dir_);
  cfg.SecretKeys.clear();
  EXPECT_THROW(App::New(cfg, Options{}), errors::Error);

  cfg = TestConfig(dir_);
  cfg.Addr = "256.0.0.1:80";
  Options opts;
  opts.Signals = false;
  auto a = App::New(cfg, opts);
  try {
    a->Run(Context::Background());
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("app: listen 256.0.0.1:80: ", 0), 0u) << e.what();
  }
}

TEST_F(AppTest, AutomaticTLSFailsWhenPort80CannotBeOpened) {
  // Held here, or by someone else already: either way the server cannot have it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) ::listen(fd, 1);
  auto cfg = TestConfig(dir_);
  cfg.TLSAutocertDomains = {"shop.example.test"};
  Options opts;
  opts.Signals = false;
  auto sink = std::make_shared<MemorySink>();
  opts.Log = std::make_shared<Logger>(sink, LogLevel::Debug);
  auto a = App::New(cfg, opts);
  std::string error;
  try {
    a->Run(Context::Background());
  } catch (const errors::Error& e) {
    error = e.what();
  }
  ::close(fd);
  if (error.starts_with("app: listen :443: ")) GTEST_SKIP() << "port 443 cannot be opened here: " << error;
  EXPECT_TRUE(error.starts_with("app: listen :80: ")) << error;
  EXPECT_FALSE(sink->Has("velmora listening"));
}

}  // namespace
}  // namespace velmora::app
