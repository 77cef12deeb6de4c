#include "fakemac.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace velmo::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json load(const std::string& path, json fallback) {
  std::string text = readAll(path);
  if (text.empty()) return fallback;
  return json::parse(text);
}

void store(const std::string& path, const json& v) {
  // Whole-file replacement: a tool running at the same time reads old or new.
  std::string tmp = path + ".tmp.test";
  writeAll(tmp, v.dump(1));
  fs::rename(tmp, path);
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& FakeMac::tools() {
  static const std::vector<std::pair<std::string, std::string>> t = {
      {"/usr/sbin/networksetup", "networksetup"},
      {"/usr/sbin/ipconfig", "ipconfig"},
      {"/usr/sbin/scutil", "scutil"},
      {"/sbin/pfctl", "pfctl"},
      {"/usr/bin/dscacheutil", "dscacheutil"},
      {"/usr/bin/killall", "killall"},
      {"/sbin/ifconfig", "ifconfig"},
      {"/usr/sbin/lsof", "lsof"},
      {"/bin/ps", "ps"},
      {"/usr/bin/plutil", "plutil"},
      {"/usr/bin/codesign", "codesign"},
      {"/.kernel/csops", "csops"},
      {"/bin/launchctl", "launchctl"},
      {"/usr/sbin/sysctl", "sysctl"},
  };
  return t;
}

std::string FakeMac::toolsDir() {
  if (const char* d = std::getenv("VELMO_FAKEMAC_DIR")) return d;
#ifdef VELMO_FAKEMAC_DIR_DEFAULT
  return VELMO_FAKEMAC_DIR_DEFAULT;
#else
  return sourceDir() + "/tests/fakemac";
#endif
}

FakeMac& FakeMac::shared() {
  // The Mac of programs that tests start on this machine's own network
  // (loopbackEnv): its network gave no DNS servers, so a program whose DoH
  // upstream fails never turns to a network server, which would be an
  // address beyond loopback.
  static FakeMac mac(false);
  static const bool noDhcpServers = (mac.setServices({{"Wi-Fi", true, {}, {}, "en0"}}), true);
  (void)noDhcpServers;
  return mac;
}

FakeMac::FakeMac(bool setEnv) {
  if (root_.path().empty()) throw std::runtime_error("fakemac: no temporary directory");
  fs::create_directories(state(""));
  for (const auto& [macPath, script] : tools()) {
    fs::path dest = path(macPath);
    fs::create_directories(dest.parent_path());
    fs::create_symlink(fs::path(toolsDir()) / script, dest);
  }
  // Folders every Mac has.
  for (const char* dir : {"/Library/LaunchDaemons", "/Library/Application Support"}) fs::create_directories(path(dir));
  setServices({{"Wi-Fi", true, {}, {"192.168.1.1"}, "en0"}});
  setPfEnabled(false);
  // A Mac made now started now.
  setBootTime(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The system daemons the enforcement signals; launchd starts them again.
  setProcesses({{1, "/sbin/launchd", "", "root", {}, true},
                {118, "/usr/sbin/mDNSResponder", "", "_mdnsresponder", {}, true},
                {131, "/usr/sbin/cfprefsd", "/usr/sbin/cfprefsd daemon", "root", {}, true}});
  if (setEnv) env_ = std::make_unique<ScopedEnv>("VELMO_GUARD_SYSTEM_ROOT", root_.path());
}

FakeMac::~FakeMac() { stopJobs(); }

std::optional<FakeMac::Job> FakeMac::job(const std::string& target) const {
  json st = load(state("launchd.json"), json::object());
  if (!st.contains("jobs") || !st["jobs"].contains(target)) return std::nullopt;
  const json& j = st["jobs"][target];
  Job out{j.value("state", ""), j.value("pid", 0), j.value("runs", 0), j.value("supervisor", 0), j.value("started", 0.0), {}, {}};
  if (j.contains("lastExit") && j["lastExit"].is_number()) out.lastExit = j["lastExit"].get<int>();
  if (j.contains("lastSignal") && j["lastSignal"].is_number()) out.lastSignal = j["lastSignal"].get<int>();
  return out;
}

void FakeMac::stopJobs() {
  json st = load(state("launchd.json"), json::object());
  if (!st.contains("jobs")) return;
  for (const auto& [target, j] : st["jobs"].items()) {
    int sup = j.value("supervisor", 0);
    if (sup <= 0 || ::kill(sup, SIGTERM) != 0) continue;
    // The supervisor ends its job (SIGTERM, then SIGKILL after 5 s) and exits;
    // in a process namespace it may be this process's child to reap.
    for (int i = 0; i < 300; ++i) {
      ::waitpid(sup, nullptr, WNOHANG);
      if (::kill(sup, 0) != 0) break;
      std::string stat = readAll("/proc/" + std::to_string(sup) + "/stat");
      size_t close = stat.rfind(") ");
      if (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0) break;  // ended, not yet reaped
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  fs::remove(state("launchd.json"));
}

std::string FakeMac::state(const std::string& name) const { return root_.path() + "/.fakemac/" + name; }

void FakeMac::setServices(const std::vector<Service>& services) {
  json list = json::array();
  for (size_t i = 0; i < services.size(); ++i) {
    const Service& s = services[i];
    std::string id = s.id;
    if (id.empty()) {
      // A UUID made from the name, as stable as the Mac's own.
      uint64_t h = 14695981039346656037ULL;
      for (char c : s.name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
      char buf[40];
      std::snprintf(buf, sizeof buf, "%08X-%04X-4%03X-8%03X-%012llX", unsigned(h >> 32), unsigned(h >> 16) & 0xFFFF,
                    unsigned(h >> 4) & 0xFFF, unsigned(h) & 0xFFF, static_cast<unsigned long long>(h & 0xFFFFFFFFFFFFULL));
      id = buf;
    }
    list.push_back({{"name", s.name},
                    {"id", id},
                    {"enabled", s.enabled},
                    {"dns", s.dns},
                    {"dhcp", s.dhcp},
                    {"ra", s.ra},
                    {"dhcpv6", s.dhcpv6},
                    {"device", s.device.empty() ? "en" + std::to_string(i) : s.device}});
  }
  json net = load(state("network.json"), json::object());
  net["services"] = list;
  store(state("network.json"), net);
}

std::vector<FakeMac::Service> FakeMac::services() const {
  std::vector<Service> out;
  for (const auto& s : load(state("network.json"), json::object()).value("services", json::array())) {
    out.push_back({s.at("name"), s.value("enabled", true), s.value("dns", std::vector<std::string>{}),
                   s.value("dhcp", std::vector<std::string>{}), s.value("device", ""), s.value("id", ""),
                   s.value("ra", std::vector<std::string>{}), s.value("dhcpv6", std::vector<std::string>{})});
  }
  return out;
}

std::vector<std::string> FakeMac::dnsOf(const std::string& service) const {
  for (const auto& s : services()) {
    if (s.name == service) return s.dns;
  }
  throw std::runtime_error("fakemac: no service " + service);
}

void FakeMac::setDNS(const std::string& service, const std::vector<std::string>& servers) {
  auto list = services();
  for (auto& s : list) {
    if (s.name == service) s.dns = servers;
  }
  setServices(list);
}

void FakeMac::renameService(const std::string& from, const std::string& to) {
  auto list = services();
  for (auto& s : list) {
    if (s.name == from) s.name = to;
  }
  setServices(list);
}

bool FakeMac::pfEnabled() const { return load(state("pf.json"), json::object()).value("enabled", false); }

void FakeMac::setPfEnabled(bool on) {
  json pf = load(state("pf.json"), {{"enabled", false}, {"anchors", json::object()}, {"tokens", 0}});
  pf["enabled"] = on;
  store(state("pf.json"), pf);
}

std::vector<std::string> FakeMac::anchorRules(const std::string& anchor) const {
  json pf = load(state("pf.json"), json::object());
  if (!pf.contains("anchors") || !pf["anchors"].contains(anchor)) return {};
  return pf["anchors"][anchor].get<std::vector<std::string>>();
}

void FakeMac::setAnchorRules(const std::string& anchor, const std::vector<std::string>& expanded) {
  json pf = load(state("pf.json"), {{"enabled", false}, {"anchors", json::object()}, {"tokens", 0}});
  if (expanded.empty()) {
    pf["anchors"].erase(anchor);
  } else {
    pf["anchors"][anchor] = expanded;
  }
  store(state("pf.json"), pf);
}

void FakeMac::setProcesses(const std::vector<Process>& procs) {
  json list = json::array();
  for (const auto& p : procs) {
    list.push_back({{"pid", p.pid},
                    {"user", p.user},
                    {"comm", p.comm},
                    {"command", p.command.empty() ? p.comm : p.command},
                    {"sockets", p.sockets},
                    {"keepAlive", p.keepAlive}});
  }
  store(state("processes.json"), list);
}

std::vector<FakeMac::Process> FakeMac::processes() const {
  std::vector<Process> out;
  for (const auto& p : load(state("processes.json"), json::array())) {
    out.push_back({p.at("pid"), p.at("comm"), p.value("command", ""), p.value("user", "root"),
                   p.value("sockets", std::vector<std::string>{}), p.value("keepAlive", false)});
  }
  return out;
}

std::vector<std::string> FakeMac::signalsTo(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& p : load(state("processes.json"), json::array())) {
    if (fs::path(p.at("comm").get<std::string>()).filename() != name) continue;
    for (const auto& s : p.value("signals", json::array())) out.push_back(s);
  }
  return out;
}

void FakeMac::setBootTime(double secondsSince1970) {
  json sys = load(state("system.json"), json::object());
  sys["bootTime"] = secondsSince1970;
  store(state("system.json"), sys);
}

int FakeMac::cacheFlushes() const { return load(state("counters.json"), json::object()).value("cacheFlushes", 0); }

std::vector<FakeMac::Call> FakeMac::calls() const {
  std::vector<Call> out;
  std::string text = readAll(state("calls.jsonl"));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    json c = json::parse(text.substr(pos, nl - pos));
    Call call{c.at("tool"), c.at("argv").get<std::vector<std::string>>(), std::nullopt};
    if (c.contains("stdin")) call.stdinText = c["stdin"].get<std::string>();
    out.push_back(std::move(call));
    pos = nl + 1;
  }
  return out;
}

std::vector<std::vector<std::string>> FakeMac::callsOf(const std::string& tool) const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : calls()) {
    if (c.tool == tool) out.push_back(std::move(c.args));
  }
  return out;
}

void FakeMac::clearCalls() { fs::remove(state("calls.jsonl")); }

void FakeMac::fault(const std::string& tool, const Fault& f) {
  static const char* modes[] = {"fail", "garbage", "huge", "hang", "kill", "slow"};
  json faults = load(state("faults.json"), json::object());
  faults[tool].push_back({{"args", f.args},
                          {"mode", modes[int(f.mode)]},
                          {"status", f.status},
                          {"output", f.output},
                          {"bytes", f.bytes},
                          {"times", f.times},
                          {"caller", f.caller},
                          {"seconds", f.seconds}});
  store(state("faults.json"), faults);
}

void FakeMac::clearFaults() { fs::remove(state("faults.json")); }

size_t FakeMac::faultsLeft(const std::string& tool) const {
  json faults = load(state("faults.json"), json::object());
  return faults.contains(tool) ? faults[tool].size() : 0;
}

void FakeMac::removeTool(const std::string& tool) { fs::remove(path(tool)); }

}  // namespace velmo::testing
