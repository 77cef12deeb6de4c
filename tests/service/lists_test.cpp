/*
 * Checks how block lists get from their source to a file on disk and into the engine. A local
 * HTTPS server hands out the bodies a test has set and counts the requests, and a fake DoH server
 * resolves its name to loopback. A test usually serves files, configures categories, calls
 * `refreshLists` and then looks at the engine's decisions, the files and the counts. For
 * overlapping downloads it holds a file first, starts a refresh on another thread, waits for the
 * request, changes the configuration and then releases the file.
 */
#include "service/lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <ctime>
#include <filesystem>
#include <optional>

#include "base/log.h"
#include "base/settings.h"
#include "dns/server.h"
#include "policy/domainset.h"
#include "service/filter.h"
#include "support/fake_doh.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeDoH;
using velmo::testing::HttpsServer;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;
using velmo::testing::TrustTestCA;

// The line of 120 '#' adds no name but makes the body long enough, as 50 bytes are refused as too
// small. For "adult.example" the body is 7 + 14 + 121 = 142 bytes.
std::string validList(const std::string& name) { return "# list\n" + name + "\n" + std::string(120, '#') + "\n"; }

class ListsTest : public ::testing::Test {
 protected:
  ListsTest()
      : server_([this](httplib::Server& s) {
          s.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock g(mu_);
            // Counted before the wait below, so `waitForRequest` sees a request that is still
            // held. The wait gives up `mu_`, so other files are served meanwhile.
            ++hits_[req.matches[1]];
            changed_.notify_all();
            // A held file is answered only once the test lets it go.
            changed_.wait(g, [&] { return held_ != req.matches[1]; });
            auto it = bodies_.find(req.matches[1]);
            if (it == bodies_.end()) {
              res.status = 404;
              return;
            }
            res.set_content(it->second, "text/plain");
          });
        }),
        engine_(ServerConfig{}) {
    doh_.set("lists.test", {"127.0.0.1"});
    // `f_` keeps plain pointers to `engine_` and the io context. Both are declared before it and
    // so outlive it.
    f_.engine = &engine_;
    f_.io = &io_.context();
    f_.setUpstream(doh_.url(), {"127.0.0.1"});
  }
  // A handler still waiting for a held file would never return, so it is let go before `server_`
  // is destroyed. `f_.doh` is then dropped under the filter's lock, while `io_` and `doh_` still
  // exist.
  ~ListsTest() override {
    release();
    std::lock_guard g(f_.mu);
    f_.doh.reset();
  }

  // Holds one file at a time; a second call replaces the first name. Call it before the request
  // can arrive, or the answer may already be gone.
  void hold(const std::string& file) {
    std::lock_guard g(mu_);
    held_ = file;
  }
  void release() {
    std::lock_guard g(mu_);
    held_.clear();
    changed_.notify_all();
  }
  // Looks at the count since the fixture was made, so it returns at once if the file was ever
  // asked for. It has no time limit.
  void waitForRequest(const std::string& file) {
    std::unique_lock g(mu_);
    changed_.wait(g, [&] { return hits_[file] > 0; });
  }

  // Takes pairs of category and file name. Each call builds a whole new configuration, so
  // categories from an earlier call are gone; the lists themselves are neither fetched nor loaded
  // here.
  void configure(std::vector<std::pair<std::string, std::string>> sources) {
    ServerConfig c;
    for (auto& [cat, file] : sources) c.Lists.push_back({cat, server_.url("/" + file, "lists.test")});
    c.Upstream = {doh_.url(), {"127.0.0.1"}};
    engine_.SetConfig(c);
  }
  void serve(const std::string& file, std::string body) {
    std::lock_guard g(mu_);
    bodies_[file] = std::move(body);
  }
  int hits(const std::string& file) {
    std::lock_guard g(mu_);
    return hits_[file];
  }
  bool blocks(const std::string& name) { return engine_.Decide(name).action == Action::Block; }

  TempDir data_;
  ScopedEnv dir_{"VELMO_GUARD_DIR", data_.path()};
  TrustTestCA trust_;
  FakeDoH doh_;
  // Sends the fallback to the same fake server, so a lookup that ends up there stays on loopback
  // too. `doh_` has to be declared first for its address.
  ScopedEnv fb_{"VELMO_GUARD_FALLBACK_URL", doh_.url()};
  ScopedEnv fbb_{"VELMO_GUARD_FALLBACK_BOOTSTRAP", "127.0.0.1"};
  std::mutex mu_;
  std::condition_variable changed_;
  std::string held_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> hits_;
  // Declared after the lock, the condition and the maps its handler uses, so it starts after them
  // and is destroyed before them.
  HttpsServer server_;
  Engine engine_;
  dns::IoRunner io_{2};
  Filter f_;
};

