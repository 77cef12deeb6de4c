/*
 * Builds the status in layers, later ones overriding earlier: platform and version, the public
 * status file's fields if it parses as an object, then what the Mac shows now.
 */
#include "cli/status.h"

#include <sys/stat.h>

#include "base/file.h"
#include "base/json.h"
#include "base/version.h"
#include "cli/install.h"
#include "cli/launchd.h"
#include "dns/listen.h"
#include "service/health.h"

namespace velmo {

ResultTable status() {
  Json out = Json::object();
  out["platform"] = "mac";
  out["version"] = kVersion;

  if (auto text = readFile(publicStatusPath()); text) {
    if (auto parsed = parseJSON(*text); parsed && parsed->is_object()) {
      for (const auto& [k, v] : parsed->items()) out[k] = Json(v);
    }
  }

  struct stat st{};
  if (::stat(launchdPlistPath().c_str(), &st) != 0) {
    // Set after the file's fields are merged, so an "installed" in the file can't win.
    out["installed"] = false;
    return ResultTable(out);
  }
  out["installed"] = true;
  statusFromHealth(out, dns::answeringOn);
  if (auto it = out.find("running"); it != out.end() && *it == false) {
    if (std::string daemon = daemonState(); !daemon.empty()) out["daemon"] = daemon;
  }
  return ResultTable(out);
}

}  // namespace velmo
