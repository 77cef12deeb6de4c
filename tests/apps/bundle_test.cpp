// Reading app bundles through the simulated Mac's plutil, the bundle cache,
// and finding the bundle of a running executable.
#include "apps/bundle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/run.h"
#include "support/fakemac.h"
#include "support/mac_apps.h"

namespace velmo {
namespace {

using velmo::testing::FakeMac;
using velmo::testing::infoPlist;
using velmo::testing::MacApps;
using velmo::testing::plistString;

constexpr const char* kPlutil = "/usr/bin/plutil";

class Bundles : public ::testing::Test {
 protected:
  void SetUp() override { clearBundleCache(); }
  void TearDown() override { clearBundleCache(); }
  FakeMac mac;
  MacApps apps{mac};
};

TEST(PlistTrue, ValuesOfEveryType) {
  struct Case {
    const char* json;
    bool want;
  };
  for (const Case& c : {Case{"true", true}, Case{"false", false}, Case{"1", true}, Case{"0", false},
                        Case{"-3", true}, Case{"18446744073709551615", true}, Case{"0.0", false},
                        Case{"0.5", true}, Case{"\"YES\"", true}, Case{"\"True\"", true}, Case{"\"1\"", true},
                        Case{"\"no\"", false}, Case{"\" yes\"", false}, Case{"\"2\"", false}, Case{"\"\"", false},
                        Case{"null", false}, Case{"[true]", false}, Case{"{\"a\":true}", false}}) {
    EXPECT_EQ(plistTrue(JsonValue::parse(c.json)), c.want) << c.json;
  }
}

TEST_F(Bundles, TopBundleIsTheFirstRealBundleAlongThePath) {
  // Every folder below but the x.app ones is a bundle with an Info.plist.
  for (const char* b : {"/Applications/Tool.app", "/Applications/Tool Box.app", "/Applications/Utilities/Term.app",
                        "/System/Applications/Notes.app", "/Users/kid/Applications/Game.app",
                        "/private/var/folders/ab/T/AppTranslocation/1F2E/d/X.app", "/Volumes/Game/Game.app",
                        "/private/tmp/Game.app", "/Users/kid/x.app/Fox.app", "/Users/kid/x.app/Contents/Fox.app",
                        "/Applications/Tool.app/Contents/Frameworks/Helper.app", "/Library/Apps/Tool.app",
                        "/Library/Application Support/Velmo/Helper.app", "/System/Library/CoreServices/Finder.app",
                        "/usr/local/Cellar/gui/Gui.app", "/opt/homebrew/Gui.app", "/System/Volumes/Data/Users/kid/G.app",
                        "/System/Cryptexes/App/System/Applications/Safari.app", "/System/Volumes/Update/U.app"}) {
    apps.writeInfoPlist(b, infoPlist({{"CFBundleExecutable", plistString("X")}}));
  }
  // A bundle-shaped folder without Info.plist, and an x.app/ whose Info.plist
  // is a folder: neither is the bundle of what lies deeper.
  std::filesystem::create_directories(mac.path("/Volumes/Disk/Bare.app/Contents/MacOS"));
  apps.writeInfoPlist("/Users/kid/odd.app", "");
  std::filesystem::remove(mac.path("/Users/kid/odd.app/Contents/Info.plist"));
  std::filesystem::create_directories(mac.path("/Users/kid/odd.app/Contents/Info.plist"));
  apps.writeFile("/Applications/Pad.app/Wrapper/Pad.app/Info.plist", "");
  apps.writeInfoPlist("/Users/kid/odd.app/Fox.app", infoPlist({{"CFBundleExecutable", plistString("Fox")}}));
  struct Case {
    const char* exe;
    const char* bundle;  // nullptr: nothing found
  };
  for (const Case& c : {
           Case{"/Applications/Tool.app/Contents/MacOS/Tool", "/Applications/Tool.app"},
           Case{"/Applications/Tool Box.app/Contents/MacOS/Tool Box", "/Applications/Tool Box.app"},
           Case{"/Applications/Utilities/Term.app/Contents/MacOS/Term", "/Applications/Utilities/Term.app"},
           Case{"/System/Applications/Notes.app/Contents/MacOS/Notes", "/System/Applications/Notes.app"},
           Case{"/Users/kid/Applications/Game.app/Contents/MacOS/Game", "/Users/kid/Applications/Game.app"},
           Case{"/private/var/folders/ab/T/AppTranslocation/1F2E/d/X.app/Contents/MacOS/X",
                "/private/var/folders/ab/T/AppTranslocation/1F2E/d/X.app"},
           // run from a disk image, a USB drive or a temporary folder
           Case{"/Volumes/Game/Game.app/Contents/MacOS/Game", "/Volumes/Game/Game.app"},
           Case{"/private/tmp/Game.app/Contents/MacOS/Game", "/private/tmp/Game.app"},
           Case{"/Volumes/Disk/Bare.app/Contents/MacOS/Bare", "/Volumes/Disk/Bare.app"},
           // nested in a folder that only looks like a bundle
           Case{"/Users/kid/x.app/Fox.app/Contents/MacOS/firefox", "/Users/kid/x.app/Fox.app"},
           Case{"/Users/kid/x.app/Contents/Fox.app/Contents/MacOS/firefox", "/Users/kid/x.app/Contents/Fox.app"},
           Case{"/Users/kid/odd.app/Fox.app/Contents/MacOS/Fox", "/Users/kid/odd.app/Fox.app"},
           // the data volume and the system apps' cryptex stand for the paths under them
           Case{"/System/Volumes/Data/Users/kid/G.app/Contents/MacOS/G", "/System/Volumes/Data/Users/kid/G.app"},
           Case{"/System/Cryptexes/App/System/Applications/Safari.app/Contents/MacOS/Safari",
                "/System/Cryptexes/App/System/Applications/Safari.app"},
           // the place does not matter here (see AdminPlaces)
           Case{"/Library/Apps/Tool.app/Contents/MacOS/Tool", "/Library/Apps/Tool.app"},
           Case{"/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder",
                "/System/Library/CoreServices/Finder.app"},
           // a flat bundle in its wrapper (an iPad app), its own executable
           // and what lies deeper
           Case{"/Applications/Pad.app/Wrapper/Pad.app/Pad", "/Applications/Pad.app/Wrapper/Pad.app"},
           Case{"/Applications/Pad.app/Wrapper/Pad.app/PlugIns/W.appex/W", nullptr},
           // not the main executable of a bundle
           Case{"/Applications/Tool.app/Contents/MacOS/bin/run", nullptr},
           Case{"/Applications/Tool.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper", nullptr},
           Case{"/Applications/Tool.app/Contents/Resources/tool", nullptr},
           Case{"/Applications/Tool.app/Contents/MacOS/", nullptr},
           Case{"/usr/local/bin/firefox", nullptr},
           Case{"/Users/kid/firefox", nullptr},
           Case{"Applications/Tool.app/Contents/MacOS/Tool", nullptr},
           Case{"", nullptr},
       }) {
    auto got = topBundle(c.exe);
    if (c.bundle) {
      EXPECT_EQ(got, std::optional<std::string>(c.bundle)) << c.exe;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.exe;
    }
  }
}

TEST(DefaultBundleName, TheFolderNameWithoutApp) {
  EXPECT_EQ(defaultBundleName("/Applications/Foo Bar.app"), "Foo Bar");
  EXPECT_EQ(defaultBundleName("/Applications/.app"), "");
  EXPECT_EQ(defaultBundleName("/Applications/app"), "app");
  EXPECT_EQ(defaultBundleName("/Applications/Foo.APP"), "Foo.APP");
  EXPECT_EQ(defaultBundleName("Foo.app"), "Foo");
}

TEST_F(Bundles, InfoPlistKeysOfEveryShape) {
  auto s = plistString;
  struct Case {
    const char* what;
    std::string bundle;
    std::string plist;  // empty: no Info.plist at all
    BundleInfo want;
  };
  std::vector<Case> cases = {
      {"regular app", "/Applications/Tool.app",
       infoPlist({{"CFBundleExecutable", s("Tool")}, {"CFBundleDisplayName", s("Tool Pro")}, {"CFBundleName", s("T")}}),
       {"Tool Pro", "tool", true, true}},
      {"agent: LSUIElement text YES", "/Applications/Agent.app",
       infoPlist({{"CFBundleExecutable", s("Agent")}, {"LSUIElement", s("YES")}}), {"Agent", "agent", false, true}},
      {"background only: the number 1", "/Applications/Bg.app",
       infoPlist({{"CFBundleExecutable", s("Bg")}, {"LSBackgroundOnly", "<integer>1</integer>"}}),
       {"Bg", "bg", false, true}},
      {"background only: the text no", "/Applications/Fg.app",
       infoPlist({{"CFBundleExecutable", s("Fg")}, {"LSBackgroundOnly", s("no")}, {"LSUIElement", "<false/>"}}),
       {"Fg", "fg", true, true}},
      {"CFBundleName trimmed", "/Applications/N.app",
       infoPlist({{"CFBundleExecutable", s("Notes")}, {"CFBundleDisplayName", s("   ")}, {"CFBundleName", s("  Notes  ")}}),
       {"Notes", "notes", true, true}},
      {"no name keys", "/Applications/Foo Bar.app", infoPlist({{"CFBundleExecutable", s("FooBar")}}),
       {"Foo Bar", "foobar", true, true}},
      {"unicode executable lower-cased", "/Applications/V.app",
       infoPlist({{"CFBundleExecutable", s("VELMŌ")}, {"CFBundleName", s("Velmō")}}), {"Velmō", "velmō", true, true}},
      {"keys of unexpected types", "/Applications/Odd.app",
       infoPlist({{"CFBundleExecutable", "<integer>7</integer>"},
                  {"CFBundleDisplayName", "<array><string>x</string></array>"},
                  {"LSUIElement", "<dict><key>a</key><true/></dict>"}}),
       {"Odd", "", false}},
      {"flags of unexpected types do not hide a window", "/Applications/Flags.app",
       infoPlist({{"CFBundleExecutable", s("Flags")}, {"LSUIElement", "<array><true/></array>"},
                  {"LSBackgroundOnly", "<real>0.0</real>"}}),
       {"Flags", "flags", true, true}},
      {"empty executable", "/Applications/E.app", infoPlist({{"CFBundleExecutable", s("")}}), {"E", "", false}},
      {"an executable that cannot be a file name", "/Applications/Slash.app",
       infoPlist({{"CFBundleExecutable", s("../../bin/Slash")}}), {"Slash", "", false}},
      {"an executable name longer than a file name", "/Applications/Long.app",
       infoPlist({{"CFBundleExecutable", s(std::string(kMaxExecutableNameBytes + 1, 'x'))}}), {"Long", "", false}},
      {"control characters and an overlong name are not kept", "/Applications/Ctl.app",
       infoPlist({{"CFBundleExecutable", s("Ctl")}, {"CFBundleName", s("A\tB\x7f" + std::string(300, 'n'))}}),
       {"AB" + std::string(198, 'n'), "ctl", true, true}},
      {"damaged", "/Applications/Broken.app", "<?xml version=\"1.0\"?><plist><dict><key>CFBundleExecutable",
       {"Broken", "", false}},
      {"not UTF-8", "/Applications/Latin.app",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist><dict><key>CFBundleName</key><string>Caf\xe9</string>"
       "<key>CFBundleExecutable</key><string>Latin</string></dict></plist>",
       {"Latin", "", false}},
      {"a date the JSON form cannot hold", "/Applications/Dated.app",
       infoPlist({{"CFBundleExecutable", s("Dated")}, {"Built", "<date>2024-01-02T03:04:05Z</date>"}}),
       {"Dated", "", false}},
      {"top level not a dictionary", "/Applications/Arr.app",
       "<?xml version=\"1.0\"?><plist><array><string>CFBundleExecutable</string></array></plist>",
       {"Arr", "", false}},
      {"no Info.plist", "/Applications/Bare.app", "", {"Bare", "", false}},
  };
  for (const Case& c : cases) {
    if (!c.plist.empty()) apps.writeInfoPlist(c.bundle, c.plist);
    if (c.plist.empty()) std::filesystem::create_directories(mac.path(c.bundle + "/Contents"));
    EXPECT_EQ(readBundle(c.bundle), c.want) << c.what;
  }
  // Unreadable bundles tell nothing but their folder's name.
  // One conversion per bundle with a file, each with the Mac path of its Info.plist.
  auto calls = mac.callsOf(kPlutil);
  ASSERT_EQ(calls.size(), cases.size() - 1);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-convert", "json", "-o", "-", "/Applications/Tool.app/Contents/Info.plist"}));
}

TEST_F(Bundles, ResultsAreCachedWhileTheInfoPlistStaysTheSameFile) {
  namespace fs = std::filesystem;
  const BundleInfo broken{"Broken", "", false, false};
  apps.writeInfoPlist("/Applications/Broken.app", "not a plist");
  apps.writeInfoPlist("/Applications/Tool.app", infoPlist({{"CFBundleExecutable", plistString("Tool")}}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(readBundle("/Applications/Broken.app"), broken);
    EXPECT_EQ(readBundle("/Applications/Tool.app"), (BundleInfo{"Tool", "tool", true, true}));
  }
  EXPECT_EQ(mac.callsOf(kPlutil).size(), 2u);
  // A repaired file is read again at once.
  apps.writeInfoPlist("/Applications/Broken.app", infoPlist({{"CFBundleExecutable", plistString("Fixed")}}));
  EXPECT_EQ(readBundle("/Applications/Broken.app").program, "fixed");
  EXPECT_EQ(mac.callsOf(kPlutil).size(), 3u);

  // A bundle read before its Info.plist was there (mid-copy, or an empty
  // folder made on purpose) is read as soon as one is.
  fs::create_directories(mac.path("/Users/kid/Applications/Late.app/Contents/MacOS"));
  EXPECT_EQ(readBundle("/Users/kid/Applications/Late.app"), (BundleInfo{"Late", "", false, false}));
  apps.writeInfoPlist("/Users/kid/Applications/Late.app",
                      infoPlist({{"CFBundleExecutable", plistString("Late")}, {"LSUIElement", "<true/>"}}));
  EXPECT_EQ(readBundle("/Users/kid/Applications/Late.app"), (BundleInfo{"Late", "late", false, true}));

  // The same size, only a newer modification time; then another file moved
  // into its place with the very same size and time.
  const std::string plist = mac.path("/Users/kid/Applications/Late.app/Contents/Info.plist");
  std::string text = velmo::testing::readAll(plist);
  size_t at = text.find("<true/>");
  text.replace(at, 7, "<false/>");
  text.erase(text.find("\n</dict>"), 1);  // keep the size
  auto when = fs::last_write_time(plist);
  velmo::testing::writeAll(plist, text);
  fs::last_write_time(plist, when + std::chrono::seconds(1));
  EXPECT_EQ(readBundle("/Users/kid/Applications/Late.app").window, true);
  std::string lute = text;
  lute.replace(lute.find("Late"), 4, "Lute");
  velmo::testing::writeAll(plist + ".new", lute);
  fs::last_write_time(plist + ".new", when + std::chrono::seconds(1));
  fs::rename(plist + ".new", plist);
  EXPECT_EQ(readBundle("/Users/kid/Applications/Late.app").program, "lute");
  size_t calls = mac.callsOf(kPlutil).size();
  EXPECT_EQ(readBundle("/Users/kid/Applications/Late.app").program, "lute");
  EXPECT_EQ(mac.callsOf(kPlutil).size(), calls);
}

TEST_F(Bundles, ToolFaultsReadAsUnreadable) {
  using Mode = FakeMac::Mode;
  apps.writeInfoPlist("/Applications/Tool.app", infoPlist({{"CFBundleExecutable", plistString("Tool")}}));
  struct Case {
    const char* what;
    FakeMac::Fault fault;
  };
  for (const Case& c : {Case{"fails", {{}, Mode::Fail, 1, "{\"CFBundleExecutable\":\"Tool\"}"}},
                        Case{"garbage", {{}, Mode::Garbage, 0}},
                        Case{"huge non-JSON output", {{}, Mode::Huge, 0, "", 8u << 20}},
                        Case{"output over the runner's limit", {{}, Mode::Huge, 0, "{\"a\":1}", kMaxToolOutput + 1}},
                        Case{"JSON that is not an object", {{}, Mode::Fail, 0, "[\"CFBundleExecutable\"]"}}}) {
    clearBundleCache();
    mac.clearFaults();
    mac.fault(kPlutil, c.fault);
    EXPECT_EQ(readBundle("/Applications/Tool.app"), (BundleInfo{"Tool", "", false, false})) << c.what;
  }
  mac.removeTool(kPlutil);
  clearBundleCache();
  EXPECT_EQ(readBundle("/Applications/Tool.app"), (BundleInfo{"Tool", "", false, false}));
}

TEST_F(Bundles, AConversionThatHangsIsCutShortAndRememberedWhileTheFileStays) {
  using namespace std::chrono_literals;
  apps.writeInfoPlist("/Applications/Tool.app", infoPlist({{"CFBundleExecutable", plistString("Tool")}}));
  mac.fault(kPlutil, {.mode = FakeMac::Mode::Hang, .times = 1});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readBundle("/Applications/Tool.app"), (BundleInfo{"Tool", "", false, false}));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kBundleToolTimeLimit);
  EXPECT_LT(took, kBundleToolTimeLimit + 3s);
  // The same file is not handed to the tool again: each pass would lose the
  // limit to it.
  EXPECT_EQ(readBundle("/Applications/Tool.app"), (BundleInfo{"Tool", "", false, false}));
  EXPECT_EQ(mac.callsOf(kPlutil).size(), 1u);
  // A changed file is read again.
  apps.writeInfoPlist("/Applications/Tool.app", infoPlist({{"CFBundleExecutable", plistString("Tool")}, {"X", "<true/>"}}));
  EXPECT_EQ(readBundle("/Applications/Tool.app"), (BundleInfo{"Tool", "tool", true, true}));

