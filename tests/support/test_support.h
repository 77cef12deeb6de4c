// Small helpers shared by the tests of every subsystem.
#pragma once

#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace velmo::testing {

// A fresh directory under /tmp, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? std::string(p) : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// "HH:MM" of `t` in UTC, as the time rules of a configuration are written.
inline std::string hm(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Sets a file's modification (and access) time to `age` ago.
inline void setAge(const std::string& path, std::chrono::seconds age) {
  utimbuf t{};
  t.actime = t.modtime = std::time(nullptr) - age.count();
  ::utime(path.c_str(), &t);
}

// The folder of shared test data (real blocklists and the like).
inline std::string sharedDir() {
  if (const char* d = std::getenv("VELMO_SHARED_DIR")) return d;
#ifdef VELMO_SHARED_DIR_DEFAULT
  return VELMO_SHARED_DIR_DEFAULT;
#else
  return "../shared";
#endif
}

inline std::string sourceDir() {
  if (const char* d = std::getenv("VELMO_SOURCE_DIR")) return d;
#ifdef VELMO_SOURCE_DIR_DEFAULT
  return VELMO_SOURCE_DIR_DEFAULT;
#else
  return ".";
#endif
}


// Whether `pred` holds within `limit`: asked every `every`, and once more at
// the end.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace velmo::testing
