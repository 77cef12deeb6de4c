// The simulated Mac: the fake macOS tools of tests/fakemac installed at their
// Mac paths under a fresh test root, with the Mac's state in files there.
// Tests set the starting state, run the code under test (which finds the tools
// through VELMO_GUARD_SYSTEM_ROOT), then read back the calls made and the
// state they left. See tests/fakemac/README.md for the files and conventions.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace velmo::testing {

class FakeMac {
 public:
  struct Service {
    std::string name{};
    bool enabled = true;
    std::vector<std::string> dns{};   // set by hand or by networksetup; empty: none
    std::vector<std::string> dhcp{};  // what DHCP gives the service
    std::string device{};            // "en0" when empty
    // The service ID of the system configuration (a UUID, kept through a
    // rename); one made from the name when empty.
    std::string id{};
    std::vector<std::string> ra{};      // IPv6 servers in the router advertisement (RDNSS)
    std::vector<std::string> dhcpv6{};  // what DHCPv6 gives the service
  };
  struct Call {
    std::string tool{};  // the Mac path, e.g. "/usr/sbin/networksetup"
    std::vector<std::string> args{};
    std::optional<std::string> stdinText{};  // only for tools that read standard input
    bool operator==(const Call&) const = default;
  };
  struct Process {
    int pid = 0;
    std::string comm{};     // the executable's path
    std::string command{};  // the whole command line; comm when empty
    std::string user = "root";
    std::vector<std::string> sockets{};  // "UDP 127.0.0.1:53", "TCP [::1]:53 (LISTEN)"
    bool keepAlive = false;            // started again by launchd when killed
  };
  // Kill: the tool does its work, then its caller is killed with SIGKILL (the
  // command line dying at that step). Slow: the tool waits `seconds`, then
  // does its work as usual.
  enum class Mode { Fail, Garbage, Huge, Hang, Kill, Slow };
  struct Fault {
    std::vector<std::string> args{};  // matches calls whose arguments begin so; empty: every call
    Mode mode = Mode::Fail;
    int status = 1;
    std::string output{};       // printed (Fail, Hang) or repeated (Huge)
    size_t bytes = 4u << 20;  // Huge: how much is printed
    int times = -1;           // used up after this many calls; -1: never
    std::string caller{};     // only calls from a program with this argument ("install"); empty: any
    double seconds = 0;       // Slow: how long each call takes
  };

  // A fresh root with every tool installed and a Mac with one service,
  // Wi-Fi on en0 with 192.168.1.1 from DHCP; with `setEnv`,
  // VELMO_GUARD_SYSTEM_ROOT points at it for the life of the object.
  explicit FakeMac(bool setEnv = true);
  ~FakeMac();
  FakeMac(const FakeMac&) = delete;
  FakeMac& operator=(const FakeMac&) = delete;

  const std::string& root() const { return root_.path(); }
  // A Mac path under the root.
  std::string path(const std::string& macPath) const { return root_.path() + macPath; }
  // The environment a started program needs to use this Mac.
  std::map<std::string, std::string> env() const { return {{"VELMO_GUARD_SYSTEM_ROOT", root_.path()}}; }

  // ---- network services ----
  void setServices(const std::vector<Service>& services);
  std::vector<Service> services() const;
  // The servers set on one service (as -getdnsservers would list them).
  std::vector<std::string> dnsOf(const std::string& service) const;
  // Someone changes a service's servers by hand.
  void setDNS(const std::string& service, const std::vector<std::string>& servers);
  // Someone renames a service (its ID stays).
  void renameService(const std::string& from, const std::string& to);

  // ---- packet filter ----
  bool pfEnabled() const;
  void setPfEnabled(bool on);
  // The anchor's loaded rules, expanded one per line as pfctl lists them.
  std::vector<std::string> anchorRules(const std::string& anchor = "com.apple/velmo.guard") const;
  void setAnchorRules(const std::string& anchor, const std::vector<std::string>& expanded);

  // ---- processes ----
  void setProcesses(const std::vector<Process>& procs);
  std::vector<Process> processes() const;
  // Signals each process was sent by killall, by executable name.
  std::vector<std::string> signalsTo(const std::string& name) const;
  // Times the directory-service cache was flushed.
  int cacheFlushes() const;

  // ---- kernel ----
  // When the Mac last started (sysctl kern.boottime); a fresh Mac started
  // when its root was made.
  void setBootTime(double secondsSince1970);

  // ---- launchd ----
  struct Job {
    std::string state;  // "running", "spawn scheduled", "not running", "waiting"
    int pid = 0;        // of the running program
    int runs = 0;       // starts so far
    int supervisor = 0;
    double started = 0;  // when the program was last started, seconds since 1970
    std::optional<int> lastExit, lastSignal;
  };
  // The job launchd has for a target, if it has one.
  std::optional<Job> job(const std::string& target = "system/org.velmo.guard") const;
  // Ends every job still loaded, as a shutdown would (the destructor does too).
  void stopJobs();

  // ---- calls ----
  std::vector<Call> calls() const;
  // The argument lists of the calls of one tool, in order.
  std::vector<std::vector<std::string>> callsOf(const std::string& tool) const;
  void clearCalls();

  // ---- faults ----
  void fault(const std::string& tool, const Fault& f);
  void clearFaults();
  // The faults still set for a tool (one with a count goes once used up).
  size_t faultsLeft(const std::string& tool) const;
  // Removes a tool, as on a Mac that lacks it.
  void removeTool(const std::string& tool);

  // One Mac shared by every started program whose test does not look at the
  // system (it leaves this process's environment alone): nothing a program
  // run by a test does ever reaches the real system's paths. Its Wi-Fi has no
  // DNS servers from DHCP, so such a program never asks a network server.
  static FakeMac& shared();

  // The directory of the fake tools' sources.
  static std::string toolsDir();
  // Every tool installed, by Mac path.
  static const std::vector<std::pair<std::string, std::string>>& tools();

 private:
  std::string state(const std::string& name) const;
  TempDir root_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace velmo::testing
