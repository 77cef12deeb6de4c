// Running one coroutine to completion from a test thread.
#pragma once

#include <asio.hpp>
#include <future>
#include <thread>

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

// An io_context run by a thread of its own for as long as this lives.
struct IoThread {
  IoThread() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~IoThread() {
    work.reset();
    io.stop();
    thread.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  template <class T>
  T run(asio::awaitable<T> a) {
    return runOn(io, std::move(a));
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

}  // namespace velmo::testing
