#include "upstream/hedging.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "net/http_client.h"

namespace velmo::dns {

namespace {

using Clock = HedgeAttempt::Clock;

// How long an attempt whose server keeps answering other requests is waited
// for before the next server is asked all the same.
constexpr std::chrono::milliseconds kBusyWaitLimit{2000};

struct Msg {
  size_t index = 0;
  uint64_t tick = 0;  // non-zero: the hedge delay of the attempt that began as tick number `tick` passed
  std::optional<Result<Message>> result;
};

using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Msg)>;

// Shared by the exchange and the attempts it began. The attempts and their
// timers run on one strand, where they are also canceled; they report through
// the channel, which is safe from any thread and holds every report there can
// be, so that no attempt ever waits on it.
struct Race {
  Race(const asio::any_io_executor& ex, size_t n) : strand(asio::make_strand(ex)), ch(ex, 4 * n + 8), stops(n) {}
  asio::strand<asio::any_io_executor> strand;
  Channel ch;
  std::vector<asio::cancellation_signal> stops;  // one per attempt
  // The hedge delays under way: plain timers with a completion handler, not
  // coroutines (most exchanges end before their first delay has passed).
  std::vector<std::unique_ptr<asio::steady_timer>> ticks;
};

// As the transports say it: a request its caller gave up on.
Error canceledError() { return Error::WithDetail(std::string("canceled"), net::Failure{net::Failure::Canceled}); }

}  // namespace

asio::awaitable<Result<Message>> hedged(asio::any_io_executor ex, std::vector<HedgeAttempt> attempts,
                                        HedgeReport report, std::function<void()> overdue) {
  const size_t n = attempts.size();
  if (n == 0) co_return Error::New("no upstream");
  if (n == 1 && !overdue) {
    const auto t0 = Clock::now();
    auto r = co_await attempts[0].run();
    if (report) report(0, r, Clock::now() - t0, false);
    co_return r;
  }

  auto race = std::make_shared<Race>(ex, n);
  std::vector<Clock::time_point> began(n), quietFrom(n);
  std::vector<bool> open(n, false);
  size_t launched = 0, pending = 0;
  uint64_t tick = 0;

  std::function<void(size_t)> armTick;
  auto launch = [&](size_t i) {
    began[i] = quietFrom[i] = Clock::now();
    open[i] = true;
    ++launched;
    ++pending;
    asio::co_spawn(
        race->strand,
        [race, i, run = attempts[i].run]() -> asio::awaitable<void> {
          auto r = co_await run();
          race->ch.try_send(asio::error_code{}, Msg{i, 0, std::move(r)});
        },
        asio::bind_cancellation_slot(race->stops[i].slot(), asio::detached));
    if (launched == n && !overdue) return;
    armTick(i);
  };
  // The next attempt begins once attempt `i` has had its hedge delay (after
  // the last one, the exchange is overdue).
  armTick = [&](size_t i) {
    const uint64_t mine = ++tick;
    auto t = std::make_unique<asio::steady_timer>(race->strand, attempts[i].hedgeAfter);
    t->async_wait([race, i, mine](const asio::error_code& ec) {
      if (!ec) race->ch.try_send(asio::error_code{}, Msg{i, mine, std::nullopt});
    });
    race->ticks.push_back(std::move(t));
  };
  // Ends whatever still runs (on the strand, where it runs).
  auto stopAll = [&] {
    asio::post(race->strand, [race, open] {
      for (size_t i = 0; i < open.size(); ++i) {
        if (open[i]) race->stops[i].emit(asio::cancellation_type::terminal);
      }
      for (auto& t : race->ticks) t->cancel();
    });
  };

  launch(0);
  std::optional<Error> last;
  for (;;) {
    auto [ec, msg] = co_await race->ch.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {  // the exchange itself was canceled
      stopAll();
      co_return canceledError();
    }
    if (msg.tick) {
      if (msg.tick != tick) continue;  // its attempt ended before the delay passed
      const size_t last = launched - 1;
      if (const auto& alive = attempts[last].answeredSince;
          alive && Clock::now() - began[last] < kBusyWaitLimit && alive(quietFrom[last])) {
        // Busy, not silent: another hedge delay for it, within the limit (a
        // request stuck behind a connection that never comes, while the
        // server answers others, must not cost the query its timeout).
        quietFrom[last] = Clock::now();
        armTick(last);
        continue;
      }
      if (launched < n) {
        launch(launched);
      } else if (overdue) {
        overdue();
        overdue = nullptr;
      }
      continue;
    }
    const size_t i = msg.index;
    if (!open[i]) continue;
    open[i] = false;
    --pending;
    Result<Message>& r = *msg.result;
    const auto now = Clock::now();
    if (r) {
      for (size_t j = 0; j < n; ++j) {
        if (!open[j]) continue;
        const auto took = now - began[j];
        if (report) report(j, canceledError(), took, took >= attempts[j].hedgeAfter);
      }
      stopAll();
      if (report) report(i, r, now - began[i], false);
      co_return std::move(r);
    }
    if (report) report(i, r, now - began[i], false);
    last = r.error();
    if (launched < n) {
      launch(launched);  // a failure hands over at once
    } else if (i + 1 == n) {
      ++tick;  // the last attempt is over: no overdue signal for it
    }
    if (launched == n && pending == 0) {
      stopAll();
      co_return std::move(*last);
    }
  }
}

}  // namespace velmo::dns
