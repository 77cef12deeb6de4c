// The scan of the app folders, the apps seen running, the reported list and
// the rule of which programs may run.
#include "apps/inventory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "apps/bundle.h"
#include "apps/names.h"
#include "support/fakemac.h"
#include "support/mac_apps.h"

namespace velmo {
namespace {

using velmo::testing::FakeMac;
using velmo::testing::infoPlist;
using velmo::testing::MacApps;
using velmo::testing::plistString;
using velmo::testing::writeAll;
using Apps = std::vector<InstalledApp>;

// Each test gets its own fake Mac folder tree. The member order matters: apps is built from mac,
// and members are constructed in the order they are declared.
class Scan : public ::testing::Test {
 protected:
  // The bundle cache lives outside the fixture, so it is emptied on both sides of a test.
  // Otherwise, what was read for /Applications/Zed.app in one test could answer for the same path
  // in the next.
  void SetUp() override { clearBundleCache(); }
  void TearDown() override { clearBundleCache(); }
  // Writes a bundle's Info.plist with the program first, then the extra keys, then the name. An
  // empty name leaves CFBundleName out altogether, which is how the Game bundle below tests the
  // fallback name.
  void bundle(const std::string& path, const std::string& exe, const std::string& name,
              std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.insert(extra.begin(), {"CFBundleExecutable", plistString(exe)});
    if (!name.empty()) extra.emplace_back("CFBundleName", plistString(name));
    apps.writeInfoPlist(path, infoPlist(extra));
  }
  FakeMac mac;
  MacApps apps{mac};
};

// The expected order is folder by folder: /Applications, one folder below it,
// /System/Applications, then each user's Applications. Within a folder, bytes decide:
// ".Hidden.app" comes first because '.' (0x2E) is below 'A' (0x41), and user Shared precedes kid
// because 'S' (0x53) is below 'k' (0x6B).
TEST_F(Scan, FourPatternsInOrderNamesInByteOrderOnlyAppsWithWindows) {
  namespace fs = std::filesystem;
  bundle("/Applications/Zed.app", "Zed", "Zed");
  bundle("/Applications/Alpha.app", "Alpha", "Alpha");
  bundle("/Applications/.Hidden.app", "Hidden", "Hidden");
  // The two background flags are written in different forms, the text YES here and the integer 1
  // for Daemon. Both must count as set, so neither bundle is expected.
  bundle("/Applications/Agent.app", "Agent", "Agent", {{"LSUIElement", plistString("YES")}});
  bundle("/Applications/Daemon.app", "Daemon", "", {{"LSBackgroundOnly", "<integer>1</integer>"}});
  // An unfinished plist loses only its own bundle; the scan has to carry on with the rest.
  apps.writeInfoPlist("/Applications/Broken.app", "<plist><dict>");
  bundle("/Applications/Utilities/Term.app", "Term", "Terminal");
  bundle("/Applications/Utilities/Deep/Nested.app", "Nested", "Nested");  // two folders down: not a pattern
  bundle("/Applications/Tool.app/Contents/Plugin.app", "Plugin", "Plugin");  // inside a bundle
  bundle("/System/Applications/Notes.app", "Notes", "Notes");
  bundle("/System/Applications/System Settings.app", "System Settings", "System Settings");  // never reported
  // This bundle has no Contents folder, and its Info.plist sits in an inner app under Wrapper. The
  // entry is still sorted by the outer folder, Pad.app, so "Pad Game" lands between Alpha and Zed.
  apps.writeFile("/Applications/Pad.app/Wrapper/Pad.app/Info.plist",
           infoPlist({{"CFBundleExecutable", plistString("Pad")}, {"CFBundleName", plistString("Pad Game")}}));
  bundle("/Users/kid/Applications/Zed.app", "Zed", "Zed");  // taken again; list merges
  bundle("/Users/kid/Applications/Game.app", "Game", "");
  bundle("/Users/Shared/Applications/Shared.app", "Shared", "Shared");
  bundle("/Library/Apps/Other.app", "Other", "Other");  // not an app folder
  writeAll(mac.path("/Applications/Plain.txt"), "not an app");
  // A symlink loop and a user "folder" that is a file are skipped without a word.
  fs::create_directory_symlink(mac.path("/Applications/Loop"), mac.path("/Applications/Loop"));
  writeAll(mac.path("/Users/file"), "");

  // Tool.app has no Info.plist of its own (only its plug-in has), so it is not taken.
  Apps want = {{"Hidden", "hidden"}, {"Alpha", "alpha"},   {"Pad Game", "pad"}, {"Zed", "zed"},
               {"Terminal", "term"}, {"Notes", "notes"},   {"Shared", "shared"}, {"Game", "game"},
               {"Zed", "zed"}};
  // Comparing whole vectors checks order and repeats as well as membership. Zed must appear twice,
  // since the scan itself does not merge.
  EXPECT_EQ(scanInstalledApps(), want);
}

TEST_F(Scan, StopsAtThreeHundredAppsInNameOrder) {
  for (int i = 0; i < 350; ++i) {
    char name[16];
    // The zero padding makes byte order agree with number order, so App299 is the 300th name.
    // Writing them backwards keeps creation order from giving the right answer by chance.
    std::snprintf(name, sizeof name, "App%03d", 349 - i);  // written in reverse order
    bundle(std::string("/Applications/") + name + ".app", name, name);
  }
  // This folder comes after /Applications, which already fills the cap, so Notes must not appear.
  bundle("/System/Applications/Notes.app", "Notes", "Notes");
  Apps got = scanInstalledApps();
  ASSERT_EQ(got.size(), kMaxScannedApps);
  EXPECT_EQ(got.front(), (InstalledApp{"App000", "app000"}));
  EXPECT_EQ(got.back(), (InstalledApp{"App299", "app299"}));
  // Each app taken costs one plutil run, so the count shows that the cap stops the reading itself
  // and does not just trim a finished list.
  EXPECT_EQ(mac.callsOf("/usr/bin/plutil").size(), kMaxScannedApps);  // nothing read past the cap
}

// The first entry keeps its place when a key repeats, unlike in the scanned list, where the later
// entry wins. Programs that are blank after trimming are dropped, whatever name comes with them.
TEST(AppInventory, SawKeysByTrimmedLowerCaseProgramAndKeepsTheFirst) {
  AppInventory inv;
  inv.saw("Slack", "  Slack ");
  inv.saw("Slack Beta", "slack");  // same key: the first entry stays
  inv.saw("Nothing", "   ");
  inv.saw("Nothing", "");
  EXPECT_EQ(inv.list(), (Apps{{"Slack", "slack"}}));

  // A full table refuses new keys and pushes no old ones out, so memory stays bounded however many
  // programs run. Slack takes one place, which leaves 299 of the 400 new programs with one.
  for (int i = 0; i < 400; ++i) inv.saw("App" + std::to_string(i), "app" + std::to_string(i));
  Apps all = inv.list();
  EXPECT_EQ(all.size(), kMaxSeenApps);
  // slack plus app0..app298; app299 onward came after the table was full.
  EXPECT_NE(std::find(all.begin(), all.end(), InstalledApp{"Slack", "slack"}), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), InstalledApp{"App298", "app298"}), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), InstalledApp{"App299", "app299"}), all.end());
}

