// The installer's own pieces: the pairing-code check, the passcode file, the
// launchd property list, the copy of the executable, the public status and the
// wait for a healthy service.
#include "cli/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/settings.h"
#include "cli/commands.h"
#include "cli/launchd.h"
#include "cli/passcode.h"
#include "cli/result.h"
#include "dns/listen.h"
#include "service/health.h"
#include "support/fake_cloud.h"
#include "support/process.h"
#include "support/service_env.h"
#include "support/test_support.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeCloud;
using velmo::testing::Process;
using velmo::testing::readAll;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;
using velmo::testing::writeAll;

// Keeps the permission bits together with the set-id and sticky bits, and drops the file type. The
// structure starts zeroed, so a path that stat can't reach gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PairingCode, TrimmedCheckedAndUpperCased) {
  // Two shapes pass: ten ASCII letters or digits in a row, or five, a hyphen and five. Blanks
  // around the code are cut and small letters raised, but a hyphen is neither added nor removed,
  // so "ab12c3de45" comes out without one.
  struct Case {
    std::string raw, want;  // want "" for "That code is not valid"
  } cases[] = {
      {" ab12c-3de45\t\n", "AB12C-3DE45"},
      {"ab12c3de45", "AB12C3DE45"},
      {"ZZZZZ-00000", "ZZZZZ-00000"},
      {"ABCD-EFGHJ", ""},      // four before the hyphen
      {"ABCDE--FGHJK", ""},    // two hyphens
      {"ABCDE-FGHJ", ""},      // four after
      {"ABCDEFGHJKL", ""},     // eleven without a hyphen
      {"ABCDE FGHJK", ""},     // a space is no hyphen
      {"ABCDÉ-FGHJK", ""},     // letters are ASCII only
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    auto got = pairingCodeArg(c.raw);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_EQ(got.error().text(), "That code is not valid");
    } else {
      ASSERT_TRUE(got) << c.raw;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PasscodeFile, ReadTrimmedAndAlwaysDeleted) {
  TempDir dir;
  std::string file = dir.file("passcode");
  writeAll(file, "  2468 \n");
  auto got = takePasscodeFile(file);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "2468");
  EXPECT_FALSE(std::filesystem::exists(file));

  // Too large to be a passcode: refused, and still deleted.
  writeAll(file, std::string(kMaxPasscodeFile + 1, '7'));
  // The content is made of digits and is one byte over the limit, so the size is what has to cause
  // the refusal.
  got = takePasscodeFile(file);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "couldn't read the passcode");
  EXPECT_FALSE(std::filesystem::exists(file));

  // Missing.
  EXPECT_EQ(takePasscodeFile(file).error().text(), "couldn't read the passcode");

  // A directory is refused and left alone with what it holds.
  std::filesystem::create_directories(dir.file("d"));
  // This file would be lost if the clean-up after a refusal deleted directories with their
  // content.
  writeAll(dir.file("d/keep"), "x");
  EXPECT_EQ(takePasscodeFile(dir.file("d")).error().text(), "couldn't read the passcode");
  EXPECT_TRUE(std::filesystem::exists(dir.file("d/keep")));

  // A link planted at the name (to a file only root may read) is neither
  // followed nor read: refused, and only the link is removed.
  writeAll(dir.file("secret"), "root's own secret");
  ::chmod(dir.file("secret").c_str(), 0600);
  std::filesystem::create_symlink(dir.file("secret"), dir.file("link"));
  // A hard link is a regular file like any other, so a check for symbolic links does not notice
  // it. What sets it apart is the link count, which is two from here on.
  std::filesystem::create_hard_link(dir.file("secret"), dir.file("hard"));
  for (const char* name : {"link", "hard"}) {
    got = takePasscodeFile(dir.file(name));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().text(), "couldn't read the passcode");
    // symlink_status looks at the name itself and does not follow it, so a link left behind would
    // be noticed whatever its target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.file(name)))) << name;
  }
  // Deleting the two links must not touch the file they led to.
  EXPECT_EQ(readAll(dir.file("secret")), "root's own secret");
}

