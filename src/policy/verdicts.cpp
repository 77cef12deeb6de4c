#include "policy/verdicts.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/file.h"
#include "base/state.h"
#include "policy/engine.h"

namespace velmo {

Json toJSON(const verdict& v) {
  Json o = Json::object();
  o["b"] = v.Block;
  o["u"] = toJSON(v.Until);
  return o;
}

Error fromJSON(const JsonValue& j, verdict& v) {
  v = {};
  return ObjectReader(j).get("b", v.Block).get("u", v.Until).error();
}

namespace {

constexpr auto kAskAgainAfter = std::chrono::hours(1);

// now + ttl seconds. A lifetime that would pass the largest representable
// time (about the year 2262 with nanosecond time points) is clamped to that
// time: the service sends lifetimes of days, so such a value can only mean
// "for good", and overflowing would wrap into the past.
Time addSeconds(Time t, int64_t ttl) {
  constexpr int64_t kNanos = 1'000'000'000;
  const int64_t nowNs = t.time_since_epoch().count();
  const int64_t maxNs = Time::max().time_since_epoch().count();
  const int64_t headroom = nowNs >= 0 ? (maxNs - nowNs) / kNanos : maxNs / kNanos;
  if (ttl > headroom) return Time::max();
  return t + std::chrono::seconds(ttl);
}

}  // namespace

void Engine::Note(std::string_view name) {
  std::string n = normalizeName(name);
  if (n.empty() || isLocal(n)) return;
  Time t = now();

  std::unique_lock lock(mu);
  bool plumbing = isPlumbing(n);
  if (!plumbing && usage_) usage_->Mark(t, zone);
  if (!siteChecks || !cfg.CheckUnknown || cfg.Level == "approved_only") return;
  if (pending.size() >= kMaxPending) return;
  if (plumbing || allow.matchSuffix(n)) return;
  // The public-suffix lookup only when the site may be noted.
  std::string site(registrableDomain(n));
  if (auto it = verdicts.find(site); it != verdicts.end() && t < it->second.Until) return;
  if (auto it = asked.find(site); it != asked.end() && t - it->second < kAskAgainAfter) return;
  const bool first = pending.empty();
  pending.insert(std::move(site));
  if (!first) return;
  // Only the first waiting site wakes the check task, which takes the rest
  // in the same batch.
  lock.unlock();
  pendingNoted.notify_one();
}

bool Engine::WaitPending(StopToken stop, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  return pendingNoted.wait_for(lock, std::move(stop), limit, [&] { return !pending.empty(); });
}

void Engine::setSiteChecks(bool on) {
  std::unique_lock lock(mu);
  siteChecks = on;
  if (!on) pending = {};
}

std::vector<std::string> Engine::TakePending(size_t max) {
  std::vector<std::string> out;
  Time t = now();
  {
    std::unique_lock lock(mu);
    while (out.size() < max && !pending.empty()) {
      auto node = pending.extract(pending.begin());
      asked[node.value()] = t;
      out.push_back(std::move(node.value()));
    }
    if (asked.size() > kMaxAsked) asked.clear();
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Engine::RecordVerdicts(const std::vector<SiteVerdict>& list) {
  Time t = now();
  std::unique_lock lock(mu);
  for (const SiteVerdict& v : list) {
    std::optional<std::string> site = normalizeEntry(v.Site);
    if (!site || site->empty()) continue;
    std::string key = std::move(*site);
    if (v.Action != "allow" && v.Action != "block") continue;
    int64_t ttl = v.TTLSeconds > 0 ? v.TTLSeconds : kDefaultVerdictSeconds;
    asked.erase(key);
    received[key] = t;
    verdicts[std::move(key)] = verdict{v.Action == "block", addSeconds(t, ttl)};
    dirty = true;
  }
}

void Engine::loadVerdicts(const std::string& path) {
  auto text = readFile(path);
  if (!text) return;
  auto j = parseJSON(*text);
  if (!j) return;
  VerdictTable table;
  if (fromJSON(*j, table)) return;
  Time t = now();
  std::unique_lock lock(mu);
  for (auto& [site, v] : table) {
    if (v.Block || t < v.Until) verdicts[site] = v;
  }
}

void Engine::saveVerdicts(const std::string& path) {
  VerdictTable copy;
  {
    std::unique_lock lock(mu);
    if (!dirty) return;
    copy.insert(verdicts.begin(), verdicts.end());
    dirty = false;
  }
  // A failed write (a full disk, say) is not reported, but the changes stay
  // marked unsaved so that the next save (periodic or on stop) writes them.
  if (saveJSON(path, toJSON(copy))) {
    std::unique_lock lock(mu);
    dirty = true;
  }
}

}  // namespace velmo
