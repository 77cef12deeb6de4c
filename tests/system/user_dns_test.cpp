// The owner's own DNS servers: noted before an install changes anything, never
// taken from the filter, and put back where the filter had pointed a service
// at itself, every other service left as it is.
#include "system/user_dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/settings.h"
#include "dns/listen_addrs.h"
#include "policy/config.h"
#include "support/fakemac.h"
#include "system/dns_settings.h"

namespace velmo {
namespace {

using velmo::testing::FakeMac;
using Args = std::vector<std::string>;

const char* kNS = "/usr/sbin/networksetup";

TEST(ParseDNSServers, OnlyAListOfAddressesCounts) {
  struct Case {
    const char* out;
    Args want;
  } cases[] = {
      {"1.1.1.3\n1.0.0.3\n", {"1.1.1.3", "1.0.0.3"}},
      {"2606:4700:4700::1113\n9.9.9.9", {"2606:4700:4700::1113", "9.9.9.9"}},
      {"There aren't any DNS Servers set on Wi-Fi.\n", {}},
      {"Wi-Fi is not a recognized network service.\n** Error: The parameters were not valid.\n", {}},
      {"1.1.1.1\nnot-an-address\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDNSServers(c.out), c.want) << c.out;
}

TEST(PointsAtFilter, AnyLoopbackServer) {
  EXPECT_TRUE(pointsAtFilter({"127.0.0.1", "::1"}));
  EXPECT_TRUE(pointsAtFilter({"127.0.0.54"}));  // the fallback listen address
  EXPECT_TRUE(pointsAtFilter({"9.9.9.9", "::1"}));
  EXPECT_FALSE(pointsAtFilter({"1.1.1.3", "1.0.0.3"}));
  EXPECT_FALSE(pointsAtFilter({"::ffff:1.1.1.1", "fe80::1"}));
  EXPECT_FALSE(pointsAtFilter({}));
}

class OwnDNS : public ::testing::Test {
 protected:
  OwnDNS() {
    std::filesystem::create_directories(productDir());
    // A family DNS by hand on Wi-Fi, nothing on Ethernet, a disabled service
    // with its own server, and one an earlier filter left on itself.
    mac_.setServices({{"Wi-Fi", true, {"1.1.1.3", "1.0.0.3"}, {"192.168.1.1"}, "en0"},
                      {"Ethernet", true, {}, {"10.0.0.1"}, "en1"},
                      {"Thunderbolt Bridge", false, {"9.9.9.9"}, {}, "bridge0"},
                      {"USB LAN", true, {"127.0.0.1"}, {}, "en5"}});
  }
  FakeMac mac_;
};

TEST_F(OwnDNS, NotedRootOnlyAndNeverTakenFromTheFilter) {
  if (::geteuid() != 0) GTEST_SKIP() << "the record is root's";
  ASSERT_FALSE(recordUserDNS());
  struct stat st{};
  ASSERT_EQ(::stat(userDNSPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  const UserDNS want = {{"Thunderbolt Bridge", {"9.9.9.9"}}, {"Wi-Fi", {"1.1.1.3", "1.0.0.3"}}};
  EXPECT_EQ(loadUserDNS(), want);

  // At the next install what the filter set is never taken for the owner's,
  // while what the owner changed since on a service the filter leaves alone
  // (a disabled one), or cleared, is.
  mac_.setDNS("Wi-Fi", {"127.0.0.1", "::1"});
  mac_.setDNS("Thunderbolt Bridge", {"8.8.4.4"});
  ASSERT_FALSE(recordUserDNS());
  EXPECT_EQ(loadUserDNS(), (UserDNS{{"Thunderbolt Bridge", {"8.8.4.4"}}, {"Wi-Fi", {"1.1.1.3", "1.0.0.3"}}}));
  mac_.setDNS("Thunderbolt Bridge", {});
  ASSERT_FALSE(recordUserDNS());
  EXPECT_EQ(loadUserDNS(), (UserDNS{{"Wi-Fi", {"1.1.1.3", "1.0.0.3"}}}));

  // A record that is not root's own regular file is not believed.
  ASSERT_EQ(::chown(userDNSPath().c_str(), 1, 1), 0);
  EXPECT_TRUE(loadUserDNS().empty());
}

TEST_F(OwnDNS, NothingNotedWhenTheServicesCannotBeListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "the record is root's";
  mac_.fault(kNS, {{"-listallnetworkservices"}, FakeMac::Mode::Fail, 1, "no\n"});
  EXPECT_EQ(recordUserDNS().text(), "exit status 1 (no)");
  EXPECT_FALSE(std::filesystem::exists(userDNSPath()));
}

TEST_F(OwnDNS, RestorePutsBackTheOwnersServersAndLeavesTheRestAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "the record is root's";
  ASSERT_FALSE(recordUserDNS());
  // The filter pointed the enabled services at itself (and an earlier one the
  // disabled service); someone then set Ethernet by hand.
  for (const char* s : {"Wi-Fi", "Thunderbolt Bridge", "USB LAN"}) mac_.setDNS(s, {"127.0.0.1", "::1"});
  mac_.setDNS("Ethernet", {"8.8.8.8"});

  EXPECT_FALSE(restoreSystem());
  EXPECT_EQ(mac_.dnsOf("Wi-Fi"), (Args{"1.1.1.3", "1.0.0.3"}));
  EXPECT_EQ(mac_.dnsOf("Thunderbolt Bridge"), (Args{"9.9.9.9"}));
  EXPECT_EQ(mac_.dnsOf("USB LAN"), Args{});      // had only the filter: none
  EXPECT_EQ(mac_.dnsOf("Ethernet"), (Args{"8.8.8.8"}));  // not the filter's: untouched
  for (const auto& args : mac_.callsOf(kNS)) {
    EXPECT_FALSE(args.size() > 1 && args[0] == "-setdnsservers" && args[1] == "Ethernet");
  }

  // A service whose servers cannot be read may point at the filter: it is
  // given back too.
  mac_.setDNS("Wi-Fi", {"127.0.0.1"});
  mac_.fault(kNS, {{"-getdnsservers", "Wi-Fi"}, FakeMac::Mode::Fail, 4, "boom\n"});
  EXPECT_FALSE(restoreSystem());
  EXPECT_EQ(mac_.dnsOf("Wi-Fi"), (Args{"1.1.1.3", "1.0.0.3"}));
}

}  // namespace
}  // namespace velmo
