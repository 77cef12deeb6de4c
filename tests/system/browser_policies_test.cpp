// Managed browser preferences, the property-list writer and root file
// replacement, in the simulated Mac's root.
#include "system/browser_policies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/log.h"
#include "support/fakemac.h"

namespace velmo {
namespace {

using velmo::testing::FakeMac;
using velmo::testing::readAll;
using velmo::testing::writeAll;
using Args = std::vector<std::string>;

// Shared opening of the expected files. It must stay above the constants built from it, because
// globals in one file are initialised from top to bottom.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n";

// Keys stand in byte order, the order the writer gives them, and the text must match to the last
// newline because the tests compare whole files.
const std::string kChromeDefault = kHead +
                                   "\t<key>BrowserAddPersonEnabled</key>\n\t<false/>\n"
                                   "\t<key>BrowserGuestModeEnabled</key>\n\t<false/>\n"
                                   "\t<key>DnsOverHttpsMode</key>\n\t<string>off</string>\n"
                                   "\t<key>ForceGoogleSafeSearch</key>\n\t<true/>\n"
                                   "\t<key>ForceYouTubeRestrict</key>\n\t<integer>1</integer>\n"
                                   "\t<key>IncognitoModeAvailability</key>\n\t<integer>1</integer>\n"
                                   "</dict>\n</plist>\n";

// Differs from the Chrome text in two ways: it adds ForceBingSafeSearch, and private browsing has
// another key name, which also moves that entry's place in the sorted order.
const std::string kEdgeDefault = kHead +
                                 "\t<key>BrowserAddPersonEnabled</key>\n\t<false/>\n"
                                 "\t<key>BrowserGuestModeEnabled</key>\n\t<false/>\n"
                                 "\t<key>DnsOverHttpsMode</key>\n\t<string>off</string>\n"
                                 "\t<key>ForceBingSafeSearch</key>\n\t<integer>2</integer>\n"
                                 "\t<key>ForceGoogleSafeSearch</key>\n\t<true/>\n"
                                 "\t<key>ForceYouTubeRestrict</key>\n\t<integer>1</integer>\n"
                                 "\t<key>InPrivateModeAvailability</key>\n\t<integer>1</integer>\n"
                                 "</dict>\n</plist>\n";

// Runs four stages on one simulated Mac: a first write, a pass with nothing to do, a hand edit and
// its repair. The stages depend on each other, since the recorded calls and captured log lines
// carry over unless cleared.
TEST(ApplyBrowserPolicies, DefaultFilesByteForByteThenNothing) {
  FakeMac mac;
  LogCapture log;
  ASSERT_TRUE(applyBrowserPolicies(Defaults()).ok());
  EXPECT_EQ(readAll(policyFile(kChromeDomain)), kChromeDefault);
  EXPECT_EQ(readAll(policyFile(kEdgeDomain)), kEdgeDefault);
  EXPECT_EQ(policyFile(kChromeDomain), mac.path("/Library/Managed Preferences/com.google.Chrome.plist"));
  struct stat st{};
  ASSERT_EQ(::stat(policyFile(kEdgeDomain).c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray special bit
  // would fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(mac.path("/Library/Managed Preferences").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Two files were written but cfprefsd, which caches preferences, is restarted once for the whole
  // pass. The log line is also one for both files.
  EXPECT_EQ(mac.callsOf("/usr/bin/killall"), std::vector<Args>{{"cfprefsd"}});
  EXPECT_EQ(log.count("browser settings put back"), 1u);

  // Same configuration: nothing written, no restart, no log line.
  const auto mtime = std::filesystem::last_write_time(policyFile(kChromeDomain));
  // Emptying the record here lets the later checks count just the calls made from this point on.
  mac.clearCalls();
  ASSERT_TRUE(applyBrowserPolicies(Defaults()).ok());
  EXPECT_TRUE(mac.calls().empty());
  EXPECT_EQ(std::filesystem::last_write_time(policyFile(kChromeDomain)), mtime);
  EXPECT_EQ(log.count("browser settings put back"), 1u);

  // A file edited by hand (even only made longer) is put back, once.
  writeAll(policyFile(kEdgeDomain), kEdgeDefault + " ");
  // The added space leaves the property list's meaning unchanged, so this passes only if the file
  // is compared as text and not by its parsed values.
  ASSERT_TRUE(applyBrowserPolicies(Defaults()).ok());
  EXPECT_EQ(readAll(policyFile(kEdgeDomain)), kEdgeDefault);
  EXPECT_EQ(mac.callsOf("/usr/bin/killall"), std::vector<Args>{{"cfprefsd"}});
  EXPECT_FALSE(std::filesystem::exists(policyFile(kEdgeDomain) + ".new"));
}

// An extension ID counts when it has exactly 32 letters from a to p. The bad cases break one rule
// at a time: "q" plus 31 good letters has the right length and fails on the letter alone, while
// the 31 and 33 letter cases use good letters and fail on length.
TEST(BrowserPrefs, ExtensionIdentifiers) {
  const std::string good = "abcdefghijklmnopabcdefghijklmnop";
  struct Case {
    const char* what;
    Args ids;
    Args want;
  } cases[] = {
      {"valid", {good}, {good + ";https://clients2.google.com/service/update2/crx"}},
      {"31 letters", {good.substr(1)}, {}},
      {"33 letters", {good + "a"}, {}},
      {"upper case", {"A" + good.substr(1)}, {}},
      {"after p", {"q" + good.substr(1)}, {}},
      {"z", {good.substr(1) + "z"}, {}},
      {"digit", {"1" + good.substr(1)}, {}},
      {"order kept, bad skipped",
       {std::string(32, 'p'), "bad", std::string(32, 'a')},
       {std::string(32, 'p') + ";https://clients2.google.com/service/update2/crx",
        std::string(32, 'a') + ";https://clients2.google.com/service/update2/crx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerConfig cfg = Defaults();
    cfg.Browser.ExtensionIDs = c.ids;
    for (const auto& [domain, prefs] : browserPrefs(cfg)) {
      const std::string text = plistFor(prefs);
      const size_t at = text.find("<key>ExtensionInstallForcelist</key>");
      // With no valid ID left the key must be missing altogether, not present with an empty array.
      if (c.want.empty()) {
        EXPECT_EQ(at, std::string::npos) << domain;
        continue;
      }
      std::string list = "\t<key>ExtensionInstallForcelist</key>\n\t<array>\n";
      for (const auto& e : c.want) list += "\t\t<string>" + e + "</string>\n";
      list += "\t</array>\n";
      // Between DnsOverHttpsMode and the first Force… key.
      const size_t dns = text.find("\t<key>DnsOverHttpsMode</key>\n\t<string>off</string>\n");
      ASSERT_NE(dns, std::string::npos);
      // 51 is the length of the DnsOverHttpsMode entry searched for above: 29 characters for the
      // key line and 22 for the value line, tabs and newlines included. The list has to start
      // right behind it.
      EXPECT_EQ(text.substr(dns + 51, list.size()), list) << domain;
      // The first Force key follows directly, so nothing else may slip in between. This holds for
      // both browsers although their first Force key differs.
      EXPECT_EQ(text.find("\t<key>Force"), dns + 51 + list.size()) << domain;
    }
  }
}

TEST(PlistFor, ValuesEscapingAndOrder) {
  // Each row gives the key, then the boolean, integer, string and list slots, of which an empty {}
  // means not set.
  std::vector<Pref> prefs = {
      {"b&<key>", {}, {}, {}, Args{"x'y", "\"q\"", ">"}},
      {"a", {}, int64_t(-7), {}, {}},
      {"c", true, int64_t(1), std::string("ignored"), {}},  // the first set value wins
      {"B", {}, {}, std::string("Tom & Jerry"), {}},
  };
  // Sorting is by byte value, so the capital B comes before a. Escaping applies to keys as well as
  // to values, and quotes become the numeric forms &#39; and &#34;.
  EXPECT_EQ(plistFor(prefs), kHead +
                                 "\t<key>B</key>\n\t<string>Tom &amp; Jerry</string>\n"
                                 "\t<key>a</key>\n\t<integer>-7</integer>\n"
                                 "\t<key>b&amp;&lt;key&gt;</key>\n\t<array>\n\t\t<string>x&#39;y</string>\n"
                                 "\t\t<string>&#34;q&#34;</string>\n\t\t<string>&gt;</string>\n\t</array>\n"
                                 "\t<key>c</key>\n\t<true/>\n"
                                 "</dict>\n</plist>\n");
  EXPECT_EQ(prefs[0].key, "b&<key>");  // the caller's list is not reordered

  ServerConfig cfg = Defaults();
  cfg.Browser.YouTubeRestrict = 2;
  for (const auto& [domain, p] : browserPrefs(cfg)) {
    EXPECT_NE(plistFor(p).find("\t<key>ForceYouTubeRestrict</key>\n\t<integer>2</integer>\n"), std::string::npos);
  }
}

TEST(ApplyBrowserPolicies, ConfigurationChangeReachesBothFiles) {
  FakeMac mac;
  ASSERT_TRUE(applyBrowserPolicies(Defaults()).ok());
  ServerConfig cfg = Defaults();
  // A negative number shows that the value is passed on as configured, without clamping. No
  // default entry holds -3, so finding it proves that the change arrived.
  cfg.Browser.YouTubeRestrict = -3;
  mac.clearCalls();
  ASSERT_TRUE(applyBrowserPolicies(cfg).ok());
  for (const char* d : {kChromeDomain, kEdgeDomain}) {
    EXPECT_NE(readAll(policyFile(d)).find("<integer>-3</integer>"), std::string::npos) << d;
  }
  // One restart serves both changed files.
  EXPECT_EQ(mac.callsOf("/usr/bin/killall").size(), 1u);
}

// Blocks the folder itself, then its parent. In both runs the error names the path that is really
// in the way: with a file at /Library the text says /Library and not the deeper folder.
TEST(ApplyBrowserPolicies, UnusableDirectoryTouchesNothing) {
  for (bool missingParent : {false, true}) {
    FakeMac mac;
    // A file where the folder (or its parent) belongs: the directory can't be made.
    const std::string blocker = missingParent ? mac.path("/Library") : mac.path("/Library/Managed Preferences");
    std::filesystem::remove_all(blocker);
    std::filesystem::create_directories(std::filesystem::path(blocker).parent_path());
    writeAll(blocker, "not a folder");
    Error err = applyBrowserPolicies(Defaults());
    EXPECT_EQ(err.text(), "mkdir " + blocker + ": not a directory");
    EXPECT_EQ(readAll(blocker), "not a folder");
    EXPECT_TRUE(mac.calls().empty());
  }
}

TEST(ApplyBrowserPolicies, AFileThatCannotBeReplacedStopsThePass) {
  FakeMac mac;
  ASSERT_TRUE(applyBrowserPolicies(Defaults()).ok());
  // A folder in the way of the Chrome file (sorted first): the rename fails.
  std::filesystem::remove(policyFile(kChromeDomain));
  // Creating "x" below the policy path turns that path itself into a folder that is not empty,
  // which a rename of a plain file can't replace.
  std::filesystem::create_directories(policyFile(kChromeDomain) + "/x");
  std::filesystem::remove(policyFile(kEdgeDomain));
  mac.clearCalls();
  Error err = applyBrowserPolicies(Defaults());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // system's own reason after the colon is left open.
  EXPECT_EQ(err.text().rfind("rename " + policyFile(kChromeDomain) + ".new: ", 0), 0u) << err.text();
  EXPECT_FALSE(std::filesystem::exists(policyFile(kChromeDomain) + ".new"));
  EXPECT_FALSE(std::filesystem::exists(policyFile(kEdgeDomain)));  // waits for the next pass
  EXPECT_TRUE(mac.calls().empty());
}

TEST(RemoveBrowserPolicies, OnlyMarkedFilesAndAlwaysTheRestart) {
  FakeMac mac;
  ASSERT_TRUE(applyBrowserPolicies(Defaults()).ok());
  // This file holds a key and value that the program itself writes for Chrome, so sharing a
  // setting is not enough to get a file deleted.
  const std::string foreign = kHead + "\t<key>IncognitoModeAvailability</key>\n\t<integer>1</integer>\n</dict>\n</plist>\n";
  writeAll(policyFile(kEdgeDomain), foreign);
  mac.clearCalls();
  removeBrowserPolicies();
  EXPECT_FALSE(std::filesystem::exists(policyFile(kChromeDomain)));
  EXPECT_EQ(readAll(policyFile(kEdgeDomain)), foreign);
  EXPECT_EQ(mac.callsOf("/usr/bin/killall"), std::vector<Args>{{"cfprefsd"}});
  removeBrowserPolicies();  // nothing to remove: the restart still happens
  // The record was not cleared between the two removals, so 2 means one restart each.
  EXPECT_EQ(mac.callsOf("/usr/bin/killall").size(), 2u);
}

TEST(WriteRootFile, ExactModeOwnerAndNoLeftovers) {
  velmo::testing::TempDir dir;
  const std::string path = dir.file("org.example.plist");
  // A umask of 077 would cut a requested 0644 down to 0600, so the check below passes only if the
  // mode is set regardless of the umask.
  const mode_t old = ::umask(077);
  Error err = writeRootFile(path, "one", 0644);
  ::umask(old);
  // Asserted only after the umask is back, because a failed ASSERT leaves the test at once and
  // later tests would inherit the strict mask.
  ASSERT_TRUE(err.ok()) << err.text();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }
  EXPECT_EQ(readAll(path), "one");
  // The second write goes over an existing file, with longer text and a narrower mode.
  ASSERT_TRUE(writeRootFile(path, "two, longer", 0600).ok());
  EXPECT_EQ(readAll(path), "two, longer");
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  // A link planted at the temporary name is not followed.
  std::filesystem::create_symlink(dir.file("elsewhere"), path + ".new");
  // The link points to a file that doesn't exist, so writing through it would create "elsewhere".
  // The call has to fail instead and leave the previous contents in place.
  EXPECT_FALSE(writeRootFile(path, "three", 0644).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));
  EXPECT_EQ(readAll(path), "two, longer");
  // A missing parent folder is an error here; it is not created on the way.
  EXPECT_FALSE(writeRootFile(dir.file("missing/x.plist"), "x", 0644).ok());
}

}  // namespace
}  // namespace velmo
