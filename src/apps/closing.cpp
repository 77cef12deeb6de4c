#include "apps/closing.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <utility>

#include "apps/bundle.h"
#include "apps/closing_log.h"
#include "apps/code_digest.h"
#include "apps/names.h"
#include "apps/places.h"
#include "apps/processes.h"
#include "apps/signing.h"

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

namespace {

// People's accounts on the Mac start at 501; the system's own accounts
// (root, the daemons' users) are below 500. A process without a path is
// judged only when a person runs it: a system daemon whose executable was
// replaced by an update is left alone.
constexpr uid_t kFirstPersonUid = 500;

// The app folders an administrator installed, where the signatures of the
// allowed and blocked apps are learnt from.
constexpr std::array<const char*, 4> kInstalledPatterns = {
    "/Applications/*.app", "/Applications/*/*.app", "/System/Applications/*.app",
    "/System/Volumes/Preboot/Cryptexes/App/System/Applications/*.app"};

// The main executable of a readable bundle, found by its lower-cased name in
// the folder it lies in.
std::optional<std::string> mainExecutable(const std::string& bundle, const std::string& program) {
  std::string plist = infoPlistPath(bundle);
  std::string dir = plist.ends_with("/Contents/Info.plist") ? bundle + "/Contents/MacOS"
                                                             : plist.substr(0, plist.rfind('/'));
  std::optional<std::string> found;
  expandAppPattern(dir, "*", [&](const std::string& path) {
    if (lowerText(lastElement(path)) != program) return true;
    found = path;
    return false;
  });
  return found;
}

// An administrator's copy of an app: its main executable and signature.
struct InstalledCopy {
  std::string exe;
  Signature signature;
};

// What one closing pass shares: the ownership checks, the budget for tools,
// and the installed copies of the programs it asks about.
struct Pass {
  AdminPlaces admin;
  ToolBudget budget;
  std::optional<std::unordered_map<std::string, std::vector<InstalledCopy>>> installed;
  std::optional<std::vector<std::string>> blockedDigests;

  // The copies of `programs` that an administrator installed, signed through
  // Apple; looked for once per pass, on first need.
  const std::vector<InstalledCopy>& installedOf(const std::string& program,
                                                const std::unordered_set<std::string>& programs) {
    if (!installed) {
      installed.emplace();
      for (const char* pattern : kInstalledPatterns) {
        expandAppPattern("", pattern, [&](const std::string& bundle) {
          BundleInfo b = readBundle(bundle, &budget);
          if (!b.readable || !programs.contains(programKey(b.program))) return true;
          std::optional<std::string> exe = mainExecutable(bundle, b.program);
          if (!exe || !admin.contains(*exe)) return true;
          Signature s = readSignature(*exe, &budget);
          if (s.isSigned && !s.adhoc && signedThroughApple(*exe, &budget)) {
            (*installed)[programKey(b.program)].push_back({*exe, s});
          }
          return true;
        });
      }
    }
    static const std::vector<InstalledCopy> none;
    auto it = installed->find(program);
    return it == installed->end() ? none : it->second;
  }

  bool anyInstalled(const std::unordered_set<std::string>& programs) {
    for (const std::string& p : programs) {
      if (!installedOf(p, programs).empty()) return true;
    }
    return false;
  }

