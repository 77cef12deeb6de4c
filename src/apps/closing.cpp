#include "apps/closing.h"

#include <signal.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "apps/bundle.h"
#include "apps/names.h"
#include "base/log.h"
#include "base/run.h"

namespace velmo {

namespace {

// Windows browser program names (lower case, without ".exe") and the Mac
// executable name that stands for each.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kBrowserNames = {{
    {"firefox", "firefox"},
    {"tor", "firefox"},
    {"brave", "brave browser"},
    {"opera", "opera"},
    {"opera_gx", "opera gx"},
    {"vivaldi", "vivaldi"},
    {"waterfox", "waterfox"},
    {"librewolf", "librewolf"},
    {"chromium", "chromium"},
    {"palemoon", "palemoon"},
    {"yandex", "yandex"},
    {"seamonkey", "seamonkey"},
    {"floorp", "floorp"},
    {"thorium", "thorium"},
}};

// Browsers without a Windows name in the configuration, closed whenever any
// program is blocked.
constexpr std::array<std::string_view, 4> kAlwaysBlocked = {"arc", "mullvad browser", "zen", "sigmaos"};

constexpr std::string_view kInBundle = ".app/Contents/MacOS/";

std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && isASCIISpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isASCIISpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<pid_t> parsePID(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  if (v > std::numeric_limits<pid_t>::max() || v < std::numeric_limits<pid_t>::min()) return std::nullopt;
  return static_cast<pid_t>(v);
}

std::string_view lastElement(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The process list, or nothing when the tool fails. `output` keeps the text
// the entries point into.
std::optional<std::vector<ProcessEntry>> listProcesses(std::string& output) {
  RunResult r = runStdout("/bin/ps", {"-axo", "pid=,comm="});
  if (r.err) return std::nullopt;
  output = std::move(r.output);
  return parseProcessList(output);
}

// True when the signal was delivered. Never sent to process 1 or below.
bool killProcess(pid_t pid) { return pid > 1 && ::kill(pid, SIGKILL) == 0; }

}  // namespace

std::unordered_set<std::string> blockedMacNames(const std::vector<std::string>& programs) {
  std::unordered_set<std::string> out;
  for (const std::string& p : programs) {
    std::string name = lowerText(p);
    std::string_view v = name;
    if (v.size() >= 4 && v.ends_with(".exe")) {
      v.remove_suffix(4);
      for (const auto& [windows, mac] : kBrowserNames) {
        if (windows == v) out.emplace(mac);
      }
    } else {
      out.insert(std::move(name));
    }
  }
  for (std::string_view b : kAlwaysBlocked) out.emplace(b);
  return out;
}

std::vector<ProcessEntry> parseProcessList(std::string_view output) {
  std::vector<ProcessEntry> out;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = trimASCII(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::optional<pid_t> pid = parsePID(line.substr(0, sp));
    if (!pid || *pid <= 1) continue;
    out.push_back({*pid, trimASCII(line.substr(sp + 1))});
  }
  return out;
}

void closeBlockedPrograms(const std::vector<std::string>& programs) {
  if (programs.empty()) return;
  std::unordered_set<std::string> blocked = blockedMacNames(programs);
  std::string output;
  auto procs = listProcesses(output);
  if (!procs) return;
  std::string exe;
  for (const ProcessEntry& p : *procs) {
    if (p.path.find(kInBundle) == std::string_view::npos) continue;
    std::string_view last = lastElement(p.path);
    exe.clear();
    appendLower(last, exe);
    // Protected programs are never closed, whatever the configuration names.
    if (!blocked.contains(exe) || isProtectedProgram(exe)) continue;
    if (killProcess(p.pid)) logf("closed {}: blocked on this computer", last);
  }
}

void closeUnallowedApps(const std::unordered_set<std::string>& allowed, AppInventory& inventory) {
  std::string output;
  auto procs = listProcesses(output);
  if (!procs) return;
  std::string exe;
  for (const ProcessEntry& p : *procs) {
    std::optional<std::string> bundle = topBundle(p.path);
    if (!bundle) continue;
    BundleInfo b = readBundle(*bundle);
    exe.clear();
    appendLower(lastElement(p.path), exe);
    if (!b.window || b.program != exe) continue;
    inventory.saw(b.name, exe);
    if (mayRun(exe, allowed)) continue;
    if (killProcess(p.pid)) logf("closed {}: only allowed apps may open", b.name);
  }
}

}  // namespace velmo
