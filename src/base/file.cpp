/*
 * Reads whole files, creates directories and replaces files by rename, turning failed system calls
 * into Errors. replaceFile makes the parent directory and calls writeFileAtomic, which supplies
 * the mode and sync step and passes the work to replaceVia. There a lock chosen by the target path
 * is held from opening the temporary file until the rename.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace velmo {

namespace {

std::string lowerFirst(std::string s) {
  // strerror gives "No such file or directory"; messages here are lower case.
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The registry lock covers only the lookup. The returned reference stays valid after it because
// the mutex lives on the heap and no entry is erased. Paths are compared as text, so writers take
// turns only when they spell the path alike.
std::mutex& pathLock(const std::string& path) {
  static std::mutex registryMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(registryMu);
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

Error errnoError(std::string_view op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + lowerFirst(std::strerror(err)));
}

// "/x/y" gives "/x", "/x" gives "/" and a bare "x" gives ".".
std::string parentDir(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Error makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::New("mkdir " + path + ": not a directory");
  }
  std::string parent = parentDir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = makeDirs(parent, mode)) return e;
  }
  // Another thread or process may create the directory after the stat above, so EEXIST counts as
  // success.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errnoError("mkdir", path, errno);
  return {};
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // With a limit of 100000 the first read asks for 65536 bytes and the next for at most 34464; a
    // longer file is cut there without an error.
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return errnoError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Error replaceVia(const std::string& path, const std::string& tmp, std::string_view data, mode_t mode,
                 int extraOpenFlags, const std::function<Error(int fd)>& finish) {
  std::lock_guard g(pathLock(path));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extraOpenFlags, mode);
  if (fd < 0) return errnoError("open", tmp, errno);
  // Takes an Error already built from errno, so close and unlink cannot change what is reported.
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // write may take only part of the data, so the loop goes on from the bytes done.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", tmp, errno));
    }
    done += size_t(n);
  }
  if (finish) {
    if (Error e = finish(fd)) return fail(std::move(e));
  }
  // The descriptor must not be closed a second time, so this path removes the temporary file
  // itself instead of calling fail.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errnoError("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errnoError("rename", tmp, e);
  }
  return {};
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool exactMode) {
  const std::string tmp = path + ".tmp";
  return replaceVia(path, tmp, data, mode, 0, [&](int fd) -> Error {
    // open applies its mode only to a file it creates, and less the creation mask; fchmod sets it
    // exactly.
    if (exactMode && ::fchmod(fd, mode) != 0) return errnoError("chmod", tmp, errno);
    if (::fsync(fd) != 0 && errno != EINVAL) return errnoError("sync", tmp, errno);
    return {};
  });
}

Error replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  if (Error e = makeDirs(parentDir(path), 0755)) return e;
  return writeFileAtomic(path, data, mode);
}

}  // namespace velmo
