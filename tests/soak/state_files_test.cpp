// State files survive the worst moments: the process killed with SIGKILL in
// the middle of a save, and the data directory's file system full. Every
// state file must stay whole JSON, holding either the old or the new record.
//
// VELMO_SOAK_ROUNDS sets how many kills each kill test makes (by hand, e.g. 200).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "support/fake_doh.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/service_env.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int rounds(int byDefault) {
  const char* s = std::getenv("VELMO_SOAK_ROUNDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : byDefault;
}

// Every *.json file in `dir` parses; returns the names of those that do not.
std::vector<std::string> damagedJSON(const std::string& dir) {
  std::vector<std::string> bad;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".json") continue;
    if (!parseJSON(velmo::testing::readAll(e.path().string())).ok()) bad.push_back(e.path().filename().string());
  }
  return bad;
}

bool anyTemporary(const std::string& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") return true;
  }
  return false;
}

// `n` block verdicts valid for a year, as the program stores them.
std::string verdicts(int n) {
  Json v = Json::object();
  for (int i = 0; i < n; ++i) v["site" + std::to_string(i) + ".example"] = Json{{"b", true}, {"u", "2027-12-16T00:00:00Z"}};
  return v.dump();
}

size_t verdictCount(const std::string& path) {
  auto v = parseJSON(velmo::testing::readAll(path));
  return v.ok() && v->is_object() ? v->size() : 0;
}

TEST(StateFiles, AtomicWritesKilledMidwayLeaveAWholeFile) {
  // A child rewrites one file as fast as it can; it is killed at random times
  // and the file must hold one whole generation every time.
  velmo::testing::TempDir dir;
  std::string path = dir.file("record.json");
  ASSERT_FALSE(writeFileAtomic(path, R"({"generation":0,"pad":""})", 0644, false));
  std::mt19937 rng(7);
  int midway = 0;
  const int n = rounds(40);
  for (int round = 0; round < n; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string pad(256 * 1024, 'x');
      for (int gen = 1;; ++gen) {
        Json j = Json{{"generation", gen}, {"pad", pad}};
        (void)writeFileAtomic(path, j.dump(), 0644, false);
      }
    }
    // Once the child is writing, kill it at a random moment.
    for (int i = 0; i < 2000 && !fs::exists(path + ".tmp"); ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    midway += fs::exists(path + ".tmp");
    auto record = parseJSON(velmo::testing::readAll(path));
    ASSERT_TRUE(record.ok()) << "round " << round;
    EXPECT_TRUE(record->contains("generation"));
  }
  // Nearly every kill lands inside a write (the temporary file is there).
  EXPECT_GT(midway, 0);
  std::printf("%d kills, %d of them in the middle of a write\n", n, midway);
}

// The program paired with a test cloud service that blocks every site it is
// asked about: each new site queried becomes a verdict, so the program has
// verdicts to save when it stops.
class ServiceStateFiles : public ::testing::Test {
 protected:
  ServiceStateFiles()
      : cloud_([this](httplib::Server& s) {
          s.Post("/functions/v1/filter-domain", [this](const httplib::Request& req, httplib::Response& res) {
            Json v = Json::array();
            auto body = nlohmann::json::parse(req.body);
            if (body["action"] == "config") {
              // The configuration pull gets the loopback configuration back.
              res.set_content(velmo::testing::readAll(dir_ + "/config.json"), "application/json");
              return;
            }
            for (auto& site : body["sites"]) {
              v.push_back({{"site", site}, {"action", "block"}, {"ttlSeconds", 86400}});
            }
            res.set_content(Json{{"verdicts", v}}.dump(), "application/json");
          });
        }),
        port_(velmo::testing::freePort()) {}