TEST(ResultFile, WrittenOnlyToARegularFileWithOneName) {
  TempDir dir;
  writeAll(dir.file("victim"), "root's own file");
  std::filesystem::create_symlink(dir.file("victim"), dir.file("symlink"));
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  std::filesystem::create_hard_link(dir.file("victim"), dir.file("hard"));
  std::filesystem::create_directories(dir.file("dir"));
  // Opening a pipe for writing normally waits until somebody reads from it. Nobody does here, so a
  // blocking open would hang the test instead of returning an error.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  // These 31 bytes are longer than the 11 written over them, so a file that was not cut to length
  // would show a rest of the old text.
  writeAll(dir.file("old"), "an older and longer result line");

  struct Case {
    const char* name;
    bool written;
  } cases[] = {
      {"new", true}, {"old", true}, {"symlink", false}, {"dangling", false},
      {"hard", false}, {"dir", false}, {"fifo", false},
  };
  for (const auto& c : cases) {
    Error e = writeResultFile(dir.file(c.name), "{\"ok\":true}");
    // An Error counts as true when it holds a failure, so its negation says that the write
    // succeeded.
    EXPECT_EQ(!e, c.written) << c.name << ": " << e.text();
    if (c.written) {
      EXPECT_EQ(readAll(dir.file(c.name)), "{\"ok\":true}") << c.name;
    }
  }
  // Both the symbolic and the hard link lead to this file, so a write that went through either of
  // them would show here.
  EXPECT_EQ(readAll(dir.file("victim")), "root's own file");
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));  // a dangling link creates nothing
}

// The caller passes the path already escaped, so the tests spell out the expected escapes
// themselves and do not rely on the code under test. The environment test cuts this text just
// before its last two lines, so those have to stay the closing tags of the dictionary and the
// list.
std::string expectedPlist(const std::string& escapedPath) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key>\n"
         "\t<string>org.velmo.guard</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" +
         escapedPath +
         "</string>\n"
         "\t\t<string>service</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "\t<key>KeepAlive</key>\n"
         "\t<true/>\n"
         "\t<key>ThrottleInterval</key>\n"
         "\t<integer>2</integer>\n"
         "\t<key>ProcessType</key>\n"
         "\t<string>Interactive</string>\n"
         "\t<key>ExitTimeOut</key>\n"
         "\t<integer>40</integer>\n"
         "</dict>\n"
         "</plist>\n";
}

TEST(LaunchdPlist, TheInstallersSettingsGoIntoTheDaemonsEnvironment) {
  ScopedEnv root("VELMO_GUARD_SYSTEM_ROOT", "");
  const std::string plain = expectedPlist("/Library/Application Support/Velmo Guard/velmo-guard");
  // The ampersand in the second value shows that values from the environment are escaped too, not
  // just the program path.
  const std::string withEnv = launchdPlist({{"VELMO_GUARD_API_URL", "https://127.0.0.1:8443/functions/v1/"},
                                            {"VELMO_GUARD_DIR", "/tmp/a&b"}});
  // Offset of the two closing tags, 17 characters before the end. The environment block is
  // expected exactly there, with the text before and after it the same as in a list without an
  // environment.
  const size_t end = plain.size() - std::string("</dict>\n</plist>\n").size();
  EXPECT_EQ(withEnv, plain.substr(0, end) +
                         "\t<key>EnvironmentVariables</key>\n"
                         "\t<dict>\n"
                         "\t\t<key>VELMO_GUARD_API_URL</key>\n"
                         "\t\t<string>https://127.0.0.1:8443/functions/v1/</string>\n"
                         "\t\t<key>VELMO_GUARD_DIR</key>\n"
                         "\t\t<string>/tmp/a&amp;b</string>\n"
                         "\t</dict>\n" +
                         plain.substr(end));

  // Only the settings that are set and not empty, never the system root.
  ScopedEnv api("VELMO_GUARD_API_URL", "https://127.0.0.1:1/functions/v1/");
  ScopedEnv key("VELMO_GUARD_API_KEY", "");
  ScopedEnv sys("VELMO_GUARD_SYSTEM_ROOT", "/tmp/x");
  auto env = daemonEnvironment();
  // The loop looks for this one pair and tolerates other names, since variables set outside the
  // test may add to the result.
  bool hasAPI = false;
  for (const auto& [name, value] : env) {
    EXPECT_NE(name, "VELMO_GUARD_SYSTEM_ROOT");
    EXPECT_NE(name, "VELMO_GUARD_API_KEY");
    hasAPI = hasAPI || (name == "VELMO_GUARD_API_URL" && value == "https://127.0.0.1:1/functions/v1/");
  }
  EXPECT_TRUE(hasAPI);
}

