// The decision engine: the policy in effect and the answer for every query
// name, plus the bookkeeping of site verdicts and counted use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/stop.h"
#include "policy/config.h"
#include "policy/domainset.h"
#include "policy/names.h"
#include "policy/usage.h"
#include "policy/verdicts.h"

namespace velmo {

enum class Action { Allow = 0, Block = 1, Rewrite = 2 };

struct Decision {
  velmo::Action action = velmo::Action::Allow;
  std::string target;  // the safe-search host, only for Rewrite
};

// The layers of a decision, in the order Decide consults them.
enum class Layer : uint8_t {
  Local,         // a local name: never filtered
  Essential,     // under an essential domain: allowed before anything else
  TimeBlock,     // offline hours or today's time used up
  ParentsBlock,  // the parents' block entries
  App,           // a blocked app's domains
  ParentsAllow,  // the parents' allow entries
  SafeSearch,    // a search engine's name rewritten to its safe host
  List,          // a category list
  Verdict,       // a block verdict of the cloud service
  ApprovedOnly,  // approved-only mode
  Default,       // nothing decided: allowed
};
// "local", "essential", "timeBlock", "parentsBlock", ...: the layer's name in
// an explanation (where the time block is named after its reason instead).
const char* layerName(Layer l);

// Why Decide answers what it answers for one name, with no side effect.
struct Explanation {
  Decision decision;  // exactly what Decide gives
  // "layer" (the deciding layer) and "detail" (its object), "alsoBlockedBy"
  // (every later layer that would block too, each with "layer" and its
  // detail), "name" (normalised) and, for a rewrite, "safeHost".
  Json why;
};

// Hash and equality for string-keyed tables looked up by string_view.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return static_cast<size_t>(hashName(s)); }
};
using NameEq = std::equal_to<>;

// Most suffixes Decide hashes up front; names with more labels fall back to
// one lookup after another.
inline constexpr size_t kMaxSuffixes = 64;
struct SuffixHashes;

class Engine {
 public:
  // An engine with no lists, verdicts or pending sites, an empty Usage, and
  // `cfg` in effect (merged).
  explicit Engine(const ServerConfig& cfg, Clock now = systemNow);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- policy ----
  void SetConfig(const ServerConfig& cfg);
  ServerConfig Config() const;
  void SetList(const std::string& category, std::shared_ptr<const DomainSet> set);
  // SetList, but only while the configuration names exactly this source; a
  // list fetched for a source that has since been dropped or changed is not
  // installed. True when it was installed.
  bool SetListFor(const ListSource& src, std::shared_ptr<const DomainSet> set);
  std::map<std::string, int64_t> ListSizes() const;
  // The decision for one query name (any case, trailing dot or not). Takes
  // only the read lock; allow and block allocate nothing.
  Decision Decide(std::string_view name) const;
  // The decision for one name together with every layer that matches it,
  // from the same walk as Decide, under the read lock. Changes nothing: no
  // use is counted and no site is noted.
  Explanation Explain(std::string_view name) const;

  // ---- site verdicts ----
  // After an allowed query was answered: counts a minute of use and notes
  // the site for a verdict when nothing has decided about it.
  void Note(std::string_view name);
  // Whether anything takes the waiting sites (the computer is paired). While
  // off, Note notes no site; turning it off forgets the waiting ones. On at
  // first.
  void setSiteChecks(bool on);
  // At most `max` waiting sites, sorted; remembers when each was handed out.
  std::vector<std::string> TakePending(size_t max);
  // Waits until a site is waiting, `stop` or `limit`; whether one is. The
  // check task sleeps here instead of looking every few seconds.
  bool WaitPending(StopToken stop, std::chrono::milliseconds limit);
  void RecordVerdicts(const std::vector<SiteVerdict>& verdicts);
  void loadVerdicts(const std::string& path);
  void saveVerdicts(const std::string& path);

  // ---- time rules and use ----
  std::string UpdateTimeBlock();
  int64_t UsedMinutesToday();
  // After a safe-search rewrite was answered: counts a minute of use.
  void MarkUsed(std::string_view name);
  void setUsage(std::shared_ptr<Usage> u);
  std::shared_ptr<Usage> usage() const;

  // ---- app control ----
  // The configuration's blocked browser programs followed by the programs of
  // every turned-off app, in order, duplicates kept. A copy.
  std::vector<std::string> ProgramsToClose() const;
  // Approved-only app mode: whether it is in force and, when it is, the
  // allowed programs trimmed and in lower case. A copy.
  struct AppAllowlistResult {
    bool approvedOnly = false;
    std::unordered_set<std::string> allowed;
  };
  AppAllowlistResult AppAllowlist() const;

  // Infrastructure test: the caller must hold the engine's lock (it reads
  // `essentials`). Public for the handler's tests of the fixed tables.
  bool isPlumbing(std::string_view n) const;

 private:
  // True if any of the suffixes is in any category list. Caller holds `mu`.
  bool listsMatch(const SuffixHashes& sx) const;
  // The layers of the decision for a normalised name (engine_walk.h).
  template <class Sink>
  void walk(std::string_view n, const SuffixHashes& sx, Sink& sink) const;
  // Explain's detail of one layer that matched. Caller holds `mu`.
  Json layerDetail(Layer l, std::string_view n, const SuffixHashes& sx, std::string_view extra, Time t) const;

  mutable std::shared_mutex mu;
  ServerConfig cfg;
  NameSet allow, block, apps, essentials;
  NameTable safe;
  std::map<std::string, std::shared_ptr<const DomainSet>> lists;
  std::unordered_map<std::string, verdict, NameHash, NameEq> verdicts;
  std::unordered_set<std::string, NameHash, NameEq> pending;  // at most kMaxPending
  StopCondition pendingNoted;  // told when `pending` stops being empty
  bool siteChecks = true;
  std::unordered_map<std::string, Time, NameHash, NameEq> asked;
  // When each verdict of this run arrived (verdicts loaded from the file have none).
  std::unordered_map<std::string, Time, NameHash, NameEq> received;
  bool dirty = false;
  std::shared_ptr<Usage> usage_;
  std::string timeBlock;
  // The zone of the configuration's time rules, resolved outside the lock
  // whenever the configuration or the time block is updated.
  const date::time_zone* zone = nullptr;
  Clock now;
};

}  // namespace velmo
