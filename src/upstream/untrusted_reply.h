// What the network's own DNS may say. On the network path the network is
// not trusted (a hotel's resolver, or a hotspot the child runs): a reply
// keeps only the records that answer the question itself, and the hosts that
// safe search rewrites to are answered from their published addresses, built
// in, so that a network cannot undo safe search by answering them otherwise.
#pragma once

#include <optional>

#include "wire/message.h"

namespace velmo::dns {

// Keeps in `reply` only the question's own CNAME chain in the answer section
// (records owned by the question's name, or by a name the chain reached, in
// order), the SOA of the authority section (the TTL of a negative answer)
// and the OPT record. An extra record for another name, which a blocked name
// could hide in, never reaches the Mac.
void keepOwnChain(Message& reply);

// The answer for a safe-search host from its published addresses (A or AAAA
// records, TTL `ttl`), or nothing when `query` does not ask one of them for
// an address. A host with no published address of the asked family gets an
// empty NOERROR answer.
std::optional<Message> builtInSafeSearchAnswer(const Message& query, uint32_t ttl);

}  // namespace velmo::dns