  // A pass whose tool budget is spent runs no tool: unreadable, not
  // remembered; a conversion cut short by the budget is not remembered
  // either.
  clearBundleCache();
  ToolBudget spent(0ms);
  EXPECT_EQ(readBundle("/Applications/Tool.app", &spent), (BundleInfo{"Tool", "", false, false}));
  EXPECT_EQ(mac.callsOf(kPlutil).size(), 2u);
  mac.fault(kPlutil, {.mode = FakeMac::Mode::Hang, .times = 1});
  ToolBudget little(300ms);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(readBundle("/Applications/Tool.app", &little), (BundleInfo{"Tool", "", false, false}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBundleToolTimeLimit);
  EXPECT_EQ(bundleCacheSize(), 0u);
  EXPECT_EQ(readBundle("/Applications/Tool.app"), (BundleInfo{"Tool", "tool", true, true}));
}

TEST_F(Bundles, LargeDescriptionsAreReadAndOversizedOnesAreNotConverted) {
  std::string filler = "<array>";
  for (int i = 0; i < 20000; ++i) filler += "<string>padding padding padding padding</string>";
  filler += "</array>";
  apps.writeInfoPlist("/Applications/Big.app",
                      infoPlist({{"Filler", filler}, {"CFBundleExecutable", plistString("Big")}}));
  EXPECT_EQ(readBundle("/Applications/Big.app"), (BundleInfo{"Big", "big", true, true}));

  std::string huge = infoPlist({{"CFBundleExecutable", plistString("Huge")}});
  huge.insert(huge.find("<plist"), std::string(kMaxInfoPlistBytes, ' '));
  apps.writeInfoPlist("/Applications/Huge.app", huge);
  EXPECT_EQ(readBundle("/Applications/Huge.app"), (BundleInfo{"Huge", "", false, false}));
  EXPECT_EQ(mac.callsOf(kPlutil).size(), 1u);  // only Big.app was converted
}

TEST_F(Bundles, DescriptionsThatAreNotRegularFilesAreNotConverted) {
  namespace fs = std::filesystem;
  // A FIFO would keep a reader waiting for ever; a link could lead anywhere
  // (even to a good file); a folder cannot be read.
  fs::create_directories(mac.path("/Users/kid/Applications/Fifo.app/Contents"));
  ASSERT_EQ(::mkfifo(mac.path("/Users/kid/Applications/Fifo.app/Contents/Info.plist").c_str(), 0644), 0);
  fs::create_directories(mac.path("/Users/kid/Applications/Loop.app/Contents"));
  fs::create_symlink(mac.path("/Users/kid/Applications/Loop.app/Contents/Info.plist"),
                     mac.path("/Users/kid/Applications/Loop.app/Contents/Info.plist"));
  fs::create_directories(mac.path("/Users/kid/Applications/Dir.app/Contents/Info.plist"));
  apps.writeInfoPlist("/Users/kid/Applications/Good.app", infoPlist({{"CFBundleExecutable", plistString("Good")}}));
  fs::create_directories(mac.path("/Users/kid/Applications/Link.app/Contents"));
  fs::create_symlink(mac.path("/Users/kid/Applications/Good.app/Contents/Info.plist"),
                     mac.path("/Users/kid/Applications/Link.app/Contents/Info.plist"));
  for (const char* b : {"Fifo", "Loop", "Dir", "Link"}) {
    EXPECT_EQ(readBundle(std::string("/Users/kid/Applications/") + b + ".app"), (BundleInfo{b, "", false, false})) << b;
  }
  EXPECT_TRUE(mac.callsOf(kPlutil).empty());
}

TEST_F(Bundles, OverTheLimitOneEntryMakesRoom) {
  mac.removeTool(kPlutil);  // every read fails at once: failures are cached like the rest
  for (size_t i = 0; i < kBundleCacheLimit; ++i) apps.writeInfoPlist("/Applications/A" + std::to_string(i) + ".app", "x");
  apps.writeInfoPlist("/Applications/New.app", "x");
  for (size_t i = 0; i < kBundleCacheLimit; ++i) readBundle("/Applications/A" + std::to_string(i) + ".app");
  EXPECT_EQ(bundleCacheSize(), kBundleCacheLimit);
  readBundle("/Applications/A0.app");  // already cached: nothing stored
  EXPECT_EQ(bundleCacheSize(), kBundleCacheLimit);
  readBundle("/Applications/New.app");
  EXPECT_EQ(bundleCacheSize(), kBundleCacheLimit);
}

TEST_F(Bundles, FlatBundlesAreReadFromTheirTopOrTheirWrapper) {
  auto s = plistString;
  apps.writeFile("/Applications/Pad.app/Wrapper/Pad.app/Info.plist",
                           infoPlist({{"CFBundleExecutable", s("Pad")}, {"CFBundleDisplayName", s("Pad Game")}}));
  apps.writeFile("/Users/kid/Flat.app/Info.plist", infoPlist({{"CFBundleExecutable", s("Flat")}}));
  EXPECT_EQ(readBundle("/Applications/Pad.app"), (BundleInfo{"Pad Game", "pad", true, true}));
  EXPECT_EQ(readBundle("/Applications/Pad.app/Wrapper/Pad.app"), (BundleInfo{"Pad Game", "pad", true, true}));
  EXPECT_EQ(readBundle("/Users/kid/Flat.app"), (BundleInfo{"Flat", "flat", true, true}));
}

TEST(OutermostBundle, TheFirstFolderNamedLikeABundle) {
  struct Case {
    const char* exe;
    const char* bundle;
  };
  for (const Case& c : {Case{"/Users/kid/Desktop/Box.app/Contents/Resources/Raft.app/Contents/MacOS/Raft",
                             "/Users/kid/Desktop/Box.app"},
                        Case{"/Users/kid/x.app/Fox.app/Contents/MacOS/firefox", "/Users/kid/x.app"},
                        Case{"/Users/kid/Pad.app/Wrapper/Pad.app/Pad", "/Users/kid/Pad.app"},
                        Case{"/Users/kid/.app/Game.app/Contents/MacOS/Game", "/Users/kid/.app/Game.app"},
                        Case{"/Users/kid/bin/game", nullptr}, Case{"/Users/kid/game.app", nullptr}}) {
    auto got = outermostBundle(c.exe);
    EXPECT_EQ(got, c.bundle ? std::optional<std::string>(c.bundle) : std::nullopt) << c.exe;
  }
}

}  // namespace
}  // namespace velmo
