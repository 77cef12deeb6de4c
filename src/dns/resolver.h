// The upstream that allowed queries are forwarded to.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

// g++ 12 reports a false -Wmismatched-new-delete at the end of every function
// that is an asio coroutine (asio's frame operator new/delete pair is sized).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "base/error.h"
#include "dns/message.h"

namespace velmo::dns {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Called concurrently. The handler races it against the query's deadline with
  // asio::experimental::awaitable_operators (||); implementations must honour asio
  // per-operation cancellation so that a lost race releases resources promptly.
  virtual asio::awaitable<Result<Message>> Exchange(const Message& query) = 0;
};

// One published upstream. A box is never changed after it is published: a new
// upstream means a new box, so a query that started with the old one finishes
// with it.
struct resolverBox {
  std::shared_ptr<Resolver> r;
};

}  // namespace velmo::dns
