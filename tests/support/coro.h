// Running one coroutine to completion from a test thread.
#pragma once

#include <asio.hpp>
#include <future>

namespace velmo::testing {

// Runs `a` on `io` (which other threads run) and waits for its result.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> a) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(
      io, [&done, a = std::move(a)]() mutable -> asio::awaitable<void> { done.set_value(co_await std::move(a)); },
      asio::detached);
  return result.get();
}

}  // namespace velmo::testing
