// The transports: SMTP against a loopback aiosmtpd server, the file drop and the log.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <netinet/in.h>

#include "domain/notify/mail.h"
#include "domain/notify/smtp_sink_testing.h"
#include "domain/notify/tools_testing.h"
#include "errors/errors.h"

namespace velmora::notify {
namespace {

using testing::SinkCert;
using testing::SMTPSink;

// Builds the one message the tests share. The text line that starts with a dot makes the SMTP path
// do its dot-stuffing, the display name in From shows whether only the bare address reaches the
// envelope, and the date is the moment the file test expects as 20260612T081530Z.
Email Mail(std::string to = "anna@example.it") {
  Email e;
  e.From = "\"Lido\" <noreply@spiaggia.example>";
  e.To = std::move(to);
  e.Subject = "Prova";
  e.Text = "riga\n.inizia con un punto\n";
  e.HTML = "<p>x</p>";
  e.DedupeID = "0190a1b2-0000-7000-8000-00000000000a";
  e.MessageID = e.DedupeID + "@spiaggia.example";
  e.Date = FromUnixSeconds(1781252130);
  return e;
}

// What one attempt came to, as plain values: an empty error means success, and permanent can be
// true only when error was filled from an exception.
struct Outcome {
  std::string id;
  std::string error;
  bool permanent = false;
};

// Turns the exception of a failed attempt into data, so a test can check both the wording and
// whether a retry makes sense. Something thrown that is no std::exception still escapes and fails
// the test.
Outcome Send(Transport& t, const Email& e = Mail()) {
  Outcome o;
  try {
    o.id = t.Send(Context::Background(), e);
  } catch (const std::exception& x) {
    o.error = x.what();
    o.permanent = errors::Is(x, ErrPermanentFailure);
  }
  return o;
}

TEST(SMTPURL, Parses) {
  struct Case {
    std::string url;
    std::string addr;
    bool implicit;
    bool tls_off;
    std::string user, pass;
  };
  // Without a port smtp gets 587 and smtps 465. User and password are percent-decoded after the
  // split, so u%40x:p%3Aw gives u@x and p:w. An IPv6 host keeps its brackets, the path is dropped,
  // and a second tls value does not undo a leading tls=none.
  const Case cases[] = {
      {"smtp://mail.example", "mail.example:587", false, false, "", ""},
      {"smtps://mail.example", "mail.example:465", true, false, "", ""},
      {"smtp://u%40x:p%3Aw@[::1]:2525/ignored?tls=none&tls=x", "[::1]:2525", false, true, "u@x", "p:w"},
      {"smtp://u@10.0.0.1:25?x=1&tls=yes", "10.0.0.1:25", false, false, "u", ""},
  };
  for (const auto& c : cases) {
    auto t = parseSMTPURL(c.url);
    EXPECT_EQ(t.Addr, c.addr) << c.url;
    EXPECT_EQ(t.ImplicitTLS, c.implicit) << c.url;
    EXPECT_EQ(t.TLSOff, c.tls_off) << c.url;
    EXPECT_EQ(t.Username, c.user) << c.url;
    EXPECT_EQ(t.Password, c.pass) << c.url;
  }
  // In turn: no host at all, no scheme, a port without a host, and a port that is no number.
  for (std::string bad : {"smtp://", "mail.example", "smtp://:25", "smtp://h:port"}) {
    EXPECT_THROW(parseSMTPURL(bad), std::exception) << bad;
  }
  // A wrong scheme must not throw here, as the constructor runs outside Send's try block. It comes
  // out at the first delivery, and as permanent, since trying again cannot mend a setting.
  SMTPTransport http("http://mail.example");
  auto o = Send(http);
  EXPECT_TRUE(o.permanent) << o.error;
  EXPECT_EQ(o.error, "notify: permanent delivery failure: notify: VELMORA_SMTP_URL scheme must be smtp or smtps");
}

TEST(SMTP, ClearTextOnlyToLoopbackNamesOrWhenAskedFor) {
  SMTPSink local({});
  SMTPTransport to_local(local.URL());
  auto o = Send(to_local);
  EXPECT_EQ(o.error, "");
  // The id a transport reports for an SMTP delivery is the Message-ID of the mail itself.
  EXPECT_EQ(o.id, Mail().MessageID);
  auto got = local.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0]["tls"].get<bool>());
  EXPECT_EQ(got[0]["mail_from"], "noreply@spiaggia.example");
  EXPECT_EQ(got[0]["rcpt"], nlohmann::json{"anna@example.it"});
  // The server undoes the dot-stuffing: the data is the message as built.
  std::ifstream f(got[0]["file"].get<std::string>(), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(data, BuildMIME(Mail()));

  SMTPSink remote({}, "127.0.0.2");
  SMTPTransport refused(remote.URL());
  o = Send(refused);
  EXPECT_TRUE(o.permanent);
  EXPECT_NE(o.error.find("smtp server 127.0.0.2 does not offer STARTTLS"), std::string::npos) << o.error;
  SMTPTransport trusted(remote.URL("smtp", "", "tls=none"));
  EXPECT_EQ(Send(trusted).error, "");
  // One message, from the tls=none attempt: the refused one before it left nothing on the server.
  EXPECT_EQ(remote.Messages().size(), 1u);

  // Credentials never cross a plain link to another host, even with tls=none: retried later.
  SMTPSink auth_remote({"--auth", "u:p"}, "127.0.0.2");
  SMTPTransport creds(auth_remote.URL("smtp", "u:p", "tls=none"));
  o = Send(creds);
  EXPECT_FALSE(o.permanent);
  EXPECT_EQ(o.error, "notify: smtp auth: unencrypted connection");
  // Neither a login nor a message was recorded, so the attempt stopped before the password was
  // sent.
  EXPECT_TRUE(auth_remote.Events().empty());
}

TEST(SMTP, UpgradesWhenOfferedAndAuthenticatesOverTLS) {
  SinkCert cert;
  SMTPTLSConfig tls;
  // Makes the client accept the sink's own certificate. The transports below that are given no
  // such config reject it.
  tls.CAPEM = cert.PEM;
  {
    SMTPSink sink({"--starttls", cert.CertFile, cert.KeyFile, "--auth", "mailer:s3cret"}, "127.0.0.2");
    // tls=none does not stop the upgrade when the server offers it.
    SMTPTransport t(sink.URL("smtp", "mailer:s3cret", "tls=none"), std::nullopt, tls);
    auto o = Send(t);
    EXPECT_EQ(o.error, "");
    auto events = sink.Events();
    // The login comes first and the message second, both already inside TLS.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "auth");
    EXPECT_TRUE(events[0]["tls"].get<bool>());
    EXPECT_TRUE(events[1]["tls"].get<bool>());
    EXPECT_EQ(events[1]["auth"], "mailer");

    // The password is wrong but the link is good: the 535 reply is a 5xx, so the failure is
    // permanent.
    SMTPTransport wrong(sink.URL("smtp", "mailer:nope"), std::nullopt, tls);
    o = Send(wrong);
    EXPECT_TRUE(o.permanent);
    EXPECT_TRUE(o.error.starts_with("notify: permanent delivery failure: smtp auth: 535 ")) << o.error;

    // A certificate we do not trust is a failure of the upgrade, never a fall-back to clear text.
    SMTPTransport untrusted(sink.URL());
    o = Send(untrusted);
    EXPECT_FALSE(o.permanent);
    EXPECT_TRUE(o.error.starts_with("notify: smtp starttls: ")) << o.error;
    // Still only the first message: the wrong password and the untrusted certificate both ended
    // before delivery.
    EXPECT_EQ(sink.Messages().size(), 1u);
  }
  // With smtps the connection is TLS from its first byte, with no STARTTLS step.
  SMTPSink implicit({"--implicit-tls", cert.CertFile, cert.KeyFile});
  SMTPTransport t(implicit.URL("smtps"), std::nullopt, tls);
  EXPECT_EQ(Send(t).error, "");
  auto got = implicit.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["tls"].get<bool>());
}

TEST(SMTP, ReplyCodesDecideBetweenRetryAndDeadLetter) {
  // Each --reply gives one recipient a fixed answer, as address=code:text. A 4xx code must lead to
  // a retry and a 5xx code to a permanent failure.
  SMTPSink sink({"--reply", "busy@example.it=450:4.2.1 mailbox busy", "--reply", "gone@example.it=550:5.1.1 no such user"});
  SMTPTransport t(sink.URL());
  auto busy = Send(t, Mail("busy@example.it"));
  EXPECT_FALSE(busy.permanent);
  EXPECT_EQ(busy.error, "notify: smtp rcpt to: 450 4.2.1 mailbox busy");
  auto gone = Send(t, Mail("gone@example.it"));
  EXPECT_TRUE(gone.permanent);
  EXPECT_EQ(gone.error, "notify: permanent delivery failure: smtp rcpt to: 550 5.1.1 no such user");
  // Both refusals came at RCPT TO, before any message data was sent.
  EXPECT_TRUE(sink.Messages().empty());
  // This address fails in the client: the error names no SMTP step and carries no reply code.
  auto bad = Send(t, Mail("not an address"));
  EXPECT_TRUE(bad.permanent);
  EXPECT_EQ(bad.error, "notify: permanent delivery failure: recipient address");
}

