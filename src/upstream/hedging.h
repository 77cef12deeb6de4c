// Hedged requests: the same query to several servers, one after another,
// without waiting for each in full. The first server is asked at once; the
// next one as soon as the one before it failed, or once the one before it has
// not answered within its hedge delay (about twice its usual round trip) and
// has answered nothing else meanwhile (a busy server is given more time, up
// to two seconds in all). The
// first good answer wins and every request still running is canceled. So a
// server that went silent costs a query its hedge delay, never its timeout.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <vector>

#include "base/error.h"
#include "wire/message.h"

namespace velmo::dns {

struct HedgeAttempt {
  using Clock = std::chrono::steady_clock;
  // Runs the request. Canceled (asio per-operation cancellation, terminal)
  // when another attempt has won or the whole exchange is canceled.
  std::function<asio::awaitable<Result<Message>>()> run;
  // How long the next attempt waits for this one.
  Clock::duration hedgeAfter{};
  // Whether the server has answered anything (any request) at or after the
  // given time: a server that is answering is busy, not silent, and the next
  // attempt waits another hedge delay for it. Empty: never.
  std::function<bool(Clock::time_point)> answeredSince;
};

// How one attempt ended: with `result`, `took` after it began; `lostRace`
// when it was canceled because another attempt answered first (it was slower
// than its hedge delay: `run` then saw a cancellation, not a failure of its
// own). Called once for every attempt that began, before hedged() returns,
// on the strand the race runs on while the caller waits (so it may use what
// the caller's frame holds); when the caller gives up first, the attempts
// still running then are not reported.
using HedgeReport = std::function<void(size_t index, const Result<Message>& result,
                                       HedgeAttempt::Clock::duration took, bool lostRace)>;

// The first good answer of `attempts`, or the last failure when every one
// failed. With one attempt this is simply that attempt. `overdue`, when
// given, runs once if every attempt has begun and the last one's hedge delay
// has passed with no answer yet (every server looks dark), on the race's
// strand like `report`.
asio::awaitable<Result<Message>> hedged(asio::any_io_executor ex, std::vector<HedgeAttempt> attempts,
                                        HedgeReport report, std::function<void()> overdue = nullptr);

}  // namespace velmo::dns
