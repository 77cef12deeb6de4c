#include "system/user_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "base/json.h"
#include "base/run.h"
#include "base/settings.h"
#include "system/dns_settings.h"
#include "system/plist.h"

namespace velmo {

namespace {

constexpr const char* kNetworkSetup = "/usr/sbin/networksetup";
// A record larger than this is not ours.
constexpr size_t kMaxRecord = 256 * 1024;

bool isAddress(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isLoopback(const std::string& s) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return buf[0] == 127;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ::inet_pton(AF_INET6, s.c_str(), buf) == 1 && std::equal(buf, buf + 16, kLoop6);
}

// The whole file, when it is root's regular file with one name, read without
// following a link.
bool readRootFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_size >= 0 &&
            size_t(st.st_size) <= kMaxRecord;
  if (ok) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || out.size() + size_t(n) > kMaxRecord) {
        ok = false;
        break;
      }
      if (n == 0) break;
      out.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string userDNSPath() { return productDir() + "/user-dns.json"; }

std::vector<std::string> parseDNSServers(std::string_view out) {
  std::vector<std::string> servers;
  const bool all = forEachWord(out, [&](std::string_view w) {
    if (!isAddress(std::string(w))) return false;
    servers.emplace_back(w);
    return true;
  });
  if (!all) return {};
  return servers;
}

bool pointsAtFilter(const std::vector<std::string>& servers) {
  for (const auto& s : servers) {
    if (isLoopback(s)) return true;
  }
  return false;
}

Error recordUserDNS() {
  auto services = networkServices(Services::All);
  if (!services) return services.error();
  if (services->size() > kMaxNetworkServices) services->resize(kMaxNetworkServices);
  UserDNS record = loadUserDNS();
  for (const auto& service : *services) {
    auto r = run(kNetworkSetup, {"-getdnsservers", service});
    if (r.err) continue;  // unknown now: what was noted stays
    auto servers = parseDNSServers(r.output);
    // A service on the filter keeps what was noted before the filter set it.
    if (pointsAtFilter(servers)) continue;
    if (servers.empty()) {
      record.erase(service);
    } else {
      record[service] = std::move(servers);
    }
  }
  std::string text;
  try {
    text = writeJSON(toJSON(record));
  } catch (const std::exception& e) {  // a service name that is not UTF-8
    return Error::New(std::string("can't note the Mac's DNS settings: ") + e.what());
  }
  return writeRootFile(userDNSPath(), text, 0600);
}

UserDNS loadUserDNS() {
  std::string text;
  if (!readRootFile(userDNSPath(), text)) return {};
  auto parsed = parseJSON(text);
  UserDNS record;
  if (!parsed || fromJSON(*parsed, record)) return {};
  for (auto it = record.begin(); it != record.end();) {
    auto& servers = it->second;
    std::erase_if(servers, [](const std::string& s) { return !isAddress(s) || isLoopback(s); });
    it = servers.empty() ? record.erase(it) : std::next(it);
  }
  return record;
}

}  // namespace velmo
