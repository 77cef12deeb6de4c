#include "service/enforce.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "service/filter.h"
#include "support/fakemac.h"

namespace velmo {
namespace {

using velmo::testing::FakeMac;

TEST(EnforceAndReport, ProblemSetOnErrorAndClearedOnSuccess) {
  FakeMac mac;
  ServerConfig cfg = Defaults();
  cfg.Browser.YouTubeRestrict = 2;  // the engine's configuration is the one applied
  Engine engine(cfg);
  Filter f;
  f.engine = &engine;
  LogCapture log;

  // With times = 1 the fault is used up by the first run, so the second succeeds without clearing
  // it.
  mac.fault("/usr/sbin/networksetup", {.args = {"-listallnetworkservices"}, .status = 1, .output = "boom", .times = 1});
  EXPECT_FALSE(enforceAndReport(f));
  EXPECT_EQ(f.problems.list(),
            std::vector<std::string>{"Couldn't set up this computer: network services: exit status 1 (boom)"});
  EXPECT_TRUE(log.contains("enforce: network services: exit status 1 (boom)"));

  EXPECT_TRUE(enforceAndReport(f));
  EXPECT_TRUE(f.problems.list().empty());
  EXPECT_NE(velmo::testing::readAll(mac.path("/Library/Managed Preferences/com.google.Chrome.plist"))
                .find("<integer>2</integer>"),
            std::string::npos);
}

// What a pass puts back goes on the timeline; setting the Mac up does not:
// the first pass, a service seen for the first time (a network plugged in),
// policies rewritten for a new configuration.
TEST(EnforceAndReport, OnlyWhatWasChangedBehindItsBackIsAnEvent) {
  FakeMac mac;
  velmo::testing::TempDir data;
  ServerConfig cfg = Defaults();
  Engine engine(cfg);
  Filter f;
  f.engine = &engine;
  f.events = ProtectionEvents(data.file("protection-events.json"));

  mac.setAnchorRules("com.apple/velmo.guard", {});
  ASSERT_TRUE(enforceAndReport(f));  // sets everything up
  EXPECT_TRUE(f.events.read().events.empty());

  auto services = mac.services();
  services.push_back({"USB LAN", true, {}, {"192.168.2.1"}, "en5"});
  mac.setServices(services);
  cfg.Browser.YouTubeRestrict = 2;
  engine.SetConfig(cfg);
  ASSERT_TRUE(enforceAndReport(f));
  EXPECT_TRUE(f.events.read().events.empty());
  EXPECT_FALSE(mac.dnsOf("USB LAN").empty());

  mac.setDNS("Wi-Fi", {"8.8.8.8", "8.8.4.4"});
  std::filesystem::remove(mac.path("/Library/Managed Preferences/com.microsoft.Edge.plist"));
  mac.setPfEnabled(false);
  ASSERT_TRUE(enforceAndReport(f));
  auto events = f.events.read().events;
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, event_kind::dnsChanged);
  EXPECT_EQ(events[0].detail, "Wi-Fi to 8.8.8.8, 8.8.4.4");
  EXPECT_EQ(events[1].kind, event_kind::firewallChanged);
  EXPECT_EQ(events[1].detail, "turned off");
  EXPECT_EQ(events[2].kind, event_kind::browserSettingsChanged);
  EXPECT_EQ(events[2].detail, "com.microsoft.Edge");

  ASSERT_TRUE(enforceAndReport(f));  // nothing more to put back
  EXPECT_EQ(f.events.read().events.size(), 3u);
}

}  // namespace
}  // namespace velmo
