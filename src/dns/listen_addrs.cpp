#include "dns/listen_addrs.h"

#include <mutex>

namespace velmo {

namespace {

std::mutex listenMu;
std::vector<std::string> listenList = {"127.0.0.1:53", "[::1]:53"};

}  // namespace

std::vector<std::string> listenAddrs() {
  std::lock_guard g(listenMu);
  return listenList;
}

void setListenAddrs(std::vector<std::string> addrs) {
  std::lock_guard g(listenMu);
  listenList = std::move(addrs);
}

}  // namespace velmo
