// Closing blocked and unallowed programs: the name rules, the process list,
// and real processes of the test ended (or left alone) through kill(2).
#include "apps/closing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "apps/bundle.h"
#include "base/log.h"
#include "policy/config.h"
#include "support/fakemac.h"
#include "support/mac_apps.h"
#include "support/process.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeMac;
using velmo::testing::MacApps;
using velmo::testing::plistString;
using Names = std::unordered_set<std::string>;

}  // namespace

void PrintTo(const ProcessEntry& e, std::ostream* os) { *os << e.pid << " \"" << e.path << "\""; }

namespace {

TEST(BlockedMacNames, WindowsNamesThroughTheBrowserTable) {
  const Names always = {"arc", "mullvad browser", "zen", "sigmaos"};
  auto with = [&](Names n) {
    n.insert(always.begin(), always.end());
    return n;
  };
  struct Case {
    const char* what;
    std::vector<std::string> programs;
    Names want;
  };
  std::vector<Case> cases = {
      {"the built-in list", Defaults().Browser.BlockedPrograms,
       with({"firefox", "brave browser", "opera", "opera gx", "vivaldi", "waterfox", "librewolf", "chromium",
             "palemoon", "yandex", "seamonkey", "floorp", "thorium"})},
      {"names outside the table add nothing", {"maxthon.exe", "Discord.exe", "tor.exe"}, with({"firefox"})},
      {"names without .exe are taken lower-cased", {"Discord", "Brave Browser", "Velmō"},
       with({"discord", "brave browser", "velmō"})},
      {"the ending in any case; .exe alone is an empty name", {"FIREFOX.EXE", ".exe", "exe"},
       with({"firefox", "exe"})},
      {"nothing blocked", {}, always},
  };
  for (const Case& c : cases) EXPECT_EQ(blockedMacNames(c.programs), c.want) << c.what;
}

TEST(ProcessList, LinesAsPsPrintsThemAndGarbage) {
  using E = ProcessEntry;
  std::string out =
      "    1 /sbin/launchd\n"
      "    0 /kernel\n"
      "   -1 /Applications/Tool.app/Contents/MacOS/Tool\n"
      "   -7 /x\n"
      "  345 /Applications/Tool Box.app/Contents/MacOS/Tool Box\n"
      "4294967298 /Applications/Tool.app/Contents/MacOS/Tool\n"  // does not fit a PID (would wrap to 2)
      "99999999999999999999999 /x\n"
      "2147483647 /max\n"
      "12a /x\n"
      "0x1F /x\n"
      "nopid\n"
      "\n"
      "   \t  \n"
      "\x01\xff\xfe garbage\n"
      "  77\n"
      "  78 \n"  // trimmed first: no space left
      "+79 /plus\n"
      "\t 80   /Applications/Spaced.app/Contents/MacOS/Spaced  \r\n"
      "   81 /Users/kid/Applications/New\\nLine.app/Contents/MacOS/Line\n"
      "   82 /last/line/without/newline";
  auto got = parseProcessList(out);
  std::vector<E> want = {{345, "/Applications/Tool Box.app/Contents/MacOS/Tool Box"},
                         {2147483647, "/max"},
                         {79, "/plus"},
                         {80, "/Applications/Spaced.app/Contents/MacOS/Spaced"},
                         {81, "/Users/kid/Applications/New\\nLine.app/Contents/MacOS/Line"},
                         {82, "/last/line/without/newline"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(parseProcessList("").empty());
}

TEST(CloseBlockedPrograms, AnEmptyListRunsNothing) {
  FakeMac mac;
  closeBlockedPrograms({});
  EXPECT_TRUE(mac.callsOf("/bin/ps").empty());
}

// The tests below start real processes and let the code under test send
// SIGKILL. They run only in a private PID namespace (where this test program
// is process 1 and sees nothing but its own children); ClosingInNamespace
// starts them there.
bool inPrivatePIDNamespace() { return ::getpid() == 1; }

TEST(ClosingInNamespace, RunsTheRealProcessTests) {
  if (inPrivatePIDNamespace()) GTEST_SKIP() << "already inside";
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  velmo::testing::Process p({"/usr/bin/unshare", "-p", "-f", "--mount-proc", self, "--gtest_filter=RealProcesses.*"},
                            {});
  int code = p.wait(180s);
  EXPECT_EQ(code, 0) << p.output();
  EXPECT_NE(p.output().find("[  PASSED  ]"), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("SKIPPED"), std::string::npos) << p.output();
}

class RealProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inPrivatePIDNamespace()) GTEST_SKIP() << "runs inside a private PID namespace (ClosingInNamespace)";
    clearBundleCache();
  }
  void TearDown() override { clearBundleCache(); }
  FakeMac mac;
  MacApps apps{mac};
};

