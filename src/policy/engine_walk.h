// Inside the engine: the suffix hashes of one query name and the walk over
// the decision's layers, shared by Decide (which stops at the first layer
// that matches) and Explain (which goes on and reports every one).
#pragma once

#include "policy/engine.h"

namespace velmo {

// Suffix hashes computed once per Decide and shared by every list lookup.
struct SuffixHashes {
  std::string_view full;
  std::string_view name[kMaxSuffixes];
  uint64_t hash[kMaxSuffixes];
  size_t count = 0;
  bool overflow = false;  // more labels than fit: the shorter suffixes are not hashed

  explicit SuffixHashes(std::string_view n) : full(n) {
    anySuffix(n, [this](std::string_view s) {
      if (count == kMaxSuffixes) {
        overflow = true;
        return true;
      }
      name[count] = s;
      hash[count] = hashName(s);
      ++count;
      return false;
    });
  }

  bool in(const NameSet& set) const {
    if (set.empty()) return false;
    for (size_t i = 0; i < count; ++i) {
      if (set.contains(name[i], hash[i])) return true;
    }
    // A name deeper than the hashed suffixes: the parents' short patterns
    // name its shortest suffixes, which must be looked at too.
    return overflow && set.matchSuffix(full);
  }
};

// The layers of a decision, in the order they are consulted, for a name `n`
// that is normalised, not empty and not local. The caller holds `mu`.
//
// `sink.hit(layer, decision, detail)` is called for each layer that matches
// with what that layer alone would answer; returning true ends the walk.
// `detail` is the list's category for Layer::List, the site for
// Layer::Verdict, and empty otherwise. A sink whose kEveryList is true gets
// one hit per category list holding the name; otherwise the lists are looked
// up together and give one hit without a category.
template <class Sink>
void Engine::walk(std::string_view n, const SuffixHashes& sx, Sink& sink) const {
  if (sx.in(essentials) && sink.hit(Layer::Essential, Decision{}, {})) return;
  if (!timeBlock.empty() && sink.hit(Layer::TimeBlock, Decision{Action::Block, {}}, {})) return;
  if (sx.in(block) && sink.hit(Layer::ParentsBlock, Decision{Action::Block, {}}, {})) return;
  if (sx.in(apps) && sink.hit(Layer::App, Decision{Action::Block, {}}, {})) return;
  // An allowed name is never tested against the lists, the verdicts or the
  // approved-only rule: the allow layer always ends Decide.
  if (sx.in(allow)) {
    const std::string* t = safe.find(n, sx.hash[0]);
    if (sink.hit(Layer::ParentsAllow, t ? Decision{Action::Rewrite, *t} : Decision{}, {})) return;
  }
  if (const std::string* t = safe.find(n, sx.hash[0])) {
    if (sink.hit(Layer::SafeSearch, Decision{Action::Rewrite, *t}, {})) return;
  }
  if (!lists.empty()) {
    if constexpr (Sink::kEveryList) {
      for (const auto& [category, set] : lists) {
        if (set && set->Match(n) && sink.hit(Layer::List, Decision{Action::Block, {}}, category)) return;
      }
    } else {
      bool listed = false;
      if (sx.overflow) {
        for (const auto& [category, set] : lists) listed = listed || (set && set->Match(n));
      } else {
        listed = listsMatch(sx);
      }
      if (listed && sink.hit(Layer::List, Decision{Action::Block, {}}, {})) return;
    }
  }
  // The public-suffix lookup is only worth its cost when there are verdicts.
  // The registrable domain is always a suffix of the name, so when no suffix
  // has a verdict at all, the lookup can be skipped.
  if (!verdicts.empty()) {
    bool any = sx.overflow;
    for (size_t i = 0; i < sx.count && !any; ++i) any = verdicts.find(sx.name[i]) != verdicts.end();
    if (any) {
      const std::string_view site = registrableDomain(n);
      auto it = verdicts.find(site);
      if (it != verdicts.end() && it->second.Block && sink.hit(Layer::Verdict, Decision{Action::Block, {}}, site)) {
        return;
      }
    }
  }
  if (cfg.Level == "approved_only") {
    const bool cdn = sx.in(approvedOnlySet());
    if (sink.hit(Layer::ApprovedOnly, cdn ? Decision{} : Decision{Action::Block, {}}, {})) return;
  }
  sink.hit(Layer::Default, Decision{}, {});
}

}  // namespace velmo
