// The filter's listeners: opening every listen address (UDP, then TCP),
// alternatives when port 53 is taken, the parent-facing text when the filter
// cannot start, and the health probe other parts use to find the filter.
#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "dns/handler.h"
#include "dns/server.h"

namespace velmo::dns {

using Servers = std::vector<std::unique_ptr<Server>>;

// Opens and starts, for each address in order, a UDP then a TCP server, each
// waited for up to kStartWait to signal that it serves (the io_context must be
// running on other threads). All or nothing: on an open error every server of
// this call is shut down and the open error is returned unchanged.
Result<Servers> listenDNS(asio::io_context& ioc, Handler& h, const std::vector<std::string>& addrs);

// Alternative listen-address lists to try after `err` (from listenDNS); empty
// unless the error is "address already in use". Adds the loopback alias
// 127.0.0.54 with ifconfig.
std::vector<std::vector<std::string>> fallbackListen(const Error& err);

// The text for the parent when the filter cannot start with `err`: names the
// programs holding port 53 when the address is in use, else the error's text.
std::string startProblem(const Error& err);

// ", <program>" for a process ID (with the script's file name for an
// interpreter), at most kMaxProgramText bytes of program text; "" on failure.
std::string programOf(const std::string& pid);

// True when a filter of this system answers the health probe at `addr`
// (UDP, whole exchange within kProbeTimeout).
bool answeringOn(const std::string& addr);

// The host part of each listen address ("[::1]:53" -> "::1"); an element that
// does not split stays as it is.
std::vector<std::string> listenIPs(const std::vector<std::string>& addrs);

}  // namespace velmo::dns