TEST(LaunchdPlist, ByteForByteWithThePathEscaped) {
  {
    ScopedEnv root("VELMO_GUARD_SYSTEM_ROOT", "");
    EXPECT_EQ(launchdPlist(), expectedPlist("/Library/Application Support/Velmo Guard/velmo-guard"));
    EXPECT_EQ(launchdPlistPath(), "/Library/LaunchDaemons/org.velmo.guard.plist");
  }
  // Holds the five characters that XML reserves. The two quotes are expected as the numeric
  // references 39 and 34, not as named ones, and the space is left alone.
  ScopedEnv root("VELMO_GUARD_SYSTEM_ROOT", "/tmp/a b&c<d>'e\"f");
  EXPECT_EQ(launchdPlist(),
            expectedPlist("/tmp/a b&amp;c&lt;d&gt;&#39;e&#34;f/Library/Application Support/Velmo Guard/velmo-guard"));
}

TEST(CopyFile, ReplacesTheDestinationInOneStepAsRootWithTheMode) {
  TempDir dir;
  std::string src = dir.file("src"), dst = dir.file("dst");
  std::string big(300000, 'x');
  // Puts changing bytes at every seventh position. As 7 and 256 have no common factor, each byte
  // value occurs, zero and newline included, so a copy that treated the content as text would be
  // caught.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = char(i);
  writeAll(src, big);
  writeAll(dst, "old");
  // With this mask a file merely created with 0755 would end up as 0700, so the mode checked below
  // must not depend on the mask. The mask belongs to the whole process and is put back right after
  // the copy.
  mode_t old = ::umask(077);
  Error err = copyFile(src, dst, 0755);
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(readAll(dst), big);
  EXPECT_EQ(modeOf(dst), 0755u);
  // No partial file may be left under the .new name once the copy has succeeded.
  EXPECT_FALSE(std::filesystem::exists(dst + ".new"));
  struct stat st{};
  ::stat(dst.c_str(), &st);
  // An ordinary user can't give files to root, so the owner is checked only when the test itself
  // runs as root.
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }

  // A missing source or destination folder fails and leaves nothing behind.
  EXPECT_TRUE(copyFile(dir.file("missing"), dst, 0755));
  // The failed copy must leave the earlier content of the destination whole.
  EXPECT_EQ(readAll(dst), big);
  EXPECT_TRUE(copyFile(src, dir.file("no/such/dst"), 0755));
  // Copying a directory fails in the read and removes its partial file.
  EXPECT_TRUE(copyFile(dir.path(), dir.file("fromdir"), 0755));
  EXPECT_FALSE(std::filesystem::exists(dir.file("fromdir.new")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("fromdir")));
}

TEST(PublicStatus, TwoSpacesSortedKeysNoNewlineReadableByAll) {
  TempDir data;
  ScopedEnv dir("VELMO_GUARD_DIR", data.path());
  EXPECT_EQ(publicStatusPath(), data.file("status.json"));
  ResultTable t = ResultTable::object();
  t["pairedAt"] = "2026-12-16T12:00:00.5Z";
  t["account"] = "<Mum & Dad>";
  // Creation alone would give 0600 under this mask, from 0644 without the group and other bits.
  // The mode expected below therefore shows that the file is readable by others whatever mask the
  // caller has.
  mode_t old = ::umask(077);
  writePublicStatus(t);
  ::umask(old);
  EXPECT_EQ(readAll(data.file("status.json")),
            "{\n  \"account\": \"\\u003cMum \\u0026 Dad\\u003e\",\n  \"pairedAt\": \"2026-12-16T12:00:00.5Z\"\n}");
  EXPECT_EQ(modeOf(data.file("status.json")), 0644u);
  EXPECT_FALSE(std::filesystem::exists(data.file("status.json.new")));
}

