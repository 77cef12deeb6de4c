// The network beside the test's "Mac": a network namespace of its own, held
// by a sleeping process and joined to the test's namespace by a veth pair
// ("vmac" on the test's side, "vnet" on the network's). Tests give both ends
// documentation-range addresses; nothing is routed anywhere else. The
// namespace and the pair go when this does.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "process.h"

namespace velmo::testing {

class NetworkNamespace {
 public:
  // Makes the namespace and the pair (both ends down, no address); `ok()`
  // says whether that worked.
  NetworkNamespace();
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool ok() const { return netNs_ >= 0; }
  int pid() const { return holder_ ? holder_->pid() : -1; }
  // The command prefix that runs a program in the network's namespace.
  std::string in() const { return "/usr/bin/nsenter -t " + std::to_string(pid()) + " -n "; }
  // Runs `f` on this thread in the network's namespace: the sockets and
  // threads it makes stay there.
  void run(const std::function<void()>& f) const;

 private:
  int macNs_ = -1, netNs_ = -1;
  std::optional<Process> holder_;
};

}  // namespace velmo::testing
