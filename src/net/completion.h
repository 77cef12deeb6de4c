// A completion handler with its type erased (Asio 1.22 has no
// any_completion_handler), for the asynchronous operations that keep their
// callers' handlers while the work goes on elsewhere (the HTTP client, the
// DoH transport). Invoked at most once, through the handler's own executor,
// which is kept busy (outstanding work) until then.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <memory>
#include <utility>

namespace velmo::net {

template <class T>
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(T value) = 0;
};

template <class T, class Handler>
struct CompletionImpl final : Completion<T> {
  CompletionImpl(Handler h, const asio::any_io_executor& fallback)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(handler, fallback),
                          asio::execution::outstanding_work.tracked)) {}
  void complete(T value) override {
    asio::post(work, [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
  }
  Handler handler;
  asio::any_io_executor work;
};

// `handler` kept for one completion with a T; `fallback` runs it when the
// handler has no executor of its own.
template <class T, class Handler>
std::unique_ptr<Completion<T>> keepCompletion(Handler handler, const asio::any_io_executor& fallback) {
  return std::make_unique<CompletionImpl<T, Handler>>(std::move(handler), fallback);
}

}  // namespace velmo::net