// A filter started with `run` on a free loopback port, all its servers on loopback.
class RunningFilter {
 public:
  RunningFilter() : port_(velmo::testing::freePort()) {
    // The same address goes into the configuration and the environment, so both sources agree on
    // it.
    std::string upstream = "https://127.0.0.1:1/dns-query";
    writeAll(data_.file("config.json"), writeJSON(velmo::testing::loopbackConfig(upstream)));
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{velmo::testing::binaryPath(), "run", "-listen", addr()},
        velmo::testing::loopbackEnv(data_.path(), upstream));
    // Up to 200 tries with pauses of 50 ms, so at least ten seconds before giving up. Giving up is
    // silent, which is why the test asserts that the address answers before it relies on it.
    for (int i = 0; i < 200 && !dns::answeringOn(addr()); ++i) std::this_thread::sleep_for(50ms);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Declared before proc_, so the process object is destroyed first and the directory object
  // outlives it.
  TempDir data_;
  int port_;
  std::unique_ptr<Process> proc_;
};

TEST(WaitHealthy, NeedsAFreshFileWithoutStartErrorAndAnAnsweringAddress) {
  RunningFilter filter;
  ASSERT_TRUE(dns::answeringOn(filter.addr()));
  TempDir data, root;
  ScopedEnv dir("VELMO_GUARD_DIR", data.path());
  ScopedEnv sys("VELMO_GUARD_SYSTEM_ROOT", root.path());  // no launchctl there: launchd knows nothing
  // A port that was free a moment ago and that this test does not open, used as the address that
  // doesn't answer.
  const std::string closed = "127.0.0.1:" + std::to_string(velmo::testing::freePort());

  // Marks the beginning of the install. A health file whose time lies before it says nothing about
  // the service just installed.
  Time start = systemNow();
  Health h;
  h.Version = "0.5.2";
  h.Listen = {closed, filter.addr()};

  // Written before the install began: ignored although its address answers.
  h.At = start - 1s;
  writeHealth(h);
  Error err = waitHealthy(start, 1200ms, 100ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "Velmō Guard was installed but isn't running (it hasn't started). Restart the Mac, then press Filter "
            "this computer again.");

  // Fresh, but nothing answers.
  h.At = systemNow();
  // The time is now fresh, so the address that doesn't answer is what has to make the wait fail.
  h.Listen = {closed};
  writeHealth(h);
  EXPECT_TRUE(waitHealthy(start, 800ms, 100ms));

  // A damaged file is no health file.
  writeAll(data.file("health.json"), "{\"at\": ");
  EXPECT_TRUE(waitHealthy(start, 500ms, 100ms));

  // Fresh, the second address answers.
  h.Listen = {closed, filter.addr()};
  // The time in h is still the one taken after start, so the file counts as fresh and the
  // answering second address makes the difference.
  writeHealth(h);
  err = waitHealthy(start, 5s, 100ms);
  EXPECT_FALSE(err) << err.text();

  // A start error fails at once, long before the limit.
  h.StartError = "127.0.0.1:53 is in use by another program, ps";
  // The list still holds the address that answers, so the start error has to take precedence over
  // it.
  writeHealth(h);
  auto t0 = std::chrono::steady_clock::now();
  err = waitHealthy(start, 20s, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "Velmō Guard couldn't start: 127.0.0.1:53 is in use by another program, ps");
}

// The environment that sends the program's pairing request to `cloud` and its
// system paths under `root`.
std::map<std::string, std::string> installEnv(const FakeCloud& cloud, const std::string& root) {
  // The program checks the fake cloud's certificate against the CA file named here. The two
  // fallback values stay on loopback, so an install under test has no outside resolver to turn to.
  return {{"VELMO_GUARD_SYSTEM_ROOT", root},
          {"VELMO_GUARD_API_URL", cloud.baseURL()},
          {"VELMO_GUARD_CA_FILE", velmo::testing::TestCA::shared().pemFile()},
          {"VELMO_GUARD_FALLBACK_URL", "https://127.0.0.1:1/dns-query"},
          {"VELMO_GUARD_FALLBACK_BOOTSTRAP", "127.0.0.1"}};
}

