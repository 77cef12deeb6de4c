#include "upstream/hedging.h"

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "net/completion.h"
#include "net/http_client.h"

namespace velmo::dns {

namespace {

using Clock = HedgeAttempt::Clock;

// How long an attempt whose server keeps answering other requests is waited
// for before the next server is asked all the same.
constexpr std::chrono::milliseconds kBusyWaitLimit{2000};

// As the transports say it: a request its caller gave up on.
Error canceledError() { return Error::WithDetail(std::string("canceled"), net::Failure{net::Failure::Canceled}); }

// One exchange's race. Everything of it runs on one strand: the attempts,
// their hedge delays and the bookkeeping below, so that an attempt is
// canceled where it runs and no lock is needed. The caller waits for one
// completion (`done`), posted to its own executor once the race is decided;
// the attempts and timers still running then keep the race alive until they
// have ended, and find it decided.
struct Race : std::enable_shared_from_this<Race> {
  struct Slot {
    Clock::time_point began, quietFrom;
    bool open = false;
    asio::cancellation_signal stop;
    std::optional<asio::steady_timer> timer;  // this attempt's hedge delay
  };

  Race(const asio::any_io_executor& ex, std::vector<HedgeAttempt> a, HedgeReport r, std::function<void()> o)
      : strand(asio::make_strand(ex)),
        attempts(std::move(a)),
        report(std::move(r)),
        overdue(std::move(o)),
        slots(attempts.size()) {}

  asio::strand<asio::any_io_executor> strand;
  std::vector<HedgeAttempt> attempts;
  HedgeReport report;
  std::function<void()> overdue;
  std::vector<Slot> slots;
  std::unique_ptr<net::Completion<Result<Message>>> done;  // empty once decided
  size_t launched = 0, pending = 0;
  uint64_t tick = 0;  // the hedge delay under way; a delay whose number is not this one is stale
  std::optional<Error> last;

  void launch(size_t i) {
    Slot& s = slots[i];
    s.began = s.quietFrom = Clock::now();
    s.open = true;
    ++launched;
    ++pending;
    // The delay first: an attempt can end inside co_spawn (it starts at once
    // on this strand), and the race its end decides must find the timer to
    // cancel.
    if (launched < attempts.size() || overdue) armTick(i);
    asio::co_spawn(
        strand,
        [self = shared_from_this(), i]() -> asio::awaitable<void> {
          auto r = co_await self->attempts[i].run();
          self->ended(i, std::move(r));
        },
        asio::bind_cancellation_slot(s.stop.slot(), asio::detached));
  }

  // The next attempt begins once attempt `i` has had its hedge delay (after
  // the last one, the exchange is overdue).
  void armTick(size_t i) {
    const uint64_t mine = ++tick;
    auto& t = slots[i].timer;
    if (!t) t.emplace(strand);
    t->expires_after(attempts[i].hedgeAfter);
    t->async_wait([self = shared_from_this(), mine](const asio::error_code& ec) {
      if (!ec) self->delayPassed(mine);
    });
  }

  void delayPassed(uint64_t mine) {
    if (!done || mine != tick) return;  // decided, or its attempt ended before the delay passed
    const size_t i = launched - 1;
    Slot& s = slots[i];
    const auto now = Clock::now();
    if (const auto& alive = attempts[i].answeredSince; alive && now - s.began < kBusyWaitLimit && alive(s.quietFrom)) {
      // Busy, not silent: another hedge delay for it, within the limit (a
      // request stuck behind a connection that never comes, while the
      // server answers others, must not cost the query its timeout).
      s.quietFrom = now;
      return armTick(i);
    }
    if (launched < attempts.size()) return launch(launched);
    if (auto o = std::move(overdue)) {
      overdue = nullptr;
      o();
    }
  }

  void ended(size_t i, Result<Message> r) {
    Slot& s = slots[i];
    if (!s.open) return;  // the race was decided without it
    s.open = false;
    --pending;
    const auto now = Clock::now();
    if (r) {
      for (size_t j = 0; j < slots.size(); ++j) {
        if (!slots[j].open) continue;
        const auto took = now - slots[j].began;
        if (report) report(j, canceledError(), took, took >= attempts[j].hedgeAfter);
      }
      stopAll();
      if (report) report(i, r, now - s.began, false);
      return decide(std::move(r));
    }
    if (report) report(i, r, now - s.began, false);
    last = r.error();
    if (launched < attempts.size()) {
      launch(launched);  // a failure hands over at once
    } else if (i + 1 == attempts.size()) {
      ++tick;  // the last attempt is over: no overdue signal for it
    }
    if (launched == attempts.size() && pending == 0) {
      stopAll();
      decide(std::move(*last));
    }
  }

  // The caller gave up: whatever runs ends, unreported.
  void abandoned() {
    if (!done) return;
    stopAll();
    decide(canceledError());
  }

  // Ends whatever still runs: canceled where it runs, on this strand (its
  // completion comes later, by a post, and finds its slot closed).
  void stopAll() {
    for (Slot& s : slots) {
      if (s.timer) s.timer->cancel();
      if (!s.open) continue;
      s.open = false;
      s.stop.emit(asio::cancellation_type::terminal);
    }
    pending = 0;
  }

  void decide(Result<Message> r) {
    if (auto d = std::move(done)) d->complete(std::move(r));
  }
};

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
  auto race = std::make_shared<Race>(ex, std::move(attempts), std::move(report), std::move(overdue));
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Message>)>(
      [](auto handler, std::shared_ptr<Race> race) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([w = std::weak_ptr<Race>(race)](asio::cancellation_type) {
            if (auto r = w.lock()) asio::post(r->strand, [r] { r->abandoned(); });
          });
        }
        race->done = net::keepCompletion<Result<Message>>(std::move(handler), race->strand.get_inner_executor());
        asio::dispatch(race->strand, [race] { race->launch(0); });
      },
      asio::use_awaitable, std::move(race));
}

}  // namespace velmo::dns