TEST_F(RealProcesses, BlockedProgramsEndOnlyInsideBundles) {
  apps.app("/Applications/Firefox.app", "firefox", "Firefox");
  apps.app("/Applications/Discord.app", "Discord", "Discord");
  apps.app("/Applications/Maxthon.app", "Maxthon", "Maxthon");
  apps.app("/Applications/Arc.app", "Arc", "Arc");
  apps.app("/Applications/System Settings.app", "System Settings", "System Settings");
  apps.program("/usr/local/bin/firefox");  // a command-line program of the same name
  apps.program("/Applications/Firefox.app/Contents/Resources/helper");

  // ".exe" names through the browser table; names outside it and a plain
  // program name ending in ".exe" end nothing.
  pid_t firefox = apps.start("/Applications/Firefox.app/Contents/MacOS/firefox");
  pid_t discord = apps.start("/Applications/Discord.app/Contents/MacOS/Discord");
  pid_t maxthon = apps.start("/Applications/Maxthon.app/Contents/MacOS/Maxthon");
  pid_t cli = apps.start("/usr/local/bin/firefox");
  pid_t helper = apps.start("/Applications/Firefox.app/Contents/Resources/helper");
  pid_t settings = apps.start("/Applications/System Settings.app/Contents/MacOS/System Settings");

  LogCapture log;
  closeBlockedPrograms({"Discord.exe", "maxthon.exe", "SYSTEM SETTINGS"});
  EXPECT_TRUE(apps.running(discord));
  EXPECT_TRUE(apps.running(maxthon));
  EXPECT_TRUE(apps.running(settings));  // protected whatever the configuration says
  EXPECT_TRUE(apps.running(firefox));
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();

  // A blocked browser given as "firefox.exe" and an app given as "Discord"
  // end within one pass, with one line each naming the executable as listed.
  pid_t arc = apps.start("/Applications/Arc.app/Contents/MacOS/Arc");
  closeBlockedPrograms({"firefox.exe", "Discord"});
  EXPECT_TRUE(apps.killedWithin(firefox, 5s));
  EXPECT_TRUE(apps.killedWithin(discord, 5s));
  EXPECT_TRUE(apps.killedWithin(arc, 5s));  // always added to a non-empty list
  EXPECT_TRUE(apps.running(cli));
  EXPECT_TRUE(apps.running(helper));
  EXPECT_TRUE(apps.running(maxthon));
  EXPECT_TRUE(apps.running(settings));
  EXPECT_TRUE(log.contains("closed firefox: blocked on this computer"));
  EXPECT_TRUE(log.contains("closed Discord: blocked on this computer"));
  EXPECT_TRUE(log.contains("closed Arc: blocked on this computer"));
  EXPECT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(mac.callsOf("/bin/ps").size(), 2u);
}

