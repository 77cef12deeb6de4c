// The simulated Mac's process list and property-list conversion print what
// the Mac's ps and plutil print.
#include <gtest/gtest.h>

#include "base/run.h"
#include "support/fakemac.h"
#include "support/mac_apps.h"

namespace velmo {
namespace {

using velmo::testing::FakeMac;
using velmo::testing::infoPlist;
using velmo::testing::MacApps;

TEST(FakeMacApps, PsListsTheRealProcessesUnderTheRootByTheirArgv0) {
  FakeMac mac;
  MacApps apps(mac);
  apps.program("/Applications/Tool Box.app/Contents/MacOS/Tool Box");
  apps.program("/usr/local/bin/new\nline");
  apps.program("/Applications/Firefox.app/Contents/MacOS/firefox");
  // As LaunchServices starts an app (the full path), as a shell may (any
  // name), and a name with a newline.
  pid_t a = apps.start("/Applications/Tool Box.app/Contents/MacOS/Tool Box");
  pid_t b = apps.start("/usr/local/bin/new\nline");
  pid_t c = apps.start("/Applications/Firefox.app/Contents/MacOS/firefox", "Notes");
  pid_t d = apps.start("/Applications/Firefox.app/Contents/MacOS/firefox", "./firefox");
  auto r = runStdout("/bin/ps", {"-axo", "pid=,comm="});
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  // The PID right-aligned in five columns; the output is trimmed by the runner.
  char want[512];
  std::snprintf(want, sizeof want,
                "%5d /Applications/Tool Box.app/Contents/MacOS/Tool Box\n%5d /usr/local/bin/new\\nline\n"
                "%5d Notes\n%5d ./firefox",
                a, b, c, d);
  std::string w = want;
  EXPECT_EQ(r.output, w.substr(w.find_first_not_of(' ')));
  EXPECT_EQ(mac.callsOf("/bin/ps"), (std::vector<std::vector<std::string>>{{"-axo", "pid=,comm="}}));
  ::kill(a, SIGKILL);
  ASSERT_TRUE(apps.killedWithin(a, std::chrono::seconds(5)));
  EXPECT_EQ(runStdout("/bin/ps", {"-axo", "pid=,comm="}).output.find("Tool Box"), std::string::npos);
}

TEST(FakeMacApps, PlutilConvertsToCompactJSONAndRefusesWhatJSONCannotHold) {
  FakeMac mac;
  MacApps apps(mac);
  apps.writeInfoPlist("/Applications/T.app",
                      infoPlist({{"CFBundleExecutable", "<string>Tool</string>"},
                                 {"CFBundleGetInfoString", "<string>a/b &amp; é</string>"},
                                 {"LSUIElement", "<true/>"},
                                 {"LSBackgroundOnly", "<false/>"},
                                 {"Count", "<integer>-42</integer>"},
                                 {"Ratio", "<real>0.5</real>"},
                                 {"Types", "<array><string>x</string><dict><key>k</key><integer>1</integer></dict></array>"},
                                 {"Empty", "<dict/>"}}));
  auto r = runStdout("/usr/bin/plutil", {"-convert", "json", "-o", "-", "/Applications/T.app/Contents/Info.plist"});
  ASSERT_TRUE(r.err.ok()) << r.output;
  EXPECT_EQ(r.output,
            R"({"CFBundleExecutable":"Tool","CFBundleGetInfoString":"a\/b & é","LSUIElement":true,)"
            R"("LSBackgroundOnly":false,"Count":-42,"Ratio":0.5,"Types":["x",{"k":1}],"Empty":{}})");

  struct Case {
    const char* what;
    std::string plist;  // empty: no file
    std::string message;
  };
  const std::string path = "/Applications/F.app/Contents/Info.plist";
  for (const Case& c : {
           Case{"damaged", "<plist><dict><key>a", path + ": Property List error: "},
           Case{"a date", infoPlist({{"Built", "<date>2024-01-02T03:04:05Z</date>"}}),
                path + ": invalid object in plist for destination format"},
           Case{"data", infoPlist({{"Icon", "<data>AAEC</data>"}}),
                path + ": invalid object in plist for destination format"},
           Case{"missing", "", path + ": file does not exist or is not readable or is not a regular file"},
       }) {
    std::filesystem::remove_all(mac.path("/Applications/F.app"));
    if (!c.plist.empty()) apps.writeInfoPlist("/Applications/F.app", c.plist);
    auto out = runStdout("/usr/bin/plutil", {"-convert", "json", "-o", "-", path});
    EXPECT_EQ(out.err.text(), "exit status 1") << c.what;
    EXPECT_EQ(out.output, "") << c.what;  // the message goes to standard error
    auto both = run("/usr/bin/plutil", {"-convert", "json", "-o", "-", path});
    EXPECT_EQ(both.output.rfind(c.message, 0), 0u) << c.what << ": " << both.output;
  }
}

}  // namespace
}  // namespace velmo
