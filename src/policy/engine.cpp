#include "policy/engine.h"

#include "policy/engine_walk.h"

#include <mutex>

namespace velmo {

namespace {

// Stack room for a normalised name in Decide; DNS names are at most 253
// characters, longer input takes the allocating path.
constexpr size_t kNameBuf = 320;

// Decide's view of the walk: the first layer that matches decides.
struct FirstLayer {
  static constexpr bool kEveryList = false;
  Decision d;
  bool hit(Layer, Decision&& x, std::string_view) {
    d = std::move(x);
    return true;
  }
};
}  // namespace

Engine::Engine(const ServerConfig& c, Clock clock) : usage_(std::make_shared<Usage>()), now(std::move(clock)) {
  if (!now) now = systemNow;
  SetConfig(c);
}

void Engine::SetConfig(const ServerConfig& c) {
  ServerConfig m = merge(c);
  std::vector<std::pair<std::string, std::string>> safePairs;
  safePairs.reserve(m.SafeSearch.size());
  for (const auto& [host, target] : m.SafeSearch) safePairs.emplace_back(normalizeName(host), normalizeName(target));
  NameTable newSafe = NameTable::of(std::move(safePairs));
  NameSet newAllow = toSet(m.Allow), newBlock = toSet(m.Block), newEssentials = toSet(m.Essentials);
  std::vector<std::string> appDomains;
  for (const BlockedApp& a : m.Apps) appDomains.insert(appDomains.end(), a.Domains.begin(), a.Domains.end());
  NameSet newApps = toSet(appDomains);
  // The zone lookup may read the time-zone database, so it runs unlocked.
  const date::time_zone* z = m.Time.location();
  Time t = now();

  std::unique_lock lock(mu);
  cfg = std::move(m);
  allow = std::move(newAllow);
  block = std::move(newBlock);
  apps = std::move(newApps);
  essentials = std::move(newEssentials);
  safe = std::move(newSafe);
  for (auto it = lists.begin(); it != lists.end();) {
    bool configured = false;
    for (const ListSource& l : cfg.Lists) configured = configured || l.Category == it->first;
    it = configured ? std::next(it) : lists.erase(it);
  }
  zone = z;
  timeBlock = timeBlockReason(cfg.Time, usage_.get(), t, zone);
}

ServerConfig Engine::Config() const {
  std::shared_lock lock(mu);
  return cfg;
}

void Engine::SetList(const std::string& category, std::shared_ptr<const DomainSet> set) {
  std::unique_lock lock(mu);
  lists[category] = std::move(set);
}

bool Engine::SetListFor(const ListSource& src, std::shared_ptr<const DomainSet> set) {
  std::unique_lock lock(mu);
  for (const ListSource& l : cfg.Lists) {
    if (l == src) {
      lists[src.Category] = std::move(set);
      return true;
    }
  }
  return false;
}

std::map<std::string, int64_t> Engine::ListSizes() const {
  std::shared_lock lock(mu);
  std::map<std::string, int64_t> out;
  for (const auto& [category, set] : lists) out[category] = Len(set);
  return out;
}

Decision Engine::Decide(std::string_view name) const {
  char buf[kNameBuf];
  std::string spill;
  std::string_view n = normalizeInto(name, buf, sizeof buf, spill);
  if (n.empty() || isLocal(n)) return {};
  const SuffixHashes sx(n);

  std::shared_lock lock(mu);
  FirstLayer first;
  walk(n, sx, first);
  return std::move(first.d);
}

// Every suffix against every category list, in three rounds over all of
// them: directory entries, then the expected spots in the hash arrays, then
// the searches; each round only prefetches what the next one reads, so the
// cache misses of up to kMaxProbes lookups overlap.
bool Engine::listsMatch(const SuffixHashes& sx) const {
  constexpr size_t kMaxProbes = 64;
  static_assert(kMaxProbes >= kMaxSuffixes);
  const DomainSet* owner[kMaxProbes];
  size_t bucket[kMaxProbes];
  HashProbe probe[kMaxProbes];
  auto it = lists.begin();
  while (it != lists.end()) {
    size_t np = 0;
    for (; it != lists.end(); ++it) {
      const DomainSet* set = it->second.get();
      if (!set || set->hashes.empty()) continue;
      if (np + sx.count > kMaxProbes) break;
      for (size_t i = 0; i < sx.count; ++i, ++np) {
        owner[np] = set;
        bucket[np] = set->bucketOf(sx.hash[i]);
        set->prefetchBucket(bucket[np]);
      }
    }
    for (size_t j = 0; j < np; ++j) probe[j] = owner[j]->probe(sx.hash[j % sx.count], bucket[j]);
    for (size_t j = 0; j < np; ++j) {
      if (owner[j]->found(probe[j])) return true;
    }
  }
  return false;
}

bool Engine::isPlumbing(std::string_view n) const {
  char buf[kNameBuf];
  std::string spill;
  // registrableDomain needs a NUL after the name.
  std::string_view term = n;
  if (n.size() < sizeof buf) {
    std::copy(n.begin(), n.end(), buf);
    buf[n.size()] = 0;
    term = std::string_view(buf, n.size());
  } else {
    spill.assign(n);
    term = std::string_view(spill.c_str(), spill.size());
  }
  const NameSet& plumbing = plumbingSet();
  if (plumbing.matchSuffix(registrableDomain(term))) return true;
  if (plumbing.matchSuffix(n)) return true;
  return essentials.matchSuffix(n);
}

// ---- time rules and use ----

std::string Engine::UpdateTimeBlock() {
  // Resolve the zone unlocked (it may read the zone database or the
  // computer's zone setting), then use it only if the rules did not change.
  TimeRules rules;
  {
    std::shared_lock lock(mu);
    rules = cfg.Time;
  }
  const date::time_zone* z = rules.location();
  Time t = now();
  std::unique_lock lock(mu);
  if (cfg.Time.TimeZone == rules.TimeZone) zone = z;
  timeBlock = timeBlockReason(cfg.Time, usage_.get(), t, zone);
  return timeBlock;
}

int64_t Engine::UsedMinutesToday() {
  std::shared_ptr<Usage> u;
  const date::time_zone* z = nullptr;
  {
    std::shared_lock lock(mu);
    u = usage_;
    z = zone;
  }
  return u ? u->Today(now(), z) : 0;
}

void Engine::MarkUsed(std::string_view name) {
  std::string n = normalizeName(name);
  if (n.empty() || isLocal(n)) return;
  std::shared_lock lock(mu);
  if (!isPlumbing(n) && usage_) usage_->Mark(now(), zone);
}

void Engine::setUsage(std::shared_ptr<Usage> u) {
  if (!u) u = std::make_shared<Usage>();
  std::unique_lock lock(mu);
  usage_ = std::move(u);
}

std::shared_ptr<Usage> Engine::usage() const {
  std::shared_lock lock(mu);
  return usage_;
}

}  // namespace velmo
