// The Mac's boot time, read through the runner from the simulated Mac's
// sysctl, which prints what the Mac's prints.
#include "system/boot_time.h"

#include <gtest/gtest.h>

#include "base/run.h"
#include "support/fakemac.h"

namespace velmo {
namespace {

using velmo::testing::FakeMac;
using velmo::testing::ScopedEnv;

TEST(BootTimeOnTheMac, SysctlPrintsItAndTheProductReadsIt) {
  FakeMac mac;
  ScopedEnv tz("TZ", "UTC");
  mac.setBootTime(1767571200.123456);
  auto r = runStdout("/usr/sbin/sysctl", {"-n", "kern.boottime"});
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.output, "{ sec = 1767571200, usec = 123456 } Mon Jan  5 00:00:00 2026");
  EXPECT_EQ(run("/usr/sbin/sysctl", {"kern.boottime"}).output,
            "kern.boottime: { sec = 1767571200, usec = 123456 } Mon Jan  5 00:00:00 2026");
  auto t = bootTime();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, Time{std::chrono::seconds(1767571200) + std::chrono::microseconds(123456)});

  // As strict as the real tool: an unknown name, a value to set, a flag it lacks.
  auto unknown = run("/usr/sbin/sysctl", {"-n", "kern.bootime"});
  EXPECT_EQ(unknown.err.text(), "exit status 1");
  EXPECT_EQ(unknown.output, "sysctl: unknown oid 'kern.bootime'");
  EXPECT_EQ(run("/usr/sbin/sysctl", {"kern.boottime=0"}).output, "sysctl: oid 'kern.boottime' is read only");
  EXPECT_FALSE(run("/usr/sbin/sysctl", {"-z", "kern.boottime"}).err.ok());

  // A Mac without the tool: an error, never a time.
  mac.removeTool("/usr/sbin/sysctl");
  EXPECT_FALSE(bootTime());
}

}  // namespace
}  // namespace velmo
