// The MIME form, read back by Python's e-mail parser where the structure matters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "domain/notify/mail.h"
#include "domain/notify/tools_testing.h"
#include "testing/testdata.h"

namespace velmora::notify {
namespace {

using testing::RunTool;
using testing::ScratchDir;

// A message that touches most branches: a quoted display name, a lower-case extra header, a '=' in
// the text, and an ordinary attachment placed between two inline ones, so that sorting by kind
// shows in the result.
Email Sample() {
  Email e;
  e.From = "\"Lido Sirena\" <noreply@spiaggia.example>";
  e.To = "anna@example.it";
  e.ReplyTo = "info@lido.example";
  e.Subject = "Conferma prenotazione LIDO-1";
  e.Text = "Ciao Anna,\nla tua prenotazione = confermata.\n";
  e.HTML = "<p>Ciao Anna</p>";
  e.Headers = {{"x-velmora-template", "booking_confirmed"}};
  e.DedupeID = "0190a1b2-0000-7000-8000-000000000001";
  e.MessageID = e.DedupeID + "@spiaggia.example";
  e.Date = FromUnixSeconds(1781252130);  // Fri, 12 Jun 2026 08:15:30 UTC
  e.Attach = {
      {"qr-LIDO-1.png", "image/png", "qr@velmora", true, std::string(114, '\x01')},
      {"prenotazione-LIDO-1.ics", "text/calendar; charset=utf-8; method=PUBLISH", "", false, "BEGIN:VCALENDAR\r\n"},
      {"velmora.png", "image/png", "velmora-mark@velmora", true, "\x89PNG"},
  };
  return e;
}

// Passes the bytes to a Python script through a scratch file. When the script fails, the test is
// marked failed and an empty object comes back, so parsing its error output does not throw on top.
nlohmann::json ReadBack(const std::string& bytes) {
  ScratchDir dir;
  const auto path = dir.Write("m.eml", bytes);
  auto r = RunTool("/usr/bin/python3 " VELMORA_TESTDATA "/notify/read_mime.py " + path);
  EXPECT_EQ(r.Status, 0) << r.Output;
  return r.Status == 0 ? nlohmann::json::parse(r.Output) : nlohmann::json::object();
}

// The content types of the tree, a multipart as [type, parts...].
nlohmann::json Types(const nlohmann::json& node) {
  // A leaf gives its type as a plain string, which lets the expected tree be written as nested
  // arrays.
  if (!node.contains("parts")) return node["type"];
  auto out = nlohmann::json::array({node["type"]});
  for (const auto& p : node["parts"]) out.push_back(Types(p));
  return out;
}

// The + 2 keeps the last header's CR LF, so a search for a whole line also matches the final one.
std::string HeaderBlock(const std::string& m) { return m.substr(0, m.find("\r\n\r\n") + 2); }

TEST(MIME, FixedHeadersTreeAndEncodingsAsAParserReadsThem) {
  const auto e = Sample();
  const auto bytes = BuildMIME(e);
  EXPECT_EQ(bytes, BuildMIME(e)) << "the same e-mail gives the same bytes";

  auto m = ReadBack(bytes);
  // The order matters here: the extra header stands after the fixed ones and before Content-Type.
  EXPECT_EQ(m["headers"], (nlohmann::json{"From", "To", "Reply-To", "Subject", "Date", "Message-ID", "MIME-Version",
                                          "Auto-Submitted", "X-Velmora-Template", "Content-Type"}));
  EXPECT_EQ(m["defects"], nlohmann::json::array());
  EXPECT_FALSE(m["bare_lf"].get<bool>());
  EXPECT_EQ(m["from_name"], "Lido Sirena");
  EXPECT_EQ(m["from_addr"], "noreply@spiaggia.example");
  EXPECT_EQ(m["to"], "anna@example.it");
  EXPECT_EQ(Types(m["tree"]), nlohmann::json::parse(R"(["multipart/mixed",
      ["multipart/related", ["multipart/alternative", "text/plain", "text/html"], "image/png", "image/png"],
      "text/calendar"])"));
  // Boundaries: "velmora-<kind>-" and 24 hex digits of SHA-256(seed ":" kind).
  const std::string seed = e.MessageID + e.DedupeID;
  for (auto [b, kind] : {std::pair{m["tree"]["boundary"], "mixed"},
                         std::pair{m["tree"]["parts"][0]["boundary"], "related"},
                         std::pair{m["tree"]["parts"][0]["parts"][0]["boundary"], "alt"}}) {
    const auto text = b.get<std::string>();
    // 8 for "velmora-", then the kind, 1 for the dash and 24 hex digits; "alt" makes 36.
    EXPECT_EQ(text.size(), 8 + std::string_view(kind).size() + 1 + 24) << text;
    EXPECT_TRUE(text.starts_with(std::string("velmora-") + kind + "-")) << text;
  }
  // The sample's bare LF arrives as CR LF, and "=3D" is decoded back to '='.
  EXPECT_EQ(m["text"], "Ciao Anna,\r\nla tua prenotazione = confermata.\r\n");
  EXPECT_EQ(m["html"], "<p>Ciao Anna</p>");
  ASSERT_EQ(m["attachments"].size(), 3u);
  EXPECT_EQ(m["attachments"][0]["cid"], "<qr@velmora>");
  EXPECT_EQ(m["attachments"][0]["disposition"], "inline");
  EXPECT_EQ(m["attachments"][0]["size"], 114);
  EXPECT_TRUE(m["attachments"][0]["related"].get<bool>());
  // Third in the sample but second here, because the inline parts come earlier in the tree than
  // the calendar file.
  EXPECT_EQ(m["attachments"][1]["cid"], "<velmora-mark@velmora>");
  EXPECT_EQ(m["attachments"][2]["filename"], "prenotazione-LIDO-1.ics");
  EXPECT_EQ(m["attachments"][2]["disposition"], "attachment");
  EXPECT_TRUE(m["attachments"][2]["cid"].is_null());
  EXPECT_FALSE(m["attachments"][2]["related"].get<bool>());

  const auto head = HeaderBlock(bytes);
  EXPECT_NE(head.find("Date: Fri, 12 Jun 2026 08:15:30 +0000\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Message-ID: <" + e.MessageID + ">\r\n"), std::string::npos);
  EXPECT_NE(head.find("Auto-Submitted: auto-generated\r\n"), std::string::npos);
  // QP: "=" as =3D; the 114-byte attachment as two base64 lines of 76.
  EXPECT_NE(bytes.find("la tua prenotazione =3D confermata."), std::string::npos);
  const auto b64 = crypto::EncodeBase64(std::string(114, '\x01'));
  // Of the last two CR LF, one ends the base64 line and the other belongs to the next delimiter.
  EXPECT_NE(bytes.find("Content-Type: image/png\r\n\r\n" + b64.substr(0, 76) + "\r\n" + b64.substr(76) + "\r\n\r\n"),
            std::string::npos);
}

TEST(MIME, HeaderValuesCannotBreakTheBlockAndLongSubjectsFold) {
  auto e = Sample();
  // The line break would start a Bcc header if it went out as it is. The expected line shows it
  // turned into one blank, and the double blank reduced to one.
  e.Subject = "Conferma\r\nBcc: x@evil.example  ora";
  e.ReplyTo = "not an address";
  e.MessageID.clear();
  // The zero instant is written as the start of 1970, not left out.
  e.Date = Instant{};
  const auto head = HeaderBlock(BuildMIME(e));
  EXPECT_NE(head.find("Subject: Conferma Bcc: x@evil.example ora\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Reply-To"), std::string::npos);
  EXPECT_EQ(head.find("Message-ID"), std::string::npos);
  EXPECT_NE(head.find("Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"), std::string::npos);

  // Accented and very long: Q-encoded words of at most 75 characters, folded between words.
  std::string long_subject;
  // 26 characters repeated 300 times, with "è" taking six once encoded: some 9300 in all. At 63 or
  // fewer per word that makes close to 150 lines, hence the check for more than 100.
  for (int i = 0; i < 300; ++i) long_subject += "Prenotazione è confermata ";
  e.Subject = long_subject;
  // The non-ASCII name takes the encoded path of addressHeader; without specials in it, that means
  // Q words.
  e.From = "\"Lido Città\" <noreply@spiaggia.example>";
  const auto bytes = BuildMIME(e);
  auto m = ReadBack(bytes);
  EXPECT_EQ(m["subject"], headerSafe(long_subject));
  EXPECT_LE(m["max_line"].get<int>(), 998);
  // The subject's lines, folded between encoded words, keep within 76 columns.
  const auto folded = HeaderBlock(bytes);
  const auto from = folded.find("Subject: ");
  // The + 2 takes in the CR LF of the last subject line, so the loop stops exactly at the start of
  // Date.
  const auto end = folded.find("\r\nDate: ", from) + 2;
  std::size_t lines = 0;
  for (std::size_t at = from; at < end; ++lines) {
    const auto eol = folded.find("\r\n", at);
    EXPECT_LE(eol - at, 76u) << folded.substr(at, eol - at);
    at = eol + 2;
  }
  EXPECT_GT(lines, 100u);
  EXPECT_EQ(m["from_name"], "Lido Città");
  EXPECT_NE(folded.find("Subject: =?utf-8?q?"), std::string::npos);
}

TEST(MIME, QuotedPrintableLines) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const std::string a75(75, 'a');
  // Long text breaks after 75 characters, as the soft break's '=' needs the 76th column, while
  // exactly 76 fit when the line ends there. A blank or tab is hex at a line end, and a lone CR is
  // hex rather than a break.
  const Case cases[] = {
      {std::string(200, 'a'), a75 + "=\r\n" + a75 + "=\r\n" + std::string(50, 'a')},
      {"fine riga \nok", "fine riga=20\r\nok"},
      {"tab\t", "tab=09"},
      {"caffè", "caff=C3=A8"},
      {"a\r\nb\rc", "a\r\nb=0Dc"},
      {std::string(76, 'b'), std::string(76, 'b')},
  };
  for (const auto& c : cases) {
    auto e = Sample();
    e.Text = c.text;
    const auto bytes = BuildMIME(e);
    const std::string start = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    const auto at = bytes.find(start) + start.size();
    // The slice stops before the CR LF that belongs to the next delimiter, so it holds the encoded
    // text and nothing else.
    EXPECT_EQ(bytes.substr(at, bytes.find("\r\n--velmora-alt-", at) - at), c.encoded) << c.text;
  }
}

TEST(MIME, UnparsableAddressesAreRefused) {
  auto e = Sample();
  e.From = "nobody";
  EXPECT_THROW(
      {
        try {
          BuildMIME(e);
        } catch (const std::exception& x) {
          EXPECT_TRUE(std::string(x.what()).starts_with("notify: from address: ")) << x.what();
          // Thrown on so that EXPECT_THROW still sees it; the inner catch is there only to check
          // the text.
          throw;
        }
      },
      std::exception);
  e = Sample();
  // Two addresses in one field are refused: a message has a single recipient.
  e.To = "a@b, c@d";
  EXPECT_THROW(BuildMIME(e), std::exception);
}

}  // namespace
}  // namespace velmora::notify