  // Lists from `lists`, else from a closed port.
  void prepare(const std::string& dir, Json lists = Json::array()) {
    dir_ = dir;
    if (lists.empty()) {
      for (const char* cat : {"adult", "bypass"}) {
        lists.push_back(Json{{"category", cat}, {"url", std::string("https://127.0.0.1:9/") + cat + ".txt"}});
      }
    }
    Json cfg = velmo::testing::loopbackConfig(doh_.url(), std::move(lists));
    cfg["checkUnknown"] = true;
    velmo::testing::writeAll(dir + "/config.json", cfg.dump());
    velmo::testing::writeAll(dir + "/state.json", R"({"deviceToken":"device-token","deviceId":"d1"})");
    velmo::testing::writeAll(dir + "/verdicts.json", verdicts(kVerdicts));
    velmo::testing::writeAll(dir + "/usage.json", R"({"day":"2026-12-15","minutes":7,"lastMinute":29425560})");
  }

  std::unique_ptr<velmo::testing::Process> start() {
    return std::make_unique<velmo::testing::Process>(
        std::vector<std::string>{velmo::testing::binaryPath(), "run", "-listen", "127.0.0.1:" + std::to_string(port_)},
        velmo::testing::loopbackEnv(dir_, "https://doh.test:9/dns-query", cloud_.url("/functions/v1/")));
  }

  // Asks for a site nobody has decided about and waits for its verdict.
  bool newVerdict(const std::string& site) {
    doh_.set(site, {"192.0.2.50"});
    velmo::testing::dig(port_, site, "A");
    return velmo::testing::digUntil(port_, site, site + ". 60 IN A 0.0.0.0");
  }

  static constexpr int kVerdicts = 20000;
  velmo::testing::FakeDoH doh_;
  velmo::testing::HttpsServer cloud_;
  std::string dir_;
  int port_;
};

TEST_F(ServiceStateFiles, KilledWhileSavingOnStopLeavesWholeFiles) {
  velmo::testing::TempDir data;
  prepare(data.path());

  // How long a stop with verdicts to save takes here.
  auto p = start();
  ASSERT_TRUE(p->waitFor("filtering on", 15s)) << p->output();
  ASSERT_TRUE(newVerdict("first.example")) << p->output();
  auto t0 = std::chrono::steady_clock::now();
  p->signal(SIGTERM);
  ASSERT_EQ(p->wait(15s), 0) << p->output();
  auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  size_t saved = verdictCount(data.file("verdicts.json"));
  EXPECT_EQ(saved, size_t(kVerdicts) + 1);

  std::mt19937 rng(11);
  int midway = 0;
  const int n = rounds(6);
  for (int round = 0; round < n; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto q = start();
    ASSERT_TRUE(q->waitFor("filtering on", 15s)) << q->output();
    ASSERT_TRUE(newVerdict("round" + std::to_string(round) + ".example")) << q->output();
    q->signal(SIGTERM);
    // Even rounds aim at the save (kill as soon as the verdicts' temporary
    // file shows), odd rounds at a random moment of the stop.
    auto aim = std::chrono::steady_clock::now() +
               (round % 2 ? std::chrono::milliseconds(std::uniform_int_distribution<long>(0, stopMs)(rng))
                          : std::chrono::milliseconds(5000));
    while (std::chrono::steady_clock::now() < aim && !fs::exists(data.file("verdicts.json.tmp"))) {
      std::this_thread::sleep_for(20us);
    }
    q->signal(SIGKILL);
    q->wait(5s);
    midway += anyTemporary(data.path());
    EXPECT_EQ(damagedJSON(data.path()), std::vector<std::string>{});
    // The old record or the new one, never less.
    size_t now = verdictCount(data.file("verdicts.json"));
    EXPECT_TRUE(now == saved || now == saved + 1) << now << " verdicts after " << saved;
    saved = now;
  }
  std::printf("a stop takes %lld ms; %d kills, %d of them during the save\n", static_cast<long long>(stopMs), n,
              midway);
  EXPECT_GT(midway, 0) << "no kill landed inside a save";

  // A temporary file left by a kill does not stand in the way of the next run.
  auto last = start();
  ASSERT_TRUE(last->waitFor("filtering on", 15s)) << last->output();
  ASSERT_TRUE(newVerdict("last.example")) << last->output();
  last->signal(SIGTERM);
  EXPECT_EQ(last->wait(15s), 0) << last->output();
  EXPECT_EQ(damagedJSON(data.path()), std::vector<std::string>{});
  EXPECT_EQ(verdictCount(data.file("verdicts.json")), saved + 1);
  EXPECT_FALSE(anyTemporary(data.path()));
}