// The category becomes part of a file name, so path characters, dots, spaces and capitals are
// refused. The longest good name has 40 characters, the last bad one 41.
TEST(ListCategories, OnlySafeNamesAreUsed) {
  for (const char* ok : {"adult", "no-safe-search", "a", "0-9", "abcdefghijabcdefghijabcdefghijabcdefghij"}) {
    EXPECT_TRUE(validCategory(ok)) << ok;
  }
  for (const char* bad : {"", "Adult", "../etc", "a/b", "a.b", "a b", "abcdefghijabcdefghijabcdefghijabcdefghijk"}) {
    EXPECT_FALSE(validCategory(bad)) << bad;
  }
}

TEST_F(ListsTest, DownloadsLoadsAndSkipsBadCategories) {
  serve("adult.txt", validList("adult.example"));
  serve("evil.txt", validList("evil.example"));
  configure({{"adult", "adult.txt"}, {"../evil", "evil.txt"}, {"Gambling", "evil.txt"}});
  refreshLists(f_, {}, false);
  EXPECT_TRUE(blocks("www.adult.example"));
  // Both bad categories point at this file, so no request means they were dropped before any
  // download, not after it.
  EXPECT_EQ(hits("evil.txt"), 0);
  EXPECT_EQ(velmo::testing::readAll(listFile("adult")), validList("adult.example"));
  EXPECT_FALSE(std::filesystem::exists(listFile("adult") + ".tmp"));
  EXPECT_EQ(engine_.ListSizes(), (std::map<std::string, int64_t>{{"adult", 1}}));
}

TEST_F(ListsTest, FreshLoadedListsAreNotDownloadedAgainUnlessForced) {
  serve("adult.txt", validList("new.example"));
  configure({{"adult", "adult.txt"}});
  std::filesystem::create_directories(listsDir());
  velmo::testing::writeAll(listFile("adult"), validList("old.example"));
  // Without this record the file would be loaded but also downloaded, however fresh it is.
  velmo::testing::writeAll(listSourceFile("adult"), server_.url("/adult.txt", "lists.test"));

  velmo::testing::setAge(listFile("adult"), 23h);  // fresh, and not loaded yet: loaded from disk, no download
  refreshLists(f_, {}, false);
  EXPECT_EQ(hits("adult.txt"), 0);
  EXPECT_TRUE(blocks("old.example"));

  refreshLists(f_, {}, true);  // forced
  EXPECT_EQ(hits("adult.txt"), 1);
  EXPECT_TRUE(blocks("new.example"));
  EXPECT_FALSE(blocks("old.example"));

  // The forced download gave the file a new time, so it is aged again. 23 hours passed as fresh
  // and 25 do not: the limit lies between them.
  velmo::testing::setAge(listFile("adult"), 25h);  // stale
  refreshLists(f_, {}, false);
  EXPECT_EQ(hits("adult.txt"), 2);
}

