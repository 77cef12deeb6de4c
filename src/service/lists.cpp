#include "service/lists.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/log.h"
#include "base/settings.h"
#include "policy/domainset.h"
#include "service/filter.h"

namespace velmo {

namespace {

// Where a category's list file came from, as recorded beside it.
enum class Origin { Unknown, Same, Other };

Origin originOf(const ListSource& src) {
  // One byte more than the URL tells a longer record from an equal one.
  auto recorded = readFile(listSourceFile(src.Category), src.URL.size() + 1);
  if (!recorded) return Origin::Unknown;
  return *recorded == src.URL ? Origin::Same : Origin::Other;
}

// True when the list file of `src` was downloaded from its URL and modified
// less than `fresh` ago. The age is compared in whole seconds, so no time
// stamp of the file can overflow a conversion.
bool isFresh(const ListSource& src, std::chrono::seconds fresh) {
  struct stat st{};
  if (::stat(listFile(src.Category).c_str(), &st) != 0) return false;
  if (originOf(src) != Origin::Same) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t mtime = int64_t(st.st_mtime);
  return mtime > now - fresh.count();
}

Result<std::shared_ptr<const DomainSet>> parseFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  size_t left = limit;
  auto result = ParseDomainList([&](char* buf, size_t cap) -> Result<size_t> {
    if (left == 0) return size_t{0};
    for (;;) {
      ssize_t n = ::read(fd, buf, std::min(cap, left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errnoError("read", path, errno);
      left -= size_t(n);
      return size_t(n);
    }
  });
  ::close(fd);
  return result;
}

int64_t namesFor(Engine& engine, const std::string& category) {
  auto sizes = engine.ListSizes();
  auto it = sizes.find(category);
  return it == sizes.end() ? 0 : it->second;
}

}  // namespace

bool validCategory(std::string_view c) {
  if (c.empty() || c.size() > 40) return false;
  for (char ch : c) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return false;
  }
  return true;
}

std::string listFile(const std::string& category) { return joinPath(listsDir(), category + ".txt"); }

std::string listSourceFile(const std::string& category) { return joinPath(listsDir(), category + ".source"); }

void loadListsFromDisk(Engine& engine, const ServerConfig& cfg) {
  for (const auto& src : cfg.Lists) {
    if (!validCategory(src.Category)) continue;
    // A list fetched from another address is not this source's list.
    if (originOf(src) == Origin::Other) continue;
    std::string path = listFile(src.Category);
    if (::access(path.c_str(), R_OK) != 0) continue;
    auto set = parseFile(path, kMaxListBytes);
    if (set) engine.SetListFor(src, *set);
  }
}

bool ListRefreshes::start(const std::string& category) {
  std::lock_guard g(mu_);
  return downloading_[category]++ == 0;
}

void ListRefreshes::done(const std::string& category) {
  std::lock_guard g(mu_);
  if (--downloading_[category] <= 0) downloading_.erase(category);
}

Result<FetchedList> fetchList(StopToken stop, net::HttpClient& client, const std::string& url,
                              std::chrono::milliseconds timeout) {
  net::Request req;
  req.url = url;
  req.maxBody = kMaxListBytes + 1;
  req.timeout = timeout;
  auto res = client.requestBlocking(std::move(req), stop);
  if (!res) return res.error();
  if (res->status != 200) return Error::New(fmt::format("download answered {}", res->status));
  // The size is known before anything is written, so a list of the wrong size
  // never reaches the disk.
  if (res->body.size() < kMinListBytes || res->body.size() > kMaxListBytes) {
    return Error::New(fmt::format("list size {} out of range", res->body.size()));
  }
  auto set = ParseDomainList(std::string_view(res->body));
  if (!set || Len(*set) == 0) return Error::New("list had no names");
  return FetchedList{std::move(res->body), std::move(*set)};
}

Error downloadList(StopToken stop, net::HttpClient& client, const std::string& url, const std::string& path,
                   std::chrono::milliseconds timeout) {
  auto list = fetchList(stop, client, url, timeout);
  if (!list) return list.error();
  if (Error e = makeDirs(parentDir(path), 0755)) return e;
  return writeFileAtomic(path, list->text, 0666);
}

namespace {

bool configured(const Engine& engine, const ListSource& src) {
  ServerConfig cfg = engine.Config();
  return std::find(cfg.Lists.begin(), cfg.Lists.end(), src) != cfg.Lists.end();
}

// Downloads one source and puts it in place, unless the configuration dropped
// or changed the source while the download ran.
void downloadAndInstall(Filter& f, StopToken stop, net::HttpClient& client, const ListSource& src) {
  auto list = fetchList(stop, client, src.URL, f.timings.listRequestTimeout);
  if (!list) {
    logf("list {}: {}", src.Category, list.error().text());
    return;
  }
  std::lock_guard turn(f.listRefreshes.install);
  if (!configured(*f.engine, src)) return;
  std::string path = listFile(src.Category);
  std::string sourcePath = listSourceFile(src.Category);
  Error e = makeDirs(parentDir(path), 0755);
  // The old record goes first: a list file without one is never fresh, so
  // a failure between the two writes costs a download, never a list taken
  // for another source's.
  if (!e && ::unlink(sourcePath.c_str()) != 0 && errno != ENOENT) e = errnoError("remove", sourcePath, errno);
  if (!e) e = writeFileAtomic(path, list->text, 0666);
  if (e) {
    logf("list {}: {}", src.Category, e.text());
    return;
  }
  if (Error rec = writeFileAtomic(sourcePath, src.URL, 0666)) logf("list {}: {}", src.Category, rec.text());
  f.engine->SetListFor(src, std::move(list->set));
}

}  // namespace

void refreshLists(Filter& f, StopToken stop, bool force) {
  ServerConfig cfg = f.engine->Config();
  std::shared_ptr<dns::DoH> doh = f.currentDoH();
  if (!doh) return;
  auto client = doh->httpClient(f.timings.listRequestTimeout);
  for (const auto& src : cfg.Lists) {
    if (stop.stop_requested()) return;
    if (!validCategory(src.Category)) continue;
    if (!force && isFresh(src, f.timings.listFreshFor)) {
      if (namesFor(*f.engine, src.Category) == 0) {
        ServerConfig only;
        only.Lists = {src};
        loadListsFromDisk(*f.engine, only);
      }
      if (namesFor(*f.engine, src.Category) > 0) continue;
    }
    bool first = f.listRefreshes.start(src.Category);
    if (first || force) downloadAndInstall(f, stop, *client, src);
    f.listRefreshes.done(src.Category);
  }
}

}  // namespace velmo
