#include "cli/passcode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmo {

namespace {

// The whole content of a regular file of at most kMaxPasscodeFile bytes.
// Root reads it from a path the caller chose: a link (symbolic, or a second
// name of a file others cannot read) must not make it read and send another
// file, so links are not followed and a file with more than one name is
// refused.
bool readSmallFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
            size_t(st.st_size) <= kMaxPasscodeFile;
  char buf[4096];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    if (out.size() > kMaxPasscodeFile) ok = false;  // grew while being read
  }
  ::close(fd);
  return ok;
}

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Result<std::string> takePasscodeFile(const std::string& path) {
  std::string content;
  bool ok = readSmallFile(path, content);
  // The passcode must not outlive this call on disk, whatever the read gave.
  // unlink removes a file or a link, never a directory.
  ::unlink(path.c_str());
  if (!ok) return Error::New("couldn't read the passcode");
  return trimmed(content);
}

}  // namespace velmo
