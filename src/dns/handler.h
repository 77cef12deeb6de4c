// The query handler: screens every message that reaches a listener, answers
// the health probe, the canary names, blocked names and local answers itself,
// and forwards or rewrites the rest through the current upstream.
//
// Two entries share one core:
//  - the servers' wire path: serveFast answers in place, without building a
//    Message and without heap allocation, everything that needs no upstream;
//    only when it says Forward does the server start a coroutine for serveSlow;
//  - the message path (ServeDNS, Resolve), for callers holding a Message.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wire/limits.h"
#include "wire/message.h"
#include "upstream/resolver.h"
#include "policy/engine.h"

namespace velmo::dns {

// Largest reply serveFast writes (header, one question, one small record).
inline constexpr size_t kFastReplyMax = kMinUdpSize;

// What the acceptance screening says about a raw incoming message.
enum class Screen { Accept, Drop, FormErr, NotImp };

// The acceptance rules: an unreadable header or a response (QR set) is
// dropped; an opcode other than QUERY and NOTIFY gets NOTIMP; a question
// count other than 1, more than 1 answer, more than 1 authority or more than
// 2 additional records, or a body that does not parse gets FORMERR.
Screen screen(std::span<const uint8_t> wire);
// The reply to a FormErr or NotImp message: the request's header with QR
// set, opcode QUERY (NOTIMP keeps the request's), AA/TC/Z clear, the rcode,
// and every section empty. Writes kHeaderSize bytes.
size_t rejectReply(std::span<const uint8_t> wire, Screen s, uint8_t* out);

// The first question of a message, read in place.
struct QuestionView {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  size_t nameLen = 0;  // uncompressed wire form, case as received
  size_t textLen = 0;  // presentation text with a trailing dot
  uint8_t name[kMaxName];
  char text[kMaxNameText];

  std::string_view nameText() const { return {text, textLen}; }
};
// False when the message has no readable first question.
bool readQuestion(std::span<const uint8_t> wire, QuestionView& q);
// The SERVFAIL reply skeleton for a screened request, written in place (for
// a server that cannot take on another forwarded query). 0 if unreadable.
size_t servfailReply(std::span<const uint8_t> req, uint8_t* out);

// Writes to the peer of one request.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual bool isUDP() const = 0;
  virtual Error write(std::span<const uint8_t> reply) = 0;
};

class Handler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Handler(Engine& engine, std::chrono::milliseconds timeout = kQueryDeadline)
      : engine(engine), Timeout(timeout) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  Engine& engine;                  // shared with the service, not owned
  std::chrono::milliseconds Timeout;  // deadline for resolving one query
  std::atomic<int64_t> Blocked{0};    // answered as blocked
  std::atomic<int64_t> Queries{0};    // messages handled

  // Publishes a new upstream (null: none). Queries in flight keep theirs.
  void SetUpstream(std::shared_ptr<Resolver> r);
  // The current box, or null when no upstream was set.
  std::shared_ptr<const resolverBox> Upstream() const;

  // ---- message path ----
  // Resolves `request` under a deadline of Timeout from now, truncates the
  // reply for UDP peers to the request's payload size and writes it.
  asio::awaitable<void> ServeDNS(ResponseWriter& w, const Message& request);
  // Decides and builds the reply. Never fails: failures become SERVFAIL.
  asio::awaitable<Message> Resolve(const Message& request, Clock::time_point deadline);
  asio::awaitable<Message> Resolve(const Message& request) {
    return Resolve(request, Clock::now() + Timeout);
  }
  // The fixed answers; they expect a request with at least one question.
  Message blockedReply(const Message& request) const;
  Message nxdomain(const Message& request) const;
  Message servfail(const Message& request) const;
  Message healthReply(const Message& request) const;

  // ---- wire path ----
  enum class Step { Reply, Drop, Forward };
  // Screens `req` and answers it in `out` (kFastReplyMax bytes) when no
  // upstream is needed. Forward: `d` holds the decision to finish with
  // serveSlow; the query is already counted.
  Step serveFast(std::span<const uint8_t> req, uint8_t* out, size_t& outLen, Decision& d);
  // Finishes a query that serveFast forwarded, under a deadline of Timeout
  // from now; `out` gets the packed reply, cut to the request's payload size
  // for UDP.
  asio::awaitable<void> serveSlow(std::span<const uint8_t> req, Decision d, bool udp,
                                  std::vector<uint8_t>& out);

  // The packed reply for a peer: compressed, and for UDP cut to `udpSize`.
  static void packReply(Message& reply, bool udp, size_t udpSize, std::vector<uint8_t>& out);

 private:
  // Counts the query and answers everything that needs no upstream into
  // `out`; false means forward or rewrite with `d`.
  bool quick(const QuestionView& q, uint8_t* out, size_t& outLen, Decision& d);
  asio::awaitable<Message> finish(const Message& req, Decision d, Clock::time_point deadline);
  asio::awaitable<Result<Message>> exchange(Resolver& r, const Message& q, Clock::time_point deadline);

  mutable std::mutex upMu_;
  std::shared_ptr<const resolverBox> up_;
};

}  // namespace velmo::dns
