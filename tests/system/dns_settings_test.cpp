// Network services' DNS settings, the enforcement pass as a whole, the system
// resolver's servers and undoing it all, against the simulated Mac.
#include "system/dns_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/log.h"
#include "base/run.h"
#include "dns/listen_addrs.h"
#include "support/fakemac.h"
#include "system/browser_policies.h"
#include "system/firewall.h"

namespace velmo {
namespace {

using velmo::testing::FakeMac;
using Args = std::vector<std::string>;
using Call = FakeMac::Call;
using namespace std::chrono_literals;

const char* kNS = "/usr/sbin/networksetup";

// Puts the listen addresses back to their start when a test changed them.
struct ListenAddrs {
  explicit ListenAddrs(std::vector<std::string> a) : old(listenAddrs()) { setListenAddrs(std::move(a)); }
  ~ListenAddrs() { setListenAddrs(old); }
  std::vector<std::string> old;
};

// By default the parser drops services marked with a leading asterisk; with Services::All it keeps
// them and strips the mark. Spaces and a carriage return around a name are trimmed, and a line
// with nothing but an asterisk gives no name in either mode.
TEST(ParseNetworkServices, HeadingDisabledAndEmptyLines) {
  struct Case {
    const char* out;
    Args enabled, all;
  } cases[] = {
      {"An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\n\n", {"Wi-Fi"},
       {"Wi-Fi", "Bluetooth PAN"}},
      {"  Wi-Fi  \r\nUSB 10/100/1000 LAN\n", {"Wi-Fi", "USB 10/100/1000 LAN"}, {"Wi-Fi", "USB 10/100/1000 LAN"}},
      // Only the first line can be the heading.
      {"Wi-Fi\nAn asterisk service\n", {"Wi-Fi", "An asterisk service"}, {"Wi-Fi", "An asterisk service"}},
      {"", {}, {}},
      {"*Wi-Fi\n*Ethernet\n*\n", {}, {"Wi-Fi", "Ethernet"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseNetworkServices(c.out), c.enabled) << c.out;
    EXPECT_EQ(parseNetworkServices(c.out, Services::All), c.all) << c.out;
  }
}

TEST(EnforceSystem, MoreServicesThanAnyMacHasStillFiltersTheFirst) {
  // A listing longer than any real Mac's: the first services are filtered
  // and the rest reported, never none of them.
  FakeMac mac;
  std::vector<FakeMac::Service> many;
  const size_t n = kMaxNetworkServices + 2;
  for (size_t i = 0; i < n; ++i) {
    // The first 256 services already have the filter's addresses and the 2 beyond the limit have
    // none. Only VPN 0 is then moved off the filter, so the pass has a single service to repair
    // within the limit.
    many.push_back({"VPN " + std::to_string(i), true, i < kMaxNetworkServices ? std::vector<std::string>{"127.0.0.1", "::1"} : std::vector<std::string>{}, {}});
  }
  many[0].dns = {"10.0.0.1"};
  mac.setServices(many);
  auto names = networkServices();
  ASSERT_TRUE(names) << names.error().text();
  // Listing returns all 258 names; the limit is applied by the enforcement pass, not by the
  // parser.
  ASSERT_EQ(names->size(), n);
  Error e = enforceSystem(Defaults());
  // Compares the start of the text only. The numbers are spelled out, so changing the limit means
  // changing this line as well.
  EXPECT_EQ(e.text().rfind("network services: the tool listed 258 network services; only the first 256 are handled", 0), 0u)
      << e.text();
  EXPECT_EQ(mac.dnsOf("VPN 0"), (Args{"127.0.0.1", "::1"}));
}

TEST(DnsIsFiltered, OrderFreeExactMultiset) {
  const Args want = {"127.0.0.1", "::1"};
  struct Case {
    const char* current;
    bool filtered;
  } cases[] = {
      {"127.0.0.1\n::1", true},
      {"::1\n127.0.0.1\n", true},
      {" ::1  127.0.0.1 ", true},
      {"127.0.0.1", false},
      {"127.0.0.1\n::1\n192.168.1.1", false},
      {"127.0.0.1\n127.0.0.1", false},
      {"There aren't any DNS Servers set on Wi-Fi.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dnsIsFiltered(c.current, want), c.filtered) << c.current;
  EXPECT_TRUE(dnsIsFiltered("127.0.0.1 127.0.0.1", {"127.0.0.1", "127.0.0.1"}));
  // The tool's sentence for a service without servers never matches, even a
  // wanted list of the same words.
  EXPECT_FALSE(dnsIsFiltered("There aren't any DNS Servers set on Wi-Fi.", {}));
}

TEST(ParseScutilDNS, FirstMainResolverOnly) {
  const std::string out =
      "DNS configuration\n\nresolver #1\n  search domain[0] : lan\n  nameserver[0] : 127.0.0.1\n"
      "  nameserver[1] : ::1\n  if_index : 6 (en0)\n\nresolver #2\n  domain   : local\n"
      "  nameserver[0] : 10.9.9.9\n\nresolver #10\n  nameserver[0] : 10.10.10.10\n\n"
      "DNS configuration (for scoped queries)\n\nresolver #1\n  nameserver[0] : 192.168.1.1\n";
  // The second half of the pair tells whether any server was found. The servers of resolver #2 and
  // #10 are left out even though they come before the scoped section.
  EXPECT_EQ(parseScutilDNS(out), std::make_pair(Args{"127.0.0.1", "::1"}, true));
  // "resolver #10" is not the first resolver; the scoped section is never read.
  EXPECT_EQ(parseScutilDNS("resolver #10\n nameserver[0] : 1.2.3.4\nDNS configuration (for scoped queries)\n"
                           "resolver #1\n nameserver[0] : 5.6.7.8\n"),
            std::make_pair(Args{}, false));
  // Damaged lines must not break the parser: the value is taken without spaces around the colon,
  // while ":5" and the cut-off "nameserver[" add nothing.
  EXPECT_EQ(parseScutilDNS("resolver #1\n nameserver[0]:x\n:5\nnameserver[\n"), std::make_pair(Args{"x"}, true));
  EXPECT_EQ(parseScutilDNS("No DNS configuration available"), std::make_pair(Args{}, false));
}

TEST(SystemDNSServers, ReadsTheSimulatedMac) {
  FakeMac mac;
  // The disabled Ethernet is listed first but its server is not reported, and the addresses set by
  // hand on Wi-Fi win over the one from DHCP.
  mac.setServices({{"Ethernet", false, {}, {"10.0.0.1"}}, {"Wi-Fi", true, {"127.0.0.1", "::1"}, {"192.168.1.1"}}});
  EXPECT_EQ(systemDNSServers(), std::make_pair(Args{"127.0.0.1", "::1"}, true));
  mac.setServices({{"Wi-Fi", true, {}, {}}});  // no servers at all
  EXPECT_EQ(systemDNSServers(), std::make_pair(Args{}, false));
  mac.setServices({{"Wi-Fi", true, {}, {"192.168.1.1"}}});
  mac.fault("/usr/sbin/scutil", {.status = 1, .output = "nameserver[0] : 9.9.9.9"});
  // A failing scutil gives no servers, whatever it printed and whatever DHCP offers.
  EXPECT_EQ(systemDNSServers(), std::make_pair(Args{}, false));
}

TEST(EnforceSystem, FirstPassOnAFreshMacThenNothing) {
  FakeMac mac;  // Wi-Fi with DHCP servers only
  LogCapture log;
  ASSERT_TRUE(enforceSystem(Defaults()).ok());
  // The exact order of a full pass: read and set each service, flush the resolver caches, load and
  // enable the firewall, then restart the preferences daemon. The last field of a call is its
  // standard input, so the rules reach pfctl through "-f -" and not through a file.
  const std::vector<Call> want = {
      {kNS, {"-listallnetworkservices"}, {}},
      {kNS, {"-getdnsservers", "Wi-Fi"}, {}},
      {kNS, {"-setdnsservers", "Wi-Fi", "127.0.0.1", "::1"}, {}},
      {"/usr/bin/dscacheutil", {"-flushcache"}, {}},
      {"/usr/bin/killall", {"-HUP", "mDNSResponder"}, {}},
      {"/sbin/pfctl", {"-a", "com.apple/velmo.guard", "-s", "rules"}, {}},
      {"/sbin/pfctl", {"-a", "com.apple/velmo.guard", "-f", "-"}, firewallRules()},
      {"/sbin/pfctl", {"-s", "info"}, {}},
      {"/sbin/pfctl", {"-E"}, {}},
      {"/usr/bin/killall", {"cfprefsd"}, {}},
  };
  EXPECT_EQ(mac.calls(), want);
  EXPECT_EQ(mac.dnsOf("Wi-Fi"), (Args{"127.0.0.1", "::1"}));
  // 2 × (2 + 23) makes 50 rules, the same number the test with two passes at once expects.
  EXPECT_EQ(mac.anchorRules().size(), 2u * (2 + 23));
  EXPECT_TRUE(mac.pfEnabled());
  EXPECT_TRUE(std::filesystem::exists(policyFile(kChromeDomain)));
  EXPECT_EQ(log.count("DNS put back on 1 network services"), 1u);
  EXPECT_EQ(log.count("firewall rules put back"), 1u);
  EXPECT_EQ(log.count("browser settings put back"), 1u);

  // Nothing to change: only the reads, no flush, no log lines.
  mac.clearCalls();
  ASSERT_TRUE(enforceSystem(Defaults()).ok());
  // These reads happen on every pass, as they are how the pass finds out that nothing has drifted.
  // Any set, flush, load or restart in this list would mean that work is repeated needlessly.
  const std::vector<Call> reads = {
      {kNS, {"-listallnetworkservices"}, {}},
      {kNS, {"-getdnsservers", "Wi-Fi"}, {}},
      {"/sbin/pfctl", {"-a", "com.apple/velmo.guard", "-s", "rules"}, {}},
      {"/sbin/pfctl", {"-s", "info"}, {}},
  };
  EXPECT_EQ(mac.calls(), reads);
  // Still the three lines of the first pass, so the second one logged nothing.
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST(EnforceSystem, OnlyServicesOffTheFilterAreSetAndFlushedOnce) {
  FakeMac mac;
  // Wi-Fi has both addresses in the other order and counts as filtered. Ethernet lacks one and USB
  // LAN has one too many, so both are set again. The disabled service is neither read nor set.
  mac.setServices({{"Wi-Fi", true, {"::1", "127.0.0.1"}, {}},
                   {"Ethernet", true, {"127.0.0.1"}, {}},
                   {"*Bluetooth PAN", false, {}, {}},
                   {"USB LAN", true, {"127.0.0.1", "::1", "192.168.1.1"}, {}},
                   // Names reach the tool as one argument each, never through a shell.
                   {"-Thunder \"Bridge\" $(touch x)", true, {"::1", "127.0.0.1"}, {}}});
  LogCapture log;
  ASSERT_TRUE(enforceSystem(Defaults()).ok());
  // The whole list is compared, so this also proves that each service is read before it is set,
  // and that a correct one gets no set call.
  EXPECT_EQ(mac.callsOf(kNS), (std::vector<Args>{{"-listallnetworkservices"},
                                                 {"-getdnsservers", "Wi-Fi"},
                                                 {"-getdnsservers", "Ethernet"},
                                                 {"-setdnsservers", "Ethernet", "127.0.0.1", "::1"},
                                                 {"-getdnsservers", "USB LAN"},
                                                 {"-setdnsservers", "USB LAN", "127.0.0.1", "::1"},
                                                 {"-getdnsservers", "-Thunder \"Bridge\" $(touch x)"}}));
  EXPECT_EQ(mac.dnsOf("Wi-Fi"), (Args{"::1", "127.0.0.1"}));  // untouched
  EXPECT_EQ(mac.dnsOf("USB LAN"), (Args{"127.0.0.1", "::1"}));
  // Two services changed, yet the caches are flushed once, after the last of them.
  EXPECT_EQ(mac.cacheFlushes(), 1);
  EXPECT_EQ(mac.signalsTo("mDNSResponder"), Args{"HUP"});
  EXPECT_EQ(log.count("DNS put back on 2 network services"), 1u);
  EXPECT_EQ(log.count("DNS put back"), 1u);
}

TEST(EnforceSystem, FallbackListenAddressGivesTheSingleServer) {
  FakeMac mac;
  // The port is dropped for the system setting, and ::1 is not added when the filter doesn't
  // listen there.
  ListenAddrs addrs({"127.0.0.54:53"});
  ASSERT_TRUE(enforceSystem(Defaults()).ok());
  EXPECT_EQ(mac.dnsOf("Wi-Fi"), Args{"127.0.0.54"});
}

TEST(EnforceSystem, ProblemsJoinedInOrderAndLaterStepsStillRun) {
  FakeMac mac;
  mac.setServices({{"Wi-Fi", true, {}, {}}, {"Ethernet", true, {}, {}}});
  // The fault names just the first two arguments while the real call goes on with the addresses,
  // so it hits every set for Wi-Fi and leaves Ethernet working.
  mac.fault(kNS, {.args = {"-setdnsservers", "Wi-Fi"}, .status = 4, .output = "** Error: The parameters were not valid.\n"});
  // Matching up to "-f" makes the load fail but lets the earlier "-s rules" read of the same
  // anchor succeed.
  mac.fault("/sbin/pfctl", {.args = {"-a", "com.apple/velmo.guard", "-f"}, .status = 1,
                            .output = "pfctl: DIOCADDRULE: Operation not permitted\n"});
  Error err = enforceSystem(Defaults());
  // Problems are joined with "; " in the order of the steps, each with the tool's exit status and
  // its output in brackets, the final newline trimmed.
  EXPECT_EQ(err.text(),
            "DNS for Wi-Fi: exit status 4 (** Error: The parameters were not valid.); "
            "firewall: exit status 1 (pfctl: DIOCADDRULE: Operation not permitted)");
  EXPECT_EQ(mac.dnsOf("Ethernet"), (Args{"127.0.0.1", "::1"}));  // the other service still handled
  EXPECT_FALSE(mac.pfEnabled());  // no enable after a failed load
  EXPECT_TRUE(std::filesystem::exists(policyFile(kEdgeDomain)));

  // A list that cannot be read: the firewall and browser steps still run.
  mac.clearFaults();
  mac.fault(kNS, {.args = {"-listallnetworkservices"}, .status = 1, .output = "no permission"});
  // With the Edge file gone the browser step has something to do, so its return below proves that
  // the step ran. The firewall, still off from the first half, serves as proof in the same way.
  std::filesystem::remove(policyFile(kEdgeDomain));
  EXPECT_EQ(enforceSystem(Defaults()).text(), "network services: exit status 1 (no permission)");
  EXPECT_TRUE(mac.pfEnabled());
  EXPECT_TRUE(std::filesystem::exists(policyFile(kEdgeDomain)));
}

// Each case spoils one listing of the services and then runs a second, undisturbed pass. A null
// problem means that the first pass must succeed: an empty listing with exit status 0 is no error,
// there is just nothing to set.
TEST(EnforceSystem, BadToolOutputGivesAClearProblemAndTheNextPassRecovers) {
  struct Case {
    const char* what;
    FakeMac::Fault fault;
    bool missing;
    const char* problem;  // start of the problem text
  } cases[] = {
      {"empty list", {.status = 0}, false, nullptr},
      {"non-zero", {.status = 1, .output = "networksetup: something broke"}, false,
       "network services: exit status 1 (networksetup: something broke)"},
      // More output than the runner keeps: the tool is ended and the run fails.
      {"huge", {.mode = FakeMac::Mode::Huge, .status = 0, .bytes = kMaxToolOutput + (1u << 20)}, false,
       "network services: /usr/sbin/networksetup: output over 16 MiB"},
      {"not UTF-8", {.mode = FakeMac::Mode::Garbage, .status = 1}, false, "network services: exit status 1 ("},
      {"missing", {}, true, "network services: fork/exec "},
      {"hangs", {.mode = FakeMac::Mode::Hang, .output = "Wi-Fi\n"}, false, "network services: "},
  };
  // A stuck tool is ended after the runner's limit (shortened here).
  setToolTimeLimit(1500ms);
  // Runs when the test ends, so the limit of 1.5 seconds doesn't stay behind for later tests.
  struct RestoreLimit {
    ~RestoreLimit() { setToolTimeLimit(std::chrono::milliseconds(0)); }
  } restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMac mac;
    if (c.missing) {
      mac.removeTool(kNS);
    } else {
      // The fault fires once, which leaves the tool working for the second pass. The missing tool
      // has no such counter and is linked back by hand below.
      mac.fault(kNS, {.args = {"-listallnetworkservices"},
                      .mode = c.fault.mode,
                      .status = c.fault.status,
                      .output = c.fault.output,
                      .bytes = c.fault.bytes,
                      .times = 1});
    }
    Error err = enforceSystem(Defaults());
    if (!c.problem) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      EXPECT_EQ(err.text().rfind(c.problem, 0), 0u) << err.text().substr(0, 300);
      // Even 17 MiB of output or raw bytes must end up as a short message, because the quoted part
      // is cut.
      EXPECT_LT(err.text().size(), 600u);
      // The text is valid UTF-8 (it goes into the health file and the log).
      EXPECT_NO_THROW((void)nlohmann::json(err.text()).dump());
      if (c.fault.mode == FakeMac::Mode::Hang) {
        EXPECT_NE(err.text().find("timed out"), std::string::npos) << err.text();
      }
    }
    EXPECT_TRUE(mac.pfEnabled());  // the other steps ran
    if (c.missing) std::filesystem::create_symlink(FakeMac::toolsDir() + "/networksetup", mac.path(kNS));
    EXPECT_TRUE(enforceSystem(Defaults()).ok());
    EXPECT_EQ(mac.dnsOf("Wi-Fi"), (Args{"127.0.0.1", "::1"}));
  }
}

// Both passes may see the same wrong state and repair it twice. The end state must still be that
// of a single pass, with no error from either.
TEST(EnforceSystem, TwoPassesAtOnceOnlyRepeatWork) {
  FakeMac mac;
  mac.setServices({{"Wi-Fi", true, {}, {}}, {"Ethernet", true, {"10.0.0.1"}, {}}});
  // Each thread writes its own result, and both are read only after the join.
  Error a, b;
  std::thread other([&] { a = enforceSystem(Defaults()); });
  b = enforceSystem(Defaults());
  other.join();
  EXPECT_TRUE(a.ok()) << a.text();
  EXPECT_TRUE(b.ok()) << b.text();
  EXPECT_EQ(mac.dnsOf("Wi-Fi"), (Args{"127.0.0.1", "::1"}));
  EXPECT_EQ(mac.dnsOf("Ethernet"), (Args{"127.0.0.1", "::1"}));
  // 50 and not 100: a load replaces the anchor's rules instead of adding to them.
  EXPECT_EQ(mac.anchorRules().size(), 50u);
  for (const char* d : {kChromeDomain, kEdgeDomain}) {
    // Comparing the whole text rules out a file mixed from two writers.
    EXPECT_EQ(velmo::testing::readAll(policyFile(d)), plistFor(browserPrefs(Defaults()).at(d)));
    EXPECT_FALSE(std::filesystem::exists(policyFile(d) + ".new"));
  }
}

TEST(RestoreSystem, ClearsFlushesAndRemovesInOrderEvenWithoutPfctl) {
  for (bool withPfctl : {true, false}) {
    SCOPED_TRACE(withPfctl);
    FakeMac mac;
    mac.setServices({{"Wi-Fi", true, {"127.0.0.1", "::1"}, {}}, {"Ethernet", false, {"127.0.0.1"}, {}}});
    // Puts rules in the anchor and writes the browser files, so that there is something to undo.
    // Ethernet keeps its single address because the pass skips disabled services.
    ASSERT_TRUE(enforceSystem(Defaults()).ok());
    // Removed only after the rules are loaded; otherwise the anchor would be empty from the start
    // and the check on it below would prove nothing.
    if (!withPfctl) mac.removeTool("/sbin/pfctl");
    mac.clearCalls();
    EXPECT_TRUE(restoreSystem().ok());
    // The anchor goes first: its rules would block the servers DHCP gives.
    std::vector<Call> want = {
        {"/sbin/pfctl", {"-a", "com.apple/velmo.guard", "-F", "all"}, {}},
        {kNS, {"-listallnetworkservices"}, {}},
        {kNS, {"-getdnsservers", "Wi-Fi"}, {}},
        {kNS, {"-setdnsservers", "Wi-Fi", "Empty"}, {}},
        {kNS, {"-getdnsservers", "Ethernet"}, {}},
        {kNS, {"-setdnsservers", "Ethernet", "Empty"}, {}},
        {"/usr/bin/dscacheutil", {"-flushcache"}, {}},
        {"/usr/bin/killall", {"-HUP", "mDNSResponder"}, {}},
        {"/usr/bin/killall", {"cfprefsd"}, {}},
    };
    // Without the tool just its own call is absent. The other steps keep their order and the
    // result is still a success.
    if (!withPfctl) want.erase(want.begin());
    EXPECT_EQ(mac.calls(), want);
    EXPECT_TRUE(mac.dnsOf("Wi-Fi").empty());
    // Disabled, but turned on later it would point at a filter that is gone.
    EXPECT_TRUE(mac.dnsOf("Ethernet").empty());
    // With pfctl the anchor ends up empty; without it nothing could clear the rules, so they are
    // still there.
    EXPECT_EQ(mac.anchorRules().empty(), withPfctl);
    EXPECT_FALSE(std::filesystem::exists(policyFile(kChromeDomain)));
    EXPECT_FALSE(std::filesystem::exists(policyFile(kEdgeDomain)));
  }
}

TEST(RestoreSystem, NamesTheServicesItCouldNotClear) {
  FakeMac mac;
  mac.setServices({{"Wi-Fi", true, {"127.0.0.1", "::1"}, {}}, {"Ethernet", true, {"127.0.0.1"}, {}}});
  // The fields are the arguments to match, the mode, the exit status and the output.
  mac.fault(kNS, {{"-setdnsservers", "Ethernet"}, FakeMac::Mode::Fail, 4, "boom\n"});
  Error e = restoreSystem();
  // The text must name Ethernet alone, which tells the user which service still points at the
  // filter.
  EXPECT_EQ(e.text(), "DNS for Ethernet: exit status 4 (boom)");
  EXPECT_TRUE(mac.dnsOf("Wi-Fi").empty());  // the others are still cleared

  mac.clearFaults();
  mac.fault(kNS, {{"-listallnetworkservices"}, FakeMac::Mode::Fail, 1, "no\n"});
  // Without the list no service can be cleared, so the failed listing itself is the reported
  // problem.
  EXPECT_EQ(restoreSystem().text(), "network services: exit status 1 (no)");
}

TEST(QuoteOutput, CutAndMadeValid) {
  EXPECT_EQ(quoteOutput("plain"), "plain");
  // The stray byte becomes the replacement character U+FFFD (EF BF BD) and the valid two-byte
  // letter stays. The literals are split because a hex escape would otherwise take in the
  // following "b" as another digit.
  EXPECT_EQ(quoteOutput("a\xff" "b\xc3\xa9"), "a\xEF\xBF\xBD" "b\xc3\xa9");
  // Each of the three bytes is replaced by itself, so one bad sequence gives three marks.
  EXPECT_EQ(quoteOutput("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is not UTF-8
  const std::string cut = quoteOutput(std::string(1000, 'x'));
  // The limit applies to the quoted text; the ellipsis comes on top of it.
  EXPECT_EQ(cut, std::string(kMaxQuotedOutput, 'x') + "…");
}

}  // namespace
}  // namespace velmo
