// One request of the DoH transport (doh_transport.cpp), from the moment its
// caller hands it over until its one answer goes back, and the rule for
// sending it to the server again.
//
// The resend rule: a request goes to the server again, as often as its
// deadline allows, when the server provably never processed it:
//   - the server refused its stream (REFUSED_STREAM); the streams above the
//     last one a GOAWAY names are closed that way too;
//   - its connection ended before every byte of it was written;
//   - its HEADERS were never sent (the connection went away first).
// Never a request whose every byte reached the server and that got no refusal:
// the server may have answered it (and a query may have side effects, such as
// counting towards a rate limit), so its failure stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <algorithm>
#include <string>

#include "base/error.h"
#include "upstream/doh_transport.h"
#include "net/completion.h"

namespace velmo::dns::doh {

using Clock = std::chrono::steady_clock;

using Completion = net::Completion<Result<DoHReply>>;

struct Conn;

// Setbacks (outright refusals, or connections that ended before the request
// was written, but not a GOAWAY's refusals) after which a request waits
// before it goes again, and how long it then waits at most: a server that
// refuses every stream, or drops every connection at once, is not asked
// thousands of times a second until the deadline.
inline constexpr int kSetbacksBeforeBackoff = 2;
inline constexpr std::chrono::milliseconds kFirstBackoff{5};
inline constexpr std::chrono::milliseconds kMaxBackoff{250};

struct Call {
  std::string body;
  size_t sent = 0;  // body bytes handed to the HTTP/2 session
  Clock::time_point deadline;
  std::unique_ptr<Completion> done;
  int status = 0;
  std::string reply;
  bool finished = false;
  bool delivered = false;  // every byte of the request was written to the connection
  int resends = 0;         // times it went to the server again
  int setbacks = 0;        // outright refusals and connections ended before it was written
  Clock::time_point notBefore{};  // held back until then after repeated setbacks
  std::weak_ptr<Conn> conn;
  int32_t stream = -1;
  // When it reached the transport, in order of arrival: a request that goes
  // again keeps its place before those that came after it.
  uint64_t arrival = 0;

  // Why a request that got no answer may go again.
  enum class Unprocessed {
    refused,    // REFUSED_STREAM on a connection that goes on
    goingAway,  // above a GOAWAY's last stream, or its HEADERS never sent
    unwritten,  // its connection ended before all of it was written
  };

  // True when the rule above lets the request go again for `why`.
  bool mayResend(Unprocessed why, Clock::time_point now) const {
    if (finished || now >= deadline) return false;
    if (why == Unprocessed::unwritten) return !delivered && status == 0;
    return true;
  }

  // Back to the state of a request never sent, for one more try. Repeated
  // setbacks hold it back a little, doubling each time.
  void resetForResend(Unprocessed why, Clock::time_point now) {
    ++resends;
    if (why != Unprocessed::goingAway && ++setbacks >= kSetbacksBeforeBackoff) {
      auto wait = kFirstBackoff * (1 << std::min(setbacks - kSetbacksBeforeBackoff, 6));
      notBefore = now + std::min<Clock::duration>(wait, kMaxBackoff);
    }
    delivered = false;
    stream = -1;
    sent = 0;
    status = 0;
    reply.clear();
    conn.reset();
  }
};

}  // namespace velmo::dns::doh