// Each case starts from a fresh inventory and compares the merged list in full. In the sorting
// case, Ça and Émile come after zulu because their first UTF-8 byte, 0xC3, is above 'z' (0x7A);
// the order is by bytes, not by a language's alphabet.
TEST(AppInventory, ListMergesScannedAndSeen) {
  struct Case {
    const char* what;
    Apps scanned;
    std::vector<std::pair<std::string, std::string>> seen;  // name, program
    Apps want;
  };
  std::vector<Case> cases = {
      {"the same program in two folders is reported once, the later scan entry winning",
       {{"Zoom", "zoom"}, {"Notes", "notes"}, {"Zoom Workplace", "zoom"}},
       {},
       {{"Notes", "notes"}, {"Zoom Workplace", "zoom"}}},
      {"scanned and seen: the scanned name",
       {{"Visual Studio Code", "electron"}},
       {{"Code", "electron"}, {"Discord", "discord"}},
       {{"Discord", "discord"}, {"Visual Studio Code", "electron"}}},
      {"empty programs never appear; an empty name takes the program; a protected name seen elsewhere is listed",
       {{"Nameless", ""}, {"", "tool"}},
       {{"System Settings", "system settings"}},
       {{"System Settings", "system settings"}, {"tool", "tool"}}},
      {"sorted by lower-cased name",
       {{"beta", "b"}, {"Alpha", "a"}, {"Émile", "e"}, {"Ça", "c"}, {"zulu", "z"}, {"Zeta", "y"}},
       {},
       {{"Alpha", "a"}, {"beta", "b"}, {"Zeta", "y"}, {"zulu", "z"}, {"Ça", "c"}, {"Émile", "e"}}},
  };
  for (const Case& c : cases) {
    AppInventory inv;
    inv.setScanned(c.scanned);
    // These come after the scan, yet a scanned name still wins for the same program: "Visual
    // Studio Code" stays and "Code" is not used.
    for (const auto& [name, program] : c.seen) inv.saw(name, program);
    EXPECT_EQ(inv.list(), c.want) << c.what;
  }
}

