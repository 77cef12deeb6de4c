// What the app closing reads from the engine.
#include <gtest/gtest.h>

#include "policy/engine.h"

namespace velmo {
namespace {

using Programs = std::vector<std::string>;

TEST(EngineApps, ProgramsToCloseAreTheBrowsersThenEveryTurnedOffAppInOrder) {
  ServerConfig c = Defaults();
  c.Browser.BlockedPrograms = {"firefox.exe", "Brave.exe"};
  c.Apps = {{"Discord", {"Discord", "discord.exe"}, {"discord.com"}}, {"Empty", {}, {}}, {"Game", {"Discord"}, {}}};
  Engine e(c);
  EXPECT_EQ(e.ProgramsToClose(), (Programs{"firefox.exe", "Brave.exe", "Discord", "discord.exe", "Discord"}));

  // The caller's copy is its own; a new configuration shows at the next call.
  Programs copy = e.ProgramsToClose();
  copy.clear();
  EXPECT_EQ(e.ProgramsToClose().size(), 5u);
  c.Apps.clear();
  c.Browser.BlockedPrograms.clear();  // merging brings back the built-in 15
  e.SetConfig(c);
  EXPECT_EQ(e.ProgramsToClose(), Defaults().Browser.BlockedPrograms);
}

TEST(EngineApps, AllowlistOnlyInAllowModeTrimmedAndLowerCased) {
  ServerConfig c = Defaults();
  c.AllowedPrograms = {"  Safari ", "NOTES", "Velmō", "", "notes"};
  struct Case {
    std::string mode;
    bool approvedOnly;
  };
  for (const Case& k : {Case{"allow", true}, Case{"Allow", false}, Case{" allow", false}, Case{"block", false},
                        Case{"", false}}) {
    c.AppMode = k.mode;
    Engine e(c);
    auto r = e.AppAllowlist();
    EXPECT_EQ(r.approvedOnly, k.approvedOnly) << k.mode;
    if (k.approvedOnly) {
      EXPECT_EQ(r.allowed, (std::unordered_set<std::string>{"safari", "notes", "velmō", ""}));
    } else {
      EXPECT_TRUE(r.allowed.empty()) << k.mode;
    }
  }
}

}  // namespace
}  // namespace velmo
