#include <gtest/gtest.h>

#include "domain/configerr/configerr.h"
#include "domain/printing/errors.h"
#include "domain/printing/fake_printer_testing.h"
#include "domain/printing/net.h"

namespace velmora::printing {
namespace {

using testing::FakePrinter;

TEST(AddressPolicyTest, Table) {
  struct Case {
    std::string_view ip;
    bool plain, loopback;
  };
  const Case cases[] = {
      {"192.168.1.50", true, true},  {"10.0.0.7", true, true},        {"172.31.255.1", true, true},
      {"100.64.0.1", true, true},    {"169.254.10.20", true, true},   {"fe80::1%eth0", true, true},
      {"fd12::5", true, true},       {"::ffff:192.168.1.50", true, true},
      {"8.8.8.8", false, false},     {"172.32.0.1", false, false},    {"100.128.0.1", false, false},
      {"224.0.0.1", false, false},   {"0.0.0.0", false, false},       {"::", false, false},
      {"255.255.255.255", false, false}, {"ff02::1", false, false},   {"2001:db8::1", false, false},
      {"169.254.169.254", false, false}, {"fd00:ec2::254", false, false}, {"::ffff:169.254.169.254", false, false},
      {"169.254.170.2", false, false},   {"100.100.100.200", false, false},
      {"127.0.0.1", false, true},    {"127.8.9.10", false, true},     {"::1", false, true},
      {"printer.local", false, false}, {"", false, false},            {"192.168.1.256", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressPolicy{false}.Allowed(c.ip), c.plain) << c.ip;
    EXPECT_EQ(AddressPolicy{true}.Allowed(c.ip), c.loopback) << c.ip << " with loopback";
  }
}

// Gives the message of the single "host" field error, or an empty string when the host was
// accepted, so a bad host that slips through shows as a mismatch. Other exception types escape and
// fail the test.
std::string fieldMessage(std::string_view host) {
  try {
    NormalizeHost(host);
  } catch (const configerr::ValidationError& e) {
    EXPECT_EQ(e.Fields().size(), 1u);
    EXPECT_EQ(e.Fields()[0].Field, "host");
    return e.Fields()[0].Message;
  }
  return "";
}

TEST(NormalizeHostTest, Table) {
  // Blanks go before the brackets do, otherwise the brackets would not be the outermost
  // characters.
  EXPECT_EQ(NormalizeHost("  [fd12::5] "), "fd12::5");
  EXPECT_EQ(NormalizeHost("Printer-01.Local"), "printer-01.local");
  // A trailing dot is legal and is kept, while the empty label inside "a..b" is refused below.
  EXPECT_EQ(NormalizeHost("cassa.lan."), "cassa.lan.");
  EXPECT_EQ(NormalizeHost("fe80::1%eth0"), "fe80::1%eth0");
  EXPECT_EQ(NormalizeHost("192.168.1.50"), "192.168.1.50");
  const std::string bad = "Indirizzo IP o nome host non valido.";
  EXPECT_EQ(fieldMessage("-printer"), bad);
  EXPECT_EQ(fieldMessage("my_printer"), bad);
  EXPECT_EQ(fieldMessage("a..b"), bad);
  // One label of 64 characters is one over the limit of 63; the last check of this test has two
  // labels of 63, and 63 + 1 + 63 gives its 127.
  EXPECT_EQ(fieldMessage(std::string(64, 'a') + ".lan"), bad);
  EXPECT_EQ(fieldMessage("stampànte"), bad);
  EXPECT_EQ(fieldMessage("   "), "Obbligatorio.");
  // This single label breaks the label limit too, so the expected text also fixes that the total
  // length is judged first.
  EXPECT_EQ(fieldMessage(std::string(254, 'a')), "Al massimo 253 caratteri.");
  EXPECT_EQ(NormalizeHost(std::string(63, 'a') + "." + std::string(63, 'b')).size(), 127u);
}

class FakeResolver : public Resolver {
 public:
  std::map<std::string, std::vector<std::string>> Answers;
  int Calls = 0;
  std::vector<std::string> LookupNetIP(const Context&, std::string_view, std::string_view host) override {
    ++Calls;
    auto it = Answers.find(std::string(host));
    // An unknown name throws, while a name stored with an empty list returns normally without
    // addresses; CheckHost has to cope with both.
    if (it == Answers.end()) throw errors::Error("no such host");
    return it->second;
  }
};

TEST(CheckHostTest, LiteralsAndNames) {
  const auto ctx = Context::Background();
  FakeResolver r;
  r.Answers["cassa.lan"] = {"192.168.1.50"};
  // One private and one public address: a single public answer is enough to refuse the whole name.
  r.Answers["mixed.lan"] = {"192.168.1.51", "8.8.4.4"};
  r.Answers["empty.lan"] = {};
  EXPECT_NO_THROW(CheckHost(ctx, &r, "192.168.1.50", false));
  EXPECT_NO_THROW(CheckHost(ctx, &r, "cassa.lan", false));
  EXPECT_NO_THROW(CheckHost(ctx, &r, "127.0.0.1", true));
  try {
    CheckHost(ctx, &r, "127.0.0.1", false);
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, ErrAddressNotAllowed));
  }
  try {
    CheckHost(ctx, &r, "mixed.lan", false);
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, ErrAddressNotAllowed));
    EXPECT_STREQ(e.what(), "printing: printer address must be a private network address: mixed.lan resolves to a "
                           "public address");
  }
  // A failed lookup and an empty answer must look the same to the user, a field error and not
  // ErrAddressNotAllowed.
  for (auto host : {"missing.lan", "empty.lan"}) {
    try {
      CheckHost(ctx, &r, host, false);
      ADD_FAILURE() << host;
    } catch (const configerr::ValidationError& e) {
      EXPECT_EQ(e.Fields()[0].Message,
                "Nome host non trovato nella rete locale: usa l'indirizzo IP della stampante.");
    }
  }
}

