#include "cli/result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "base/json.h"

namespace velmo {

std::string resultLine(ResultTable table, const Error& err) {
  if (!table.is_object()) table = ResultTable::object();
  table["ok"] = !err;
  if (err) table["error"] = err.text();
  return writeCompactJSON(table);
}

Error writeResultFile(const std::string& path, const std::string& line) {
  // Root writes here at a path that the caller chose, maybe in a folder others
  // can write: a link planted at the name must not redirect the write, so
  // links are not followed, and only a regular file with no other name is
  // truncated and written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return errnoError("open", path, errno);
  struct stat st{};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = errnoError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    err = Error::New("not a regular file with one name");
  } else if (::ftruncate(fd, 0) != 0) {
    err = errnoError("truncate", path, errno);
  } else {
    for (size_t done = 0; done < line.size();) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errnoError("write", path, errno);
        break;
      }
      done += size_t(n);
    }
  }
  ::close(fd);
  return err;
}

void finish(const std::string& resultPath, ResultTable table, const Error& err) {
  std::string line = resultLine(std::move(table), err);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (!resultPath.empty()) {
    if (Error e = writeResultFile(resultPath, line)) {
      std::fprintf(stderr, "couldn't write the result to %s: %s\n", resultPath.c_str(), e.text().c_str());
    }
  }
  std::exit(err ? 1 : 0);
}

}  // namespace velmo
