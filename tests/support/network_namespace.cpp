#include "network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

namespace velmo::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool within(std::chrono::milliseconds limit, F pred) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

}  // namespace

NetworkNamespace::NetworkNamespace() {
  macNs_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  holder_.emplace(std::vector<std::string>{"/usr/bin/unshare", "-n", "/bin/sleep", "900"},
                  std::map<std::string, std::string>{});
  const std::string mine = fs::read_symlink("/proc/thread-self/ns/net");
  const std::string theirs = "/proc/" + std::to_string(holder_->pid()) + "/ns/net";
  const bool own = within(5s, [&] {
    std::error_code ec;
    auto l = fs::read_symlink(theirs, ec);
    return !ec && l.string() != mine;
  });
  if (!own || std::system(("ip link add vmac type veth peer name vnet netns " + std::to_string(pid())).c_str()) != 0) {
    return;
  }
  netNs_ = ::open(theirs.c_str(), O_RDONLY | O_CLOEXEC);
}

NetworkNamespace::~NetworkNamespace() {
  if (netNs_ >= 0) ::close(netNs_);
  // The pair goes at once with its end here: the kernel takes a namespace
  // down later, on a busy machine many seconds later, and with it the pair,
  // which the next test's pair would meet.
  (void)std::system("ip link del vmac >/dev/null 2>&1");
  holder_.reset();
  if (macNs_ >= 0) ::close(macNs_);
  within(30s, [] { return std::system("ip link show vmac >/dev/null 2>&1") != 0; });
}

void NetworkNamespace::run(const std::function<void()>& f) const {
  if (::setns(netNs_, CLONE_NEWNET) != 0) return;
  f();
  ::setns(macNs_, CLONE_NEWNET);
}

}  // namespace velmo::testing
