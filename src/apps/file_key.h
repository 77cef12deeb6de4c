// What tells one version of a file from another without reading it: the
// same device and inode, size and modification time mean the same contents
// as far as app control is concerned (a file replaced or edited in place
// changes at least one of them). The change time also moves with the owner
// and the mode.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

namespace velmo {

inline const struct timespec& modifiedTime(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

inline const struct timespec& changedTime(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}

struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  bool operator==(const FileKey&) const = default;
};

inline FileKey fileKeyOf(const struct stat& st) {
  const struct timespec& m = modifiedTime(st);
  return FileKey{st.st_dev, st.st_ino, st.st_size, int64_t(m.tv_sec), int64_t(m.tv_nsec)};
}

}  // namespace velmo