  // The code digests of the installed blocked apps' main executables.
  const std::vector<std::string>& blockedCode(const std::unordered_set<std::string>& blocked) {
    if (!blockedDigests) {
      blockedDigests.emplace();
      for (const std::string& b : blocked) {
        for (const InstalledCopy& c : installedOf(b, blocked)) {
          if (std::optional<std::string> d = codeDigest(c.exe, &budget)) blockedDigests->push_back(*d);
        }
      }
    }
    return *blockedDigests;
  }
};

// Whether the process runs code issued through Apple: its kernel record is
// valid, not ad-hoc, and its code directory hash was seen on a file that
// passed the check, or is that of the file at its path, which passes it now.
bool runsAppleIssuedCode(const RunningProcess& p, const KernelSignature& k, Pass& pass) {
  if (!k.known || !k.isSigned || !k.valid || k.adhoc || k.cdhash.empty()) return false;
  if (issuedThroughApple(k.cdhash)) return true;
  if (p.path.empty()) return false;
  // The file at its path may not be what runs (replaced since the start).
  Signature file = readSignature(p.path, &pass.budget);
  return file.cdhash == k.cdhash && signedThroughApple(p.path, &pass.budget);
}

// Where the child can write, what a process is judged as: inside a bundle
// its outermost bundle's app (when the bundle can be read), otherwise its own
// file's name.
struct Judged {
  std::string name;     // shown and logged
  std::string program;  // the key
  bool main = true;     // the process is that app's own program, not a nested one
  std::string bundle = {};  // for a nested program: the outermost bundle
};

Judged judgeWritable(const RunningProcess& p, Pass& pass) {
  std::string exe = programKey(lastElement(p.path));
  if (std::optional<std::string> outer = outermostBundle(p.path)) {
    BundleInfo b = readBundle(*outer, &pass.budget);
    if (b.readable) {
      std::string program = programKey(b.program);
      bool main = program == exe;
      return {b.name, std::move(program), main, main ? std::string() : *outer};
    }
    return {b.name, exe, true};
  }
  return {std::string(lastElement(p.path)), exe, true};
}

// The part of an identifier that Apple's own programs of one app share:
// everything up to its last ".", that included ("com.apple." of
// "com.apple.Notes").
std::string_view identifierPrefix(std::string_view identifier) {
  size_t dot = identifier.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : identifier.substr(0, dot + 1);
}

// Whether a program nested in a bundle the child can write belongs to that
// bundle's app: it carries the team of the app's main program (for Apple's
// own apps, which have none, the same identifier prefix), and the main
// program's signature was issued through Apple.
bool sameTeamAsMain(const RunningProcess& p, const Judged& j, Pass& pass) {
  KernelSignature k = kernelSignature(p.pid, &pass.budget);
  if (!k.known || !k.isSigned || k.adhoc) return false;
  BundleInfo b = readBundle(j.bundle, &pass.budget);
  std::optional<std::string> mainExe = b.readable ? mainExecutable(j.bundle, b.program) : std::nullopt;
  if (!mainExe) return false;
  Signature main = readSignature(*mainExe, &pass.budget);
  if (!main.known || !main.isSigned || main.adhoc || !signedThroughApple(*mainExe, &pass.budget)) return false;
  if (!main.team.empty()) return k.team == main.team;
  std::string_view prefix = identifierPrefix(main.identifier);
  return k.team.empty() && !prefix.empty() && std::string_view(k.identifier).starts_with(prefix);
}

// Whether the signature of a process judged as the allowed `program` is that
// app's, as the kernel recorded it: valid and issued through Apple, never
// ad-hoc; when an administrator installed the app, its program has that
// copy's identifier and team, and its nested programs that copy's team.
bool signatureAllows(const RunningProcess& p, const Judged& j, Pass& pass,
                     const std::unordered_set<std::string>& allowed) {
  // The installed copies first: checking them makes their code known as
  // issued through Apple, whatever order the processes come in.
  const std::vector<InstalledCopy>& installed = pass.installedOf(j.program, allowed);
  KernelSignature k = kernelSignature(p.pid, &pass.budget);
  if (!runsAppleIssuedCode(p, k, pass)) return false;
  if (installed.empty()) return true;
  for (const InstalledCopy& c : installed) {
    const Signature& id = c.signature;
    if (k.team != id.team) continue;
    if (!j.main && !id.team.empty()) return true;
    if (k.identifier == id.identifier) return true;
  }
  return false;
}

// Whether a process (one the child can write, or one without a path) is the
// code of an installed copy of a blocked app: it carries that copy's
// identity (identifier and team) in the kernel's record, whatever its file
// became; or, when its signature is one anyone could have made (none,
// ad-hoc, self-made, broken), its executable holds that copy's code.
bool blockedCode(const RunningProcess& p, Pass& pass, const std::unordered_set<std::string>& blocked) {
  // Only worth a look when an installed blocked app was found.
  if (!pass.anyInstalled(blocked)) return false;
  KernelSignature k = kernelSignature(p.pid, &pass.budget);
  if (k.known && k.isSigned && !k.adhoc) {
    for (const std::string& b : blocked) {
      for (const InstalledCopy& c : pass.installedOf(b, blocked)) {
        if (c.signature.identifier == k.identifier && c.signature.team == k.team) return true;
      }
    }
  }
  if (p.path.empty() || !k.known || runsAppleIssuedCode(p, k, pass)) return false;
  const std::vector<std::string>& code = pass.blockedCode(blocked);
  if (code.empty()) return false;
  std::optional<std::string> d = codeDigest(p.path, &pass.budget);
  return d && std::find(code.begin(), code.end(), *d) != code.end();
}

// The processes a pass could not judge for want of time, looked at first in
// the next pass of the same kind and closed then if still unjudged.
class SecondLook {
 public:
  // The processes in the order to judge them: last pass's deferred first.
  std::vector<const RunningProcess*> order(const std::vector<RunningProcess>& procs) {
    std::lock_guard g(mu_);
    std::vector<const RunningProcess*> out;
    out.reserve(procs.size());
    for (const RunningProcess& p : procs) {
      if (last_.contains(p.pid)) out.push_back(&p);
    }
    for (const RunningProcess& p : procs) {
      if (!last_.contains(p.pid)) out.push_back(&p);
    }
    return out;
  }
  // Whether to put off closing `pid` (true at most once in a row).
  bool putOff(pid_t pid) {
    std::lock_guard g(mu_);
    if (last_.contains(pid)) return false;
    next_.insert(pid);
    return true;
  }
  void endPass() {
    std::lock_guard g(mu_);
    last_ = std::move(next_);
    next_.clear();
  }