TEST_F(RealProcesses, ApprovedOnlyEndsUnallowedRegularAppsAndRecordsEveryAppJudged) {
  auto s = plistString;
  apps.app("/Applications/Notes.app", "Notes", "Notes");
  apps.app("/Applications/Tool.app", "Tool", "Tool Pro");
  apps.program("/Applications/Tool.app/Contents/MacOS/Helper");  // auxiliary executable
  apps.app("/Applications/Agent.app", "Agent", "Agent", {{"LSUIElement", s("YES")}});
  apps.app("/Applications/Daemon.app", "Daemon", "Daemon", {{"LSBackgroundOnly", "<integer>1</integer>"}});
  apps.app("/Applications/SYSTEM SETTINGS.app", "SYSTEM SETTINGS", "System Settings");
  apps.app("/Users/kid/Applications/Game.app", "Game", "");
  apps.app("/Library/Apps/Other.app", "Other", "Other");  // not an app folder
  apps.app("/private/var/folders/ab/T/AppTranslocation/1F2E/d/Trans.app", "Trans", "Trans");
  apps.writeInfoPlist("/Applications/Broken.app", "<plist><dict><key>CFBundleExecutable</key>");
  apps.program("/Applications/Broken.app/Contents/MacOS/Broken");
  // Info.plist names another executable than the one running.
  apps.app("/Applications/Renamed.app", "Real", "Renamed");
  apps.program("/Applications/Renamed.app/Contents/MacOS/Other");

  struct Proc {
    const char* path;
    bool ended;
  };
  std::vector<Proc> procs = {
      {"/Applications/Notes.app/Contents/MacOS/Notes", false},
      {"/Applications/Tool.app/Contents/MacOS/Tool", true},
      {"/Applications/Tool.app/Contents/MacOS/Tool", true},  // two copies: both end
      {"/Applications/Tool.app/Contents/MacOS/Helper", false},
      {"/Applications/Agent.app/Contents/MacOS/Agent", false},
      {"/Applications/Daemon.app/Contents/MacOS/Daemon", false},
      {"/Applications/SYSTEM SETTINGS.app/Contents/MacOS/SYSTEM SETTINGS", false},
      {"/Users/kid/Applications/Game.app/Contents/MacOS/Game", true},
      {"/Library/Apps/Other.app/Contents/MacOS/Other", false},
      {"/private/var/folders/ab/T/AppTranslocation/1F2E/d/Trans.app/Contents/MacOS/Trans", true},
      {"/Applications/Broken.app/Contents/MacOS/Broken", false},
      {"/Applications/Renamed.app/Contents/MacOS/Other", false},
  };
  std::vector<pid_t> pids;
  for (const Proc& p : procs) pids.push_back(apps.start(p.path));

  AppInventory inv;
  LogCapture log;
  closeUnallowedApps({"notes"}, inv);
  for (size_t i = 0; i < procs.size(); ++i) {
    if (procs[i].ended) {
      EXPECT_TRUE(apps.killedWithin(pids[i], 5s)) << procs[i].path;
    } else {
      EXPECT_TRUE(apps.running(pids[i])) << procs[i].path;
    }
  }
  EXPECT_EQ(log.count("closed Tool Pro: only allowed apps may open"), 2u);
  EXPECT_TRUE(log.contains("closed Game: only allowed apps may open"));
  EXPECT_TRUE(log.contains("closed Trans: only allowed apps may open"));
  EXPECT_EQ(log.lines().size(), 4u);
  // Allowed and closed apps alike are recorded; the protected one is not reported.
  EXPECT_EQ(inv.list(), (std::vector<InstalledApp>{
                            {"Game", "game"}, {"Notes", "notes"}, {"Tool Pro", "tool"}, {"Trans", "trans"}}));

  // The next pass finds nothing more to end, and reads no bundle again.
  size_t conversions = mac.callsOf("/usr/bin/plutil").size();
  closeUnallowedApps({"notes"}, inv);
  EXPECT_EQ(log.lines().size(), 4u);
  EXPECT_EQ(mac.callsOf("/usr/bin/plutil").size(), conversions);
}

TEST_F(RealProcesses, ProcessListFaultsEndNothing) {
  using Mode = FakeMac::Mode;
  apps.app("/Applications/Tool.app", "Tool", "Tool");
  apps.app("/Applications/Firefox.app", "firefox", "Firefox");
  pid_t tool = apps.start("/Applications/Tool.app/Contents/MacOS/Tool");
  pid_t firefox = apps.start("/Applications/Firefox.app/Contents/MacOS/firefox");
  // A process that ended between the listing and the signal: its line is
  // still in the list, the signal finds nobody and nothing is logged.
  pid_t gone = apps.start("/Applications/Tool.app/Contents/MacOS/Tool");
  ::kill(gone, SIGKILL);
  ASSERT_TRUE(apps.killedWithin(gone, 5s));
  std::string stale = std::to_string(gone) + " /Applications/Tool.app/Contents/MacOS/Tool\n" +
                      std::to_string(gone) + " /Applications/Firefox.app/Contents/MacOS/firefox\n";

  struct Case {
    const char* what;
    FakeMac::Fault fault;
  };
  for (const Case& c : {Case{"fails", {{}, Mode::Fail, 1,
                                       std::to_string(tool) + " /Applications/Tool.app/Contents/MacOS/Tool\n" +
                                           std::to_string(firefox) + " /Applications/Firefox.app/Contents/MacOS/firefox"}},
                        Case{"garbage", {{}, Mode::Garbage, 0}},
                        Case{"huge", {{}, Mode::Huge, 0, "  12x /Applications/Tool.app/Contents/MacOS/Tool\n", 4u << 20}},
                        Case{"stale", {{}, Mode::Fail, 0, stale}}}) {
    mac.clearFaults();
    mac.fault("/bin/ps", c.fault);
    LogCapture log;
    closeBlockedPrograms({"firefox.exe"});
    AppInventory inv;
    closeUnallowedApps({}, inv);
    EXPECT_TRUE(apps.running(tool)) << c.what;
    EXPECT_TRUE(apps.running(firefox)) << c.what;
    EXPECT_TRUE(log.lines().empty()) << c.what;
  }
  mac.removeTool("/bin/ps");
  closeBlockedPrograms({"firefox.exe"});
  EXPECT_TRUE(apps.running(firefox));
}

}  // namespace
}  // namespace velmo
