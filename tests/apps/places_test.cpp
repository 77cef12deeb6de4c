// The places an administrator installed, told by ownership, and the
// protected programs at their own paths.
#include "apps/places.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "support/fakemac.h"
#include "support/mac_apps.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using velmo::testing::FakeMac;
using velmo::testing::MacApps;

constexpr uid_t kKid = 501;

TEST(AdminPlaces, OnlySystemFoldersNoStandardAccountCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  FakeMac mac;
  MacApps apps(mac);
  auto own = [&](const std::string& macPath, uid_t uid, gid_t gid) {
    ASSERT_EQ(::chown(mac.path(macPath).c_str(), uid, gid), 0) << macPath;
  };
  auto mode = [&](const std::string& macPath, fs::perms p) { fs::permissions(mac.path(macPath), p); };
  for (const char* p : {"/Applications/Notes.app/Contents/MacOS/Notes", "/Applications/Games/Raft.app/Contents/MacOS/Raft",
                        "/Applications/Shared/Raft.app/Contents/MacOS/Raft", "/Applications/Open.app/Contents/MacOS/Open",
                        "/Library/Caches/x/Raft.app/Contents/MacOS/Raft", "/usr/local/bin/tool",
                        "/System/Volumes/Data/Applications/Notes.app/Contents/MacOS/Notes",
                        "/System/Applications/System Settings.app/Contents/MacOS/System Settings",
                        "/Applications/System Settings.app/Contents/MacOS/System Settings",
                        "/Users/kid/System Settings.app/Contents/MacOS/System Settings",
                        "/Library/Application Support/Velmo Guard/velmo-guard", "/usr/local/bin/velmo-guard",
                        "/Users/Shared/Raft.app/Contents/MacOS/Raft", "/Volumes/Stick/Raft.app/Contents/MacOS/Raft"}) {
    apps.program(p);
  }
  own("/Applications/Games", kKid, kKid);  // a folder given to the child
  own("/Applications/Shared", 0, 20);      // root's, but everyone's group may write
  mode("/Applications/Shared", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                   fs::perms::others_exec);
  mode("/Applications/Open.app/Contents/MacOS/Open", fs::perms::all);  // anyone may replace the program
  mode("/Library/Caches", fs::perms::all | fs::perms::sticky_bit);
  own("/Library/Caches/x", kKid, kKid);

  AdminPlaces admin;
  struct Case {
    const char* path;
    bool admin;
  };
  for (const Case& c : {
           Case{"/Applications/Notes.app/Contents/MacOS/Notes", true},
           Case{"/usr/local/bin/tool", true},
           Case{"/System/Volumes/Data/Applications/Notes.app/Contents/MacOS/Notes", true},
           Case{"/Applications/Games/Raft.app/Contents/MacOS/Raft", false},
           Case{"/Applications/Shared/Raft.app/Contents/MacOS/Raft", false},
           Case{"/Applications/Open.app/Contents/MacOS/Open", false},
           Case{"/Library/Caches/x/Raft.app/Contents/MacOS/Raft", false},
           Case{"/Users/Shared/Raft.app/Contents/MacOS/Raft", false},
           Case{"/Volumes/Stick/Raft.app/Contents/MacOS/Raft", false},
           Case{"/Applications/Missing.app/Contents/MacOS/Missing", false},
           Case{"relative/Applications/x", false},
       }) {
    EXPECT_EQ(admin.contains(c.path), c.admin) << c.path;
  }

  // The protected names protect only at their own paths.
  for (const Case& c : {
           Case{"/System/Applications/System Settings.app/Contents/MacOS/System Settings", true},
           Case{"/Library/Application Support/Velmo Guard/velmo-guard", true},
           Case{"/Applications/System Settings.app/Contents/MacOS/System Settings", false},
           Case{"/Users/kid/System Settings.app/Contents/MacOS/System Settings", false},
           Case{"/usr/local/bin/velmo-guard", false},
       }) {
    EXPECT_EQ(protectedAt(c.path, admin), c.admin) << c.path;
  }
  EXPECT_TRUE(protectedBundle("/System/Applications/System Settings.app", admin));
  EXPECT_FALSE(protectedBundle("/Applications/System Settings.app", admin));
}

// A later pass over the same files walks no path: the answer is remembered
// while the file stays the same, and a file replaced, written or given other
// permissions is walked again at once.
TEST(AdminPlaces, RemembersEachFileWhileItStaysTheSame) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  FakeMac mac;
  MacApps apps(mac);
  const std::string notes = "/Applications/Notes.app/Contents/MacOS/Notes";
  const std::string tool = "/usr/local/bin/tool";
  apps.program(notes);
  apps.program(tool);
  forgetAdminPlaces();

  const uint64_t before = adminPlaceWalks();
  {
    AdminPlaces pass;
    EXPECT_TRUE(pass.contains(notes));
    EXPECT_TRUE(pass.contains(tool));
    EXPECT_FALSE(pass.contains("/Applications/Missing.app/Contents/MacOS/Missing"));
  }
  EXPECT_EQ(adminPlaceWalks(), before + 2);
  for (int i = 0; i < 3; ++i) {
    AdminPlaces pass;
    EXPECT_TRUE(pass.contains(notes));
    EXPECT_TRUE(pass.contains(tool));
  }
  EXPECT_EQ(adminPlaceWalks(), before + 2) << "a pass over unchanged files walked a path";

  struct Change {
    const char* what;
    std::function<void()> make;
    bool admin;
  };
  for (const Change& c : std::vector<Change>{
           {"made writable by anyone", [&] { fs::permissions(mac.path(notes), fs::perms::all); }, false},
           {"made the administrator's again",
            [&] {
              fs::permissions(mac.path(notes), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec);
            },
            true},
           {"given to the child", [&] { ASSERT_EQ(::chown(mac.path(notes).c_str(), kKid, kKid), 0); }, false},
           {"replaced by the administrator's new file",
            [&] {
              apps.program(notes + ".new");
              fs::rename(mac.path(notes + ".new"), mac.path(notes));
            },
            true},
       }) {
    const uint64_t walks = adminPlaceWalks();
    AdminPlaces pass;
    c.make();
    EXPECT_EQ(pass.contains(notes), c.admin) << c.what;
    EXPECT_EQ(adminPlaceWalks(), walks + 1) << c.what;
  }

  // A folder opened to others counts once what was remembered is forgotten
  // (at most kPlacesRecheck later in a running service).
  fs::permissions(mac.path("/usr/local/bin"), fs::perms::all);
  forgetAdminPlaces();
  EXPECT_FALSE(AdminPlaces().contains(tool));
}

}  // namespace
}  // namespace velmo
