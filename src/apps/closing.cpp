#include "apps/closing.h"

#include <signal.h>

#include <array>
#include <optional>
#include <utility>

#include "apps/bundle.h"
#include "apps/names.h"
#include "apps/processes.h"
#include "base/log.h"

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

std::string_view lastElement(std::string_view path) { return path.substr(path.rfind('/') + 1); }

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

void closeBlockedPrograms(const std::vector<std::string>& programs) {
  if (programs.empty()) return;
  std::unordered_set<std::string> blocked = blockedMacNames(programs);
  auto procs = listProcesses();
  if (!procs) return;
  std::string exe;
  for (const RunningProcess& p : *procs) {
    if (p.path.find(kInBundle) == std::string::npos) continue;
    std::string_view last = lastElement(p.path);
    exe.clear();
    appendLower(last, exe);
    // Protected programs are never closed, whatever the configuration names.
    if (!blocked.contains(exe) || isProtectedProgram(exe)) continue;
    if (killProcess(p.pid)) logf("closed {}: blocked on this computer", last);
  }
}

void closeUnallowedApps(const std::unordered_set<std::string>& allowed, AppInventory& inventory) {
  auto procs = listProcesses();
  if (!procs) return;
  std::string exe;
  for (const RunningProcess& p : *procs) {
    std::optional<std::string> bundle = topBundle(p.path);
    if (!bundle) continue;
    exe.clear();
    appendLower(lastElement(p.path), exe);
    BundleInfo b = readBundle(*bundle);
    // A readable bundle says which of its executables is the app: only that
    // one is judged, and only when the app has windows. An unreadable one
    // says nothing, so each of its executables is judged by its own name.
    if (b.readable && (!b.window || b.program != exe)) continue;
    inventory.saw(b.name, exe);
    if (mayRun(exe, allowed)) continue;
    if (killProcess(p.pid)) logf("closed {}: only allowed apps may open", b.name);
  }
}

}  // namespace velmo
