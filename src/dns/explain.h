// "Why is this blocked": what the handler would answer for one question right
// now, and every layer behind it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "dns/handler.h"

namespace velmo::dns {

// A question type from its text: "A", "aaaa", "TXT", ..., "TYPE65" or a
// number from 1 to 65535. Nothing for anything else.
std::optional<uint16_t> typeFromText(std::string_view text);
// The text of a type: its mnemonic when it has a common one, else "TYPEn".
std::string typeText(uint16_t type);

// The handler's answer to (name, qtype), worked out the way Resolve works it
// out, without counting the query, noting the site or counting use. Only an
// allowed name is sent upstream (through the handler's current upstream),
// and only to check its CNAME chain against the filter.
//
// Fields: "name" (as asked), "asciiName" (for a name typed in Unicode, the
// ASCII form that is looked up), "type", "decision" ("blocked", "allowed",
// "rewritten", "refused" for a canary name, "answered" for the health probe),
// "answer" (what the client gets), "layer" and "detail" (what decided),
// "alsoBlockedBy", "safeHost" for a rewrite, and "cname" for a forwarded
// name: {"checked": true, "chain": [...]} or {"checked": false, "error": ...},
// and for a chain that leads to a blocked name the link, its layer and detail.
// A rewritten address question has "rewrite" ({"checked": ...}), the lookup
// of the safe host that the filter's answer needs. When the upstream fails
// before `deadline`, the filter's own answer fails too: "answer" is then
// "SERVFAIL" and "why" says why. When it is still busy at `deadline`, the
// check is said unfinished and the answer is the one it gives if the
// upstream does answer in the filter's longer time.
// Fails only for a name that is not a DNS name ("not a DNS name: ...").
asio::awaitable<Result<Json>> explainQuery(Handler& h, std::string name, uint16_t qtype, Handler::Clock::time_point deadline);

}  // namespace velmo::dns
