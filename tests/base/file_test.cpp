/*
 * Exercises the file helpers in temporary directories: saving JSON by way of a neighbouring .tmp
 * file, reading up to a byte limit, and loading the pairing state. saveJSON returns an error that
 * tests true on failure, so ASSERT_FALSE around it means the save worked. The state and settings
 * tests steer the data directory through VELMO_GUARD_DIR, and loadState reads the state.json found
 * there.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/settings.h"
#include "base/state.h"
#include "support/test_support.h"

namespace velmo {
namespace {

using velmo::testing::readAll;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;

// Keeps the permission bits and drops the file type. The struct starts zeroed, so if stat fails
// the result is 0, which matches none of the expected modes.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Files, SaveJSONCreatesDirectoriesAndReplacesAtomically) {
  TempDir dir;
  ::umask(022);
  std::string path = dir.file("a/b/state.json");
  ASSERT_FALSE(saveJSON(path, Json{{"k", "v1"}}));
  EXPECT_EQ(modeOf(dir.file("a")), 0755u);
  EXPECT_EQ(modeOf(dir.file("a/b")), 0755u);
  // A umask of 022 would let 0644 through, so 0600 shows that the save itself limits the file to
  // its owner.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readAll(path), "{\n  \"k\": \"v1\"\n}");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  ASSERT_FALSE(saveJSON(path, Json{{"k", "v2"}}));
  EXPECT_EQ(readAll(path), "{\n  \"k\": \"v2\"\n}");
}

TEST(Files, ConcurrentSavesOfOnePathAlwaysLeaveOneWholeDocument) {
  TempDir dir;
  std::string path = dir.file("usage.json");
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        Json v = Json::object();
        v["writer"] = int64_t(w);
        // Each writer has its own letter and length, such as 1074 times 'c' for writer 2. Mixed or
        // leftover bytes then show up as broken JSON or a payload that does not fit its writer.
        v["payload"] = std::string(size_t(1000 + 37 * w), char('a' + w));
        EXPECT_FALSE(saveJSON(path, v));
      }
    });
  }
  for (auto& t : writers) t.join();
  auto v = parseJSON(readAll(path));
  ASSERT_TRUE(v.ok());
  // Which writer saves last is not fixed, so the document names its writer and the payload is
  // checked against that.
  int64_t w = (*v)["writer"].get<int64_t>();
  EXPECT_EQ((*v)["payload"].get<std::string>(), std::string(size_t(1000 + 37 * w), char('a' + w)));
}

TEST(Files, FailedWriteLeavesThePreviousFile) {
  TempDir dir;
  std::string path = dir.file("config.json");
  ASSERT_FALSE(saveJSON(path, Json{{"k", "old"}}));
  // A directory where the temporary file must go makes the write fail, even for root.
  std::filesystem::create_directory(path + ".tmp");
  // The save must report the failure and leave the target untouched, so the old document is still
  // whole.
  EXPECT_TRUE(saveJSON(path, Json{{"k", "new"}}));
  EXPECT_EQ(readAll(path), "{\n  \"k\": \"old\"\n}");
}

TEST(Files, ReadFileHonoursItsLimitAndReportsMissingFiles) {
  TempDir dir;
  velmo::testing::writeAll(dir.file("f"), "0123456789");
  // Reaching the limit is not an error: the first 4 of the 10 bytes come back.
  auto r = readFile(dir.file("f"), 4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "0123");
  auto missing = readFile(dir.file("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos);
}

// Covers a missing file, a file without a token, broken JSON and a full round trip. The first two
// give different error texts, so a caller can tell them apart.
TEST(State, NotPairedUnlessATokenIsStored) {
  TempDir dir;
  ScopedEnv env("VELMO_GUARD_DIR", dir.path());
  auto none = loadState();
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().text().find("no such file or directory"), std::string::npos);

  velmo::testing::writeAll(dir.file("state.json"), R"({"deviceToken":"","deviceId":"d1","account":"a@b"})");
  auto empty = loadState();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "not paired");

  velmo::testing::writeAll(dir.file("state.json"), "{");
  EXPECT_FALSE(loadState().ok());

  State s;
  s.DeviceToken = "tok";
  s.Account = "parent@example.com";
  s.PairedAt = Time{std::chrono::seconds(1700000000)};
  ASSERT_FALSE(saveJSON(statePath(), toJSON(s)));
  auto back = loadState();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->DeviceToken, "tok");
  EXPECT_EQ(back->Account, "parent@example.com");
  EXPECT_EQ(back->PairedAt, s.PairedAt);
}

TEST(Settings, DataDirFollowsTheEnvironment) {
  {
    // The block ends this override before the next one starts, so the two never nest.
    ScopedEnv env("VELMO_GUARD_DIR", "");
    EXPECT_EQ(dataDir(), "/Library/Application Support/Velmo Guard/data");
  }
  ScopedEnv env("VELMO_GUARD_DIR", "/tmp/x y");
  EXPECT_EQ(dataDir(), "/tmp/x y");
  EXPECT_EQ(statePath(), "/tmp/x y/state.json");
  EXPECT_EQ(listsDir(), "/tmp/x y/lists");
}

}  // namespace
}  // namespace velmo
