// Closing blocked and unallowed programs: the name rules, the process list,
// and real processes of the test ended (or left alone) through kill(2).
#include "apps/closing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "apps/bundle.h"
#include "apps/processes.h"
#include "base/log.h"
#include "policy/config.h"
#include "support/fakemac.h"
#include "support/mac_apps.h"
#include "support/process.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeMac;
using velmo::testing::infoPlist;
using velmo::testing::MacApps;
using velmo::testing::plistString;
using Names = std::unordered_set<std::string>;

}  // namespace

void PrintTo(const RunningProcess& e, std::ostream* os) { *os << e.pid << " \"" << e.path << "\""; }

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
  EXPECT_TRUE(mac.calls().empty());  // the kernel lists the processes: no tool runs

  // An empty list looks at nothing and closes nothing, not even the
  // always-added browsers.
  arc = apps.start("/Applications/Arc.app/Contents/MacOS/Arc");
  closeBlockedPrograms({});
  EXPECT_TRUE(apps.running(arc));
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
  apps.app("/Library/Apps/Other.app", "Other", "Other");  // the system's own folders are not judged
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
      {"/Applications/Broken.app/Contents/MacOS/Broken", true},  // unreadable: judged by its name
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
  EXPECT_TRUE(log.contains("closed Broken: only allowed apps may open"));
  EXPECT_EQ(log.lines().size(), 5u);
  // Allowed and closed apps alike are recorded; the protected one is not reported.
  EXPECT_EQ(inv.list(), (std::vector<InstalledApp>{{"Broken", "broken"},
                                                   {"Game", "game"},
                                                   {"Notes", "notes"},
                                                   {"Tool Pro", "tool"},
                                                   {"Trans", "trans"}}));

  // The next pass finds nothing more to end, and reads no bundle again.
  size_t conversions = mac.callsOf("/usr/bin/plutil").size();
  closeUnallowedApps({"notes"}, inv);
  EXPECT_EQ(log.lines().size(), 5u);
  EXPECT_EQ(mac.callsOf("/usr/bin/plutil").size(), conversions);
}