// A small file system of its own for the data directory, unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes a filler file until the file system has no room left.
  void fill() {
    FILE* f = std::fopen((dir_ + "/filler").c_str(), "w");
    std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::clearerr(f);
    while (std::fputc('f', f) != EOF && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  void free() { fs::remove(dir_ + "/filler"); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(ServiceStateFiles, FullDiskKeepsTheOldFilesWholeAndTheFilterAnswering) {
  velmo::testing::TempDir data;
  SmallDisk disk(data.path());
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root with CAP_SYS_ADMIN)";

  // The list source offers a fresh list bigger than the room left.
  std::string bigList;
  for (int i = 0; i < 100000; ++i) bigList += "new" + std::to_string(i) + ".example\n";
  velmo::testing::HttpsServer lists([&](httplib::Server& s) {
    s.Get("/adult.txt", [&](const httplib::Request&, httplib::Response& res) { res.set_content(bigList, "text/plain"); });
  });
  prepare(data.path(), Json::array({Json{{"category", "adult"}, {"url", lists.url("/adult.txt")}},
                                    Json{{"category", "bypass"}, {"url", "https://127.0.0.1:9/bypass.txt"}}}));
  fs::create_directories(data.file("lists"));
  velmo::testing::writeAll(data.file("lists/adult.txt"), "old-listed.example\n");
  velmo::testing::setAge(data.file("lists/adult.txt"), 25h);  // old: downloaded again at start
  const std::string oldVerdicts = velmo::testing::readAll(data.file("verdicts.json"));
  const std::string oldUsage = velmo::testing::readAll(data.file("usage.json"));
  disk.fill();

  auto p = start();
  ASSERT_TRUE(p->waitFor("filtering on", 15s)) << p->output();
  // The download could not be stored.
  EXPECT_TRUE(p->waitFor("list adult:", 15s)) << p->output();
  EXPECT_NE(p->output().find("no space left on device"), std::string::npos) << p->output();
  EXPECT_EQ(velmo::testing::dig(port_, "old-listed.example", "A").answers,
            std::vector<std::string>{"old-listed.example. 60 IN A 0.0.0.0"});
  EXPECT_EQ(velmo::testing::dig(port_, "guard.velmo.invalid", "TXT").answers.size(), 1u);
  EXPECT_TRUE(newVerdict("unsaved.example")) << p->output();  // a change the stop cannot save
  p->signal(SIGTERM);
  EXPECT_GE(p->wait(15s), 0) << p->output();  // it ends; the failed saves are logged

  EXPECT_EQ(damagedJSON(data.path()), std::vector<std::string>{});
  EXPECT_EQ(velmo::testing::readAll(data.file("verdicts.json")), oldVerdicts);
  EXPECT_EQ(velmo::testing::readAll(data.file("usage.json")), oldUsage);
  EXPECT_EQ(velmo::testing::readAll(data.file("lists/adult.txt")), "old-listed.example\n");
  EXPECT_FALSE(anyTemporary(data.path())) << "a failed save must not leave its temporary file";

  // With room again, the next run downloads the list and saves its state.
  disk.free();
  auto q = start();
  ASSERT_TRUE(q->waitFor("filtering on", 15s)) << q->output();
  EXPECT_TRUE(velmo::testing::digUntil(port_, "new5.example", "new5.example. 60 IN A 0.0.0.0")) << q->output();
  EXPECT_TRUE(newVerdict("saved.example")) << q->output();
  q->signal(SIGTERM);
  EXPECT_EQ(q->wait(15s), 0) << q->output();
  EXPECT_EQ(damagedJSON(data.path()), std::vector<std::string>{});
  auto saved = parseJSON(velmo::testing::readAll(data.file("verdicts.json")));
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->contains("saved.example"));
  EXPECT_GT(saved->size(), size_t(kVerdicts));
}

}  // namespace
}  // namespace velmo