 private:
  std::mutex mu_;
  std::unordered_set<pid_t> last_, next_;
};

SecondLook& blockedSecondLook() {
  static SecondLook* s = new SecondLook;  // lives as long as the process
  return *s;
}

SecondLook& unallowedSecondLook() {
  static SecondLook* s = new SecondLook;  // lives as long as the process
  return *s;
}

constexpr const char* kBlockedReason = "blocked on this computer";
constexpr const char* kUnallowedReason = "only allowed apps may open";

}  // namespace

std::vector<std::string> closeBlockedPrograms(const std::vector<std::string>& programs) {
  std::vector<std::string> closed;
  if (programs.empty()) return closed;
  std::unordered_set<std::string> blocked = blockedMacNames(programs);
  auto procs = listProcesses();
  if (!procs) return closed;
  Pass pass;
  ClosingLog& log = closingLog();
  SecondLook& later = blockedSecondLook();
  for (const RunningProcess* pp : later.order(*procs)) {
    const RunningProcess& p = *pp;
    const int notRun = pass.budget.notRun();
    std::string shown;
    bool close = false;
    if (p.path.empty()) {
      if (p.uid < kFirstPersonUid) continue;
      shown = p.name;
      close = blocked.contains(programKey(p.name)) || blockedCode(p, pass, blocked);
    } else {
      shown = lastElement(p.path);
      if (protectedAt(p.path, pass.admin)) continue;
      if (pass.admin.contains(p.path)) {
        // What an administrator installed: apps by their executables' names;
        // command-line tools are never touched.
        close = p.path.find(".app/") != std::string::npos && blocked.contains(programKey(shown));
      } else {
        // Where the child can write: any program, by its own name, by the
        // app of its outermost bundle, by who signed it and by its code.
        Judged j = judgeWritable(p, pass);
        close = blocked.contains(programKey(shown)) || blocked.contains(j.program) ||
                blockedCode(p, pass, blocked);
      }
    }
    // Left running without a tool's answer for want of time (its bundle or
    // its signature unread): looked at first thing in the next pass.
    if (!close && pass.budget.notRun() > notRun) later.putOff(p.pid);
    if (close && killProcess(p.pid)) {
      log.closed(shown, kBlockedReason);
      closed.push_back(shown);
    }
  }
  later.endPass();
  log.flush();
  return closed;
}

