// The upstream that allowed queries are forwarded to.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

// g++ 12 reports a false -Wmismatched-new-delete at the end of every function
// that is an asio coroutine (asio's frame operator new/delete pair is sized).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "base/error.h"
#include "wire/message.h"

namespace velmo::dns {

class Resolver {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr Deadline kNoDeadline = Deadline::max();

  virtual ~Resolver() = default;
  // Called concurrently. Ends by `deadline` at the latest: with the reply, or
  // with an error when none came in time (the handler answers SERVFAIL then,
  // without racing a timer of its own). Implementations also honour asio
  // per-operation cancellation, so that a caller that goes away releases
  // resources promptly.
  virtual asio::awaitable<Result<Message>> Exchange(const Message& query, Deadline deadline) = 0;
  asio::awaitable<Result<Message>> Exchange(const Message& query) { return Exchange(query, kNoDeadline); }
};

// One published upstream. A box is never changed after it is published: a new
// upstream means a new box, so a query that started with the old one finishes
// with it.
struct resolverBox {
  std::shared_ptr<Resolver> r;
};

}  // namespace velmo::dns
