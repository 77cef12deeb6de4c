/*
 * Tests the command line in two ways: some tests start the built program and compare its exit code
 * and output, others call splitListen and setUpLog directly. The direct log tests set
 * VELMO_GUARD_DIR before setUpLog, since the place of the log follows from it. They write one line
 * and switch back to standard error before they look at the file.
 */
#include "cli/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/log.h"
#include "cli/log_setup.h"
#include "support/process.h"
#include "support/test_support.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::Process;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;

const std::string kUsageLine = std::string(kUsage) + "\n";

TEST(Cli, UsageAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;  // exact, or empty to skip
  } cases[] = {
      {{}, 2, kUsageLine},
      {{"Status"}, 2, kUsageLine},
      {{"bogus", "version"}, 2, kUsageLine},
      {{"version"}, 0, "0.5.2\n"},
      {{"version", "extra", "-x"}, 0, "0.5.2\n"},
      {{"run", "-h"}, 0, ""},
      {{"run", "-nope"}, 2, ""},
      {{"run", "-listen"}, 2, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {velmo::testing::binaryPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process p(argv, {});
    EXPECT_EQ(p.wait(20s), c.code) << ::testing::PrintToString(c.args) << p.output();
    if (!c.output.empty()) {
      EXPECT_EQ(p.output(), c.output);
    }
  }
  // The table skips the output of the flag cases; here a telling part of it is looked for, not the
  // exact text.
  Process help({velmo::testing::binaryPath(), "run", "--help"}, {});
  help.wait(20s);
  EXPECT_NE(help.output().find("addresses to answer DNS on (default \"127.0.0.1:53,[::1]:53\")"), std::string::npos);
  Process bad({velmo::testing::binaryPath(), "run", "-nope"}, {});
  bad.wait(20s);
  EXPECT_NE(bad.output().find("flag provided but not defined: -nope"), std::string::npos);
}

TEST(Cli, ListenValueIsSplitAtCommasWithoutTrimming) {
  EXPECT_EQ(splitListen("127.0.0.1:5300"), (std::vector<std::string>{"127.0.0.1:5300"}));
  EXPECT_EQ(splitListen("a, b"), (std::vector<std::string>{"a", " b"}));
  // Empty parts are kept: three commas give four parts, the last of them empty.
  EXPECT_EQ(splitListen("a,,b,"), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(Cli, ServiceRefusesToRunAsAnotherUserThanRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  // Opened to everybody by the next call, because the program runs as user 65534 and still has to
  // create its log here.
  TempDir data;
  ::chmod(data.path().c_str(), 0777);
  Process p(std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", velmo::testing::binaryPath(),
             "service"},
            std::map<std::string, std::string>{{"VELMO_GUARD_DIR", data.path()}});
  EXPECT_EQ(p.wait(20s), 1) << p.output();
  EXPECT_EQ(p.output(), "launchd starts this as root; to try it, use: velmo-guard run\n");
  EXPECT_TRUE(std::filesystem::exists(data.file("guard.log")));  // the log is set up first
}

TEST(Cli, LogFileOverTheLimitIsStartedAfresh) {
  // The limit itself is still allowed: a file one byte larger is started afresh, a file of exactly
  // the limit is appended to.
  for (long long size : {kLogLimitBytes + 1, kLogLimitBytes}) {
    TempDir data;
    ScopedEnv dir("VELMO_GUARD_DIR", data.path() + "/nested/data");
    std::filesystem::create_directories(data.path() + "/nested/data");
    std::string log = data.path() + "/nested/data/guard.log";
    velmo::testing::writeAll(log, std::string(size_t(size), 'x'));
    setUpLog();
    logf("started");
    logToStderr();
    // What may remain of the old content: nothing for the oversized file, its full size for the
    // other. The new log line then adds at least one byte and fewer than 100.
    auto expected = size > kLogLimitBytes ? 0 : size;
    auto got = std::filesystem::file_size(log);
    EXPECT_GT(got, uintmax_t(expected)) << size;
    EXPECT_LT(got, uintmax_t(expected) + 100) << size;
  }
}

TEST(Cli, LogDirectoryIsCreated) {
  TempDir data;
  // Neither a nor b exists yet, so setUpLog has to create the parent directory as well.
  ScopedEnv dir("VELMO_GUARD_DIR", data.path() + "/a/b");
  setUpLog();
  logf("hello");
  logToStderr();
  struct stat st{};
  ASSERT_EQ(::stat((data.path() + "/a/b/guard.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace velmo
