#include "cli/result.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/json.h"

namespace velmo {

std::string resultLine(ResultTable table, const Error& err) {
  if (!table.is_object()) table = ResultTable::object();
  table["ok"] = !err;
  if (err) table["error"] = err.text();
  return writeCompactJSON(table);
}

void finish(const std::string& resultPath, ResultTable table, const Error& err) {
  std::string line = resultLine(std::move(table), err);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (!resultPath.empty()) {
    int fd = ::open(resultPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t n = ::write(fd, line.data(), line.size());
      (void)n;
      ::close(fd);
    }
  }
  std::exit(err ? 1 : 0);
}

}  // namespace velmo
