#include "base/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/settings.h"
#include "support/test_support.h"

namespace velmo {
namespace {

using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;

// Writes an executable shell script at <root><path>.
void fakeTool(const TempDir& root, const std::string& path, const std::string& body) {
  std::string full = root.path() + path;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  velmo::testing::writeAll(full, "#!/bin/sh\n" + body);
  ::chmod(full.c_str(), 0755);
}

TEST(Run, CombinedOutputTrimmedAndExitStatus) {
  TempDir root;
  ScopedEnv env("VELMO_GUARD_SYSTEM_ROOT", root.path());
  fakeTool(root, "/usr/sbin/networksetup", "echo \"  args:$*\"\necho oops >&2\nexit 3\n");
  auto r = run("/usr/sbin/networksetup", {"-getdnsservers", "Wi-Fi 2"});
  EXPECT_EQ(r.output, "args:-getdnsservers Wi-Fi 2\noops");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "exit status 3");
}

TEST(Run, ArgumentsAreNotInterpretedByAShell) {
  TempDir root;
  ScopedEnv env("VELMO_GUARD_SYSTEM_ROOT", root.path());
  fakeTool(root, "/bin/echoargs", "for a in \"$@\"; do echo \"[$a]\"; done\n");
  auto r = run("/bin/echoargs", {"$(touch /tmp/velmo-pwned)", "a;b", "*"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "[$(touch /tmp/velmo-pwned)]\n[a;b]\n[*]");
  EXPECT_FALSE(std::filesystem::exists("/tmp/velmo-pwned"));
}

TEST(Run, StdoutOnlyAndInputVariants) {
  TempDir root;
  ScopedEnv env("VELMO_GUARD_SYSTEM_ROOT", root.path());
  fakeTool(root, "/bin/ps", "echo out\necho err >&2\n");
  fakeTool(root, "/sbin/pfctl", "cat\n");
  auto out = runStdout("/bin/ps", {});
  EXPECT_EQ(out.output, "out");
  EXPECT_FALSE(out.err);

  std::string rules(200000, 'x');  // larger than a pipe buffer
  auto fed = runWithInput("/sbin/pfctl", {"-f", "-"}, rules + "\n");
  EXPECT_FALSE(fed.err);
  EXPECT_EQ(fed.output, rules);

  fakeTool(root, "/bin/noinput", "cat\necho done\n");
  auto none = run("/bin/noinput", {});
  EXPECT_EQ(none.output, "done");  // standard input is empty, not inherited
}

TEST(Run, MissingProgramIsAnError) {
  TempDir root;
  ScopedEnv env("VELMO_GUARD_SYSTEM_ROOT", root.path());
  auto r = run("/usr/sbin/lsof", {"-nP"});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("no such file"), std::string::npos) << r.err.text();
}

}  // namespace
}  // namespace velmo
