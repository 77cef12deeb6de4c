#include "cli/install.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <filesystem>
#include <thread>

#include "api/api.h"
#include "base/file.h"
#include "base/run.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/timefmt.h"
#include "cli/command_lock.h"
#include "cli/fail_safe.h"
#include "cli/launchd.h"
#include "cli/direct_client.h"
#include "dns/listen.h"
#include "dns/server.h"
#include "service/health.h"
#include "service/protection_events.h"
#include "system/plist.h"
#include "system/user_dns.h"

namespace velmo {

namespace {

constexpr const char* kNeedsAdmin =
    "Turning on the filter needs a Mac administrator. Type an administrator's password when the Mac asks.";

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// chown that retries a call interrupted by a signal; other failures are left
// to the caller to ignore.
void chownRoot(const std::string& path) {
  while (::chown(path.c_str(), 0, 0) != 0 && errno == EINTR) {
  }
}

// Creates the directory with its parents, then makes it root's and 0755.
Error makeRootDir(const std::string& path) {
  if (Error e = makeDirs(path, 0755)) return e;
  chownRoot(path);
  (void)::chmod(path.c_str(), 0755);
  return {};
}

std::string cleanPath(const std::string& p) { return std::filesystem::path(p).lexically_normal().string(); }

}  // namespace

bool validPairingCode(const std::string& code) {
  size_t n = code.size();
  if (n != 10 && n != 11) return false;
  for (size_t i = 0; i < n; ++i) {
    if (n == 11 && i == 5) {
      if (code[i] != '-') return false;
    } else if (!isAlnum(code[i])) {
      return false;
    }
  }
  return true;
}

std::string computerName() {
  // A tool that fails prints its complaint ("ComputerName: not set"), which is
  // no name: only a successful answer counts.
  RunResult r = run("/usr/sbin/scutil", {"--get", "ComputerName"});
  if (!r.err && !r.output.empty()) return r.output;
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') return host;
  return "Mac";
}

Result<std::string> executablePath() {
  std::string path;
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Error::New("can't find the running program's path");
  path = buf.c_str();
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return errnoError("readlink", "/proc/self/exe", errno);
  path.assign(buf, size_t(n));
#endif
  if (!path.empty() && path.front() != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof(cwd))) return errnoError("getcwd", ".", errno);
    path = joinPath(cwd, path);
  }
  return path;
}

Error copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoError("open", src, errno);
  std::string tmp = dst + ".new";
  // O_NOFOLLOW: a link planted at the ".new" name must not redirect the copy.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    Error e = errnoError("open", tmp, errno);
    ::close(in);
    return e;
  }
  // A failed copy removes its partial file rather than leave half a program.
  auto fail = [&](Error e) {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return e;
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read", src, errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("write", tmp, errno));
      }
      done += w;
    }
  }
  while (::fchown(out, 0, 0) != 0 && errno == EINTR) {
  }
  (void)::fchmod(out, mode);  // whatever the file-creation mask took away
  if (::close(out) != 0) {
    Error e = errnoError("close", tmp, errno);
    ::close(in);
    ::unlink(tmp.c_str());
    return e;
  }
  Error err;
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    err = errnoError("rename", tmp, errno);
    ::unlink(tmp.c_str());
  }
  ::close(in);
  return err;
}

std::string publicStatusPath() { return dataFile("status.json"); }

void writePublicStatus(const ResultTable& fields) {
  std::string text;
  try {
    text = writeJSON(Json(fields));
  } catch (const std::exception&) {
    return;
  }
  (void)writeRootFile(publicStatusPath(), text, 0644);
}

Error waitHealthy(Time start, std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  const Time deadline = systemNow() + limit;
  while (systemNow() < deadline) {
    auto [h, readable] = readHealth();
    if (readable && h.At > start) {
      if (!h.StartError.empty()) return Error::New("Velmō Guard couldn't start: " + h.StartError);
      for (const auto& addr : h.Listen) {
        if (dns::answeringOn(addr)) return {};
      }
    }
    std::this_thread::sleep_for(pause);
  }
  std::string state = daemonState();
  if (state.empty()) state = "it hasn't started";
  return Error::New("Velmō Guard was installed but isn't running (" + state +
                    "). Restart the Mac, then press Filter this computer again.");
}

