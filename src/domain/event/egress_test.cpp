/*
 * Pins down the verdicts of EgressPolicy and the wording of its refusals, always through the text
 * overload of Check, so parsing is exercised along with the range tables. The first test runs a
 * table of addresses under both settings of AllowPrivate and looks only at whether a refusal comes
 * and of which kind. The second compares complete messages under the default policy.
 */
#include "domain/event/egress.h"

#include <gtest/gtest.h>

namespace velmora::event {
namespace {

// PrivateOnly means refused by default and accepted once AllowPrivate is set; the other two must
// give the same verdict under both settings.
enum Want { Allowed, PrivateOnly, Denied };

TEST(EgressPolicy, Table) {
  struct Case {
    std::string ip;
    Want want;
  } cases[] = {
      {"93.184.216.34", Allowed},
      {"2606:2800:220:1:248:1893:25c8:1946", Allowed},
      {"8.8.8.8", Allowed},
      {"127.0.0.1", PrivateOnly},
      {"127.255.0.9", PrivateOnly},
      {"::1", PrivateOnly},
      {"10.1.2.3", PrivateOnly},
      {"172.16.0.1", PrivateOnly},
      {"172.31.255.255", PrivateOnly},
      {"172.32.0.1", Allowed},
      {"192.168.1.1", PrivateOnly},
      {"fd00::1", PrivateOnly},
      {"fc00::1", PrivateOnly},
      {"::ffff:127.0.0.1", PrivateOnly},  // mapped IPv4 judged as IPv4
      {"::ffff:10.0.0.1", PrivateOnly},
      {"::ffff:8.8.8.8", Allowed},
      {"64:ff9b::192.168.0.1", PrivateOnly},
      {"::127.0.0.1", PrivateOnly},  // IPv4-compatible judged as IPv4 too
      {"::10.0.0.1", PrivateOnly},
      {"::169.254.169.254", Denied},
      {"::8.8.8.8", Allowed},
      {"::2", Denied},
      {"::ffff:169.254.169.254", Denied},
      {"0.0.0.0", Denied},
      {"0.1.2.3", Denied},
      {"::", Denied},
      {"169.254.169.254", Denied},
      {"fe80::1", Denied},
      {"febf::1", Denied},
      {"224.0.0.1", Denied},
      {"239.255.255.250", Denied},
      {"ff02::1", Denied},
      {"100.64.0.1", Denied},
      {"100.127.255.255", Denied},
      {"100.128.0.1", Allowed},
      {"192.0.0.8", Denied},
      {"192.0.2.10", Denied},
      {"198.18.0.1", Denied},
      {"198.19.255.255", Denied},
      {"198.20.0.1", Allowed},
      {"198.51.100.7", Denied},
      {"203.0.113.1", Denied},
      {"240.0.0.1", Denied},
      {"255.255.255.255", Denied},
      {"100::1", Denied},
      {"100:0:0:1::1", Allowed},  // outside 100::/64
      {"2001:db8::1", Denied},
      {"::ffff:192.0.2.1", Denied},
      {"not-an-ip", Denied},
      {"", Denied},
      {"fe80::1%eth0", Denied},
      {"1.2.3.4.5", Denied},
      // Every other IPv6 form that carries an IPv4 address is judged by that address.
      {"::ffff:0:127.0.0.1", PrivateOnly},  // IPv4-translated
      {"::ffff:0:169.254.169.254", Denied},
      {"::ffff:0:8.8.8.8", Allowed},
      {"2002:7f00:1::1", PrivateOnly},      // 6to4
      {"2002:a00:1:5::9", PrivateOnly},
      {"2002:a9fe:a9fe::1", Denied},
      {"2002:808:808::1", Allowed},
      {"2001::80ff:fffe", PrivateOnly},     // Teredo, the client's address inverted: 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", PrivateOnly},  // 10.0.0.1
      {"2001::5601:5601", Denied},          // 169.254.169.254
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", Allowed},      // 8.8.8.8
      {"2001:1::1", Allowed},               // outside 2001::/32
      // Never public, whatever they carry.
      {"64:ff9b:1::a00:1", Denied},         // local-use translation
      {"64:ff9b:1::808:808", Denied},
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", Denied},
      {"64:ff9b:2::808:808", Allowed},      // outside 64:ff9b:1::/48
      {"64:ff9b::808:808", Allowed},
      {"fec0::1", Denied},                  // site-local
      {"feff:ffff::1", Denied},
      {"ff00::1", Denied},
  };
  for (const auto& c : cases) {
    for (bool allow_private : {false, true}) {
      EgressPolicy policy{.AllowPrivate = allow_private};
      bool want_ok = c.want == Allowed || (c.want == PrivateOnly && allow_private);
      if (want_ok) {
        EXPECT_NO_THROW(policy.Check(c.ip)) << c.ip << " allow_private=" << allow_private;
      } else {
        try {
          policy.Check(c.ip);
          // Records the failure without leaving the test, so the remaining rows still run.
          ADD_FAILURE() << c.ip << " accepted, allow_private=" << allow_private;
        } catch (const errors::Error& e) {
          // Unparsable texts must end in the same sentinel as refused ranges, so a caller can
          // handle both with one check.
          EXPECT_TRUE(errors::Is(e, ErrDestinationRefused)) << e.what();
        }
      }
    }
  }
}

// Whole strings are compared, so rewording a range's reason or changing how an address is printed
// breaks this test.
TEST(EgressPolicy, RefusalNamesTheAddressAndReason) {
  try {
    EgressPolicy{}.Check("::ffff:10.0.0.1");
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), "event: destination address refused: ::ffff:10.0.0.1 is private");
  }
  for (const auto& [ip, why] : {std::pair{"2002:7f00:1::1", "loopback"}, std::pair{"2001::80ff:fffe", "loopback"},
                                 std::pair{"fec0::1", "site-local"}}) {
    try {
      EgressPolicy{}.Check(ip);
      ADD_FAILURE() << ip;
    } catch (const errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("event: destination address refused: ") + ip + " is " + why);
    }
  }
  // Text that does not parse has no address to print, so the message quotes the input instead.
  try {
    EgressPolicy{}.Check("x");
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), "event: destination address refused: invalid address \"x\"");
  }
}

}  // namespace
}  // namespace velmora::event
