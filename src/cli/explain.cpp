#include "cli/explain.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "service/control.h"

namespace velmo {

std::pair<ResultTable, Error> explain(const std::string& name, const std::string& type,
                                      std::chrono::milliseconds timeout) {
  if (::geteuid() != 0) return {{}, Error::New(kExplainNeedsAdmin)};
  if (name.empty()) return {{}, Error::New("name a site: velmo-guard explain NAME [-type A|AAAA|...]")};
  const std::string request = writeCompactJSON(Json{{"explain", name}, {"type", type}});
  // A filter serving many questions at once says it is busy; it is asked
  // again until the time runs out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Result<JsonValue> parsed = Error::New("the filter did not answer");
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto reply = askControl(controlSocketPath(), request, std::max(left, std::chrono::milliseconds(1)));
    if (!reply) return {{}, reply.error()};
    parsed = parseJSON(*reply);
    if (!parsed || !parsed->is_object()) return {{}, Error::New("the filter's answer could not be read")};
    auto e = parsed->find("error");
    const bool busy = e != parsed->end() && e->is_string() && e->get<std::string>() == kControlBusy;
    if (!busy || std::chrono::steady_clock::now() + std::chrono::milliseconds(200) >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (auto e = parsed->find("error"); e != parsed->end()) {
    return {{}, Error::New(e->is_string() ? e->get<std::string>() : "the filter could not explain it")};
  }
  return {ResultTable(std::move(*parsed)), {}};
}

}  // namespace velmo
