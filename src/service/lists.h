// The downloaded category lists: kept under "lists" in the data directory,
// loaded at start, refreshed every hour and when the list sources change.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include "base/stop.h"
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"
#include "policy/config.h"
#include "policy/engine.h"

namespace velmo {

struct Filter;

inline constexpr size_t kMinListBytes = 100;
inline constexpr size_t kMaxListBytes = size_t{64} << 20;

// Overlapping list refreshes of one service. Downloads run without a lock, so
// a refresh never waits for another's download; only putting a finished
// download in place (checking the category is still configured, writing the
// file, loading it) takes turns.
class ListRefreshes {
 public:
  // Notes a download of `category` as under way; false when another refresh
  // is already downloading it. Every call is paired with done().
  bool start(const std::string& category);
  void done(const std::string& category);
  std::mutex install;

 private:
  std::mutex mu_;
  std::map<std::string, int> downloading_;
};

// A category is used only when it is 1 to 40 of a-z, 0-9 and "-"; nothing
// else is downloaded, loaded or used in a path.
bool validCategory(std::string_view category);
// The list file of a category; no checking.
std::string listFile(const std::string& category);
// Beside it, the URL its list was downloaded from ("<category>.source").
std::string listSourceFile(const std::string& category);

// Loads every source of `cfg` whose list file is on disk (at most 64 MiB of
// it). A source the engine's configuration no longer names is not loaded, nor
// one whose file records another URL. A file with no record (kept from
// before records were written) is loaded, but counts as not fresh.
void loadListsFromDisk(Engine& engine, const ServerConfig& cfg);

// Brings every configured list up to date; `force` downloads fresh ones too.
// A list file is fresh for 24 hours, and only for the URL it came from.
// A download whose source left the configuration meanwhile is thrown away.
// Without `force`, a category another refresh is downloading is left to it.
void refreshLists(Filter& f, StopToken stop, bool force);

// One downloaded list: the text as received and its parsed set.
struct FetchedList {
  std::string text;
  std::shared_ptr<const DomainSet> set;
};
// Fetches one list: status 200, 100 bytes to 64 MiB, at least one name.
Result<FetchedList> fetchList(StopToken stop, net::HttpClient& client, const std::string& url,
                              std::chrono::milliseconds timeout);

// Fetches one list and puts it in place at `path` only when it is complete,
// of a sane size and holds at least one name.
Error downloadList(StopToken stop, net::HttpClient& client, const std::string& url, const std::string& path,
                   std::chrono::milliseconds timeout);

}  // namespace velmo
