#include "cli/commands.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include "base/stop.h"
#include <thread>

#include "base/version.h"
#include "cli/explain.h"
#include "cli/flags.h"
#include "cli/install.h"
#include "cli/launchd.h"
#include "cli/passcode.h"
#include "cli/result.h"
#include "cli/status.h"
#include "cli/uninstall.h"
#include "cli/log_setup.h"
#include "service/filter.h"
#include "system/dns_settings.h"
#include "base/log.h"
#include "base/run.h"

namespace velmo {

namespace {

const std::vector<std::string> kServiceAddrs = {"127.0.0.1:53", "[::1]:53"};

// Cancels `stop` on the first SIGINT or SIGTERM. The signals are blocked in
// every thread (set before any other thread starts; later threads inherit the
// mask) and taken by one watcher thread sleeping in sigwait, so nothing polls
// while idle and later signals during shutdown do not cut it short.
class SignalStop {
 public:
  explicit SignalStop(StopSource& stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    watcher_ = std::thread([this, set, &stop] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (done_.load()) return;
        stop.request_stop();
      }
    });
  }
  ~SignalStop() {
    done_ = true;
    pthread_kill(watcher_.native_handle(), SIGTERM);  // wakes the watcher's sigwait
    watcher_.join();
  }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

void testMillis(const char* name, std::chrono::milliseconds& out) {
  if (const char* v = std::getenv(name)) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (end && *end == '\0' && ms > 0) out = std::chrono::milliseconds(ms);
  }
}

// Test-only: VELMO_GUARD_TEST_ENFORCE_MS shortens the enforcement interval of
// "run" and of "service" (which gets it from its property list) so tests of
// the built program need not wait a minute, and
// VELMO_GUARD_TEST_FORWARDING_PROBLEM_MS how long a state away from DoH lasts
// before it is reported.
ServiceTimings runTimings() {
  ServiceTimings t;
  testMillis("VELMO_GUARD_TEST_ENFORCE_MS", t.enforce);
  testMillis("VELMO_GUARD_TEST_FORWARDING_PROBLEM_MS", t.forwardingProblem);
  return t;
}

int runFilterCommand(const std::vector<std::string>& addrs) {
  StopSource stop;
  SignalStop signals(stop);
  Error err = runFilter(stop.get_token(), addrs, runTimings());
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

Result<std::string> pairingCodeArg(const std::string& raw) {
  const char* ws = " \t\r\n\v\f";
  size_t b = raw.find_first_not_of(ws);
  std::string code = b == std::string::npos ? std::string() : raw.substr(b, raw.find_last_not_of(ws) - b + 1);
  if (!validPairingCode(code)) return Error::New("That code is not valid");
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return code;
}

std::vector<std::string> splitListen(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(value.substr(start));
      return out;
    }
    out.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

Error runService() {
  setUpLog();
  if (::geteuid() != 0) return Error::New("launchd starts this as root; to try it, use: velmo-guard run");
  // A marker left from before this start is not for this daemon: only one
  // written while it runs asks it to stand down (no clock is compared).
  withdrawStandDown();
  StopSource stop;
  SignalStop signals(stop);
  // Stopped by an install or uninstall that asked it to stand down: the Mac's
  // DNS goes back to the network's (and the owner's own servers) while the
  // filter still answers, and only then do the listeners close.
  bool stoodDown = false;
  auto standDown = [&stoodDown] {
    if (stoodDown || !standDownRequested()) return;
    stoodDown = true;
    logf("standing down: giving the Mac's DNS settings back");
    allowToolsAgain();  // every task has ended: nothing else runs tools now
    if (Error e = restoreSystem()) logf("standing down: {}", e.text());
  };
  Error err = runFilter(stop.get_token(), kServiceAddrs, runTimings(), standDown);
  stop.request_stop();
  standDown();  // a start that failed never reached the listeners' close
  return err;
}

int cliMain(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);

  if (cmd == "run") {
    FlagSet fs("run");
    std::string listen;
    fs.stringFlag("listen", &listen, "127.0.0.1:53,[::1]:53", "addresses to answer DNS on");
    fs.parseOrExit(args);
    return runFilterCommand(splitListen(listen));
  }
  if (cmd == "status") finish("", status(), {});
  if (cmd == "explain") {
    // The name comes first ("explain NAME -type AAAA"); flags before it work too.
    FlagSet fs("explain");
    std::string type;
    fs.stringFlag("type", &type, "A", "query type: A, AAAA, TXT, ... or a number");
    std::string name;
    if (!args.empty() && !args.front().empty() && args.front()[0] != '-') {
      name = args.front();
      fs.parseOrExit(std::vector<std::string>(args.begin() + 1, args.end()));
    } else if (auto rest = fs.parseOrExit(args); !rest.empty()) {
      name = rest.front();
    }
    auto [fields, err] = explain(name, type);
    finish("", std::move(fields), err);
  }
  if (cmd == "install") {
    FlagSet fs("install");
    std::string code, resultPath;
    fs.stringFlag("code", &code, "", "pairing code from Tamrel");
    fs.stringFlag("result", &resultPath, "", "also write the result to this file");
    fs.parseOrExit(args);
    auto checked = pairingCodeArg(code);
    if (!checked) finish(resultPath, {}, checked.error());
    auto [fields, err] = install(*checked);
    finish(resultPath, std::move(fields), err);
  }
  if (cmd == "uninstall") {
    FlagSet fs("uninstall");
    std::string passcodeFile, resultPath;
    fs.stringFlag("passcode-file", &passcodeFile, "", "file holding the parent's Velmō passcode (deleted after reading)");
    fs.stringFlag("result", &resultPath, "", "also write the result to this file");
    fs.parseOrExit(args);
    std::string passcode;
    if (!passcodeFile.empty()) {
      auto taken = takePasscodeFile(passcodeFile);
      if (!taken) finish(resultPath, {}, taken.error());
      passcode = *taken;
    }
    auto [fields, err] = uninstall(passcode);
    finish(resultPath, std::move(fields), err);
  }
  if (cmd == "service") {
    if (Error err = runService()) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "version") {
    std::printf("%s\n", kVersion);
    return 0;
  }
  std::fprintf(stderr, "%s\n", kUsage);
  return 2;
}

}  // namespace velmo
