// Local drivers, failure classification and the result stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fiscalagent/local.h"
#include "fiscalagent/results.h"

namespace velmora::fiscalagent {
namespace {

namespace fs = std::filesystem;

// Carries both capabilities, so IsRetryable meets its Retryable side first and temp_ has no say
// there. An unset flag reads as false; a cause, when given, sits below it in the chain.
struct Flagged : errors::Error, Retryable, errors::Temporary {
  Flagged(std::optional<bool> retry, std::optional<bool> temp, std::exception_ptr cause = nullptr)
      : errors::Error("flagged", cause ? std::vector{cause} : std::vector<std::exception_ptr>{}),
        retry_(retry),
        temp_(temp) {}
  bool IsRetryable() const noexcept override { return retry_.value_or(false); }
  bool IsTemporary() const noexcept override { return temp_.value_or(false); }
  std::optional<bool> retry_, temp_;
};

// Has no Retryable side, so a chain holding just this one reaches the Temporary branch of
// IsRetryable.
struct OnlyTemporary : errors::Error, errors::Temporary {
  explicit OnlyTemporary(bool t) : errors::Error("temp"), t_(t) {}
  bool IsTemporary() const noexcept override { return t_; }
  bool t_;
};

TEST(LocalDrivers, RegistryAndNoop) {
  LocalDrivers reg;
  EXPECT_EQ(reg.Codes(), std::vector<std::string>{"noop"});
  auto clock = std::make_shared<clock::FakeClock>(*ParseRFC3339("2026-07-01T10:00:00+02:00"));
  // The broken JSON is deliberate: the noop factory ignores its configuration, so there is nothing
  // to reject.
  auto d = reg.New("noop", "{not json", clock);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Code(), "noop");
  ext::FiscalDocumentRequest req;
  req.IdempotencyKey = "fiscal_p1";
  auto out = d->Issue(Context::Background(), req);
  EXPECT_EQ(out.Ref, "noop_fiscal_p1");
  EXPECT_EQ(out.Number, "");
  // 10:00 at +02:00 is 08:00 UTC, which shows that the clock handed to New reached the driver.
  EXPECT_EQ(out.IssuedAt, *ParseRFC3339("2026-07-01T08:00:00Z"));
  auto st = d->Status(Context::Background());
  EXPECT_TRUE(st.Online);
  EXPECT_EQ(st.Message, "nessun dispositivo fiscale collegato");

  // The message is the sentinel's text followed by the quoted code, and the sentinel stays
  // findable in the chain for callers that match on it.
  try {
    reg.New("epson", "{}");
    FAIL() << "unknown code accepted";
  } catch (const errors::Error& e) {
    EXPECT_STREQ(e.what(), "fiscalbridge: unknown local fiscal driver: \"epson\"");
    EXPECT_TRUE(errors::Is(e, ErrUnknownLocalDriver));
  }

