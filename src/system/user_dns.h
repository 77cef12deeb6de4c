// The DNS servers the Mac's owner set by hand on each network service, noted
// in the product directory before an install changes anything, so that giving
// the DNS back puts the owner's own servers back rather than wiping them.
#pragma once

#include <compare>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmo {

// The servers the owner set by hand on one service, noted by the service's
// stable identity (its service ID in the system configuration, which stays
// when the service is renamed) with its name beside it. `id` is empty for an
// entry noted by name alone: a record written before IDs were noted, or a
// service whose ID could not be read.
struct OwnServers {
  std::string id;
  std::string name;
  std::vector<std::string> servers;
  bool operator==(const OwnServers&) const = default;
};

// Key (the service ID, or the name for an entry without one) → the entry.
// Services with no servers of their own are left out. Written as
// {"<ID>": {"name": "Wi-Fi", "servers": [...]}}; an older record of the form
// {"Wi-Fi": [...]} reads as entries by name.
using UserDNS = std::map<std::string, OwnServers>;

// The entry of a service: by its ID, else (an older record, or an ID that
// could not be read) by its name. Null when there is none.
const OwnServers* findOwnServers(const UserDNS& record, const std::string& id, const std::string& name);

// Service name → service ID, from the system configuration store
// ("scutil" reading "list Setup:/Network/Service/[^/]+$", then
// "show Setup:/Network/Service/<ID>" for each, whose "UserDefinedName" is the
// name networksetup shows). Error when the store cannot be read.
Result<std::map<std::string, std::string>> networkServiceIDs();
// The IDs in the output of that "list"; the name in the output of a "show".
std::vector<std::string> parseServiceKeys(std::string_view out);
std::string parseServiceName(std::string_view out);

// "user-dns.json" in the product directory (root's, 0600).
std::string userDNSPath();

// The servers in the output of "networksetup -getdnsservers": one address a
// line. Anything that is not all addresses (the sentence for a service with
// none, an error) gives none.
std::vector<std::string> parseDNSServers(std::string_view out);

// True when one of the servers is a loopback address (127.0.0.0/8 or ::1):
// the filter's own addresses, never a server that works once it is gone.
bool pointsAtFilter(const std::vector<std::string>& servers);

// Works out the record an install notes, changing nothing: every service's
// own servers, disabled services included: what a service not pointing at
// the filter has now (none: nothing noted), while a service that points at
// the filter keeps what was noted for it before (its servers now are the
// filter's, never the owner's). A service whose servers cannot be read is
// asked again (kDNSReadTries in all, kDNSReadPause apart); one still
// unreadable keeps what was noted for it, and when nothing was noted for it
// (the first install) the result is an error naming the service, since going
// on would lose the owner's servers. Error too when the services cannot be
// listed.
inline constexpr int kDNSReadTries = 3;
inline constexpr int kDNSReadPauseMs = 500;
Result<UserDNS> readUserDNS();
// Writes the record ("user-dns.json", root's, 0600).
Error saveUserDNS(const UserDNS& record);
// readUserDNS, then saveUserDNS; nothing is written on an error.
Error recordUserDNS();

// The record; empty when there is none or it is not root's regular file or
// cannot be read. Loopback servers in it are dropped.
UserDNS loadUserDNS();

}  // namespace velmo