// The old list must survive each failure. The 50-byte body is 49 letters and a newline. The
// comment-only one is long enough but names nothing. The last is 10 bytes over 64 MiB (67108864),
// yet the message says 67108865: reading stops one byte past the limit instead of taking in the
// rest.
TEST_F(ListsTest, FailedDownloadsKeepTheOldListAndLogOneLine) {
  struct Case {
    std::string body;  // empty: not served (404)
    std::string message;
  } cases[] = {
      {"", "list adult: download answered 404"},
      {std::string(49, 'a') + "\n", "list adult: list size 50 out of range"},
      {"# only\n# comments\n" + std::string(200, '#') + "\n", "list adult: list had no names"},
      {std::string((64 << 20) + 10, '#'), "list adult: list size 67108865 out of range"},
  };
  configure({{"adult", "adult.txt"}});
  std::filesystem::create_directories(listsDir());
  for (const auto& c : cases) {
    velmo::testing::writeAll(listFile("adult"), validList("old.example"));
    // At 48 hours the file is stale, so the unforced refresh really tries the download.
    velmo::testing::setAge(listFile("adult"), 48h);
    {
      // Takes away the body of the case before, so that a case without one gets a 404.
      std::lock_guard g(mu_);
      bodies_.erase("adult.txt");
    }
    if (!c.body.empty()) serve("adult.txt", c.body);
    LogCapture log;
    refreshLists(f_, {}, false);
    EXPECT_EQ(log.count("list adult: "), 1u) << c.message;
    EXPECT_TRUE(log.contains(c.message)) << (log.lines().empty() ? "" : log.lines()[0]);
    EXPECT_EQ(velmo::testing::readAll(listFile("adult")), validList("old.example"));
    EXPECT_FALSE(std::filesystem::exists(listFile("adult") + ".tmp"));
  }
}

TEST_F(ListsTest, OverlappingRefreshesNeverShareATemporaryFile) {
  serve("adult.txt", validList("adult.example"));
  configure({{"adult", "adult.txt"}});
  std::vector<std::thread> ts;
  // All four are forced, so none can skip its download because another has just finished. With a
  // shared temporary file, one could rename or truncate what another was still writing.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { refreshLists(f_, {}, true); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(velmo::testing::readAll(listFile("adult")), validList("adult.example"));
  EXPECT_TRUE(blocks("adult.example"));
}

// The hourly refresh is in the middle of a slow download when the
// configuration drops that category and adds another: the new list is
// fetched and in force without waiting for the slow download, and the slow
// one, when it ends, is not installed for a category no longer configured.
TEST_F(ListsTest, ConfigurationChangesNeverWaitForOrGetUndoneByAnOlderDownload) {
  serve("slow.txt", validList("slow.example"));
  serve("fast.txt", validList("fast.example"));
  configure({{"slow", "slow.txt"}});
  // Held before the refresh starts, or the download could be over before the configuration
  // changes.
  hold("slow.txt");
  auto hourly = std::async(std::launch::async, [&] { refreshLists(f_, {}, false); });
  // The request shows that the hourly refresh has already taken up the old configuration; only
  // then is it replaced.
  waitForRequest("slow.txt");

  configure({{"fast", "fast.txt"}});
  auto forced = std::async(std::launch::async, [&] { refreshLists(f_, {}, true); });
  ASSERT_EQ(forced.wait_for(20s), std::future_status::ready) << "the forced refresh waited for the slow download";
  EXPECT_TRUE(blocks("fast.example"));
  // The slow download must still be running here, or the check above would prove nothing about
  // waiting.
  EXPECT_EQ(hourly.wait_for(0s), std::future_status::timeout);

  release();
  hourly.get();
  EXPECT_FALSE(blocks("slow.example"));
  // The sizes show that "slow" is not loaded at all, where the check above covers only one name.
  EXPECT_EQ(engine_.ListSizes(), (std::map<std::string, int64_t>{{"fast", 1}}));
}

// A source whose URL changed while its old download ran keeps the new list.
TEST_F(ListsTest, ADownloadFromAReplacedSourceIsThrownAway) {
  serve("old.txt", validList("old.example"));
  serve("new.txt", validList("new.example"));
  configure({{"adult", "old.txt"}});
  hold("old.txt");
  auto hourly = std::async(std::launch::async, [&] { refreshLists(f_, {}, false); });
  waitForRequest("old.txt");
  configure({{"adult", "new.txt"}});
  // Runs to its end while the old download is still held, so the old body arrives last and would
  // win if the last writer did.
  refreshLists(f_, {}, true);
  release();
  hourly.get();
  EXPECT_TRUE(blocks("new.example"));
  EXPECT_FALSE(blocks("old.example"));
  // The file is checked as well as the engine: an old body left on disk would come back at the
  // next start.
  EXPECT_EQ(velmo::testing::readAll(listFile("adult")), validList("new.example"));
}

