#include "cli/explain.h"

#include <unistd.h>

#include "base/json.h"
#include "service/control.h"

namespace velmo {

std::pair<ResultTable, Error> explain(const std::string& name, const std::string& type,
                                      std::chrono::milliseconds timeout) {
  if (::geteuid() != 0) return {{}, Error::New(kExplainNeedsAdmin)};
  if (name.empty()) return {{}, Error::New("name a site: velmo-guard explain NAME [-type A|AAAA|...]")};
  const std::string request = writeCompactJSON(Json{{"explain", name}, {"type", type}});
  auto reply = askControl(controlSocketPath(), request, timeout);
  if (!reply) return {{}, reply.error()};
  auto parsed = parseJSON(*reply);
  if (!parsed || !parsed->is_object()) return {{}, Error::New("the filter's answer could not be read")};
  if (auto e = parsed->find("error"); e != parsed->end()) {
    return {{}, Error::New(e->is_string() ? e->get<std::string>() : "the filter could not explain it")};
  }
  return {ResultTable(std::move(*parsed)), {}};
}

}  // namespace velmo
