#include "upstream/untrusted_reply.h"

#include <arpa/inet.h>

#include <array>
#include <string_view>

namespace velmo::dns {

namespace {

// The safe-search hosts and the addresses their operators publish for them
// (the fixed addresses a network's resolver is told to answer with).
// DuckDuckGo publishes no fixed address for its safe host, so it is not here:
// on the network path its address comes from the network, its chain checked.
struct SafeHost {
  std::string_view name;
  std::string_view v4, v6;  // empty: none published
};
constexpr std::array<SafeHost, 4> kSafeHosts{{
    {"forcesafesearch.google.com.", "216.239.38.120", "2001:4860:4802:32::78"},
    {"restrict.youtube.com.", "216.239.38.120", "2001:4860:4802:32::78"},
    {"restrictmoderate.youtube.com.", "216.239.38.119", "2001:4860:4802:32::77"},
    {"strict.bing.com.", "204.79.197.220", ""},
}};

bool sameName(const Name& a, const Name& b) { return a.equalFold(b); }

}  // namespace

void keepOwnChain(Message& reply) {
  if (reply.question.size() != 1) {
    reply.answer.clear();
    reply.authority.clear();
  } else {
    // The chain: the question's name, then each CNAME target it reaches,
    // one CNAME per name (a loop or a fork cannot add names beyond it); then
    // the records of the name the chain ends at.
    Name current = reply.question[0].name;
    std::vector<bool> used(reply.answer.size(), false);
    std::vector<RR> kept;
    for (size_t hop = 0; hop < reply.answer.size(); ++hop) {
      size_t at = reply.answer.size();
      for (size_t i = 0; i < reply.answer.size(); ++i) {
        const RR& rr = reply.answer[i];
        if (!used[i] && rr.type == type::CNAME && sameName(rr.name, current)) {
          at = i;
          break;
        }
      }
      if (at == reply.answer.size()) break;
      auto target = reply.answer[at].cnameTarget();
      if (!target) break;
      used[at] = true;
      kept.push_back(reply.answer[at]);
      current = *target;
    }
    for (size_t i = 0; i < reply.answer.size(); ++i) {
      const RR& rr = reply.answer[i];
      if (!used[i] && rr.type != type::CNAME && sameName(rr.name, current)) kept.push_back(rr);
    }
    reply.answer = std::move(kept);
    std::erase_if(reply.authority, [](const RR& rr) { return rr.type != type::SOA; });
  }
  std::erase_if(reply.additional, [](const RR& rr) { return rr.type != type::OPT; });
}

std::optional<Message> builtInSafeSearchAnswer(const Message& query, uint32_t ttl) {
  if (query.question.size() != 1) return std::nullopt;
  const Question& q = query.question[0];
  if (q.cls != kClassIN || (q.type != type::A && q.type != type::AAAA)) return std::nullopt;
  for (const SafeHost& h : kSafeHosts) {
    auto name = Name::fromText(h.name);
    if (!name || !q.name.equalFold(*name)) continue;
    Message m;
    m.hdr.id = query.hdr.id;
    m.hdr.qr = true;
    m.hdr.rd = query.hdr.rd;
    m.hdr.ra = true;
    m.question = query.question;
    const std::string text(q.type == type::A ? h.v4 : h.v6);
    if (q.type == type::A && !text.empty()) {
      std::array<uint8_t, 4> ip{};
      if (::inet_pton(AF_INET, text.c_str(), ip.data()) == 1) m.answer.push_back(RR::makeA(q.name, ttl, ip));
    } else if (q.type == type::AAAA && !text.empty()) {
      std::array<uint8_t, 16> ip{};
      if (::inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) m.answer.push_back(RR::makeAAAA(q.name, ttl, ip));
    }
    return m;
  }
  return std::nullopt;
}

}  // namespace velmo::dns
