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

// True when the file exists and was modified less than `fresh` ago.
bool isFresh(const std::string& path, std::chrono::seconds fresh) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto mtime = std::chrono::system_clock::from_time_t(st.st_mtime);
  return std::chrono::system_clock::now() - mtime < fresh;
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

void loadListsFromDisk(Engine& engine, const ServerConfig& cfg) {
  for (const auto& src : cfg.Lists) {
    if (!validCategory(src.Category)) continue;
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

Result<FetchedList> fetchList(std::stop_token stop, net::HttpClient& client, const std::string& url,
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

Error downloadList(std::stop_token stop, net::HttpClient& client, const std::string& url, const std::string& path,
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
void downloadAndInstall(Filter& f, std::stop_token stop, net::HttpClient& client, const ListSource& src) {
  auto list = fetchList(stop, client, src.URL, f.timings.listRequestTimeout);
  if (!list) {
    logf("list {}: {}", src.Category, list.error().text());
    return;
  }
  std::lock_guard turn(f.listRefreshes.install);
  if (!configured(*f.engine, src)) return;
  std::string path = listFile(src.Category);
  Error e = makeDirs(parentDir(path), 0755);
  if (!e) e = writeFileAtomic(path, list->text, 0666);
  if (e) {
    logf("list {}: {}", src.Category, e.text());
    return;
  }
  f.engine->SetListFor(src, std::move(list->set));
}

}  // namespace

void refreshLists(Filter& f, std::stop_token stop, bool force) {
  ServerConfig cfg = f.engine->Config();
  std::shared_ptr<dns::DoH> doh = f.currentDoH();
  if (!doh) return;
  auto client = doh->httpClient(f.timings.listRequestTimeout);
  for (const auto& src : cfg.Lists) {
    if (stop.stop_requested()) return;
    if (!validCategory(src.Category)) continue;
    std::string path = listFile(src.Category);
    if (isFresh(path, f.timings.listFreshFor) && !force) {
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
