// The two host resolvers of the client: a pin to bootstrap addresses, and a
// per-client cache in front of a lookup function.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "net/http_client.h"
#include "net/url.h"

namespace velmo::net {

// Tries the text as IPv4, then as IPv6. inet_pton takes only the bare address, so "::1" passes
// while "[::1]" and "127.1" do not.
bool isIPLiteral(const std::string& s) {
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

namespace {

// Both fields are const after construction, so concurrent resolve calls need no lock.
class PinnedResolver final : public HostResolver {
 public:
  PinnedResolver(std::string host, std::vector<std::string> addresses)
      : host_(lowerHost(std::move(host))), addresses_(std::move(addresses)) {}

  asio::awaitable<Result<std::vector<std::string>>> resolve(const std::string& host) override {
    // The stored name went through lowerHost too, so both sides are compared in the same form.
    if (lowerHost(host) != host_) co_return Error::New(fmt::format("unexpected host {}", host));
    if (addresses_.empty()) co_return Error::New(fmt::format("no usable address for {}", host));
    co_return addresses_;
  }

 private:
  const std::string host_;
  const std::vector<std::string> addresses_;
};

class CachingResolver final : public HostResolver {
 public:
  explicit CachingResolver(LookupFn lookup) : lookup_(std::move(lookup)) {}

  asio::awaitable<Result<std::vector<std::string>>> resolve(const std::string& hostIn) override {
    std::string host = lowerHost(hostIn);
    if (isIPLiteral(host)) co_return std::vector<std::string>{host};
    {
      // The lock must end with this block: after a co_await the coroutine may resume on another
      // thread, and a std::mutex has to be unlocked by the thread that locked it.
      std::lock_guard lock(mu_);
      auto it = cache_.find(host);
      if (it != cache_.end() && !it->second.empty()) co_return it->second;
    }
    // Looked up outside the lock: two first requests for one host may both
    // look it up, and the later store wins.
    Result<std::vector<std::string>> found = co_await lookup_(host);
    // Failures are not cached, so the next request for the host calls the lookup again.
    if (!found) co_return found.error();
    std::vector<std::string> usable;
    for (auto& a : *found) {
      if (isIPLiteral(a)) usable.push_back(a);
    }
    if (usable.empty()) co_return Error::New(fmt::format("no usable address for {}", host));
    {
      std::lock_guard lock(mu_);
      cache_[host] = usable;
    }
    co_return usable;
  }

  void connectFailed(const std::string& host) override {
    std::lock_guard lock(mu_);
    // Uses the same key form as resolve; erasing a host that has no entry, such as an IP literal,
    // does nothing.
    cache_.erase(lowerHost(host));
  }

 private:
  LookupFn lookup_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::string>> cache_;
};

}  // namespace

std::shared_ptr<HostResolver> pinnedResolver(std::string host, std::vector<std::string> addresses) {
  return std::make_shared<PinnedResolver>(std::move(host), std::move(addresses));
}

std::shared_ptr<HostResolver> cachingResolver(LookupFn lookup) {
  return std::make_shared<CachingResolver>(std::move(lookup));
}

}  // namespace velmo::net