// A list file counts as fresh, and is loaded, only for the address it was
// downloaded from. A file without a record (kept from before records were
// written) is still loaded, but downloaded again.
TEST_F(ListsTest, AListFileBelongsToTheSourceItCameFrom) {
  serve("new.txt", validList("new.example"));
  std::filesystem::create_directories(listsDir());
  const std::string newURL = server_.url("/new.txt", "lists.test");
  // The longer address is the right one plus an "x", which a comparison of only the beginning
  // would accept.
  struct Case {
    const char* name;
    std::optional<std::string> recorded;  // none: no record beside the file
    bool loadedAtStart;
    bool downloaded;
  } cases[] = {
      {"recorded for this source", newURL, true, false},
      {"recorded for another source", server_.url("/old.txt", "lists.test"), false, true},
      {"a longer address", newURL + "x", false, true},
      {"no record", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record left by the case before; removing a file that isn't there is no error.
    std::filesystem::remove(listSourceFile("adult"));
    velmo::testing::writeAll(listFile("adult"), validList("on-disk.example"));
    // One hour is fresh by age, so whether a download follows depends on the record alone.
    velmo::testing::setAge(listFile("adult"), 1h);
    if (c.recorded) velmo::testing::writeAll(listSourceFile("adult"), *c.recorded);
    // Counts add up over the cases, so each one compares against its own start.
    int before = hits("new.txt");

    configure({{"adult", "new.txt"}});
    engine_.SetList("adult", nullptr);  // as at a start: nothing loaded yet
    loadListsFromDisk(engine_, engine_.Config());
    EXPECT_EQ(blocks("on-disk.example"), c.loadedAtStart);
    refreshLists(f_, {}, false);
    EXPECT_EQ(hits("new.txt") - before, c.downloaded ? 1 : 0);
    if (c.downloaded) {
      EXPECT_TRUE(blocks("new.example"));
      // The download writes the record too, so a file that had none gets one.
      EXPECT_EQ(velmo::testing::readAll(listSourceFile("adult")), newURL);
    }
  }
}

// The source of a category changes and its first download fails: the next
// refresh tries again instead of taking the old source's file for fresh, and
// a restart does not load that file for the new source.
TEST_F(ListsTest, AChangedSourceThatFailsIsTriedAgain) {
  serve("old.txt", validList("old.example"));
  configure({{"adult", "old.txt"}});
  refreshLists(f_, {}, false);
  ASSERT_TRUE(blocks("old.example"));
  EXPECT_EQ(velmo::testing::readAll(listSourceFile("adult")), server_.url("/old.txt", "lists.test"));

  configure({{"adult", "new.txt"}});  // not served yet: 404
  LogCapture log;
  refreshLists(f_, {}, true);
  // Not forced, and the file on disk is only moments old. It is tried again because its record
  // still names old.txt, which makes two requests in all.
  refreshLists(f_, {}, false);
  EXPECT_EQ(hits("new.txt"), 2);
  EXPECT_EQ(log.count("list adult: download answered 404"), 2u);

  // A second engine with the same configuration and directory stands for a restart. The file there
  // belongs to the old source, so nothing is loaded.
  Engine restarted(engine_.Config());
  loadListsFromDisk(restarted, restarted.Config());
  EXPECT_EQ(restarted.ListSizes(), (std::map<std::string, int64_t>{}));

  serve("new.txt", validList("new.example"));
  refreshLists(f_, {}, false);
  EXPECT_EQ(hits("new.txt"), 3);
  EXPECT_TRUE(blocks("new.example"));
  refreshLists(f_, {}, false);
  EXPECT_EQ(hits("new.txt"), 3);  // now fresh for its source
}

}  // namespace
}  // namespace velmo
