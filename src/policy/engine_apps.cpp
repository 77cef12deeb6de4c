// What the app closing reads from the configuration in effect: copies taken
// under the read lock, so closing works on them without holding the engine.
#include <mutex>

#include "policy/engine.h"
#include "policy/unicode.h"

namespace velmo {

std::vector<std::string> Engine::ProgramsToClose() const {
  std::shared_lock lock(mu);
  std::vector<std::string> out = cfg.Browser.BlockedPrograms;
  for (const BlockedApp& a : cfg.Apps) out.insert(out.end(), a.Programs.begin(), a.Programs.end());
  return out;
}

Engine::AppAllowlistResult Engine::AppAllowlist() const {
  std::shared_lock lock(mu);
  AppAllowlistResult r;
  if (cfg.AppMode != "allow") return r;
  r.approvedOnly = true;
  for (const std::string& p : cfg.AllowedPrograms) {
    std::string key;
    appendLower(trimSpace(p), key);
    r.allowed.insert(std::move(key));
  }
  return r;
}

}  // namespace velmo
