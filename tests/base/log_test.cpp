/*
 * Sends messages through the logger and checks where they end up: in a file, whose line format and
 * permissions are compared, or in a capture object that can be searched.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "support/test_support.h"

namespace velmo {
namespace {

TEST(Log, FileLinesCarryZeroPaddedLocalTime) {
  velmo::testing::TempDir dir;
  std::string path = dir.file("guard.log");
  ASSERT_TRUE(logToFile(path));
  logf("list {}: {}", "adult", "download answered 404");
  // Points the logger away from the file, so that later tests do not write into this directory.
  logToStderr();
  std::string text = velmo::testing::readAll(path);
  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} list adult: download answered 404\n$)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  struct stat st{};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, CaptureSeesMessages) {
  LogCapture cap;
  logf("recovered: {}", "boom");
  EXPECT_TRUE(cap.contains("recovered: boom"));
  EXPECT_EQ(cap.count("recovered"), 1u);
}

}  // namespace
}  // namespace velmo
