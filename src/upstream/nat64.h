// NAT64 prefix discovery (RFC 7050) and address synthesis (RFC 6052). On an
// IPv6-only network with DNS64 and NAT64, IPv4 addresses are reached through
// IPv6 addresses that embed them under the network's NAT64 prefix. The
// network's DNS64 gives the prefix away in its AAAA answer for the well-known
// name ipv4only.arpa, whose only IPv4 addresses are 192.0.0.170 and
// 192.0.0.171: the bytes around them are the prefix.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "wire/message.h"

namespace velmo::dns {

inline constexpr const char* kIpv4OnlyName = "ipv4only.arpa.";

struct Nat64Prefix {
  std::array<uint8_t, 16> bytes{};  // the prefix, zero beyond its length
  int length = 96;                  // 32, 40, 48, 56, 64 or 96 bits
  std::string text() const;         // "64:ff9b::/96"
  bool operator==(const Nat64Prefix&) const = default;
};

// The AAAA query for ipv4only.arpa.
Message ipv4OnlyQuery();
// True when `query` asks about ipv4only.arpa (any type).
bool asksIpv4Only(const Message& query);
// The prefix of the first AAAA answer that embeds 192.0.0.170 or .171 at one
// of the RFC 6052 positions, or nothing.
std::optional<Nat64Prefix> nat64PrefixFrom(const Message& reply);
// The IPv6 address (text) that reaches IPv4 address `v4` (text) through
// `prefix`; empty when `v4` is not an IPv4 address.
std::string synthesize(const Nat64Prefix& prefix, const std::string& v4);

}  // namespace velmo::dns
