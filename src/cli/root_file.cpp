/*
 * Replaces a file by writing a sibling and renaming it over the path, so a reader finds the old
 * content or the new, never half of it. A failed write, close or rename removes the sibling and
 * leaves the old file alone.
 */
#include "cli/root_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace velmo {

Error writeRootFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errnoError("open", tmp, errno);
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errnoError("write", tmp, errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) {
    Error e = errnoError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  // Comes before the rename so that `path` never shows the file midway. The umask can narrow
  // open's mode, hence the chmod.
  while (::chown(tmp.c_str(), 0, 0) != 0 && errno == EINTR) {
  }
  (void)::chmod(tmp.c_str(), mode);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = errnoError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

}  // namespace velmo