std::vector<std::string> closeUnallowedApps(const std::unordered_set<std::string>& allowed, AppInventory& inventory) {
  std::vector<std::string> closed;
  auto procs = listProcesses();
  if (!procs) return closed;
  Pass pass;
  ClosingLog& log = closingLog();
  SecondLook& later = unallowedSecondLook();
  for (const RunningProcess* pp : later.order(*procs)) {
    const RunningProcess& p = *pp;
    const int notRun = pass.budget.notRun();
    Judged j;
    bool mayStay = false;
    if (p.path.empty()) {
      // The kernel will not name the file: judged by the name it recorded at
      // exec, and by its record of the signature.
      if (p.uid < kFirstPersonUid) continue;
      j = {p.name, programKey(p.name), true};
      mayStay = mayRun(j.program, allowed) && signatureAllows(p, j, pass, allowed);
    } else if (protectedAt(p.path, pass.admin)) {
      continue;
    } else if (pass.admin.contains(p.path)) {
      // What an administrator installed: in the app folders the main
      // executable of each regular app with windows is judged by its name;
      // helpers, agents, nested bundles and everything else are left alone.
      if (!appFolder(p.path)) continue;
      std::optional<std::string> bundle = topBundle(p.path);
      if (!bundle) continue;
      std::string exe = lowerText(lastElement(p.path));
      BundleInfo b = readBundle(*bundle, &pass.budget);
      // No time left to read it: what an administrator installed is not
      // closed for that, only looked at first in the next pass.
      if (pass.budget.notRun() > notRun) {
        later.putOff(p.pid);
        continue;
      }
      // A readable bundle says which of its executables is the app. An
      // unreadable one says nothing, so each of its executables is judged by
      // its own name.
      if (b.readable && (!b.window || b.program != exe)) continue;
      j = {b.name, exe, true};
      mayStay = mayRun(exe, allowed);
      // A person's allowed app: its code is made known as issued through
      // Apple while its file is there, so that it keeps running once an
      // update replaces the file (and the kernel no longer names it).
      if (mayStay && processUser(p.pid).value_or(0) >= kFirstPersonUid) {
        (void)signedThroughApple(p.path, &pass.budget);
      }
    } else {
      // Where the child can write, every process is judged, and an allowed
      // name counts only with the allowed app's signature. A nested program
      // counts as its bundle's app only with the team of the app's main
      // program; otherwise it is judged on its own.
      j = judgeWritable(p, pass);
      if (!j.main && mayRun(j.program, allowed) && !sameTeamAsMain(p, j, pass)) {
        j = {std::string(lastElement(p.path)), programKey(lastElement(p.path)), true};
      }
      mayStay = mayRun(j.program, allowed) && signatureAllows(p, j, pass, allowed);
    }
    // Judged closed without a tool's answer for want of time: looked at
    // again first thing in the next pass, and closed then if still so.
    if (!mayStay && pass.budget.notRun() > notRun && later.putOff(p.pid)) continue;
    inventory.saw(j.name, j.program);
    if (!mayStay && killProcess(p.pid)) {
      log.closed(j.name, kUnallowedReason);
      closed.push_back(j.name);
    }
  }
  later.endPass();
  log.flush();
  return closed;
}

}  // namespace velmo
