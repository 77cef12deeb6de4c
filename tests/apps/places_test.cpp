// The places an administrator installed, told by ownership, and the
// protected programs at their own paths.
#include "apps/places.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
}  // namespace velmo
