#include "upstream/nat64.h"

#include <arpa/inet.h>

namespace velmo::dns {

namespace {

constexpr std::array<uint8_t, 4> kWellKnown1{192, 0, 0, 170}, kWellKnown2{192, 0, 0, 171};

// Where the four bytes of an IPv4 address lie under a prefix of `len` bits:
// right after the prefix, skipping byte 8 (bits 64-71 are always zero).
std::array<int, 4> positions(int len) {
  std::array<int, 4> at{};
  int p = len / 8;
  for (int& a : at) {
    if (p == 8) ++p;
    a = p++;
  }
  return at;
}

constexpr int kLengths[] = {96, 64, 56, 48, 40, 32};

}  // namespace

std::string Nat64Prefix::text() const {
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf)) return {};
  return std::string(buf) + "/" + std::to_string(length);
}

Message ipv4OnlyQuery() {
  Message q;
  q.hdr.id = 0x6464;
  q.hdr.rd = true;
  q.question.push_back(Question{*Name::fromText(kIpv4OnlyName), type::AAAA, kClassIN});
  return q;
}

bool asksIpv4Only(const Message& query) {
  static const Name name = *Name::fromText(kIpv4OnlyName);
  return query.question.size() == 1 && query.question[0].name.equalFold(name);
}

std::optional<Nat64Prefix> nat64PrefixFrom(const Message& reply) {
  for (const RR& rr : reply.answer) {
    auto a = rr.aaaa();
    if (!a) continue;
    for (int len : kLengths) {
      auto at = positions(len);
      std::array<uint8_t, 4> v4{(*a)[at[0]], (*a)[at[1]], (*a)[at[2]], (*a)[at[3]]};
      if (v4 != kWellKnown1 && v4 != kWellKnown2) continue;
      Nat64Prefix p;
      p.length = len;
      for (int i = 0; i < len / 8; ++i) p.bytes[i] = (*a)[i];
      return p;
    }
  }
  return std::nullopt;
}

std::string synthesize(const Nat64Prefix& prefix, const std::string& v4) {
  uint8_t ip[4];
  if (::inet_pton(AF_INET, v4.c_str(), ip) != 1) return {};
  std::array<uint8_t, 16> out = prefix.bytes;
  auto at = positions(prefix.length);
  for (int i = 0; i < 4; ++i) out[at[i]] = ip[i];
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, out.data(), buf, sizeof buf)) return {};
  return buf;
}

}  // namespace velmo::dns
