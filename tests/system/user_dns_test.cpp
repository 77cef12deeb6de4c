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
#include "system/plist.h"

namespace velmo {
namespace {

using velmo::testing::FakeMac;
using Args = std::vector<std::string>;

const char* kNS = "/usr/sbin/networksetup";
using ByName = std::map<std::string, Args>;

// The record as service name → servers, each entry checked to be under the
// service's ID with its name beside it.
ByName byName(const UserDNS& record, const FakeMac& mac) {
  ByName out;
  for (const auto& [key, own] : record) {
    std::string id;
    for (const auto& s : mac.services()) {
      if (s.name == own.name) id = s.id;
    }
    EXPECT_FALSE(id.empty()) << own.name;
    EXPECT_EQ(key, id) << own.name;
    EXPECT_EQ(own.id, id) << own.name;
    out[own.name] = own.servers;
  }
  return out;
}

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
  const ByName want = {{"Thunderbolt Bridge", {"9.9.9.9"}}, {"Wi-Fi", {"1.1.1.3", "1.0.0.3"}}};
  EXPECT_EQ(byName(loadUserDNS(), mac_), want);

  // At the next install what the filter set is never taken for the owner's,
  // while what the owner changed since on a service the filter leaves alone
  // (a disabled one), or cleared, is.
  mac_.setDNS("Wi-Fi", {"127.0.0.1", "::1"});
  mac_.setDNS("Thunderbolt Bridge", {"8.8.4.4"});
  ASSERT_FALSE(recordUserDNS());
  EXPECT_EQ(byName(loadUserDNS(), mac_), (ByName{{"Thunderbolt Bridge", {"8.8.4.4"}}, {"Wi-Fi", {"1.1.1.3", "1.0.0.3"}}}));
  mac_.setDNS("Thunderbolt Bridge", {});
  ASSERT_FALSE(recordUserDNS());
  EXPECT_EQ(byName(loadUserDNS(), mac_), (ByName{{"Wi-Fi", {"1.1.1.3", "1.0.0.3"}}}));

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

TEST(ScutilOutput, ServiceKeysAndNames) {
  EXPECT_EQ(parseServiceKeys("  subKey [0] = Setup:/Network/Service/0A7C4E31-2B41-4C3F-9C0B-1F0C3A2E6D7B\n"
                             "  subKey [1] = Setup:/Network/Service/0A7C4E31-2B41-4C3F-9C0B-1F0C3A2E6D7B/DNS\n"
                             "  subKey [2] = Setup:/Network/Service/1B\n"),
            (Args{"0A7C4E31-2B41-4C3F-9C0B-1F0C3A2E6D7B", "1B"}));
  EXPECT_EQ(parseServiceKeys("  no key(s).\n"), Args{});
  EXPECT_EQ(parseServiceName("<dictionary> {\n  UserDefinedName : Wi-Fi 2\n  __INACTIVE__ : 1\n}\n"), "Wi-Fi 2");
  EXPECT_EQ(parseServiceName("  No such key\n"), "");
}

// The owner's servers follow the service, not its name: a service renamed
// between install and uninstall gets them back; a record from before IDs were
// noted (by name) is still read, and the next install notes it by ID.
TEST_F(OwnDNS, ARenamedServiceKeepsItsOwnersServers) {
  if (::geteuid() != 0) GTEST_SKIP() << "the record is root's";
  ASSERT_FALSE(recordUserDNS());
  mac_.setDNS("Wi-Fi", {"127.0.0.1", "::1"});
  mac_.renameService("Wi-Fi", "Home Wi-Fi");
  EXPECT_FALSE(restoreSystem());
  EXPECT_EQ(mac_.dnsOf("Home Wi-Fi"), (Args{"1.1.1.3", "1.0.0.3"}));

  // An older record, by name.
  ASSERT_FALSE(writeRootFile(userDNSPath(), R"({"Home Wi-Fi": ["9.9.9.9", "127.0.0.1"]})", 0600));
  const UserDNS old = loadUserDNS();
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old.begin()->second, (OwnServers{"", "Home Wi-Fi", {"9.9.9.9"}}));
  mac_.setDNS("Home Wi-Fi", {"127.0.0.1"});
  EXPECT_FALSE(restoreSystem());
  EXPECT_EQ(mac_.dnsOf("Home Wi-Fi"), Args{"9.9.9.9"});
  // Noted again while the filter is on it: kept, now under the service's ID.
  mac_.setDNS("Home Wi-Fi", {"127.0.0.1"});
  ASSERT_FALSE(recordUserDNS());
  EXPECT_EQ(byName(loadUserDNS(), mac_), (ByName{{"Home Wi-Fi", {"9.9.9.9"}}, {"Thunderbolt Bridge", {"9.9.9.9"}}}));
  mac_.renameService("Home Wi-Fi", "Wi-Fi");
  EXPECT_FALSE(restoreSystem());
  EXPECT_EQ(mac_.dnsOf("Wi-Fi"), Args{"9.9.9.9"});
}

// At the first install the owner's servers must be read: a tool that fails
// once is asked again; one that keeps failing stops the install with a clear
// error and nothing written. At a later install what was noted stays.
TEST_F(OwnDNS, UnreadableAtTheFirstInstallIsAskedAgainThenStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "the record is root's";
  mac_.fault(kNS, {{"-getdnsservers", "Wi-Fi"}, FakeMac::Mode::Fail, 1, "busy\n", 4u << 20, 1});
  ASSERT_FALSE(recordUserDNS());
  EXPECT_EQ(byName(loadUserDNS(), mac_)["Wi-Fi"], (Args{"1.1.1.3", "1.0.0.3"}));

  auto wifiReads = [this] {
    size_t n = 0;
    for (const auto& args : mac_.callsOf(kNS)) n += args == Args{"-getdnsservers", "Wi-Fi"};
    return n;
  };
  EXPECT_EQ(wifiReads(), 2u);  // failed, then read

  std::filesystem::remove(userDNSPath());
  mac_.fault(kNS, {{"-getdnsservers", "Wi-Fi"}, FakeMac::Mode::Fail, 1, "busy\n"});
  auto r = readUserDNS();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "couldn't read the DNS servers set on the network service \"Wi-Fi\": exit status 1 (busy)");
  EXPECT_FALSE(recordUserDNS().text().empty());
  EXPECT_FALSE(std::filesystem::exists(userDNSPath()));
  EXPECT_EQ(wifiReads(), 2u + 2 * kDNSReadTries);

  // A later install keeps what the first one noted.
  mac_.clearFaults();
  ASSERT_FALSE(recordUserDNS());
  mac_.fault(kNS, {{"-getdnsservers", "Wi-Fi"}, FakeMac::Mode::Fail, 1, "busy\n"});
  mac_.setDNS("Wi-Fi", {"8.8.8.8"});
  ASSERT_FALSE(recordUserDNS());
  EXPECT_EQ(byName(loadUserDNS(), mac_)["Wi-Fi"], (Args{"1.1.1.3", "1.0.0.3"}));
}

}  // namespace
}  // namespace velmo
