/*
 * Runs enforceAndReport against the fake Mac, first with a failing tool and then with a working
 * one, and checks the result, the recorded problem, the log and the written browser policy.
 */
#include "service/enforce.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmo
