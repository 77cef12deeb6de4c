// The filter run in this process against fake Mac tools: what a tool it
// starts can see, and how a stop ends it while a tool hangs.
#include "service/filter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "base/run.h"
#include "support/process.h"
#include "support/test_support.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::hm;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;

// A filter whose configuration makes it offline now, so that its first time
// check flushes the DNS caches with the (fake) dscacheutil given.
class FilterRunTest : public ::testing::Test {
 protected:
  void startWith(const std::string& dscacheutil) {
    tool("/usr/bin/dscacheutil", dscacheutil);
    tool("/usr/bin/killall", "exit 0\n");
    std::time_t now = std::time(nullptr);
    velmo::testing::writeAll(data_.file("config.json"),
                             R"({"lists":[{"category":"adult","url":"https://127.0.0.1:9/a.txt"},)"
                             R"({"category":"bypass","url":"https://127.0.0.1:9/b.txt"}],)"
                             R"("upstream":{"url":"https://127.0.0.1:9/dns-query","bootstrap":["127.0.0.1"]},)"
                             R"("checkUnknown":false,"time":{"offlineFrom":")" +
                                 hm(now - 3600) + R"(","offlineTo":")" + hm(now + 3600) +
                                 R"(","timeZone":"UTC"}})");
    port_ = velmo::testing::freePort();
    thread_ = std::thread([this] {
      done_.set_value(runFilter(stop_.get_token(), {"127.0.0.1:" + std::to_string(port_)}));
    });
  }

  ~FilterRunTest() override {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    allowToolsAgain();
  }

  void tool(const std::string& path, const std::string& body) {
    std::string full = root_.path() + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    velmo::testing::writeAll(full, "#!/bin/sh\n" + body);
    ::chmod(full.c_str(), 0755);
  }

  // Waits for a file the fake tool writes; its contents, or "" after 15 s.
  std::string waitForFile(const std::string& name) {
    for (int i = 0; i < 1500; ++i) {
      std::string text = velmo::testing::readAll(root_.file(name));
      if (!text.empty() && text.back() == '\n') return text;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  TempDir data_, root_;
  ScopedEnv dir_{"VELMO_GUARD_DIR", data_.path()};
  ScopedEnv system_{"VELMO_GUARD_SYSTEM_ROOT", root_.path()};
  ScopedEnv fallback_{"VELMO_GUARD_FALLBACK_URL", "https://127.0.0.1:9/dns-query"};
  ScopedEnv fallbackBootstrap_{"VELMO_GUARD_FALLBACK_BOOTSTRAP", "127.0.0.1"};
  ScopedEnv api_{"VELMO_GUARD_API_URL", "https://127.0.0.1:9/functions/v1/"};
  int port_ = 0;
  StopSource stop_;
  std::promise<Error> done_;
  std::future<Error> result_ = done_.get_future();
  std::thread thread_;
};

TEST_F(FilterRunTest, AToolSeesNoneOfTheServicesSockets) {
  // The tool waits until the test holds a DNS-over-TCP connection open, then
  // lists its own descriptors.
  startWith("i=0; while [ ! -e " + root_.file("go") + " ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done\n" +
            "{ ls -l /proc/$$/fd; echo listed; } > " + root_.file("fds.tmp") + "\nmv " + root_.file("fds.tmp") +
            " " + root_.file("fds") + "\n");
  int conn = -1;
  for (int i = 0; i < 500 && conn < 0; ++i) {
    conn = velmo::testing::loopbackConnect(port_);
    if (conn < 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(conn, 0) << "the filter never listened";
  std::this_thread::sleep_for(200ms);  // accepted by now
  velmo::testing::writeAll(root_.file("go"), "");
  std::string fds = waitForFile("fds");
  ::close(conn);
  ASSERT_NE(fds.find("listed"), std::string::npos) << fds;
  // Listeners (UDP and TCP), the accepted connection, the loop's own
  // descriptors: none of them may reach the tool.
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("anon_inode:"), std::string::npos) << fds;
  stop_.request_stop();
  ASSERT_EQ(result_.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result_.get());
}

TEST_F(FilterRunTest, AStopEndsAHungToolAndTheService) {
  startWith("echo $$ > " + root_.file("tool.pid") + "\nsleep 30\n");
  std::string pid = waitForFile("tool.pid");
  ASSERT_FALSE(pid.empty()) << "the time check never ran the tool";
  pid.pop_back();
  auto start = std::chrono::steady_clock::now();
  stop_.request_stop();
  ASSERT_EQ(result_.wait_for(5s), std::future_status::ready) << "the stop waited for the hung tool";
  EXPECT_FALSE(result_.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The tool is gone (reaped, not left as a zombie).
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid));
}

}  // namespace
}  // namespace velmo