TEST(SMTP, ASilentServerOrNoServerIsATemporaryFailure) {
  // Listening, never answering: the time limit ends the attempt.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the kernel pick a free one and getsockname reads it back
  // below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening is enough for a client to connect, because the kernel completes the handshake
  // without an accept. The client then waits for a greeting that never comes.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = std::to_string(ntohs(a.sin_port));
  SMTPTransport silent("smtp://127.0.0.1:" + port);
  // Keeps the wait, and with it the test, short.
  silent.SetTimeLimit(std::chrono::milliseconds(300));
  auto o = Send(silent);
  EXPECT_FALSE(o.permanent);
  EXPECT_EQ(o.error, "notify: smtp greeting: i/o timeout");
  ::close(fd);

  // The listener is closed by now, so the same port refuses the connection. The end of the error
  // text comes from the system, hence the check of its start only.
  SMTPTransport nobody("smtp://127.0.0.1:" + port);
  o = Send(nobody);
  EXPECT_FALSE(o.permanent);
  EXPECT_TRUE(o.error.starts_with("notify: smtp connect 127.0.0.1:" + port + ": ")) << o.error;
}

TEST(FileTransport, AtomicOwnerOnlyFilesNamedByStampAndID) {
  testing::ScratchDir scratch;
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-mail-" + NewUUIDv7());
  // Neither a nor b exists yet, so the transport has to make the whole chain, and the mode of the
  // middle folder can be checked too.
  FileTransport t((dir / "a" / "b").string());
  auto e = Mail();
  auto name = t.Send(Context::Background(), e);
  EXPECT_EQ(name, "20260612T081530Z-0190a1b2-0000-7000-8000-00000000000a.eml");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "a" / "b" / name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same stamp with another id is another file; an id of removed characters falls back to
  // the Message-ID; a zero date takes the clock's time.
  e.DedupeID = "../..";
  e.MessageID = "m1@host";
  e.Date = Instant{};
  // The fake clock stands one second after the fixed date of Mail(), so 081531Z in the name proves
  // that the clock was used.
  FileTransport clocked((dir / "a" / "b").string(), std::make_shared<clock::FakeClock>(FromUnixSeconds(1781252131)));
  EXPECT_EQ(clocked.Send(Context::Background(), e), "20260612T081531Z-m1host.eml");
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(dir / "a" / "b")) names.push_back(f.path().filename());
  // A directory is listed in no given order; sorted, the earlier stamp comes first.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{name, "20260612T081531Z-m1host.eml"})) << "no temporary file left";

  // A folder that cannot be made is a temporary failure.
  std::ofstream(dir / "file") << "x";
  // The parent is a plain file, so no folder can be made below it.
  FileTransport blocked((dir / "file" / "sub").string());
  auto o = Send(blocked);
  EXPECT_FALSE(o.permanent);
  EXPECT_TRUE(o.error.starts_with("notify: mail dir: ")) << o.error;
  std::filesystem::remove_all(dir);
}

TEST(LogTransport, ReportsSentToNoOne) {
  // Keeps the records, so the test can read the fields as values and not as formatted text.
  struct capture : LogSink {
    void Write(const LogRecord& r) override { records.push_back(r); }
    std::vector<LogRecord> records;
  };
  auto sink = std::make_shared<capture>();
  auto log = std::make_shared<Logger>(sink, LogLevel::Debug);
  LogTransport t(log);
  EXPECT_EQ(t.Send(Context::Background(), Mail()), "");
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].message, "email not sent (no VELMORA_SMTP_URL)");
  ASSERT_EQ(sink->records[0].fields.size(), 2u);
  // The recipient is masked before it reaches the log.
  EXPECT_EQ(std::get<std::string>(sink->records[0].fields[0].value), "a***a@e***.it");
  // Pins the order of choice: an SMTP URL wins over a folder, and the log is what remains when
  // both are empty.
  EXPECT_EQ(TransportFor("", "", nullptr, log)->Kind(), "log");
  EXPECT_EQ(TransportFor("", "/tmp/x", nullptr, log)->Kind(), "file");
  EXPECT_EQ(TransportFor("smtp://h", "/tmp/x", nullptr, log)->Kind(), "smtp");
}

}  // namespace
}  // namespace velmora::notify
