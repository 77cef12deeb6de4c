#include "system/user_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/run.h"
#include "base/settings.h"
#include "system/dns_settings.h"
#include "system/plist.h"

namespace velmo {

namespace {

constexpr const char* kNetworkSetup = "/usr/sbin/networksetup";
constexpr const char* kScutil = "/usr/sbin/scutil";
constexpr std::string_view kServicePrefix = "Setup:/Network/Service/";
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

const OwnServers* findOwnServers(const UserDNS& record, const std::string& id, const std::string& name) {
  if (!id.empty()) {
    if (auto it = record.find(id); it != record.end()) return &it->second;
  }
  // An entry noted by name alone, or (the ID unknown now) one whose name
  // beside its ID is this one's.
  for (const auto& [key, own] : record) {
    if (own.name == name && (own.id.empty() || id.empty())) return &own;
  }
  return nullptr;
}

std::vector<std::string> parseServiceKeys(std::string_view out) {
  // "  subKey [0] = Setup:/Network/Service/<ID>", one a line.
  std::vector<std::string> ids;
  size_t i = 0;
  while (i < out.size()) {
    size_t nl = out.find('\n', i);
    std::string_view line = out.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    i = nl == std::string_view::npos ? out.size() : nl + 1;
    size_t at = line.find(" = ");
    if (line.find("subKey [") == std::string_view::npos || at == std::string_view::npos) continue;
    std::string_view key = line.substr(at + 3);
    while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.remove_suffix(1);
    if (key.substr(0, kServicePrefix.size()) != kServicePrefix) continue;
    std::string_view id = key.substr(kServicePrefix.size());
    if (id.empty() || id.find('/') != std::string_view::npos) continue;
    ids.emplace_back(id);
  }
  return ids;
}

std::string parseServiceName(std::string_view out) {
  // "<dictionary> {" ... "  UserDefinedName : Wi-Fi" ... "}"
  constexpr std::string_view kKey = "UserDefinedName : ";
  size_t i = 0;
  while (i < out.size()) {
    size_t nl = out.find('\n', i);
    std::string_view line = out.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    i = nl == std::string_view::npos ? out.size() : nl + 1;
    size_t b = line.find_first_not_of(' ');
    if (b == std::string_view::npos || line.substr(b, kKey.size()) != kKey) continue;
    std::string_view name = line.substr(b + kKey.size());
    if (!name.empty() && name.back() == '\r') name.remove_suffix(1);
    return std::string(name);
  }
  return "";
}

Result<std::map<std::string, std::string>> networkServiceIDs() {
  auto listed = runWithInput(kScutil, {}, "list " + std::string(kServicePrefix) + "[^/]+$\n");
  if (listed.err) return Error::New(listed.err.text() + " (" + quoteOutput(listed.output) + ")");
  std::map<std::string, std::string> ids;
  for (const std::string& id : parseServiceKeys(listed.output)) {
    auto shown = runWithInput(kScutil, {}, "show " + std::string(kServicePrefix) + id + "\n");
    if (shown.err) return Error::New(shown.err.text() + " (" + quoteOutput(shown.output) + ")");
    std::string name = parseServiceName(shown.output);
    if (!name.empty()) ids.emplace(std::move(name), id);
  }
  return ids;
}

Result<UserDNS> readUserDNS() {
  auto services = networkServices(Services::All);
  if (!services) return services.error();
  if (services->size() > kMaxNetworkServices) services->resize(kMaxNetworkServices);
  // Without the IDs the record is kept by name, as older records were.
  std::map<std::string, std::string> ids;
  if (auto got = networkServiceIDs()) {
    ids = std::move(got).value();
  } else {
    logf("can't read the network services' IDs ({}); noting their DNS by name", got.error().text());
  }
  const bool first = !std::filesystem::exists(userDNSPath());
  UserDNS record = loadUserDNS();
  for (const auto& service : *services) {
    const auto idIt = ids.find(service);
    const std::string id = idIt == ids.end() ? "" : idIt->second;
    RunResult r;
    for (int attempt = 1;; ++attempt) {
      r = run(kNetworkSetup, {"-getdnsservers", service});
      if (!r.err || attempt >= kDNSReadTries) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kDNSReadPauseMs));
    }
    const OwnServers* before = findOwnServers(record, id, service);
    if (r.err) {
      // Unknown now: what was noted stays. Nothing noted at a first install
      // would lose the owner's servers for good.
      if (before || !first) continue;
      std::string_view said = r.output;
      while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) said.remove_suffix(1);
      return Error::New("couldn't read the DNS servers set on the network service \"" + quoteOutput(service) +
                        "\": " + r.err.text() + " (" + quoteOutput(said) + ")");
    }
    auto servers = parseDNSServers(r.output);
    // A service on the filter keeps what was noted before the filter set it,
    // now under its ID and present name.
    std::optional<OwnServers> keep;
    if (pointsAtFilter(servers)) {
      if (!before) continue;
      keep = *before;
    } else if (!servers.empty()) {
      keep = OwnServers{id, service, std::move(servers)};
    }
    if (before) record.erase(before->id.empty() ? before->name : before->id);
    if (keep) {
      keep->id = id;
      keep->name = service;
      record[id.empty() ? service : id] = std::move(*keep);
    }
  }
  return record;
}

Error saveUserDNS(const UserDNS& record) {
  Json out = Json::object();
  for (const auto& [key, own] : record) out[key] = Json{{"name", own.name}, {"servers", own.servers}};
  std::string text;
  try {
    text = writeJSON(out);
  } catch (const std::exception& e) {  // a service name that is not UTF-8
    return Error::New(std::string("can't note the Mac's DNS settings: ") + e.what());
  }
  return writeRootFile(userDNSPath(), text, 0600);
}

Error recordUserDNS() {
  auto record = readUserDNS();
  if (!record) return record.error();
  return saveUserDNS(*record);
}

UserDNS loadUserDNS() {
  std::string text;
  if (!readRootFile(userDNSPath(), text)) return {};
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return {};
  UserDNS record;
  for (const auto& [key, v] : parsed->items()) {
    OwnServers own;
    if (v.is_array()) {
      // An older record: by name.
      own.name = key;
      if (fromJSON(v, own.servers)) return {};
    } else if (v.is_object()) {
      own.id = key;
      if (ObjectReader(v).get("name", own.name).get("servers", own.servers).error()) return {};
    } else {
      return {};
    }
    std::erase_if(own.servers, [](const std::string& s) { return !isAddress(s) || isLoopback(s); });
    if (!own.servers.empty()) record[key] = std::move(own);
  }
  return record;
}

}  // namespace velmo
