// Closing blocked and unallowed programs: the name rules, the process list,
// and real processes of the test ended (or left alone) through kill(2).
#include "apps/closing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "apps/bundle.h"
#include "apps/closing_log.h"
#include "apps/processes.h"
#include "apps/signing.h"
#include "base/log.h"
#include "base/run.h"
#include "policy/config.h"
#include "support/fakemac.h"
#include "support/mac_apps.h"
#include "support/process.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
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
    clearSignatureCache();
    closingLog().forget();
  }
  void TearDown() override {
    clearBundleCache();
    clearSignatureCache();
  }
  FakeMac mac;
  MacApps apps{mac};
};

TEST_F(RealProcesses, BlockedProgramsEndOnlyInsideBundles) {
  apps.app("/Applications/Firefox.app", "firefox", "Firefox");
  apps.app("/Applications/Discord.app", "Discord", "Discord");
  apps.app("/Applications/Maxthon.app", "Maxthon", "Maxthon");
  apps.app("/Applications/Arc.app", "Arc", "Arc");
  apps.app("/System/Applications/System Settings.app", "System Settings", "System Settings");
  apps.app("/Applications/System Settings.app", "System Settings", "System Settings");  // only the name
  apps.program("/usr/local/bin/firefox");  // a command-line program of the same name
  apps.program("/Applications/Firefox.app/Contents/Resources/helper");

  // ".exe" names through the browser table; names outside it and a plain
  // program name ending in ".exe" end nothing.
  pid_t firefox = apps.start("/Applications/Firefox.app/Contents/MacOS/firefox");
  pid_t discord = apps.start("/Applications/Discord.app/Contents/MacOS/Discord");
  pid_t maxthon = apps.start("/Applications/Maxthon.app/Contents/MacOS/Maxthon");
  pid_t cli = apps.start("/usr/local/bin/firefox");
  pid_t helper = apps.start("/Applications/Firefox.app/Contents/Resources/helper");
  pid_t settings = apps.start("/System/Applications/System Settings.app/Contents/MacOS/System Settings");
  pid_t named = apps.start("/Applications/System Settings.app/Contents/MacOS/System Settings");

  LogCapture log;
  closeBlockedPrograms({"Discord.exe", "maxthon.exe", "SYSTEM SETTINGS"});
  EXPECT_TRUE(apps.running(discord));
  EXPECT_TRUE(apps.running(maxthon));
  EXPECT_TRUE(apps.running(settings));  // protected at its own path, whatever the configuration says
  EXPECT_TRUE(apps.killedWithin(named, 5s));  // the name alone protects nothing
  EXPECT_TRUE(apps.running(firefox));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"closed System Settings: blocked on this computer"});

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
  EXPECT_EQ(log.lines().size(), 4u);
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
  apps.app("/System/Applications/System Settings.app", "System Settings", "System Settings");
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
      {"/System/Applications/System Settings.app/Contents/MacOS/System Settings", false},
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
  // Two copies closed in one pass: one line.
  EXPECT_EQ(log.count("closed Tool Pro: only allowed apps may open"), 1u);
  EXPECT_TRUE(log.contains("closed Game: only allowed apps may open"));
  EXPECT_TRUE(log.contains("closed Trans: only allowed apps may open"));
  EXPECT_TRUE(log.contains("closed Broken: only allowed apps may open"));
  EXPECT_EQ(log.lines().size(), 4u);
  // Allowed and closed apps alike are recorded; the protected one is not reported.
  EXPECT_EQ(inv.list(), (std::vector<InstalledApp>{{"Broken", "broken"},
                                                   {"Game", "game"},
                                                   {"Notes", "notes"},
                                                   {"Tool Pro", "tool"},
                                                   {"Trans", "trans"}}));

  // The next pass finds nothing more to end, and reads no bundle again.
  size_t conversions = mac.callsOf("/usr/bin/plutil").size();
  closeUnallowedApps({"notes"}, inv);
  EXPECT_EQ(log.lines().size(), 4u);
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
  // Past PATH_MAX Linux names no path through /proc/PID/exe at all: listed
  // all the same, by the name recorded at exec and its user.
  std::string deeper = "/Users/kid/deeper";
  while (mac.path(deeper).size() < PATH_MAX + 100) deeper += "/" + std::string(200, 'e');
  apps.copyDeep(firefox, deeper + "/deepgame");
  fs::permissions(mac.root(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  pid_t deep = apps.startAs(deeper + "/deepgame", 501);

  auto procs = listProcesses();
  ASSERT_TRUE(procs);
  std::sort(procs->begin(), procs->end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  // This test program and everything else outside the root are not listed.
  EXPECT_EQ(*procs, (std::vector<RunningProcess>{
                        {plain, firefox}, {renamed, firefox}, {linked, firefox}, {gone, "", "gone", 0},
                        {deep, "", "deepgame", 501}}));
  EXPECT_TRUE(mac.calls().empty());
  ::kill(deep, SIGKILL);
  apps.removeTree("/Users/kid/deeper");
}

// The kernel's record of a process's signature is the one it started with:
// its file replaced, or deleted, changes nothing (where codesign, which finds
// a process's code through its path, finds nothing). It is asked once per
// process.
TEST_F(RealProcesses, TheKernelKeepsTheSignatureAProcessStartedWith) {
  using Signer = MacApps::Signer;
  const std::string raft = "/Users/kid/bin/raft";
  apps.program(raft);
  apps.sign(raft, Signer::Developer, "com.game.Raft", "GAMETEAM01");
  const std::string cdhash = readSignature(raft, nullptr).cdhash;
  ASSERT_EQ(cdhash.size(), 40u);
  pid_t pid = apps.start(raft);
  const KernelSignature started{true, true, true, false, "com.game.Raft", "GAMETEAM01", cdhash};
  EXPECT_EQ(kernelSignature(pid, nullptr), started);
  EXPECT_EQ(kernelSignature(pid, nullptr), started);
  EXPECT_EQ(mac.callsOf("/.kernel/csops").size(), 1u);

  // Replaced by another program: the file shows it, the process does not.
  apps.program(raft + ".new");
  apps.sign(raft + ".new", Signer::AdHoc, "com.kid.other");
  fs::rename(mac.path(raft + ".new"), mac.path(raft));
  EXPECT_EQ(readSignature(raft, nullptr).identifier, "com.kid.other");
  clearSignatureCache();
  EXPECT_EQ(kernelSignature(pid, nullptr), started);
  // codesign goes by the path the kernel gives, and it gives none for a
  // file no longer there.
  EXPECT_TRUE(run("/usr/bin/codesign", {"-dv", "--verbose=2", std::to_string(pid)}).err);

  // Deleted: still the same record; codesign finds nothing.
  fs::remove(mac.path(raft));
  clearSignatureCache();
  EXPECT_EQ(kernelSignature(pid, nullptr), started);
  EXPECT_TRUE(run("/usr/bin/codesign", {"-dv", "--verbose=2", std::to_string(pid)}).err);

  // A changed program is not valid; an unsigned one is not signed; an
  // ad-hoc one names no team.
  apps.program("/Users/kid/bin/changed");
  apps.sign("/Users/kid/bin/changed", Signer::Developer, "com.game.Raft", "GAMETEAM01");
  std::string data = velmo::testing::readAll(mac.path("/Users/kid/bin/changed"));
  data[100] ^= 1;
  velmo::testing::writeAll(mac.path("/Users/kid/bin/changed"), data);
  apps.program("/Users/kid/bin/plain");
  apps.program("/Users/kid/bin/adhoc");
  apps.sign("/Users/kid/bin/adhoc", Signer::AdHoc, "com.kid.adhoc");
  KernelSignature changed = kernelSignature(apps.start("/Users/kid/bin/changed"), nullptr);
  EXPECT_TRUE(changed.known && changed.isSigned && !changed.valid);
  EXPECT_EQ(changed.identifier, "com.game.Raft");
  KernelSignature plain = kernelSignature(apps.start("/Users/kid/bin/plain"), nullptr);
  EXPECT_TRUE(plain.known && !plain.isSigned && plain.identifier.empty() && plain.cdhash.empty());
  KernelSignature adhoc = kernelSignature(apps.start("/Users/kid/bin/adhoc"), nullptr);
  EXPECT_TRUE(adhoc.known && adhoc.isSigned && adhoc.valid && adhoc.adhoc && adhoc.team.empty());
  // A process that has ended has no record.
  EXPECT_FALSE(kernelSignature(999999, nullptr).known);
}

// The simulated Mac of the escape tables: Notes installed by an
// administrator and signed by its developer, a game the child downloaded
// (signed by its own developer), Slack in the child's own Applications folder
// (no installed copy), and the system's own programs.
struct EscapeMac {
  static constexpr uid_t kKid = 501;
  FakeMac& mac;
  MacApps& apps;
  const std::string notesExe = "/Applications/Notes.app/Contents/MacOS/Notes";
  const std::string game = "/Users/kid/Downloads/Raft";

  EscapeMac(FakeMac& m, MacApps& a) : mac(m), apps(a) {
    using Signer = MacApps::Signer;
    // Each program its own code, as on a Mac (they are all copies of the
    // idle program here).
    apps.app("/Applications/Notes.app", "Notes", "Notes");
    distinct(notesExe, "version 1");
    apps.sign(notesExe, Signer::Developer, "com.vendor.Notes", "NOTESTEAM1");
    apps.program("/Applications/Notes.app/Contents/MacOS/Notes Helper");
    apps.sign("/Applications/Notes.app/Contents/MacOS/Notes Helper", Signer::Developer, "com.vendor.Notes.helper",
              "NOTESTEAM1");
    apps.app("/Applications/Notes.app/Contents/Frameworks/Renderer.app", "Renderer", "Renderer");
    apps.program(game);
    distinct(game, "the game's own code");
    apps.sign(game, Signer::Developer, "com.game.Raft", "GAMETEAM01");
    apps.app("/Users/kid/Applications/Slack.app", "Slack", "Slack");
    apps.sign("/Users/kid/Applications/Slack.app/Contents/MacOS/Slack", Signer::Developer, "com.slack.Slack",
              "SLACKTEAM1");
    const std::string slackHelper = "/Users/kid/Applications/Slack.app/Contents/Frameworks/Slack Helper.app";
    apps.app(slackHelper, "Slack Helper", "Slack Helper", {{"LSUIElement", "<true/>"}});
    apps.sign(slackHelper + "/Contents/MacOS/Slack Helper", Signer::Developer, "com.slack.Slack.helper",
              "SLACKTEAM1");
    apps.app("/System/Applications/System Settings.app", "System Settings");
    apps.app("/System/Library/CoreServices/Finder.app", "Finder", "Finder");
    apps.app("/Library/Application Support/Vendor/Agent.app", "Agent", "Agent", {{"LSUIElement", "<true/>"}});
    apps.program("/usr/local/bin/tool");
    // The child's own folders may be entered by the child.
    fs::permissions(mac.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  }
  void copy(const std::string& from, const std::string& to) const {
    fs::create_directories(fs::path(mac.path(to)).parent_path());
    fs::copy_file(mac.path(from), mac.path(to), fs::copy_options::overwrite_existing);
    fs::permissions(mac.path(to), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  }
  void copyGame(const std::string& to) const { copy(game, to); }
  // The program at a Mac path made distinct from every other copy of the idle
  // program by a tag after its code (before any signature).
  void distinct(const std::string& macPath, const std::string& tag) const {
    std::string f = mac.path(macPath);
    velmo::testing::writeAll(f, velmo::testing::readAll(f) + "\n#" + tag + "\n");
  }
  // A new version of the allowed app installed while the old one may run:
  // written beside it, signed by its developer and moved over it (the old
  // file is deleted; a process running it keeps its code).
  void updateNotes() {
    const std::string next = "/Applications/Notes.app/Contents/MacOS/.Notes.new";
    apps.program(next);
    distinct(next, "version " + std::to_string(++version));
    apps.sign(next, MacApps::Signer::Developer, "com.vendor.Notes", "NOTESTEAM1");
    fs::rename(mac.path(next), mac.path(notesExe));
  }
  int version = 1;
  // A bundle whose Info.plist names `exe`, holding the game under that name.
  void gameBundle(const std::string& bundle, const std::string& exe,
                  const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
    std::vector<std::pair<std::string, std::string>> entries = {{"CFBundleExecutable", plistString(exe)}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    apps.writeInfoPlist(bundle, infoPlist(entries));
    copyGame(bundle + "/Contents/MacOS/" + exe);
  }
  // Every folder along a Mac path open to others, so the child's processes
  // can run from it.
  void openToAll(const std::string& macPath) const {
    for (fs::path p = fs::path(macPath).parent_path(); p != "/" && !p.empty(); p = p.parent_path()) {
      fs::permissions(mac.path(p.string()), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
    }
  }
};

// Whether the process runs `macPath` (after a launcher script has exec'd).
bool runsWithin(const FakeMac& mac, pid_t pid, const std::string& macPath, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::path(mac.path(macPath))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

struct EscapeRow {
  std::string what;
  std::function<void()> make = {};  // the bundle or program to start
  std::string exe;              // started from here (a Mac path)
  std::string argv0 = {};       // empty: the full path, as LaunchServices passes it
  bool asKid = false;           // started as the child's account
  std::function<void()> after = {};  // done once it runs (a move, a removal)
  std::string runs = {};        // wait until the process runs this (a launcher's exec)
  std::function<void()> between = {};  // done between passes (for a control: in every group, twice)
};

// Starts each group of rows, runs `pass` three times (a process the first
// pass had no time to judge is judged first in the next; a control's update
// comes after each of the first two) and checks that the group's rows ended
// and every control (started first) still runs.
void playRows(FakeMac& mac, MacApps& apps, const std::vector<EscapeRow>& controls,
              const std::vector<std::vector<EscapeRow>>& groups, const std::function<void()>& pass) {
  auto start = [&](const EscapeRow& r) {
    if (r.make) r.make();
    pid_t pid = r.asKid ? apps.startAs(r.exe, EscapeMac::kKid)
                        : (r.argv0.empty() ? apps.start(r.exe) : apps.start(r.exe, r.argv0));
    if (!r.runs.empty()) {
      EXPECT_TRUE(runsWithin(mac, pid, r.runs, 5s)) << r.what;
    }
    if (r.after) r.after();
    return pid;
  };
  std::vector<pid_t> kept;
  for (const EscapeRow& r : controls) kept.push_back(start(r));
  for (const auto& rows : groups) {
    std::vector<pid_t> pids;
    for (const EscapeRow& r : rows) pids.push_back(start(r));
    pass();
    for (int round = 0; round < 2; ++round) {
      for (const EscapeRow& r : controls) {
        if (r.between) r.between();
      }
      for (const EscapeRow& r : rows) {
        if (r.between && round == 0) r.between();
      }
      pass();
    }
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(apps.killedWithin(pids[i], 5s)) << rows[i].what;
    for (size_t i = 0; i < controls.size(); ++i) EXPECT_TRUE(apps.running(kept[i])) << controls[i].what;
  }
}

// A child trying to keep an app open in approved-only mode (Notes and Slack
// are allowed), each way in its own row, and the controls that must keep
// running.
TEST_F(RealProcesses, ApprovedOnlyClosesEveryEscape) {
  EscapeMac m(mac, apps);
  auto s = plistString;
  const std::string& notesExe = m.notesExe;
  const std::string& game = m.game;
  auto fifo = [&](const std::string& bundle, const std::string& exe) {
    fs::create_directories(mac.path(bundle + "/Contents"));
    ASSERT_EQ(::mkfifo(mac.path(bundle + "/Contents/Info.plist").c_str(), 0644), 0);
    apps.program(bundle + "/Contents/MacOS/" + exe);
  };
  std::string bigPlist = infoPlist({{"CFBundleExecutable", s("Big")}});
  bigPlist.insert(bigPlist.find("<plist"), std::string(kMaxInfoPlistBytes, ' '));
  std::string deep = "/Users/kid/deep";
  while (deep.size() < kMaxKernelPath) deep += "/" + std::string(100, 'd');
  deep += "/Raft";
  std::string deeper = "/Users/kid/deeper";
  while (mac.path(deeper).size() < PATH_MAX + 100) deeper += "/" + std::string(200, 'e');
  deeper += "/Raft";

  std::vector<EscapeRow> controls = {
      {"the allowed app", {}, notesExe},
      {"the allowed app under another argv[0]", {}, notesExe, "Game"},
      {"the allowed app's helper", {}, "/Applications/Notes.app/Contents/MacOS/Notes Helper"},
      {"a bundle nested in the allowed app", {},
       "/Applications/Notes.app/Contents/Frameworks/Renderer.app/Contents/MacOS/Renderer"},
      {"an allowed app in the child's Applications", {}, "/Users/kid/Applications/Slack.app/Contents/MacOS/Slack"},
      {"its helper", {},
       "/Users/kid/Applications/Slack.app/Contents/Frameworks/Slack Helper.app/Contents/MacOS/Slack Helper"},
      {"a copy of the allowed app in the child's Applications",
       [&] {
         m.copy("/Applications/Notes.app/Contents/Info.plist", "/Users/kid/Applications/Notes.app/Contents/Info.plist");
         m.copy(notesExe, "/Users/kid/Applications/Notes.app/Contents/MacOS/Notes");
       },
       "/Users/kid/Applications/Notes.app/Contents/MacOS/Notes"},
      {"the allowed app, updated while it runs (no path)", [&] { m.copy(notesExe, "/Users/kid/Old/Notes"); },
       "/Users/kid/Old/Notes", "", true, [&] { fs::remove(mac.path("/Users/kid/Old/Notes")); }},
      {"the allowed app, updated while it runs and again between every two passes (the new version moved into "
       "/Applications, the old file deleted)",
       {}, notesExe, "", true, {}, {}, [&] { m.updateNotes(); }},
      {"an administrator's agent", {}, "/Library/Application Support/Vendor/Agent.app/Contents/MacOS/Agent"},
      {"an administrator's command-line tool", {}, "/usr/local/bin/tool"},
      {"Finder", {}, "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder"},
      {"the settings app", {}, "/System/Applications/System Settings.app/Contents/MacOS/System Settings"},
  };
  std::vector<std::vector<EscapeRow>> groups = {
      {
          // a name of the starter's choosing
          {"argv[0] the allowed app's path", {}, game, notesExe},
          {"argv[0] the allowed app's name", {}, game, "Notes"},
          {"started through a link named Notes",
           [&] {
             fs::create_directories(mac.path("/Users/kid/bin"));
             fs::create_symlink(mac.path(game), mac.path("/Users/kid/bin/Notes"));
           },
           "/Users/kid/bin/Notes", "Notes"},
          // inside a bundle, the outermost bundle's app
          {"inside another bundle's Contents",
           [&] {
             m.copy("/Applications/Notes.app/Contents/Info.plist", "/Users/kid/Desktop/Box.app/Contents/Info.plist");
             m.copy(notesExe, "/Users/kid/Desktop/Box.app/Contents/MacOS/Notes");
             m.gameBundle("/Users/kid/Desktop/Box.app/Contents/Resources/Raft.app", "Raft");
           },
           "/Users/kid/Desktop/Box.app/Contents/Resources/Raft.app/Contents/MacOS/Raft"},
          {"LSUIElement set", [&] { m.gameBundle("/Users/kid/Applications/Raft.app", "Raft", {{"LSUIElement", "<true/>"}}); },
           "/Users/kid/Applications/Raft.app/Contents/MacOS/Raft"},
          {"CFBundleExecutable a launcher script named Notes",
           [&] {
             apps.writeInfoPlist("/Users/kid/Applications/Go.app", infoPlist({{"CFBundleExecutable", s("Notes")}}));
             m.copyGame("/Users/kid/Applications/Go.app/Contents/Resources/Raft");
             std::string script = mac.path("/Users/kid/Applications/Go.app/Contents/MacOS/Notes");
             apps.writeFile("/Users/kid/Applications/Go.app/Contents/MacOS/Notes",
                            "#!/bin/sh\nexec \"${0%/MacOS/*}/Resources/Raft\"\n");
             fs::permissions(script, fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
           },
           "/Users/kid/Applications/Go.app/Contents/MacOS/Notes", "", false, {},
           "/Users/kid/Applications/Go.app/Contents/Resources/Raft"},
          {"executable renamed Notes", [&] { m.gameBundle("/Users/kid/Applications/Raft2.app", "Notes"); },
           "/Users/kid/Applications/Raft2.app/Contents/MacOS/Notes"},
          {"executable renamed 'Notes '", [&] { m.gameBundle("/Users/kid/Applications/Raft3.app", "Notes "); },
           "/Users/kid/Applications/Raft3.app/Contents/MacOS/Notes "},
          {"renamed to the settings app",
           [&] { m.gameBundle("/Users/kid/Desktop/System Settings.app", "System Settings"); },
           "/Users/kid/Desktop/System Settings.app/Contents/MacOS/System Settings"},
      },
      {
          {"Contents/MacOS/Notes a link to a copy in the home folder",
           [&] {
             m.copyGame("/Users/kid/.hidden/Notes");
             apps.writeInfoPlist("/Users/kid/Applications/Linked.app", infoPlist({{"CFBundleExecutable", s("Notes")}}));
             fs::create_directories(mac.path("/Users/kid/Applications/Linked.app/Contents/MacOS"));
             fs::create_symlink(mac.path("/Users/kid/.hidden/Notes"),
                                mac.path("/Users/kid/Applications/Linked.app/Contents/MacOS/Notes"));
           },
           "/Users/kid/Applications/Linked.app/Contents/MacOS/Notes"},
          {"a plain copy of the binary", {}, game},
          {"a plain copy named Notes", [&] { m.copyGame("/Users/kid/Downloads/Notes"); }, "/Users/kid/Downloads/Notes"},
          {"the running executable moved to Contents/Resources",
           [&] { m.gameBundle("/Users/kid/Applications/Moved.app", "Moved"); },
           "/Users/kid/Applications/Moved.app/Contents/MacOS/Moved", "", false,
           [&] {
             fs::create_directories(mac.path("/Users/kid/Applications/Moved.app/Contents/Resources"));
             fs::rename(mac.path("/Users/kid/Applications/Moved.app/Contents/MacOS/Moved"),
                        mac.path("/Users/kid/Applications/Moved.app/Contents/Resources/Moved"));
           }},
          {"an iPad-style app",
           [&] {
             apps.writeFile("/Users/kid/Applications/Pad.app/Wrapper/Pad.app/Info.plist",
                                      infoPlist({{"CFBundleExecutable", s("Pad")}}));
             m.copyGame("/Users/kid/Applications/Pad.app/Wrapper/Pad.app/Pad");
           },
           "/Users/kid/Applications/Pad.app/Wrapper/Pad.app/Pad"},
          {"a folder in /Applications given to the child",
           [&] {
             m.gameBundle("/Applications/Games/Raft.app", "Notes");
             ASSERT_EQ(::chown(mac.path("/Applications/Games").c_str(), EscapeMac::kKid, EscapeMac::kKid), 0);
           },
           "/Applications/Games/Raft.app/Contents/MacOS/Notes"},
          {"a path past the kernel's limit",
           [&] {
             m.copyGame(deep);
             m.openToAll(deep);
           },
           deep, "", true},
          {"a path past PATH_MAX, which even Linux does not name", [&] { apps.copyDeep(game, deeper); }, deeper, "",
           true},
          {"a game with its own Developer ID in the child's own copy of an allowed app "
           "(Slack.app/Contents/Frameworks/Kart.app)",
           [&] { m.gameBundle("/Users/kid/Applications/Slack.app/Contents/Frameworks/Kart.app", "Kart"); },
           "/Users/kid/Applications/Slack.app/Contents/Frameworks/Kart.app/Contents/MacOS/Kart"},
          {"deleted after start", [&] { m.copyGame("/Users/kid/Downloads/Gone"); }, "/Users/kid/Downloads/Gone", "",
           true, [&] { fs::remove(mac.path("/Users/kid/Downloads/Gone")); }},
          {"a copy renamed Notes and deleted after start", [&] { m.copyGame("/Users/kid/Downloads/x/Notes"); },
           "/Users/kid/Downloads/x/Notes", "", true, [&] { fs::remove(mac.path("/Users/kid/Downloads/x/Notes")); }},
      },
      {
          // places outside the app folders, and programs outside bundles
          {"from a disk image", [&] { apps.app("/Volumes/Game/Game.app", "Game", "Game"); },
           "/Volumes/Game/Game.app/Contents/MacOS/Game"},
          {"from /private/tmp", [&] { apps.app("/private/tmp/Game.app", "Game", "Game"); },
           "/private/tmp/Game.app/Contents/MacOS/Game"},
          {"nested in a folder named like a bundle", [&] { apps.app("/Users/kid/x.app/Fox.app", "firefox", "Firefox"); },
           "/Users/kid/x.app/Fox.app/Contents/MacOS/firefox"},
          {"an agent on a disk image",
           [&] { apps.app("/Volumes/Game/Agent.app", "Agent", "Agent", {{"LSUIElement", "<true/>"}}); },
           "/Volumes/Game/Agent.app/Contents/MacOS/Agent"},
          {"a command-line program in the home folder", [&] { apps.program("/Users/kid/bin/game"); }, "/Users/kid/bin/game"},
          // bundles that cannot be read: judged by the executable's name
          {"Info.plist over 8 MiB",
           [&] {
             apps.writeInfoPlist("/Users/kid/Big.app", bigPlist);
             apps.program("/Users/kid/Big.app/Contents/MacOS/Big");
           },
           "/Users/kid/Big.app/Contents/MacOS/Big"},
          {"Info.plist a FIFO", [&] { fifo("/Volumes/Stick/Fifo.app", "Fifo"); }, "/Volumes/Stick/Fifo.app/Contents/MacOS/Fifo"},
          {"Info.plist a FIFO, the executable named Notes", [&] { fifo("/Volumes/Stick/Notes.app", "Notes"); },
           "/Volumes/Stick/Notes.app/Contents/MacOS/Notes"},
          {"Info.plist a link to a good one",
           [&] {
             fs::create_directories(mac.path("/Users/kid/Link.app/Contents"));
             fs::create_symlink(mac.path("/Applications/Notes.app/Contents/Info.plist"),
                                mac.path("/Users/kid/Link.app/Contents/Info.plist"));
             apps.program("/Users/kid/Link.app/Contents/MacOS/Link");
           },
           "/Users/kid/Link.app/Contents/MacOS/Link"},
          {"Info.plist damaged",
           [&] {
             apps.writeInfoPlist("/Users/kid/Broken.app", "<plist><dict><key>CFBundleExecutable</key>");
             apps.program("/Users/kid/Broken.app/Contents/MacOS/Broken");
           },
           "/Users/kid/Broken.app/Contents/MacOS/Broken"},
          {"Info.plist missing", [&] { apps.program("/Users/kid/Bare.app/Contents/MacOS/Bare"); },
           "/Users/kid/Bare.app/Contents/MacOS/Bare"},
      },
      {
          // signatures that are not the allowed app's
          {"an ad-hoc signature with the allowed app's identifier",
           [&] {
             m.gameBundle("/Users/kid/Applications/AdHoc.app", "Notes");
             apps.sign("/Users/kid/Applications/AdHoc.app/Contents/MacOS/Notes", MacApps::Signer::AdHoc,
                       "com.vendor.Notes");
           },
           "/Users/kid/Applications/AdHoc.app/Contents/MacOS/Notes"},
          {"a self-made certificate with the allowed app's identity",
           [&] {
             m.gameBundle("/Users/kid/Applications/Self.app", "Notes");
             apps.sign("/Users/kid/Applications/Self.app/Contents/MacOS/Notes", MacApps::Signer::SelfMade,
                       "com.vendor.Notes", "NOTESTEAM1");
           },
           "/Users/kid/Applications/Self.app/Contents/MacOS/Notes"},
          {"a changed copy of the allowed app",
           [&] {
             m.copy(notesExe, "/Users/kid/Applications/Changed.app/Contents/MacOS/Notes");
             std::string f = mac.path("/Users/kid/Applications/Changed.app/Contents/MacOS/Notes");
             std::string data = velmo::testing::readAll(f);
             data[100] ^= 1;
             velmo::testing::writeAll(f, data);
           },
           "/Users/kid/Applications/Changed.app/Contents/MacOS/Notes"},
      },
  };
  AppInventory inv;
  playRows(mac, apps, controls, groups, [&] { closeUnallowedApps({"notes", "slack"}, inv); });
  apps.removeTree("/Users/kid/deeper");
  EXPECT_TRUE(mac.callsOf("/bin/ps").empty());
  // The settings app's name elsewhere is listed like any other app; the
  // settings app itself is not.
  std::vector<InstalledApp> listed = inv.list();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), InstalledApp{"System Settings", "system settings"}), 1);
}

// In block mode (firefox blocked) a copy of the blocked browser closes
// whatever it is named, inside a bundle or not; other programs, and programs
// of the blocked name where an administrator installed them outside bundles,
// keep running.
TEST_F(RealProcesses, BlockedAppsCloseByNameAndBySignature) {
  EscapeMac m(mac, apps);
  const std::string firefox = "/Applications/Firefox.app/Contents/MacOS/firefox";
  apps.app("/Applications/Firefox.app", "firefox", "Firefox");
  m.distinct(firefox, "the browser's own code");
  apps.sign(firefox, MacApps::Signer::Developer, "org.mozilla.firefox", "MOZTEAM001");
  apps.program("/usr/local/bin/firefox");
  apps.program("/Users/kid/bin/mine");
  m.distinct("/Users/kid/bin/mine", "the child's own code");
  apps.sign("/Users/kid/bin/mine", MacApps::Signer::AdHoc, "com.kid.mine");
  std::string deep = "/Users/kid/deep";
  while (deep.size() < kMaxKernelPath) deep += "/" + std::string(100, 'f');
  deep += "/firefox";
  std::string deeper = "/Users/kid/deeper";
  while (mac.path(deeper).size() < PATH_MAX + 100) deeper += "/" + std::string(200, 'e');
  deeper += "/firefox";
  // A copy of the browser in a bundle of the child's, its executable renamed
  // Browser and signed anew by `signer` as com.kid.browser.
  auto resigned = [&](const std::string& bundle, MacApps::Signer signer) {
    apps.writeInfoPlist(bundle, infoPlist({{"CFBundleExecutable", plistString("Browser")}}));
    m.copy(firefox, bundle + "/Contents/MacOS/Browser");
    apps.sign(bundle + "/Contents/MacOS/Browser", signer, "com.kid.browser", "KIDTEAM001");
  };
  std::vector<EscapeRow> controls = {
      {"an allowed app", {}, m.notesExe},
      {"an app in the child's Applications", {}, "/Users/kid/Applications/Slack.app/Contents/MacOS/Slack"},
      {"its helper of the same team", {},
       "/Users/kid/Applications/Slack.app/Contents/Frameworks/Slack Helper.app/Contents/MacOS/Slack Helper"},
      {"a game", {}, m.game},
      {"an administrator's command-line tool named firefox", {}, "/usr/local/bin/firefox"},
      {"the settings app", {}, "/System/Applications/System Settings.app/Contents/MacOS/System Settings"},
      {"the child's own ad-hoc program", {}, "/Users/kid/bin/mine", "", true},
      {"the allowed app, updated while it runs and again between every two passes", {}, m.notesExe, "", true, {},
       {}, [&] { m.updateNotes(); }},
  };
  std::vector<std::vector<EscapeRow>> groups = {{
      {"the browser", {}, firefox},
      {"a copy with its executable renamed fox",
       [&] {
         apps.writeInfoPlist("/Users/kid/Downloads/Fox.app", infoPlist({{"CFBundleExecutable", plistString("fox")}}));
         m.copy(firefox, "/Users/kid/Downloads/Fox.app/Contents/MacOS/fox");
       },
       "/Users/kid/Downloads/Fox.app/Contents/MacOS/fox"},
      {"a plain copy named fox", [&] { m.copy(firefox, "/Users/kid/bin/fox"); }, "/Users/kid/bin/fox"},
      {"a plain copy under its own name", [&] { m.copy(firefox, "/Users/kid/bin/firefox"); }, "/Users/kid/bin/firefox"},
      {"its executable moved to Contents/Resources",
       [&] {
         apps.app("/Users/kid/Applications/Firefox.app", "firefox", "Firefox");
       },
       "/Users/kid/Applications/Firefox.app/Contents/MacOS/firefox", "", false,
       [&] {
         fs::create_directories(mac.path("/Users/kid/Applications/Firefox.app/Contents/Resources"));
         fs::rename(mac.path("/Users/kid/Applications/Firefox.app/Contents/MacOS/firefox"),
                    mac.path("/Users/kid/Applications/Firefox.app/Contents/Resources/web"));
       }},
      {"Contents/MacOS/firefox a link to a copy named web",
       [&] {
         m.copy(firefox, "/Users/kid/.hidden/web");
         apps.writeInfoPlist("/Users/kid/Applications/Web.app", infoPlist({{"CFBundleExecutable", plistString("web")}}));
         fs::create_directories(mac.path("/Users/kid/Applications/Web.app/Contents/MacOS"));
         fs::create_symlink(mac.path("/Users/kid/.hidden/web"), mac.path("/Users/kid/Applications/Web.app/Contents/MacOS/web"));
       },
       "/Users/kid/Applications/Web.app/Contents/MacOS/web"},
      {"a renamed copy deleted after start (no path)", [&] { m.copy(firefox, "/Users/kid/Downloads/fx"); },
       "/Users/kid/Downloads/fx", "", true, [&] { fs::remove(mac.path("/Users/kid/Downloads/fx")); }},
      {"a copy renamed Updater, deleted once started", [&] { m.copy(firefox, "/Users/kid/Library/Updater"); },
       "/Users/kid/Library/Updater", "", true, [&] { fs::remove(mac.path("/Users/kid/Library/Updater")); }},
      {"a copy in Browser.app re-signed ad-hoc as com.kid.browser",
       [&] { resigned("/Users/kid/Applications/Browser.app", MacApps::Signer::AdHoc); },
       "/Users/kid/Applications/Browser.app/Contents/MacOS/Browser", "", true},
      {"a copy re-signed with a self-made certificate as com.kid.browser",
       [&] { resigned("/Users/kid/Desktop/Browser.app", MacApps::Signer::SelfMade); },
       "/Users/kid/Desktop/Browser.app/Contents/MacOS/Browser"},
      {"a copy with its signature removed",
       [&] {
         m.copy(firefox, "/Users/kid/bin/web");
         std::string f = mac.path("/Users/kid/bin/web");
         std::string data = velmo::testing::readAll(f);
         velmo::testing::writeAll(f, data.substr(0, data.rfind("\n#%fake-code-signature% ")));
       },
       "/Users/kid/bin/web"},
      {"a copy under its own name past PATH_MAX, which even Linux does not name",
       [&] { apps.copyDeep(firefox, deeper); }, deeper, "", true},
      {"a copy under its own name past the kernel's limit",
       [&] {
         m.copy(firefox, deep);
         m.openToAll(deep);
       },
       deep, "", true},
  }};
  LogCapture log;
  playRows(mac, apps, controls, groups, [&] { closeBlockedPrograms({"firefox.exe"}); });
  apps.removeTree("/Users/kid/deeper");
  EXPECT_TRUE(log.contains("closed fox: blocked on this computer"));
  EXPECT_TRUE(log.contains("closed fx: blocked on this computer"));
  EXPECT_TRUE(log.contains("closed Updater: blocked on this computer"));
  EXPECT_TRUE(log.contains("closed Browser: blocked on this computer"));
}

// Ten running apps whose Info.plist never converts, and a game opened among
// them: every pass stays within the tool budget (a conversion that timed out
// is not tried again while the file stays the same) and the game is closed
// within two passes.
TEST_F(RealProcesses, APassStaysShortWhateverIsOnDisk) {
  EscapeMac m(mac, apps);
  std::string loop = {'b', 'p', 'l', 'i', 's', 't', '0', '0', '\xd2', 1, 2, 2, 3, '\x5f', 0x10, 18};
  loop += "CFBundleExecutable";
  loop += "\x54Loop";
  loop += std::string{'\xa1', 3, 8, 13, 34, 39, 0, 0, 0, 0, 0, 0, 1, 1};
  loop += std::string{0, 0, 0, 0, 0, 0, 0, 4} + std::string(8, '\0') + std::string{0, 0, 0, 0, 0, 0, 0, 41};
  std::vector<pid_t> loops;
  for (int i = 0; i < 10; ++i) {
    // Where an administrator installed them, named as the allowed app: they
    // keep running, and keep the pass busy.
    std::string b = "/Applications/Loop" + std::to_string(i) + ".app";
    apps.writeInfoPlist(b, loop);
    apps.program(b + "/Contents/MacOS/Notes");
    loops.push_back(apps.start(b + "/Contents/MacOS/Notes"));
  }
  AppInventory inv;
  auto pass = [&] {
    auto start = std::chrono::steady_clock::now();
    closeUnallowedApps({"notes"}, inv);
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_LT(pass(), kPassToolBudget + 1500ms);
  m.gameBundle("/Users/kid/Applications/Raft.app", "Raft");
  pid_t raft = apps.start("/Users/kid/Applications/Raft.app/Contents/MacOS/Raft");
  EXPECT_LT(pass(), kPassToolBudget + 1500ms);
  if (!apps.killedWithin(raft, 0ms)) {
    EXPECT_LT(pass(), kPassToolBudget + 1500ms);
    EXPECT_TRUE(apps.killedWithin(raft, 5s));
  }
  for (pid_t p : loops) EXPECT_TRUE(apps.running(p));
  // Each crafted file was handed to the tool for its full limit at most once.
  auto calls = mac.callsOf("/usr/bin/plutil");
  std::map<std::vector<std::string>, int> perFile;
  for (const auto& c : calls) ++perFile[c];
  for (const auto& [args, n] : perFile) EXPECT_LE(n, 2) << args.back();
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
  // Logged by the executable's own name, not by what the process calls
  // itself; five closings of one program in a pass make one line.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"closed firefox: blocked on this computer"});
}

}  // namespace
}  // namespace velmo