  // Declared before the factories, which capture it by reference. Had the first factory run, it
  // would hold "{}" instead of "second".
  std::string seen;
  reg.Register("ext.a", [&](std::string_view config, std::shared_ptr<clock::Clock>) {
    seen = config;
    return std::make_shared<NoopDriver>();
  });
  reg.Register("ext.a", [&](std::string_view, std::shared_ptr<clock::Clock>) {
    seen = "second";
    return std::make_shared<NoopDriver>();
  });
  reg.New("ext.a", "{}");
  EXPECT_EQ(seen, "second");
  // Registering ext.a twice leaves one entry, and the map's key order puts it before noop.
  EXPECT_EQ(reg.Codes(), (std::vector<std::string>{"ext.a", "noop"}));
}

TEST(LocalDrivers, IsRetryable) {
  auto deadline = std::make_exception_ptr(ErrDeadlineExceeded);
  struct Case {
    const char* name;
    std::exception_ptr err;
    bool want;
  };
  // Several rows put the deciding error above or beside one that would give the opposite answer: a
  // Retryable saying false beats a Temporary saying true, and a Temporary saying false beats a
  // deadline that alone would give true.
  const Case cases[] = {
      {"plain", std::make_exception_ptr(errors::Error("carta esaurita")), false},
      {"deadline wrapped", std::make_exception_ptr(errors::Prefix("driver", deadline)), true},
      {"retryable false over temporary true",
       std::make_exception_ptr(Flagged(false, std::nullopt, std::make_exception_ptr(OnlyTemporary(true)))), false},
      {"retryable false over deadline", std::make_exception_ptr(Flagged(false, std::nullopt, deadline)), false},
      {"temporary true", std::make_exception_ptr(errors::Prefix("x", std::make_exception_ptr(OnlyTemporary(true)))),
       true},
      {"temporary false over deadline",
       std::make_exception_ptr(errors::Error("x", {std::make_exception_ptr(OnlyTemporary(false)), deadline})), false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRetryable(c.err), c.want);
  }
}

// Builds a succeeded result that can be told apart by its number: "7" gives Number "7" and Ref
// "ref-7".
fiscalbridge::Result Numbered(const std::string& n) {
  fiscalbridge::Result r;
  r.Outcome = "succeeded";
  r.Ref = "ref-" + n;
  r.Number = n;
  return r;
}

TEST(Results, MemoryKeepsTheNewest2000) {
  MemoryResults m;
  // Fills the store exactly to its limit, job:0 to job:1999, so nothing has been dropped yet and
  // job:0 is the oldest.
  for (int i = 0; i < 2000; ++i) m.Put("job:" + std::to_string(i), Numbered(std::to_string(i)));
  m.Put("job:5", Numbered("again"));  // a replacement drops nothing
  EXPECT_TRUE(m.Get("job:0"));
  EXPECT_EQ(m.Get("job:5")->Number, "again");
  // The 2001st key pushes out one entry, job:0, and leaves job:1 as the oldest. Replacing job:5
  // gave it a new place among the youngest.
  m.Put("job:new", Numbered("new"));
  EXPECT_FALSE(m.Get("job:0"));
  EXPECT_TRUE(m.Get("job:1"));
  EXPECT_TRUE(m.Get("job:new"));
  EXPECT_TRUE(m.Get("job:5"));
}

// Gives each test its own path under the system's temporary directory, with the process id and the
// test name in it so that test processes running side by side do not share files.
class FileResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora-results-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an earlier run that had the same process id. The folder is not created
    // here, so a test can check what happens when it is missing.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates the parent folder first, as an ofstream does not. Binary mode here and in Read keeps
  // the content byte for byte, which the comparison with the set-aside copy relies on.
  static void Write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

TEST_F(FileResultsTest, SurvivesReopeningAndCreatesItsFolder) {
  const auto path = dir_ / "bridge" / "results.json";
  auto s = FileResults::Open(path);
  EXPECT_FALSE(fs::exists(path));  // nothing written before the first Put
  fiscalbridge::Result r = Numbered("0042");
  r.IssuedAt = *ParseRFC3339("2026-07-01T08:00:00Z");
  r.Raw = R"({"printer":"ok"})";
  s->Put("issue:fiscal_p1", r);
  fiscalbridge::Result f;
  f.Outcome = "failed";
  f.Error = "carta esaurita";
  s->Put("void:ref-9", f);
  // Put made the folder, so it must be 0700, and the file 0600: the owner alone can read the
  // results. The mask leaves out bits beyond the ordinary permissions.
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // A second store on the same path knows nothing but what the file holds, so these checks cover
  // encoding and decoding together.
  auto again = FileResults::Open(path);
  auto got = again->Get("issue:fiscal_p1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Number, "0042");
  EXPECT_EQ(got->IssuedAt, r.IssuedAt);
  // Compared as parsed JSON because Raw is parsed and dumped on its way through the file, which
  // may change its spacing and key order.
  EXPECT_EQ(nlohmann::json::parse(got->Raw), nlohmann::json::parse(r.Raw));
  EXPECT_EQ(again->Get("void:ref-9")->Error, "carta esaurita");
  auto file = nlohmann::json::parse(Read(path));
  EXPECT_TRUE(ParseRFC3339(file["issue:fiscal_p1"]["at"].get<std::string>()));
  EXPECT_EQ(file["issue:fiscal_p1"]["result"]["outcome"], "succeeded");
}

TEST_F(FileResultsTest, DamagedFilesAreSetAside) {
  struct Case {
    const char* name;
    std::string content;
    bool aside;
  };
  // The "wrong shape" row is valid JSON that fails on its outcome, so one bad entry condemns the
  // whole file. A bare null counts as an empty store and stays where it is.
  const Case cases[] = {
      {"not JSON", "{\"issue:k\": {\"result\":", true},
      {"empty", "", true},
      {"wrong shape", R"({"issue:k": {"result": {"outcome": "maybe"}, "at": "2026-07-01T08:00:00Z"}})", true},
      {"array", "[]", true},
      {"null", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the ".corrupted" file of an earlier row would still be there when the null row
    // expects none.
    fs::remove_all(dir_);
    const auto path = dir_ / "results.json";
    Write(path, c.content);
    auto s = FileResults::Open(path);
    EXPECT_FALSE(s->Get("issue:k"));
    EXPECT_EQ(fs::exists(path.string() + ".corrupted"), c.aside);
    if (c.aside) {
      EXPECT_EQ(Read(path.string() + ".corrupted"), c.content);
      EXPECT_FALSE(fs::exists(path));
    }
    // The store has to work after either outcome, and the file then holds the new entry with
    // nothing carried over from the old content.
    s->Put("issue:new", Numbered("1"));
    auto j = nlohmann::json::parse(Read(path));
    EXPECT_EQ(j.size(), 1u);
    EXPECT_TRUE(j.contains("issue:new"));
  }
}

TEST_F(FileResultsTest, AFolderAtThePathIsAnErrorNotSetAside) {
  const auto path = dir_ / "results.json";
  fs::create_directories(path);
  // Open rejects the file type before it decodes anything, so the step that renames damaged files
  // is not reached.
  EXPECT_THROW(FileResults::Open(path), errors::Error);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(path.string() + ".corrupted"));
}

TEST_F(FileResultsTest, AFailedWriteKeepsTheFileAndTheEntry) {
  const auto path = dir_ / "results.json";
  auto s = FileResults::Open(path);
  s->Put("issue:a", Numbered("1"));
  const auto before = Read(path);
  fs::create_directories(path.string() + ".tmp");  // the temp file cannot be written
  EXPECT_THROW(s->Put("issue:b", Numbered("2")), errors::Error);
  // Put stores in memory before it writes, so the entry is there although the call threw.
  EXPECT_TRUE(s->Get("issue:b"));
  EXPECT_EQ(Read(path), before);
}

}  // namespace
}  // namespace velmora::fiscalagent
