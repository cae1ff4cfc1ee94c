/*
 * Exercises the validators through their public functions, checking both the value returned and
 * the refusals left in the collector. The URL checks run from one table against a hosts file
 * written for the test, so the machine's own /etc/hosts does not sway them. The exact Italian
 * messages are compared, so rewording one in the validators means changing it here too.
 */
#include "domain/webhook/validate.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/text.h"

namespace velmora::webhook {
namespace {

// One call of ValidateURL and its outcome; the hosts file is left out because every case shares
// the same one.
struct URLCase {
  std::string url;
  bool allow_private;
  std::string message;  // empty: accepted
};

TEST(ValidateURL, Table) {
  // This base is 26 bytes long, so 2022 letters bring a URL to exactly 2048 bytes, which is
  // accepted, and 2023 bring it to 2049, which is refused.
  const std::string https = "https://hooks.example.com/";
  const URLCase cases[] = {
      {"  https://hooks.example.com/in?x=1  ", false, ""},
      {https + std::string(2048 - https.size(), 'a'), false, ""},
      {https + std::string(2049 - https.size(), 'a'), false, "Indica un URL di al massimo 2048 caratteri."},
      {"   ", false, "Indica un URL di al massimo 2048 caratteri."},
      {"hooks.example.com/in", false, "URL non valido: usa la forma https://esempio.it/webhook."},
      {"mailto:ops@example.com", false, "URL non valido: usa la forma https://esempio.it/webhook."},
      {"https://", false, "URL non valido: usa la forma https://esempio.it/webhook."},
      {"https://bad host/", false, "URL non valido: usa la forma https://esempio.it/webhook."},
      {"https://user:pw@hooks.example.com/", false,
       "L'URL non può contenere utente e password: usa il segreto di firma."},
      {"https://hooks.example.com/in#frag", false, "L'URL non può contenere un frammento (#)."},
      {"https://hooks.example.com/in%23frag", false, ""},
      {"http://localhost:9000/in", false,
       "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"http://localhost:9000/in", true, ""},
      {"http://hooks.example.com/in", true, "Usa https: http è ammesso solo verso localhost per le prove."},
      {"http://203.0.113.9/in", true, "Usa https: http è ammesso solo verso localhost per le prove."},
      {"ftp://hooks.example.com/in", false, "Usa https."},
      {"HTTPS://HOOKS.EXAMPLE.COM/In", false, ""},
      {"https://[::1]:8443/in", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://[::1]:8443/in", true, ""},
      {"https://[::127.0.0.1]/", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://[::ffff:127.0.0.1]/", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://[::169.254.169.254]/", true, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://10.1.2.3/in", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      // the IPv6 forms that carry IPv4, and the ranges that are never public
      {"https://[::ffff:0:127.0.0.1]/", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://[64:ff9b:1::a00:1]/", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://[2002:7f00:1::1]/", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://[2001::80ff:fffe]/", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://[fec0::1]/", true, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      // an interface zone does not hide the address before it
      {"https://[fe80::1%25lo]/h", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://[fe80::1%25lo]/h", true, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://[FE80::1%25eth0]:8443/h", true, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://[::1%25lo]/h", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://[fd12::5%25eth0]/h", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://[2002:808:808::1]/", false, ""},
      {"https://8.8.8.8/in", false, ""},
      // the host as delivery reads it: short, decimal, octal and hexadecimal IPv4, a trailing
      // dot, percent-encoded names, and every name under localhost
      {"https://127.1/", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://2130706433/", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://0x7f.0.0.1/", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://0177.0.0.1/in", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://10.1/in", true, ""},
      {"https://10.1/in", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://0/", true, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://localhost./", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://127.0.0.1.:8443/", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://%6c%6fcalhost/", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://%31%32%37.0.0.1/", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://127%2e1/", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://%5B::1%5D/", false, "URL non valido: usa la forma https://esempio.it/webhook."},
      {"https://hooks.localhost/in", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"http://127.1:9000/in", true, ""},
      {"http://LOCALHOST.:9000/in", true, ""},
      {"https://%68ooks.example.com/in", false, ""},
      {"https://8.8.8.8./in", false, ""},
      // Unicode digits and dots read as the IDNA form delivery looks up
      {"https://①②⑦.0.0.1/in", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://127。0。0。1/in", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://１０.0.0.1/in", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://ｌｏｃａｌｈｏｓｔ/in", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://bücher.example/in", false, ""},
      // names the hosts file maps: to this machine or a private network, refused; elsewhere, kept
      {"https://Intranet.LAN/in", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://nas/in", false, "Indirizzo non raggiungibile dai webhook: è privato, di loopback o riservato."},
      {"https://nas/in", true, ""},
      {"https://hooks.partner.example/in", false, ""},
      {"https://commented.example/in", false, ""},
  };
  const std::string hosts = testing::TempDir() + "/validate_test_hosts";
  {
    // The inner block ends the stream's life, so the text is flushed and the file closed before
    // the loop has it read.
    std::ofstream out(hosts);
    // The lines mix a tab and spaces, two names for one address, a trailing comment and an entry
    // commented out. "Intranet.LAN" must match despite its capitals, and "commented.example" must
    // count as unmapped.
    out << "# the machine's own names\n127.0.0.1\tlocalhost intranet.lan\n::1 localhost6\n"
           "10.0.0.8 nas # at home\n8.8.4.4 hooks.partner.example\n# 127.0.0.1 commented.example\n";
  }
  for (const auto& c : cases) {
    // A new collector for each case, so that exactly one field can be expected after a refusal.
    configerr::ValidationError v;
    auto got = ValidateURL(v, c.url, c.allow_private, hosts);
    if (c.message.empty()) {
      EXPECT_TRUE(v.Empty()) << c.url << ": " << v.what();
      EXPECT_EQ(got, std::string(TrimSpace(c.url)));  // stored as written
    } else {
      // Stops the test here if the count is wrong, since the next lines index Fields()[0].
      ASSERT_EQ(v.Fields().size(), 1u) << c.url;
      EXPECT_EQ(v.Fields()[0].Field, "url");
      EXPECT_EQ(v.Fields()[0].Message, c.message) << c.url;
      EXPECT_EQ(got, "");
    }
  }
}

TEST(ValidateEvents, FiltersTrimmedDeduplicatedAndChecked) {
  configerr::ValidationError v;
  // The second filter equals the first once trimmed and is dropped; "*" stays beside a filter it
  // already covers.
  auto got = ValidateEvents(v, {"booking.created", " booking.created ", "*"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"booking.created", "*"}));
  EXPECT_TRUE(ValidFilter("booking.*"));
  EXPECT_TRUE(ValidFilter("config.*"));
  // A family is matched as a prefix with its dot: "bookings.*" becomes "bookings.", which starts
  // no known type, and "*.*" becomes "*.". The bare ".*" fails on its length, "booking" lacks the
  // ".*" ending, and "Booking.created" shows that case counts.
  for (const char* bad : {"bookings.*", "webhook.test", "booking", ".*", "*.*", "booking.*.*", "Booking.created"}) {
    EXPECT_FALSE(ValidFilter(bad)) << bad;
  }

  // The 51 equal filters would shrink to one without repeats, so they show that the limit applies
  // to the raw count. In the third case two filters are unknown and only the first is reported.
  struct Case {
    std::vector<std::string> filters;
    std::string message;
  } cases[] = {
      {{}, "Scegli almeno un evento (oppure * per tutti)."},
      {std::vector<std::string>(51, "*"), "Al massimo 50 filtri."},
      {{"booking.created", "bookings.*", "nope"}, "Evento sconosciuto: \"bookings.*\"."},
      {{"webhook.test"}, "Evento sconosciuto: \"webhook.test\"."},
  };
  for (const auto& c : cases) {
    configerr::ValidationError e;
    EXPECT_FALSE(ValidateEvents(e, c.filters));
    ASSERT_EQ(e.Fields().size(), 1u);
    EXPECT_EQ(e.Fields()[0].Field, "events");
    EXPECT_EQ(e.Fields()[0].Message, c.message);
  }
}

TEST(ValidateDescription, CountsCharactersNotBytes) {
  configerr::ValidationError v;
  EXPECT_EQ(ValidateDescription(v, "  CRM  "), "CRM");
  // Invalid bytes count one each: 150 + 51 characters is over the limit.
  EXPECT_EQ(ValidateDescription(v, std::string(150, 'a') + std::string(51, '\xC3')), "");
  // The refusal above is still in v; without a new collector the Empty() check below would fail.
  v = configerr::ValidationError();
  std::string accented;
  // Each letter takes two bytes in UTF-8, so the text is 400 bytes but exactly 200 characters, the
  // longest accepted.
  for (int i = 0; i < 200; ++i) accented += "è";
  EXPECT_EQ(ValidateDescription(v, accented), accented);
  EXPECT_TRUE(v.Empty());
  EXPECT_EQ(ValidateDescription(v, accented + "x"), "");
  ASSERT_EQ(v.Fields().size(), 1u);
  EXPECT_EQ(v.Fields()[0].Message, "Al massimo 200 caratteri.");
}

TEST(RedactURL, HidesTheQuery) {
  // The whole query goes, names as well as values, while the path stays readable.
  EXPECT_EQ(RedactURL("https://h.example/in?token=secret"), "https://h.example/in?\u2026");
  // A question mark with no query after it is removed and gets no ellipsis, which would suggest
  // hidden text.
  EXPECT_EQ(RedactURL("https://h.example/in?"), "https://h.example/in");
  EXPECT_EQ(RedactURL("https://h.example/in"), "https://h.example/in");
}

}  // namespace
}  // namespace velmora::webhook