TEST_F(RealProcesses, TheKernelNamesEachProcessByTheFileItRuns) {
  namespace fs = std::filesystem;
  apps.app("/Applications/Firefox.app", "firefox", "Firefox");
  apps.program("/Users/kid/Downloads/gone");
  fs::create_directories(mac.path("/Users/kid/bin"));
  fs::create_symlink(mac.path("/Applications/Firefox.app/Contents/MacOS/firefox"), mac.path("/Users/kid/bin/notes"));
  const std::string firefox = "/Applications/Firefox.app/Contents/MacOS/firefox";
  pid_t plain = apps.start(firefox);
  pid_t renamed = apps.start(firefox, "/Applications/Notes.app/Contents/MacOS/Notes");
  pid_t linked = apps.start("/Users/kid/bin/notes", "notes");
  pid_t gone = apps.start("/Users/kid/Downloads/gone");
  fs::remove(mac.path("/Users/kid/Downloads/gone"));  // still runs, from a deleted file

  auto procs = listProcesses();
  ASSERT_TRUE(procs);
  std::sort(procs->begin(), procs->end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  // This test program and everything else outside the root are not listed.
  EXPECT_EQ(*procs, (std::vector<RunningProcess>{
                        {plain, firefox}, {renamed, firefox}, {linked, firefox}, {gone, "/Users/kid/Downloads/gone"}}));
  EXPECT_TRUE(mac.calls().empty());
}

// A child trying to keep an app open in approved-only mode (only Notes is
// allowed), each way in its own row, and the controls that must keep running.
TEST_F(RealProcesses, ApprovedOnlyClosesEveryEscape) {
  namespace fs = std::filesystem;
  auto s = plistString;
  const std::string notesExe = "/Applications/Notes.app/Contents/MacOS/Notes";
  apps.app("/Applications/Notes.app", "Notes", "Notes");
  apps.program("/Applications/Notes.app/Contents/MacOS/Notes Helper");
  apps.app("/Applications/Notes.app/Contents/Frameworks/Renderer.app", "Renderer", "Renderer");
  apps.app("/Users/kid/Applications/Game.app", "Game", "Game");
  auto fifo = [&](const std::string& bundle, const std::string& exe) {
    fs::create_directories(mac.path(bundle + "/Contents"));
    ASSERT_EQ(::mkfifo(mac.path(bundle + "/Contents/Info.plist").c_str(), 0644), 0);
    apps.program(bundle + "/Contents/MacOS/" + exe);
  };

  struct Row {
    std::string what;
    std::function<void()> make;  // the bundle or program to start
    std::string exe;             // started from here (a Mac path)
    std::string argv0;           // empty: the full path, as LaunchServices passes it
    bool closed;
  };
  const std::string game = "/Users/kid/Applications/Game.app/Contents/MacOS/Game";
  std::string bigPlist = infoPlist({{"CFBundleExecutable", s("Big")}});
  bigPlist.insert(bigPlist.find("<plist"), std::string(kMaxInfoPlistBytes, ' '));
  std::string loop = {'b', 'p', 'l', 'i', 's', 't', '0', '0', '\xd2', 1, 2, 2, 3, '\x5f', 0x10, 18};
  loop += "CFBundleExecutable";
  loop += "\x54Loop";
  loop += std::string{'\xa1', 3, 8, 13, 34, 39, 0, 0, 0, 0, 0, 0, 1, 1};
  loop += std::string{0, 0, 0, 0, 0, 0, 0, 4} + std::string(8, '\0') + std::string{0, 0, 0, 0, 0, 0, 0, 41};
  std::vector<Row> rows = {
      // a name of the starter's choosing
      {"argv[0] the allowed app's path", [] {}, game, notesExe, true},
      {"argv[0] the allowed app's name", [] {}, game, "Notes", true},
      {"started as ./Game from its folder", [] {}, game, "./Game", true},
      {"started through a link named notes",
       [&] {
         fs::create_directories(mac.path("/Users/kid/bin"));
         fs::create_symlink(mac.path(game), mac.path("/Users/kid/bin/notes"));
       },
       "/Users/kid/bin/notes", "notes", true},
      // places outside the app folders
      {"from a disk image", [&] { apps.app("/Volumes/Game/Game.app", "Game", "Game"); },
       "/Volumes/Game/Game.app/Contents/MacOS/Game", "", true},
      {"from /private/tmp", [&] { apps.app("/private/tmp/Game.app", "Game", "Game"); },
       "/private/tmp/Game.app/Contents/MacOS/Game", "", true},
      {"nested in a folder named like a bundle", [&] { apps.app("/Users/kid/x.app/Fox.app", "firefox", "Firefox"); },
       "/Users/kid/x.app/Fox.app/Contents/MacOS/firefox", "", true},
      // bundles that cannot be read: judged by the executable's name
      {"Info.plist over 8 MiB",
       [&] {
         apps.writeInfoPlist("/Users/kid/Big.app", bigPlist);
         apps.program("/Users/kid/Big.app/Contents/MacOS/Big");
       },
       "/Users/kid/Big.app/Contents/MacOS/Big", "", true},
      {"Info.plist a FIFO", [&] { fifo("/Volumes/Stick/Fifo.app", "Fifo"); },
       "/Volumes/Stick/Fifo.app/Contents/MacOS/Fifo", "", true},
      {"Info.plist a link to a good one",
       [&] {
         fs::create_directories(mac.path("/Users/kid/Link.app/Contents"));
         fs::create_symlink(mac.path("/Applications/Notes.app/Contents/Info.plist"),
                            mac.path("/Users/kid/Link.app/Contents/Info.plist"));
         apps.program("/Users/kid/Link.app/Contents/MacOS/Link");
       },
       "/Users/kid/Link.app/Contents/MacOS/Link", "", true},
      {"Info.plist damaged",
       [&] {
         apps.writeInfoPlist("/Users/kid/Broken.app", "<plist><dict><key>CFBundleExecutable</key>");
         apps.program("/Users/kid/Broken.app/Contents/MacOS/Broken");
       },
       "/Users/kid/Broken.app/Contents/MacOS/Broken", "", true},
      {"Info.plist converts without end",
       [&] {
         apps.writeInfoPlist("/Users/kid/Loop.app", loop);
         apps.program("/Users/kid/Loop.app/Contents/MacOS/Loop");
       },
       "/Users/kid/Loop.app/Contents/MacOS/Loop", "", true},
      {"Info.plist missing", [&] { apps.program("/Users/kid/Bare.app/Contents/MacOS/Bare"); },
       "/Users/kid/Bare.app/Contents/MacOS/Bare", "", true},
      {"Info.plist without an executable",
       [&] {
         apps.writeInfoPlist("/Users/kid/NoExe.app", infoPlist({{"CFBundleName", s("Notes")}}));
         apps.program("/Users/kid/NoExe.app/Contents/MacOS/NoExe");
       },
       "/Users/kid/NoExe.app/Contents/MacOS/NoExe", "", true},
      // controls
      {"the allowed app", [] {}, notesExe, "", false},
      {"the allowed app under another argv[0]", [] {}, notesExe, "Game", false},
      {"the allowed app's helper", [] {}, "/Applications/Notes.app/Contents/MacOS/Notes Helper", "", false},
      {"a bundle nested in the allowed app's Contents", [] {},
       "/Applications/Notes.app/Contents/Frameworks/Renderer.app/Contents/MacOS/Renderer", "", false},
      {"an agent",
       [&] { apps.app("/Volumes/Game/Agent.app", "Agent", "Agent", {{"LSUIElement", "<true/>"}}); },
       "/Volumes/Game/Agent.app/Contents/MacOS/Agent", "", false},
      {"an unreadable bundle whose executable is allowed", [&] { fifo("/Volumes/Stick/Notes.app", "Notes"); },
       "/Volumes/Stick/Notes.app/Contents/MacOS/Notes", "", false},
      {"the settings app", [&] { apps.app("/System/Applications/System Settings.app", "System Settings"); },
       "/System/Applications/System Settings.app/Contents/MacOS/System Settings", "", false},
      {"Finder", [&] { apps.app("/System/Library/CoreServices/Finder.app", "Finder", "Finder"); },
       "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", "", false},
      {"an administrator's helper app",
       [&] { apps.app("/Library/Application Support/Vendor/Helper.app", "Helper", "Helper"); },
       "/Library/Application Support/Vendor/Helper.app/Contents/MacOS/Helper", "", false},
      {"a command-line program", [&] { apps.program("/Users/kid/bin/game"); }, "/Users/kid/bin/game", "", false},
  };
  std::vector<pid_t> pids;
  for (const Row& r : rows) {
    r.make();
    pids.push_back(r.argv0.empty() ? apps.start(r.exe) : apps.start(r.exe, r.argv0));
  }
  AppInventory inv;
  auto start = std::chrono::steady_clock::now();
  closeUnallowedApps({"notes"}, inv);
  // The conversion that never ends holds the pass up for its limit, no more.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBundleToolTimeLimit + 5s);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].closed) {
      EXPECT_TRUE(apps.killedWithin(pids[i], 5s)) << rows[i].what;
    } else {
      EXPECT_TRUE(apps.running(pids[i])) << rows[i].what;
    }
  }
  EXPECT_TRUE(mac.callsOf("/bin/ps").empty());
}