TEST(InstallCommand, BadCodesNeverReachTheInstall) {
  FakeCloud cloud;
  TempDir root, out;
  // A flag with its value apart, one with an equals sign and no code at all must end in the same
  // message.
  for (std::vector<std::string> args : {std::vector<std::string>{"--code", "ABCD-EFGHJ"},
                                        {"-code=ABCDE--FGHJK"},
                                        {}}) {
    std::vector<std::string> argv = {velmo::testing::binaryPath(), "install", "-result", out.file("result")};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, installEnv(cloud, root.path()));
    // This test does not ask for root. When an ordinary user runs it, the complaint about the code
    // has to come before the one about the missing administrator rights.
    EXPECT_EQ(p.wait(20s), 1);
    EXPECT_EQ(p.output(), "{\"error\":\"That code is not valid\",\"ok\":false}\n");
    // The result file holds the same line as standard output but without the final newline.
    EXPECT_EQ(readAll(out.file("result")), "{\"error\":\"That code is not valid\",\"ok\":false}");
  }
  // An empty list shows that the code was checked before anything was sent, and the missing folder
  // that nothing was installed under the root.
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/Library"));
}

TEST(InstallCommand, CodeReachesThePairingTrimmedAndUpperCased) {
  if (::geteuid() != 0) GTEST_SKIP() << "the install needs root";
  FakeCloud cloud;
  // A pairing answer without a device token: the code was not accepted, and
  // nothing may be created.
  cloud.pairAnswer(200, "{\"deviceId\":\"x\",\"account\":\"a\"}");
  // A Mac whose DNS settings can be read (the install reads them before it
  // pairs).
  velmo::testing::FakeMac mac(false);
  for (auto [raw, sent] : {std::pair<std::string, std::string>{" ab12c-3de45 ", "AB12C-3DE45"}, {"ab12c3de45", "AB12C3DE45"}}) {
    Process p({velmo::testing::binaryPath(), "install", "--code", raw}, installEnv(cloud, mac.root()));
    EXPECT_EQ(p.wait(60s), 1);
    EXPECT_EQ(p.output(), "{\"error\":\"That code is not valid\",\"ok\":false}\n");
    auto pairs = cloud.requests("");
    ASSERT_FALSE(pairs.empty());
    EXPECT_EQ(pairs.back().body["code"], sent);
    EXPECT_EQ(pairs.back().body["platform"], "Mac");
  }
  EXPECT_FALSE(std::filesystem::exists(mac.root() + "/Library/Application Support/Velmo Guard"));
}

TEST(InstallCommand, NeedsRootAndAsksNothingOtherwise) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  FakeCloud cloud;
  TempDir root;
  // setpriv switches user and group to 65534 and clears the extra groups before it starts the
  // program. The code is well formed, so the missing rights are what has to cause the refusal.
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   velmo::testing::binaryPath(), "install", "--code", "AB12C-3DE45"};
  Process p(argv, installEnv(cloud, root.path()));
  EXPECT_EQ(p.wait(20s), 1);
  EXPECT_EQ(p.output(),
            "{\"error\":\"Turning on the filter needs a Mac administrator. Type an administrator's password when the "
            "Mac asks.\",\"ok\":false}\n");
  // The refusal comes before the pairing, so the code has not been sent anywhere.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(Install, PairingThatNeverAnswersEndsAtTheDeadlineWithNothingCreated) {
  if (::geteuid() != 0) GTEST_SKIP() << "the install needs root";
  FakeCloud cloud;
  cloud.pairAnswer(200, "{\"deviceToken\":\"t\"}", 4s);
  // A Mac whose DNS settings can be read, so that the install gets to the pairing.
  velmo::testing::FakeMac mac;
  ScopedEnv api("VELMO_GUARD_API_URL", cloud.baseURL());
  velmo::testing::TrustTestCA ca;
  InstallTimings t;
  t.pairDeadline = 1s;
  auto t0 = std::chrono::steady_clock::now();
  auto [fields, err] = install("AB12C-3DE45", t);
  // The answer, had the install waited for it, would have paired: failing is
  // what shows the deadline ended the wait. The bound only catches a wait
  // for some other limit (the client's own 30 s); it leaves a busy machine
  // three times what the steps before the pairing and the 1 s deadline take.
  EXPECT_TRUE(err);
  EXPECT_FALSE(std::filesystem::exists(productDir()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
}  // namespace velmo
