// What racing a query across servers costs by itself: hedged() with two
// attempts whose first answers almost at once (the healthy case of every
// forwarded query), against running that one attempt alone. Time and heap allocations
// per query, on an io_context run by one thread and by two, with 50 queries
// in flight as a busy forwarder has them (their hedge timers overlap).
#include <benchmark/benchmark.h>

#include <asio.hpp>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "upstream/hedging.h"

#include "alloc_count.h"

namespace {

using namespace velmo::dns;
using namespace std::chrono_literals;

Message answer() {
  Message m;
  m.hdr.id = 7;
  m.hdr.qr = true;
  return m;
}

// Batches of exchanges one after another, on `threads` threads of one io_context.
void runQueries(benchmark::State& st, bool race) {
  const int threads = int(st.range(0));
  asio::io_context io(threads);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  const auto ex = io.get_executor();
  // Answers after one trip through the loop, as a transport's answer comes.
  auto attempt = [ex]() -> asio::awaitable<velmo::Result<Message>> {
    co_await asio::post(ex, asio::use_awaitable);
    co_return answer();
  };
  auto silent = [ex]() -> asio::awaitable<velmo::Result<Message>> {
    asio::steady_timer t(ex, 10s);
    co_await t.async_wait(asio::use_awaitable);
    co_return answer();
  };
  constexpr int kInFlight = 50, kEach = 20;
  int64_t n = 0;
  const int64_t a0 = gAllocs.load();
  for (auto _ : st) {
    std::promise<void> done;
    std::atomic<int> left{kInFlight};
    for (int k = 0; k < kInFlight; ++k) {
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
          if (race) {
            std::vector<HedgeAttempt> attempts;
            attempts.push_back({attempt, 300ms, [](HedgeAttempt::Clock::time_point) { return true; }});
            attempts.push_back({silent, 1000ms, nullptr});
            auto r = co_await hedged(ex, std::move(attempts),
                                     [](size_t, const velmo::Result<Message>&, HedgeAttempt::Clock::duration, bool) {});
            benchmark::DoNotOptimize(r);
          } else {
            auto r = co_await attempt();
            benchmark::DoNotOptimize(r);
          }
          }
        },
        [&](std::exception_ptr) {
          if (--left == 0) done.set_value();
        });
    }
    done.get_future().wait();
    n += kInFlight * kEach;
  }
  st.SetItemsProcessed(n);
  st.counters["allocs/query"] = double(gAllocs.load() - a0) / double(n);
  guard.reset();
  io.stop();
  for (auto& t : pool) t.join();
}

void BM_OneAttemptAlone(benchmark::State& st) { runQueries(st, false); }
void BM_HedgedTwoAttemptsFirstAnswers(benchmark::State& st) { runQueries(st, true); }

}  // namespace

BENCHMARK(BM_OneAttemptAlone)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_HedgedTwoAttemptsFirstAnswers)->Arg(1)->Arg(2)->UseRealTime();

BENCHMARK_MAIN();