// Blocked browsers close however they were started; programs of other names
// and programs outside bundles are left alone.
TEST_F(RealProcesses, BlockedBrowsersCloseHoweverStarted) {
  namespace fs = std::filesystem;
  const std::string firefox = "/Applications/Firefox.app/Contents/MacOS/firefox";
  apps.app("/Applications/Firefox.app", "firefox", "Firefox");
  apps.app("/Applications/Notes.app", "Notes", "Notes");
  apps.app("/Volumes/Firefox/Firefox.app", "firefox", "Firefox");
  apps.program("/usr/local/bin/firefox");
  fs::create_directories(mac.path("/Users/kid/bin"));
  fs::create_symlink(mac.path(firefox), mac.path("/Users/kid/bin/notes"));
  mac.removeTool("/bin/ps");  // not needed: the kernel lists the processes
  struct Row {
    const char* what;
    std::string exe;
    std::string argv0;
    bool closed;
  };
  std::vector<Row> rows = {
      {"exec -a Notes", firefox, "Notes", true},
      {"./firefox from its folder", firefox, "./firefox", true},
      {"argv[0] the allowed app's path", firefox, "/Applications/Notes.app/Contents/MacOS/Notes", true},
      {"through a link named notes", "/Users/kid/bin/notes", "notes", true},
      {"from a disk image", "/Volumes/Firefox/Firefox.app/Contents/MacOS/firefox", "", true},
      {"another app named firefox by argv[0]", "/Applications/Notes.app/Contents/MacOS/Notes", firefox, false},
      {"a command-line program of the same name", "/usr/local/bin/firefox", "", false},
  };
  std::vector<pid_t> pids;
  for (const Row& r : rows) pids.push_back(r.argv0.empty() ? apps.start(r.exe) : apps.start(r.exe, r.argv0));
  LogCapture log;
  closeBlockedPrograms({"firefox.exe"});
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].closed) {
      EXPECT_TRUE(apps.killedWithin(pids[i], 5s)) << rows[i].what;
    } else {
      EXPECT_TRUE(apps.running(pids[i])) << rows[i].what;
    }
  }
  // Logged by the executable's own name, not by what the process calls itself.
  EXPECT_EQ(log.count("closed firefox: blocked on this computer"), 5u);
  EXPECT_EQ(log.lines().size(), 5u);
}

}  // namespace
}  // namespace velmo
