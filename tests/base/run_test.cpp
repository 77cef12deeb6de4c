/*
 * Runs small shell scripts through the tool runner and checks the trimmed output, the error and
 * whether processes stay behind. VELMO_GUARD_SYSTEM_ROOT points at a temporary directory, so a
 * call for /bin/ps starts the script planted under that root. Scripts that are to be killed write
 * a process id to a file there; readPid waits for that file, and alive looks the id up in /proc.
 * The time limit and the ended state outlast a single call, so tests that change them undo this in
 * the destructor of a local object.
 */
#include "base/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/settings.h"
#include "support/test_support.h"

namespace velmo {
namespace {

using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;

// Writes an executable shell script at <root><path>.
void fakeTool(const TempDir& root, const std::string& path, const std::string& body) {
  // The path is appended to the root as plain text, so it has to begin with a slash.
  std::string full = root.path() + path;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  velmo::testing::writeAll(full, "#!/bin/sh\n" + body);
  ::chmod(full.c_str(), 0755);
}

TEST(Run, CombinedOutputTrimmedAndExitStatus) {
  TempDir root;
  ScopedEnv env("VELMO_GUARD_SYSTEM_ROOT", root.path());
  // The two leading spaces and the final newline are there to be trimmed; the newline between the
  // two lines has to stay.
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
  // A shell would run the first argument, split the second at the semicolon and expand the third.
  // The script puts brackets around what it receives, which shows three unchanged arguments.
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
  // cat writes while it is still reading, so the runner must feed the input and drain the output
  // side by side. Finishing one before starting the other would leave both processes blocked on
  // full pipes.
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

// True while a process with this pid exists and is not a zombie.
bool alive(const std::string& pid) {
  std::string stat = velmo::testing::readAll("/proc/" + pid + "/stat");
  // The state letter comes after the command name, which stands in parentheses and may contain one
  // itself, hence the search from the end. In "12 (sh) S 1" the last parenthesis is at index 6 and
  // the state at index 8. Text without a parenthesis counts as not alive.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Tries up to 200 times with pauses of 10 ms, about two seconds, because the script writes its id
// some time after it was started. A file holding just a newline counts as not written yet. The
// result is empty if no id turned up, so callers assert on it.
std::string readPid(const TempDir& root, const std::string& name) {
  std::string pid;
  for (int i = 0; i < 200 && pid.empty(); ++i) {
    pid = velmo::testing::readAll(root.file(name));
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

TEST(Run, AToolPastTheTimeLimitIsKilledWithEverythingItStarted) {
  using namespace std::chrono_literals;
  TempDir root;
  ScopedEnv env("VELMO_GUARD_SYSTEM_ROOT", root.path());
  setToolTimeLimit(300ms);
  // Runs even when an ASSERT leaves the test early, so the 300 ms limit does not carry over into
  // later tests.
  struct Restore {
    ~Restore() { setToolTimeLimit(std::chrono::milliseconds(0)); }
  } restore;
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      // Output open, a helper in the background.
      {"busy", "sleep 30 &\necho $! > " + root.file("busy.child") + "\necho started\nsleep 30\n"},
      // Output closed, still running.
      {"quiet", "sleep 30 >/dev/null 2>&1 &\necho $! > " + root.file("quiet.child") +
                    "\nexec >/dev/null 2>&1\nsleep 30\n"},
  };
  for (const Case& c : cases) {
    fakeTool(root, std::string("/usr/bin/") + c.name, c.body);
    auto start = std::chrono::steady_clock::now();
    auto r = run(std::string("/usr/bin/") + c.name, {});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err.text(), std::string("/usr/bin/") + c.name + ": timed out after 300ms");
    EXPECT_TRUE(r.err.is(errToolTimedOut));
    EXPECT_LT(took, 5s) << c.name;
    std::string child = readPid(root, std::string(c.name) + ".child");
    ASSERT_FALSE(child.empty()) << c.name;
    // The helper may need a moment to disappear after run has returned, so it gets up to 100
    // pauses of 10 ms, one second, before the check decides.
    for (int i = 0; i < 100 && alive(child); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(child)) << c.name << ": the tool's own child outlived it";
  }
  // The short limit is still in force, so this run is cut off too; what the script printed before
  // that is returned all the same.
  EXPECT_EQ(run("/usr/bin/busy", {}).output, "started");
  EXPECT_EQ(kToolTimeLimit, 60s);
}

TEST(Run, ACallersShorterLimitAndTheOutputCap) {
  using namespace std::chrono_literals;
  TempDir root;
  ScopedEnv env("VELMO_GUARD_SYSTEM_ROOT", root.path());
  fakeTool(root, "/usr/bin/plutil", "echo $$ > " + root.file("slow.pid") + "\nsleep 30\n");
  auto start = std::chrono::steady_clock::now();
  // This limit comes with the call itself; setToolTimeLimit plays no part in this test.
  auto slow = runStdout("/usr/bin/plutil", {}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(slow.err.is(errToolTimedOut));
  EXPECT_EQ(slow.err.text(), "/usr/bin/plutil: timed out after 300ms");
  std::string pid = readPid(root, "slow.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(alive(pid));

  // Output past the cap: the tool is killed at once (it would print for a
  // minute), and no more than the cap is kept.
  fakeTool(root, "/bin/ps", "echo $$ > " + root.file("loud.pid") + "\nexec yes velmo\n");
  start = std::chrono::steady_clock::now();
  auto loud = runStdout("/bin/ps", {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(loud.err.is(errToolOutputLimit));
  EXPECT_EQ(loud.err.text(), "/bin/ps: output over 16 MiB");
  EXPECT_LE(loud.output.size(), kMaxToolOutput);
  // exec lets yes take over the shell's process id, so the id in the file is that of the process
  // flooding the output.
  pid = readPid(root, "loud.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(alive(pid));
  // Just under the cap is kept whole.
  fakeTool(root, "/bin/ps", "head -c " + std::to_string(kMaxToolOutput) + " /dev/zero | tr '\\0' x\n");
  EXPECT_EQ(runStdout("/bin/ps", {}).output.size(), kMaxToolOutput);
}

TEST(Run, EndRunningToolsEndsThemAndRefusesNewOnes) {
  using namespace std::chrono_literals;
  TempDir root;
  ScopedEnv env("VELMO_GUARD_SYSTEM_ROOT", root.path());
  fakeTool(root, "/usr/bin/dscacheutil", "echo $$ > " + root.file("tool.pid") + "\nsleep 30\n");
  // Lifts the refusal however the test ends. It is declared before pending and so destroyed after
  // it: the future from std::async first waits for its thread.
  struct Allow {
    ~Allow() { allowToolsAgain(); }
  } allowAfter;
  auto pending = std::async(std::launch::async, [] { return run("/usr/bin/dscacheutil", {"-flushcache"}); });
  // Once the id file is there the tool is known to be running. Without this wait endRunningTools
  // could come first, and the test would see a refused start instead of an ended tool.
  std::string pid = readPid(root, "tool.pid");
  ASSERT_FALSE(pid.empty());
  auto start = std::chrono::steady_clock::now();
  endRunningTools();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.is(errToolsEnded));
  EXPECT_EQ(r.err.text(), "/usr/bin/dscacheutil: the service is stopping");
  EXPECT_FALSE(alive(pid));

  // Nothing starts any more: the tool never runs.
  std::filesystem::remove(root.file("tool.pid"));
  auto refused = run("/usr/bin/dscacheutil", {"-flushcache"});
  EXPECT_TRUE(refused.err.is(errToolsEnded));
  EXPECT_FALSE(std::filesystem::exists(root.file("tool.pid")));

  allowToolsAgain();
  fakeTool(root, "/usr/bin/true", "exit 0\n");
  EXPECT_FALSE(run("/usr/bin/true", {}).err);
}

}  // namespace
}  // namespace velmo
