// Running a coroutine on a strand of its own. A coroutine that races
// operations against each other (`a || b` of asio's awaitable operators)
// must run on one: the loop has several threads, the race's operations would
// otherwise complete on two of them at once, and the winner's cancellation of
// the loser would meet the loser's own completion (an operation's
// cancellation slot is not safe across threads).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

namespace velmo::dns {

template <class T>
asio::awaitable<T> onOwnStrand(asio::awaitable<T> a) {
  auto ex = co_await asio::this_coro::executor;
  // co_spawn wants a result it can default-construct; ours need not be.
  auto held = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
  std::optional<T> r = co_await asio::co_spawn(asio::make_strand(ex), held(std::move(a)), asio::use_awaitable);
  co_return std::move(*r);
}

}  // namespace velmo::dns
