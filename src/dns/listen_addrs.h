// The process-wide list of the filter's listen addresses (host:port texts).
#pragma once

#include <string>
#include <vector>

namespace velmo {

// "127.0.0.1:53" and "[::1]:53" until the service replaces them, once, with
// the addresses it really listens on; the system enforcement reads them.
std::vector<std::string> listenAddrs();
void setListenAddrs(std::vector<std::string> addrs);

}  // namespace velmo
