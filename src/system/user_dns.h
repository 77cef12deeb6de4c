// The DNS servers the Mac's owner set by hand on each network service, noted
// in the product directory before an install changes anything, so that giving
// the DNS back puts the owner's own servers back rather than wiping them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmo {

// Service name → the servers set on it by hand (services with none are left
// out).
using UserDNS = std::map<std::string, std::vector<std::string>>;

// "user-dns.json" in the product directory (root's, 0600).
std::string userDNSPath();

// The servers in the output of "networksetup -getdnsservers": one address a
// line. Anything that is not all addresses (the sentence for a service with
// none, an error) gives none.
std::vector<std::string> parseDNSServers(std::string_view out);

// True when one of the servers is a loopback address (127.0.0.0/8 or ::1):
// the filter's own addresses, never a server that works once it is gone.
bool pointsAtFilter(const std::vector<std::string>& servers);

// Notes every service's own servers, disabled services included: what a
// service not pointing at the filter has now (none: nothing noted), while a
// service that points at the filter keeps what was noted for it before (its
// servers now are the filter's, never the owner's). Error when the services
// cannot be listed or the record cannot be written; nothing is written then.
Error recordUserDNS();

// The record; empty when there is none or it is not root's regular file or
// cannot be read. Loopback servers in it are dropped.
UserDNS loadUserDNS();

}  // namespace velmo