TEST(AppInventory, ListIsCappedAfterSortingAndScansReplaceEachOther) {
  AppInventory inv;
  Apps scanned;
  // Adding 1000 gives each number four digits, so text order matches number order. The entries go
  // in backwards, so the list has to sort them.
  for (int i = 299; i >= 0; --i) scanned.push_back({"S" + std::to_string(1000 + i), "s" + std::to_string(i)});
  inv.setScanned(scanned);
  // This makes 301 entries for 300 places. Cutting before sorting could drop this one, or keep
  // S1299 in place of a smaller name.
  inv.saw("A first", "afirst");  // sorts before every scanned app
  Apps l = inv.list();
  ASSERT_EQ(l.size(), kMaxListedApps);
  EXPECT_EQ(l.front(), (InstalledApp{"A first", "afirst"}));
  EXPECT_EQ(l.back(), (InstalledApp{"S1298", "s298"}));  // S1299 fell off the end

  // A new scan discards the whole previous one, so removed apps vanish from the list, while
  // programs seen running stay.
  inv.setScanned({{"Notes", "notes"}});
  EXPECT_EQ(inv.list(), (Apps{{"A first", "afirst"}, {"Notes", "notes"}}));
}

TEST(ReportableName, ControlCharactersAndBrokenTextDroppedCutOnACharacterBoundary) {
  // The limit counts bytes, not characters. After these 199 bytes a two-byte é would reach 201, so
  // the cut falls before it, and the following "zz" is not pulled forward to fill the last byte.
  const std::string e199(199, 'e');
  struct Case {
    const char* what;
    std::string in, want;
  };
  // The adjoining string pieces in the stray-byte case are split on purpose: a hex escape runs on
  // through any hex digit, so "\xaf" followed directly by 'b' would be read as one longer escape.
  // In the four-byte case, 196 + 4 makes exactly 200, and the final 'b' is left out.
  for (const Case& c : {
           Case{"plain", "Notes", "Notes"},
           Case{"C0, DEL and C1 controls", "No\ttes\n\x7f\u0085!\u009f", "Notes!"},
           Case{"stray bytes, an overlong form and a surrogate", "a\xff\xc0\xaf" "b\xed\xa0\x80" "c\xe2\x82", "abc"},
           Case{"exactly the limit", std::string(200, 'x'), std::string(200, 'x')},
           Case{"a character that would cross the limit is left out", e199 + "\u00e9zz", e199},
           Case{"a four-byte character just fits", std::string(196, 'a') + "\U0001F600b",
                std::string(196, 'a') + "\U0001F600"},
           Case{"controls do not count against the limit", std::string(100, '\x01') + std::string(200, 'x'),
                std::string(200, 'x')},
       }) {
    EXPECT_EQ(reportableName(c.in), c.want) << c.what;
  }
}

TEST_F(Scan, NamesLeaveTheComputerBounded) {
  // Three bundles with names of a MiB each, and a program seen running under
  // a long name with control characters.
  const std::string huge(1u << 20, 'N');
  for (int i = 0; i < 3; ++i) {
    bundle("/Applications/Big" + std::to_string(i) + ".app", "Big" + std::to_string(i),
           std::to_string(i) + huge);
  }
  AppInventory inv;
  inv.setScanned(scanInstalledApps());
  inv.saw("Line\nbreak" + huge, "Seen");
  std::vector<InstalledApp> got = inv.list();
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    // The leading digit takes one byte of the limit, so one fewer N remains. It also keeps the
    // three names distinct and ahead of the "Linebreak" entry.
    EXPECT_EQ(got[size_t(i)].Name, std::to_string(i) + std::string(kMaxAppNameBytes - 1, 'N'));
    EXPECT_EQ(got[size_t(i)].Program, "big" + std::to_string(i));
  }
  // The newline is removed and not replaced by a space. "Linebreak" is 9 bytes, and the Ns fill
  // the rest of the limit.
  EXPECT_EQ(got[3].Name, "Linebreak" + std::string(kMaxAppNameBytes - 9, 'N'));
  EXPECT_EQ(got[3].Program, "seen");
}

// A program is trimmed and lower-cased before it is looked up, so " Safari " matches "safari". The
// match must be whole, so "safari2" does not. A blank program may run even with an empty set.
TEST(MayRun, EmptyAlwaysOthersOnlyWhenAllowed) {
  std::unordered_set<std::string> none, safari = {"safari"};
  struct Case {
    const char* program;
    bool withNone, withSafari;
  };
  // The protected programs are spared by their paths, not by their names.
  for (const Case& c : {Case{"System Settings", false, false}, Case{" velmo-guard ", false, false},
                        Case{"", true, true}, Case{"  ", true, true},
                        Case{"safari", false, true}, Case{" Safari ", false, true}, Case{"safari2", false, false},
                        Case{"discord", false, false}}) {
    EXPECT_EQ(mayRun(c.program, none), c.withNone) << c.program;
    EXPECT_EQ(mayRun(c.program, safari), c.withSafari) << c.program;
  }
}

}  // namespace
}  // namespace velmo
