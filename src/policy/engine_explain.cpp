// Explain: the decision for one name with every layer that matches it, for a
// parent asking why a site is blocked. Walks the same layers as Decide.
#include <date/tz.h>
#include <mutex>

#include "base/timefmt.h"
#include "policy/engine.h"
#include "policy/engine_walk.h"

namespace velmo {

namespace {

// Explain's view of the walk: every layer that matches, in order.
struct EveryLayer {
  static constexpr bool kEveryList = true;
  struct Hit {
    Layer layer;
    Decision d;
    std::string extra;  // category or site
  };
  std::vector<Hit> hits;
  bool hit(Layer l, Decision&& d, std::string_view extra) {
    hits.push_back(Hit{l, std::move(d), std::string(extra)});
    return false;
  }
};

// The first suffix of n (the name itself first) that the set holds.
std::string entryIn(const NameSet& set, std::string_view n) {
  std::string out;
  anySuffix(n, [&](std::string_view s) {
    if (!set.contains(s)) return false;
    out = s;
    return true;
  });
  return out;
}

// The first minute boundary after t at which `still` stops being true, at
// most two days ahead. Stepping by minutes follows the zone's clock changes.
template <class F>
Time firstMinuteWithout(Time t, F&& still) {
  Time m = std::chrono::floor<std::chrono::minutes>(t) + std::chrono::minutes(1);
  for (int i = 0; i < 2 * 24 * 60 && still(m); ++i) m += std::chrono::minutes(1);
  return m;
}

const char* zoneName(const date::time_zone* z) { return z ? z->name().c_str() : "UTC"; }

}  // namespace

const char* layerName(Layer l) {
  switch (l) {
    case Layer::Local: return "local";
    case Layer::Essential: return "essential";
    case Layer::TimeBlock: return "timeBlock";
    case Layer::ParentsBlock: return "parentsBlock";
    case Layer::App: return "app";
    case Layer::ParentsAllow: return "parentsAllow";
    case Layer::SafeSearch: return "safeSearch";
    case Layer::List: return "list";
    case Layer::Verdict: return "verdict";
    case Layer::ApprovedOnly: return "approvedOnly";
    case Layer::Default: return "default";
  }
  return "default";
}

Json Engine::layerDetail(Layer l, std::string_view n, const SuffixHashes& sx, std::string_view extra, Time t) const {
  Json d = Json::object();
  switch (l) {
    case Layer::Local:
      break;
    case Layer::Essential:
      d["entry"] = entryIn(essentials, n);
      break;
    case Layer::TimeBlock:
      if (timeBlock == kReasonOffline) {
        d["reason"] = timeBlock;
        d["from"] = cfg.Time.OfflineFrom;
        d["to"] = cfg.Time.OfflineTo;
        d["timeZone"] = zoneName(zone);
        d["until"] = formatRFC3339(firstMinuteWithout(t, [&](Time m) { return cfg.Time.offlineAt(m, zone); }));
      } else {
        d["reason"] = timeBlock;
        int64_t used = 0;
        const std::string today = dayIn(t, zone);
        if (usage_) {
          std::lock_guard g(usage_->mu);  // read only: no day is rolled over here
          if (usage_->Day == today) used = usage_->Minutes;
        }
        d["usedMinutes"] = used;
        d["dailyMinutes"] = cfg.Time.DailyMinutes;
        d["timeZone"] = zoneName(zone);
        d["resets"] = formatRFC3339(firstMinuteWithout(t, [&](Time m) { return dayIn(m, zone) == today; }));
      }
      break;
    case Layer::ParentsBlock:
      d["entry"] = entryIn(block, n);
      break;
    case Layer::ParentsAllow:
      d["entry"] = entryIn(allow, n);
      break;
    case Layer::App:
      for (const BlockedApp& a : cfg.Apps) {
        const std::string entry = entryIn(toSet(a.Domains), n);
        if (entry.empty()) continue;
        d["app"] = a.Name;
        d["entry"] = entry;
        break;
      }
      break;
    case Layer::SafeSearch:
      if (const std::string* target = safe.find(n, sx.hash[0])) d["safeHost"] = *target;
      break;
    case Layer::List:
      d["category"] = std::string(extra);
      for (const ListSource& s : cfg.Lists) {
        if (s.Category == extra) d["source"] = s.URL;
      }
      break;
    case Layer::Verdict: {
      d["site"] = std::string(extra);
      auto it = verdicts.find(extra);
      if (it != verdicts.end()) d["until"] = formatRFC3339(it->second.Until);
      // Verdicts read from the file at start do not say when they arrived.
      if (auto r = received.find(extra); r != received.end()) d["received"] = formatRFC3339(r->second);
      break;
    }
    case Layer::ApprovedOnly:
      if (std::string e = entryIn(approvedOnlySet(), n); !e.empty()) d["entry"] = e;
      break;
    case Layer::Default: {
      // Where the site stands with the cloud checks: an allow verdict, waiting
      // to be sent, or sent and not answered yet.
      const std::string site(registrableDomain(n));
      d["site"] = site;
      if (auto it = verdicts.find(site); it != verdicts.end() && !it->second.Block) {
        d["verdict"] = "allow";
        d["until"] = formatRFC3339(it->second.Until);
        if (auto r = received.find(site); r != received.end()) d["received"] = formatRFC3339(r->second);
      } else if (pending.count(site)) {
        d["verdict"] = "waiting";
      } else if (auto a = asked.find(site); a != asked.end()) {
        d["verdict"] = "asked";
        d["askedAt"] = formatRFC3339(a->second);
      }
      break;
    }
  }
  return d;
}

Explanation Engine::Explain(std::string_view name) const {
  const std::string n = normalizeName(name);
  Explanation e;
  e.why = Json::object();
  e.why["name"] = n;
  e.why["alsoBlockedBy"] = Json::array();
  if (n.empty() || isLocal(n)) {
    e.why["layer"] = layerName(Layer::Local);
    e.why["detail"] = Json::object();
    return e;
  }
  const SuffixHashes sx(n);
  const Time t = now();

  std::shared_lock lock(mu);
  EveryLayer all;
  walk(n, sx, all);
  // The walk always ends with the default layer, so there is a first hit.
  const EveryLayer::Hit& first = all.hits.front();
  e.decision = first.d;
  // The time block is named after its reason.
  auto key = [this](Layer l) {
    if (l != Layer::TimeBlock) return layerName(l);
    return timeBlock == kReasonOffline ? "offlineHours" : "dailyTime";
  };
  e.why["layer"] = key(first.layer);
  e.why["detail"] = layerDetail(first.layer, n, sx, first.extra, t);
  if (first.d.action == Action::Rewrite) e.why["safeHost"] = first.d.target;
  for (size_t i = 1; i < all.hits.size(); ++i) {
    const EveryLayer::Hit& h = all.hits[i];
    if (h.d.action != Action::Block) continue;
    Json other = layerDetail(h.layer, n, sx, h.extra, t);
    other["layer"] = key(h.layer);
    e.why["alsoBlockedBy"].push_back(std::move(other));
  }
  return e;
}

}  // namespace velmo