std::pair<ResultTable, Error> install(const std::string& code, const InstallTimings& timings) {
  if (::geteuid() != 0) return {{}, Error::New(kNeedsAdmin)};
  // Settings launchd would refuse are found before anything changes.
  const auto env = daemonEnvironment();
  if (Error e = plistTextsError(env)) {
    return {{}, Error::Wrap("couldn't add Velmō Guard to the Mac's startup: " + e.text(), e)};
  }
  // One install or uninstall at a time, for the whole run.
  auto lock = takeCommandLock(timings.daemon.lockWait);
  if (!lock) return {{}, lock.error()};
  const Time began = systemNow();

  // The owner's own DNS servers are read before anything changes, the
  // pairing included: giving the DNS back puts them back, and a first install
  // that cannot read them stops here rather than lose them.
  auto own = readUserDNS();
  if (!own) {
    return {{}, Error::Wrap("couldn't read the Mac's own DNS settings, so nothing was changed: " + own.error().text(),
                            own.error())};
  }

  // Pairing, within the install's own deadline.
  std::string name = computerName();
  PairResult paired;
  {
    dns::IoRunner io(1);
    auto client = directClient(io.context().get_executor());
    API api(apiBaseURL(), "", client);
    Call call;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(began + timings.pairDeadline - systemNow());
    call.timeout = std::max(left, std::chrono::milliseconds(1));
    auto res = api.Pair(call, code, name);
    if (!res) return {{}, res.error()};
    paired = std::move(res.value());
  }

  for (const std::string& dir : {productDir(), dataDir()}) {
    if (Error e = makeRootDir(dir)) return {{}, e};
  }

  State state{paired.DeviceToken, paired.DeviceID, paired.Account, systemNow()};
  if (Error e = saveJSON(statePath(), toJSON(state))) return {{}, e};

  ResultTable pub = ResultTable::object();
  pub["account"] = paired.Account;
  pub["pairedAt"] = formatRFC3339(state.PairedAt);
  writePublicStatus(pub);

  // The owner's own DNS servers, noted before anything is stopped, are what
  // giving the DNS back puts back.
  if (Error e = saveUserDNS(*own)) {
    return {{}, Error::Wrap("couldn't note the Mac's own DNS settings: " + e.text(), e)};
  }

  // An earlier daemon is stopped, and must really be gone, before its
  // executable is replaced. It gives the Mac's DNS back on its way out, so a
  // command line killed from here on leaves working DNS.
  (void)requestStandDown();
  stopDaemon();
  if (Error e = confirmDaemonStopped(timings.daemon)) {
    return {{}, keepMacSafe(Error::Wrap("couldn't replace Velmō Guard: " + e.text(), e), timings.daemon)};
  }
  // Health files written before this are the old daemon's.
  const Time start = systemNow();
  // The new daemon's start is no gap in protection for the parents' timeline.
  noteInstallerStop(start);
  // Every failure from here on leaves the Mac protected or restored.
  auto failed = [&](const Error& e) {
    return std::pair<ResultTable, Error>{{}, keepMacSafe(e, timings.daemon, start)};
  };

  auto self = executablePath();
  if (!self) return failed(self.error());
  const std::string target = installedExecutable();
  if (cleanPath(*self) != cleanPath(target)) {
    if (Error e = copyFile(*self, target, 0755)) return failed(Error::Wrap("couldn't copy Velmō Guard: " + e.text(), e));
  }

  const std::string plist = launchdPlistPath();
  if (Error e = writeRootFile(plist, launchdPlist(env), 0644)) {
    return failed(Error::Wrap("couldn't add Velmō Guard to the Mac's startup: " + e.text(), e));
  }

  Registration reg = bootstrapDaemon(timings.daemon);
  if (reg.err && !dns::answeringOn("127.0.0.1:53")) {
    RunResult load = run(kLaunchctl, {"load", "-w", plist});
    if (load.err) {
      return failed(
          Error::New("couldn't start Velmō Guard: " + reg.err.text() + " (" + reg.output + "; " + load.output + ")"));
    }
  }
  (void)run(kLaunchctl, {"enable", kLaunchdTarget});
  (void)run(kLaunchctl, {"kickstart", kLaunchdTarget});
  withdrawStandDown();

  if (Error e = waitHealthy(start, timings.healthyWait, timings.healthLookPause)) return failed(e);

  ResultTable out = ResultTable::object();
  out["account"] = paired.Account;
  return {out, {}};
}

}  // namespace velmo