// Turns the outcome into text: an empty string means Send returned normally, anything else is the
// message of what it threw.
std::string sendError(NetworkDriver& d, const Target& t, const escpos::Bytes& payload) {
  try {
    d.Send(Context::Background(), t, payload);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(NetworkDriverTest, SendsAndHalfCloses) {
  FakePrinter p;
  NetworkDriver d;
  d.AllowLoopback = true;
  // The zero byte and 0xFF show that the stream is passed on as raw bytes, neither cut at a
  // terminator nor re-encoded.
  const escpos::Bytes payload{0x1B, 0x40, 'h', 'i', 0x0A, 0x00, 0xFF};
  EXPECT_EQ(sendError(d, {"127.0.0.1", p.Port()}, payload), "");
  ASSERT_TRUE(p.WaitStreams(1));
  EXPECT_EQ(p.Streams()[0], std::string(payload.begin(), payload.end()));
}

// A write that succeeded has only filled this machine's buffer: a printer that drops or resets
// the connection has not printed, while one that reads everything has, whether it then closes
// or holds the connection open.
TEST(NetworkDriverTest, SentOnlyWhenThePrinterTookTheStream) {
  NetworkDriver d;
  d.AllowLoopback = true;
  using M = FakePrinter::Mode;
  // Sizes run from one byte, which a local buffer takes at once so that the write alone proves
  // nothing, to 1 << 20, that is 1048576 bytes, which must arrive complete.
  const struct {
    M mode;
    std::size_t size;
    std::string want;
  } cases[] = {
      {M::Drop, 1, "printing: write: connection reset"},
      {M::Drop, 4096, "printing: write: connection reset"},
      {M::Reset, 4096, "printing: write: connection reset"},
      {M::Record, 1 << 20, ""},
      {M::HoldOpen, 4096, ""},
  };
  for (const auto& c : cases) {
    FakePrinter p(c.mode);
    const escpos::Bytes payload(c.size, 'x');
    const auto got = sendError(d, {"127.0.0.1", p.Port()}, payload);
    // A reset can beat the end of the connect on a busy machine: not printed all the same.
    const bool early_reset = c.mode == M::Reset && got == "printing: connect: connection reset";
    EXPECT_TRUE(got == c.want || early_reset) << got << ": " << static_cast<int>(c.mode) << " " << c.size;
    // One connection even after a failure: the driver must not reconnect and send again by itself,
    // as that could print twice.
    ASSERT_EQ(p.Accepted(), 1);
    if (c.mode == M::Record) {
      ASSERT_TRUE(p.WaitStreams(1));
      EXPECT_EQ(p.Streams()[0].size(), c.size);
    }
  }
}

TEST(NetworkDriverTest, RefusesAtConnectTime) {
  FakePrinter p;
  NetworkDriver d;  // loopback not allowed
  FakeResolver r;
  r.Answers["printer.lan"] = {"127.0.0.1"};  // a name that now points elsewhere
  // The resolver lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // default one would delete a local object.
  d.Resolver = std::shared_ptr<Resolver>(&r, [](Resolver*) {});
  for (auto host : {"127.0.0.1", "printer.lan"}) {
    try {
      d.Send(Context::Background(), {host, p.Port()}, {1});
      ADD_FAILURE() << host;
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::Is(e, ErrAddressNotAllowed)) << e.what();
    }
  }
  // Both refusals came before any connection was accepted, so no byte could have reached the
  // address.
  EXPECT_EQ(p.Accepted(), 0);
  d.AllowLoopback = true;
  EXPECT_EQ(sendError(d, {"printer.lan", p.Port()}, {1, 2}), "");
  // The resolver's own "no such host" does not come through; the driver reports its fixed wording.
  EXPECT_EQ(sendError(d, {"nowhere.lan", p.Port()}, {1}), "printing: connect: host name not found");
}

TEST(NetworkDriverTest, FailuresInOneWord) {
  NetworkDriver d;
  d.AllowLoopback = true;
  int closed_port = 0;
  {
    // The inner scope destroys this printer but keeps its port number, which leaves a port where
    // nothing listens.
    FakePrinter gone;
    closed_port = gone.Port();
  }
  EXPECT_EQ(sendError(d, {"127.0.0.1", closed_port}, {1}), "printing: connect: connection refused");

  FakePrinter stuck(FakePrinter::Mode::StopReading);
  d.WriteTimeout = std::chrono::milliseconds(300);
  // 32 << 20 is 33554432 bytes, meant to be more than the socket buffers hold, so the write blocks
  // on a printer that stops reading until the 300 ms run out.
  EXPECT_EQ(sendError(d, {"127.0.0.1", stuck.Port()}, escpos::Bytes(32 << 20, 'x')), "printing: write: timeout");
}

TEST(NetworkDriverTest, StatusBytes) {
  FakePrinter p;
  NetworkDriver d;
  d.AllowLoopback = true;
  struct Case {
    std::vector<std::uint8_t> answer;
    bool cover, paper;
  };
  // The first byte decides the cover flag and the second the paper flag, each on its own: 0xFF
  // raises no flag in either place and does not spoil the other byte.
  const Case cases[] = {
      {{0x16, 0x1E}, true, true},
      {{0x12, 0x12}, false, false},
      {{0x12, 0x72}, false, true},
      {{0xFF, 0x1E}, false, true},
      {{0x16, 0xFF}, true, false},
  };
  for (const auto& c : cases) {
    p.AnswerStatus(c.answer);
    const auto st = d.Check(Context::Background(), {"127.0.0.1", p.Port()});
    EXPECT_TRUE(st.Reachable);
    EXPECT_EQ(st.CoverOpen, c.cover) << int(c.answer[0]);
    EXPECT_EQ(st.PaperLow, c.paper) << int(c.answer[1]);
  }
  // A printer that answers less than asked and closes: read as far as it goes, never unreachable.
  const Case partial[] = {{{0x16}, true, false}, {{0x12}, false, false}, {{0xFF}, false, false}};
  for (const auto& c : partial) {
    p.AnswerStatusAndClose(c.answer);
    Status st;
    EXPECT_NO_THROW(st = d.Check(Context::Background(), {"127.0.0.1", p.Port()})) << int(c.answer[0]);
    EXPECT_TRUE(st.Reachable);
    EXPECT_EQ(st.CoverOpen, c.cover) << int(c.answer[0]);
    EXPECT_EQ(st.PaperLow, c.paper) << int(c.answer[0]);
  }
  // silence: reachable, no flags, after the status time-out
  p.AnswerStatus({});
  d.StatusTimeout = std::chrono::milliseconds(150);
  const auto started = std::chrono::steady_clock::now();
  const auto st = d.Check(Context::Background(), {"127.0.0.1", p.Port()});
  EXPECT_TRUE(st.Reachable);
  EXPECT_FALSE(st.CoverOpen || st.PaperLow);
  // Silence can only be told from a slow answer by waiting the whole limit, so Check may not
  // return before 150 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  // a printer that ends the connection before it answers would not take a print either; the
  // long limit only keeps a busy machine from reading the close as silence
  d.StatusTimeout = std::chrono::seconds(10);
  for (auto mode : {FakePrinter::Mode::Drop, FakePrinter::Mode::Reset}) {
    SCOPED_TRACE(static_cast<int>(mode));
    FakePrinter ended(mode);
    std::string error;
    try {
      d.Check(Context::Background(), {"127.0.0.1", ended.Port()});
    } catch (const std::exception& e) {
      error = e.what();
    }
    // A reset can beat the end of the connect on a busy machine.
    if (mode == FakePrinter::Mode::Reset && error == "printing: connect: connection reset") continue;
    // A plain close and a reset before the first byte give the same text. Had Check returned
    // normally, error would be empty and fail here.
    EXPECT_EQ(error, "printing: status: connection reset");
  }
}

}  // namespace
}  // namespace velmora::printing
