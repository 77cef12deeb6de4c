/*
 * Sends each query along the current path and moves that path as DoH servers stop or resume
 * answering. Exchange() picks the path from an atomic; a DoH failure that counts as unreachable
 * starts probeLoop(), a coroutine on strand_ that keeps probing while failing_ is set. A DoH
 * answer, from a probe or a query, goes through dohAnswered(), which clears failing_ and so ends
 * the loop. path_ and failing_ are written under mu_ but may be read without it. No lock is held
 * across a co_await.
 */
#include "dns/upstream_selector.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "dns/forward_failures.h"

namespace velmo::dns {

namespace {

using Steady = std::chrono::steady_clock;

// What the probes ask: a name every network answers quickly (the computer's
// own portal check asks it too), so any reply at all shows the way works.
constexpr const char* kProbeName = "captive.apple.com.";

Message probeQuery() {
  Message q;
  q.hdr.id = 0x5eed;
  q.hdr.rd = true;
  q.question.push_back(Question{*Name::fromText(kProbeName), type::A, kClassIN});
  return q;
}

std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// "42s", "3m5s", "1h2m3s".
std::string durationText(std::chrono::steady_clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  std::string out;
  if (s >= 3600) out += fmt::format("{}h", s / 3600);
  // Minutes appear even when zero once there are hours: 3723 s gives 3723/60 = 62, 62 % 60 = 2, so
  // "1h2m3s", and 3600 s gives "1h0m0s".
  if (s >= 60) out += fmt::format("{}m", s / 60 % 60);
  return out + fmt::format("{}s", s % 60);
}

}  // namespace

const char* pathName(Path p) {
  switch (p) {
    case Path::doh: return "DoH";
    case Path::network: return "network DNS";
    case Path::none: return "none";
  }
  return "DoH";
}

std::shared_ptr<UpstreamSelector> UpstreamSelector::create(asio::any_io_executor ex, std::shared_ptr<DoH> doh,
                                                           UpstreamSelectorOptions opts) {
  // The constructor is private, so std::make_shared cannot call it. The object must be owned by a
  // shared_ptr because the posted handlers and the probe use shared_from_this().
  return std::shared_ptr<UpstreamSelector>(new UpstreamSelector(std::move(ex), std::move(doh), opts));
}

UpstreamSelector::UpstreamSelector(asio::any_io_executor ex, std::shared_ptr<DoH> doh, UpstreamSelectorOptions opts)
    : ex_(ex), strand_(asio::make_strand(ex)), wake_(strand_), opts_(opts), doh_(std::move(doh)),
      since_(systemNow()), sinceSteady_(Steady::now()) {}

UpstreamSelector::~UpstreamSelector() = default;

void UpstreamSelector::setDoH(std::shared_ptr<DoH> doh) {
  std::lock_guard g(mu_);
  doh_ = std::move(doh);
}

// Returns a shared_ptr copy, so a caller can await on the object without mu_ while setDoH()
// replaces it.
std::shared_ptr<DoH> UpstreamSelector::doh() const {
  std::lock_guard g(mu_);
  return doh_;
}

std::shared_ptr<PlainDNS> UpstreamSelector::plain() const {
  std::lock_guard g(mu_);
  return plain_;
}

bool UpstreamSelector::setNetworkServers(const std::vector<std::string>& servers) {
  std::lock_guard g(mu_);
  // Compared as ordered lists. An unchanged list keeps the existing PlainDNS.
  if (plain_ && plain_->servers() == servers) return false;
  if (!plain_ && servers.empty()) return false;
  plain_ = servers.empty() ? nullptr : std::make_shared<PlainDNS>(ex_, servers);
  return true;
}

std::vector<std::string> UpstreamSelector::networkServers() const {
  auto p = plain();
  return p ? p->servers() : std::vector<std::string>{};
}

void UpstreamSelector::networkChanged() {
  if (auto d = doh()) d->dropConnections();
  if (!failing_.load()) return;
  // The timer belongs to the strand, hence the post. Canceling ends the wait early and the loop
  // probes at once; if a probe is already running, there is no wait to cancel and nothing changes.
  asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
}

void UpstreamSelector::stop() {
  {
    std::lock_guard g(mu_);
    // Set before the cancel is posted, so the woken loop sees it and ends instead of probing.
    stopped_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
}

UpstreamSelector::Status UpstreamSelector::status() const {
  std::lock_guard g(mu_);
  Status s;
  s.path = path_.load();
  s.since = since_;
  s.networkQueries = networkQueries_.load();
  s.dohFailing = failing_.load();
  return s;
}

asio::awaitable<Result<Message>> UpstreamSelector::Exchange(const Message& query, Deadline deadline) {
  switch (path_.load(std::memory_order_acquire)) {
    case Path::network:
      // The servers may have been withdrawn since the path was chosen; the query then falls
      // through to DoH.
      if (auto p = plain()) {
        networkQueries_.fetch_add(1, std::memory_order_relaxed);
        co_return co_await p->Exchange(query, deadline);
      }
      break;
    case Path::none:
      // Nothing answered the last probe: fail at once rather than make every
      // query wait out its deadline. The probe brings the way back.
      co_return Error::WithDetail(std::string("no DNS server can be reached"), ForwardFailure::connect);
    case Path::doh:
      break;
  }
  auto d = doh();
  if (!d) co_return Error::New("no upstream");
  bool unreachable = false;
  auto r = co_await d->Exchange(query, deadline, unreachable);
  if (r) {
    // Also reached by a query that began on DoH before a switch and succeeded after it, which
    // brings the path back.
    if (failing_.load(std::memory_order_relaxed)) dohAnswered();
  } else if (unreachable) {
    dohUnreachable(r.error());
  }
  co_return r;
}

void UpstreamSelector::dohAnswered() {
  std::lock_guard g(mu_);
  failing_.store(false);
  failingSince_ = {};
  if (path_.load() != Path::doh) enter(Path::doh, "");
}

void UpstreamSelector::dohUnreachable(const Error&) {
  {
    std::lock_guard g(mu_);
    // Only the first failure of a run sets the time. If later ones moved it, steady failing
    // queries would keep switchAfter from ever elapsing.
    if (!failing_.load()) {
      failing_.store(true);
      failingSince_ = Steady::now();
    }
    // Checked and set under one lock, so simultaneous failures start a single loop.
    if (probing_ || stopped_) return;
    probing_ = true;
  }
  // Outside the lock: the probe may start at once on this thread.
  asio::co_spawn(strand_, [self = shared_from_this()] { return self->probeLoop(); }, asio::detached);
}

// Under mu_.
void UpstreamSelector::enter(Path p, const std::string& why) {
  const Path was = path_.load();
  // Repeated probe rounds with the same outcome end here, keeping the start time and the query
  // count.
  if (was == p) return;
  const auto now = Steady::now();
  const auto lasted = durationText(now - sinceSteady_);
  if (was == Path::network) {
    logf("network DNS: ended after {}, {} queries sent to the network's servers; now {}", lasted,
         networkQueries_.load(), pathName(p));
  } else if (was == Path::none) {
    logf("upstream: no DNS server answered for {}; now {}", lasted, pathName(p));
  }
  if (p == Path::network) {
    logf("network DNS: began, DoH unreachable ({}); forwarding to the network's servers {}", why,
         listText(plain_ ? plain_->servers() : std::vector<std::string>{}));
  } else if (p == Path::none) {
    logf("upstream: no DNS server can be reached ({})", why);
  }
  // Reset after the log line above has read it and before the release store of path_, so a query
  // that sees the new path counts from zero.
  networkQueries_.store(0);
  since_ = systemNow();
  sinceSteady_ = now;
  path_.store(p, std::memory_order_release);
}

// Tries the servers in turn, each with its own probeTimeout: two silent ones can take 8 s at the
// default 4 s. On failure, why holds the last server's error.
asio::awaitable<bool> UpstreamSelector::probeDoH(std::string& why) {
  auto d = doh();
  if (!d) co_return false;
  const Message q = probeQuery();
  for (const auto& s : d->servers()) {
    auto r = co_await exchange(s, q, Steady::now() + opts_.probeTimeout);
    if (r || !unreachableFailure(r.error())) co_return true;
    why = r.error().text();
  }
  co_return false;
}

asio::awaitable<void> UpstreamSelector::probeLoop() {
  for (;;) {
    {
      std::lock_guard g(mu_);
      // probing_ is cleared under the same lock as this check, so a failure arriving just
      // afterwards starts a new loop rather than being lost.
      if (stopped_ || !failing_.load()) {
        probing_ = false;
        co_return;
      }
    }
    wake_.expires_after(opts_.probeEvery);
    asio::error_code ec;  // canceled: the network changed, or a stop
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard g(mu_);
      if (stopped_) {
        probing_ = false;
        co_return;
      }
    }
    std::string why;
    if (co_await probeDoH(why)) {
      dohAnswered();
      continue;
    }
    Steady::time_point since;
    {
      std::lock_guard g(mu_);
      since = failingSince_;
    }
    // With the defaults, a first probe that fails after the full 3 s wait may already switch; one
    // woken 1 s into the failure by networkChanged() goes back to waiting.
    if (!failing_.load() || Steady::now() - since < opts_.switchAfter) continue;
    bool networkAnswers = false;
    if (auto p = plain()) {
      networkAnswers = bool(co_await p->Exchange(probeQuery(), Steady::now() + opts_.probeTimeout));
    }
    std::lock_guard g(mu_);
    // Checked again because a query may have reached DoH while the network's servers were being
    // asked; switching then would undo its return to DoH.
    if (failing_.load()) {
      if (networkAnswers) {
        enter(Path::network, why);
      } else {
        enter(Path::none, plain_ ? why + "; the network's DNS servers don't answer either"
                                 : why + "; the network gave no DNS servers");
      }
    }
  }
}

}  // namespace velmo::dns
