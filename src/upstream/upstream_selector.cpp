#include "upstream/upstream_selector.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <variant>

#include "base/log.h"
#include "upstream/forward_failures.h"
#include "upstream/nat64.h"
#include "upstream/own_strand.h"
#include "upstream/untrusted_reply.h"

namespace velmo::dns {

namespace {

using Steady = std::chrono::steady_clock;

// What the probes ask: a name every network answers quickly (the computer's
// own portal check asks it too), so any reply at all shows the way works.
constexpr const char* kProbeName = "captive.apple.com.";
// How often a query that began while DoH looked dark looks whether the
// selector has left DoH meanwhile (it then goes the new way at once).
constexpr std::chrono::milliseconds kPathLook{100};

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
  return std::shared_ptr<UpstreamSelector>(new UpstreamSelector(std::move(ex), std::move(doh), opts));
}

UpstreamSelector::UpstreamSelector(asio::any_io_executor ex, std::shared_ptr<DoH> doh, UpstreamSelectorOptions opts)
    : ex_(ex), strand_(asio::make_strand(ex)), wake_(strand_), opts_(opts), doh_(std::move(doh)),
      since_(systemNow()), sinceSteady_(Steady::now()) {}

UpstreamSelector::~UpstreamSelector() = default;

void UpstreamSelector::setDoH(std::shared_ptr<DoH> doh) {
  std::lock_guard g(mu_);
  if (doh && !nat64_.empty()) {
    // The new upstream's connections reach IPv4 through the network's NAT64 too.
    if (auto p = nat64Parsed_) doh->setNat64(*p);
  }
  doh_ = std::move(doh);
}

std::shared_ptr<DoH> UpstreamSelector::doh() const {
  std::lock_guard g(mu_);
  return doh_;
}

std::shared_ptr<PlainDNS> UpstreamSelector::plain() const {
  std::lock_guard g(mu_);
  return plain_;
}

std::string UpstreamSelector::nat64Prefix() const {
  std::lock_guard g(mu_);
  return nat64_;
}

bool UpstreamSelector::setNetworkServers(const std::vector<std::string>& servers) {
  std::shared_ptr<PlainDNS> fresh;
  {
    std::lock_guard g(mu_);
    if (plain_ && plain_->servers() == servers) return false;
    if (!plain_ && servers.empty()) return false;
    plain_ = servers.empty() ? nullptr : std::make_shared<PlainDNS>(ex_, servers);
    fresh = plain_;
    networkConfirmedAt_.store(0, std::memory_order_relaxed);  // that evidence was of another network
  }
  // A new network: is there NAT64 on it?
  asio::co_spawn(strand_, [self = shared_from_this(), fresh] { return self->discoverNat64(fresh); }, asio::detached);
  return true;
}

std::vector<std::string> UpstreamSelector::networkServers() const {
  auto p = plain();
  return p ? p->servers() : std::vector<std::string>{};
}

void UpstreamSelector::networkChanged() {
  if (auto d = doh()) d->dropConnections();
  if (!failing_.load()) return;
  asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
}

void UpstreamSelector::stop() {
  {
    std::lock_guard g(mu_);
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

asio::awaitable<Result<Message>> UpstreamSelector::toNetwork(const Message& query, Deadline deadline) {
  auto p = plain();
  if (!p) co_return Error::WithDetail(std::string("the network gave no DNS servers"), ForwardFailure::connect);
  networkQueries_.fetch_add(1, std::memory_order_relaxed);
  // The hosts safe search rewrites to are answered from their published
  // addresses: the network is not trusted with them.
  if (auto safe = builtInSafeSearchAnswer(query, kPlainMaxTtl)) co_return std::move(*safe);
  auto r = co_await p->Exchange(query, deadline);
  if (r) networkConfirmedAt_.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
  co_return r;
}

asio::awaitable<bool> UpstreamSelector::leftDoH(Deadline deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (path_.load(std::memory_order_acquire) == Path::doh) {
    if (Steady::now() >= deadline) co_return false;
    t.expires_after(kPathLook);
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

asio::awaitable<Result<Message>> UpstreamSelector::Exchange(const Message& query, Deadline deadline) {
  // The computer's own NAT64 discovery asks the network, whatever the path.
  if (asksIpv4Only(query)) {
    auto p = plain();
    if (!p) co_return Error::WithDetail(std::string("the network gave no DNS servers"), ForwardFailure::connect);
    co_return co_await p->Exchange(query, deadline);
  }
  switch (path_.load(std::memory_order_acquire)) {
    case Path::network:
      co_return co_await toNetwork(query, deadline);
    case Path::none:
      // Nothing answered the last probes: fail at once rather than make every
      // query wait out its deadline. The probe brings the way back.
      co_return Error::WithDetail(std::string("no DNS server can be reached"), ForwardFailure::connect);
    case Path::doh:
      break;
  }
  auto d = doh();
  if (!d) co_return Error::New("no upstream");
  bool unreachable = false;
  Result<Message> r = Error::New("no upstream");
  // A query that outruns the hedge delays of every DoH server starts the
  // probe at once, long before its own deadline.
  auto overdue = [w = weak_from_this()] {
    if (auto self = w.lock()) {
      self->dohTrouble(Error::New("no DoH server answered within its hedge delay"), false);
    }
  };
  if (failing_.load(std::memory_order_relaxed) && plain()) {
    // DoH looks dark and the network may take over any moment: a query that
    // waits on DoH meanwhile goes that way as soon as the selector does.
    using namespace asio::experimental::awaitable_operators;
    // The race runs on a strand of its own (own_strand.h).
    auto race = [&]() -> asio::awaitable<std::variant<Result<Message>, bool>> {
      co_return co_await (d->Exchange(query, deadline, unreachable, overdue) || leftDoH(deadline));
    };
    auto first = co_await onOwnStrand(race());
    if (first.index() == 1) {
      if (std::get<1>(first)) co_return co_await Exchange(query, deadline);
      co_return Error::WithDetail(std::string("dns: query deadline exceeded"), ForwardFailure::timeout);
    }
    r = std::move(std::get<0>(first));
  } else {
    r = co_await d->Exchange(query, deadline, unreachable, overdue);
  }
  if (r) {
    if (failing_.load(std::memory_order_relaxed)) dohAnswered();
  } else if (unreachable) {
    dohTrouble(r.error(), true);
    // This query has itself shown that no DoH server can be reached, and a
    // recent probe round showed the network's servers answer: it goes there
    // rather than fail, while the probe gathers the evidence to switch.
    const auto confirmed = networkConfirmedAt_.load(std::memory_order_relaxed);
    if (confirmed != 0 && Steady::now().time_since_epoch().count() - confirmed <
                              std::chrono::duration_cast<Steady::duration>(kNetworkEvidence).count()) {
      co_return co_await toNetwork(query, deadline);
    }
  }
  co_return r;
}

void UpstreamSelector::dohAnswered() {
  std::lock_guard g(mu_);
  failing_.store(false);
  failingSince_ = {};
  networkMisses_ = 0;
  if (path_.load() != Path::doh) enter(Path::doh, "");
}

void UpstreamSelector::dohTrouble(const Error& err, bool) {
  std::function<void()> began;
  {
    std::lock_guard g(mu_);
    lastWhy_ = err.text();
    if (!failing_.load()) {
      failing_.store(true);
      failingSince_ = Steady::now();
      began = onChange_;
    }
  }
  if (began) began();
  startProbe();
}

void UpstreamSelector::onChange(std::function<void()> hook) {
  std::lock_guard g(mu_);
  onChange_ = std::move(hook);
}

void UpstreamSelector::startProbe() {
  {
    std::lock_guard g(mu_);
    if (probing_ || stopped_) return;
    probing_ = true;
  }
  // The probe's requests do not wait on connections that went dark: a
  // connection silent while requests wait is PINGed and takes no new
  // request until its server answers, and is dropped when it does not
  // (doh_transport.cpp).
  asio::co_spawn(strand_, [self = shared_from_this()] { return self->probeLoop(); }, asio::detached);
}

// Under mu_.
void UpstreamSelector::enter(Path p, const std::string& why) {
  const Path was = path_.load();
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
  networkQueries_.store(0);
  since_ = systemNow();
  sinceSteady_ = now;
  path_.store(p, std::memory_order_release);
  if (onChange_) onChange_();
}

asio::awaitable<bool> UpstreamSelector::probeDoH(std::string& why) {
  auto d = doh();
  if (!d || d->servers().empty()) co_return false;
  // Every server at once: the first that answers ends the round for DoH.
  std::vector<HedgeAttempt> attempts;
  for (const auto& s : d->servers()) {
    attempts.push_back({[d, &s, limit = opts_.probeTimeout]() -> asio::awaitable<Result<Message>> {
                          if (co_await d->check(s, limit)) co_return Message{};
                          co_return Error::New("no answer");
                        },
                        {}, nullptr});
  }
  auto r = co_await hedged(ex_, std::move(attempts), nullptr);
  if (r) co_return true;
  std::lock_guard g(mu_);
  why = lastWhy_;
  co_return false;
}

asio::awaitable<bool> UpstreamSelector::probeNetwork() {
  auto p = plain();
  if (!p) co_return false;
  // On the network path, queries answered there a moment ago are evidence
  // enough: the round then waits for DoH alone.
  const auto confirmed = networkConfirmedAt_.load(std::memory_order_relaxed);
  if (path_.load() == Path::network && confirmed != 0 &&
      Steady::now().time_since_epoch().count() - confirmed <
          std::chrono::duration_cast<Steady::duration>(opts_.probeEveryLater).count()) {
    co_return true;
  }
  const bool answered = bool(co_await p->Exchange(probeQuery(), Steady::now() + opts_.networkProbeTimeout));
  if (answered) networkConfirmedAt_.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
  co_return answered;
}

asio::awaitable<void> UpstreamSelector::discoverNat64(std::shared_ptr<PlainDNS> plain) {
  std::optional<Nat64Prefix> found;
  if (plain) {
    auto r = co_await plain->Exchange(ipv4OnlyQuery(), Steady::now() + opts_.networkProbeTimeout);
    if (r) found = nat64PrefixFrom(*r);
  }
  std::shared_ptr<DoH> d;
  {
    std::lock_guard g(mu_);
    if (plain_ != plain) co_return;  // the network changed again meanwhile
    const std::string text = found ? found->text() : "";
    if (text == nat64_) co_return;
    nat64_ = text;
    nat64Parsed_ = found;
    d = doh_;
    if (found) logf("network: NAT64 prefix {}; DoH servers' IPv4 addresses are dialled through it", text);
  }
  if (d) {
    d->setNat64(found);
    if (failing_.load()) d->dropConnections();
  }
  if (failing_.load()) wake_.cancel();  // a probe round now may find DoH through it
}

asio::awaitable<void> UpstreamSelector::probeLoop() {
  auto roundStart = Steady::now();
  for (bool first = true;; first = false) {
    Steady::time_point since;
    {
      std::lock_guard g(mu_);
      if (stopped_ || !failing_.load()) {
        probing_ = false;
        co_return;
      }
      since = failingSince_;
    }
    if (!first) {
      // The next round starts probeEvery after the last one began (less
      // often once DoH has been away a while), or at once when the network
      // changed.
      const auto every = Steady::now() - since >= kLaterAfter ? opts_.probeEveryLater : opts_.probeEvery;
      wake_.expires_at(roundStart + every);
      asio::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::lock_guard g(mu_);
      if (stopped_) {
        probing_ = false;
        co_return;
      }
    }
    roundStart = Steady::now();
    using namespace asio::experimental::awaitable_operators;
    std::string why;
    auto [dohAnswers, networkAnswers] = co_await (probeDoH(why) && probeNetwork());
    if (dohAnswers) {
      dohAnswered();
      continue;
    }
    std::lock_guard g(mu_);
    if (!failing_.load()) continue;
    networkMisses_ = networkAnswers ? 0 : networkMisses_ + 1;
    const Path now = path_.load();
    if (networkAnswers) {
      // DoH has been dark long enough, and this round confirms it.
      if (now != Path::network && Steady::now() - failingSince_ >= opts_.switchAfter) enter(Path::network, why);
    } else if (networkMisses_ >= 2 || (!plain_ && Steady::now() - failingSince_ >= opts_.switchAfter)) {
      // Two rounds in a row, each with its own retries: the network's DNS
      // is down too (one lost datagram is never enough).
      if (now != Path::none) {
        enter(Path::none, plain_ ? why + "; the network's DNS servers don't answer either"
                                 : why + "; the network gave no DNS servers");
      }
    }
  }
}

}  // namespace velmo::dns
