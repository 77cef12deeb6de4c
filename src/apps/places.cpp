#include "apps/places.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "apps/file_key.h"
#include "base/settings.h"

namespace velmo {

namespace {

constexpr std::array<std::string_view, 7> kSystemFolders = {"/Applications/", "/System/", "/Library/", "/usr/",
                                                            "/bin/",          "/sbin/",   "/opt/"};

constexpr std::array<std::string_view, 3> kProtectedPaths = {
    "/System/Applications/System Settings.app/Contents/MacOS/System Settings",
    "/System/Applications/System Preferences.app/Contents/MacOS/System Preferences",
    "/Library/Application Support/Velmo Guard/velmo-guard",
};

constexpr gid_t kWheel = 0;

using Clock = std::chrono::steady_clock;

// Past this many remembered files or folders the stale ones are dropped, and
// everything when that is not enough: a computer that starts many short-lived
// programs from many paths does not grow the memory without end.
constexpr size_t kMaxRemembered = 8192;

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What the ownership walks found, for the whole process. Paths are the full
// paths (the system root included), so two simulated Macs never share one.
class PlaceMemory {
 public:
  static PlaceMemory& shared() {
    static PlaceMemory* m = new PlaceMemory;  // lives as long as the process
    return *m;
  }

  bool contains(std::string_view macPath) {
    if (!macPath.starts_with("/") || !systemFolder(macPath)) return false;
    const std::string full = systemPath(std::string(macPath));
    struct stat st{};
    if (::lstat(full.c_str(), &st) != 0) return false;
    const Clock::time_point now = Clock::now();
    std::lock_guard g(mu_);
    if (auto it = files_.find(full); it != files_.end()) {
      const File& f = it->second;
      if (f.dev == st.st_dev && f.ino == st.st_ino && sameTime(f.mtime, modifiedTime(st)) &&
          sameTime(f.ctime, changedTime(st)) && now - f.checked < kPlacesRecheck) {
        return f.safe;
      }
    }
    // The walk: every folder from the top down (each remembered on its own),
    // then the file itself as just read.
    walks_.fetch_add(1, std::memory_order_relaxed);
    readAdmins(now);
    bool safe = true;
    for (size_t at = macPath.find('/', 1); safe && at != std::string_view::npos; at = macPath.find('/', at + 1)) {
      safe = folderSafe(std::string(macPath.substr(0, at)), now);
    }
    safe = safe && ownedByAdmin(st);
    if (files_.size() >= kMaxRemembered) trim(files_, now);
    files_[full] = File{st.st_dev, st.st_ino, modifiedTime(st), changedTime(st), safe, now};
    return safe;
  }

  void forget() {
    std::lock_guard g(mu_);
    files_.clear();
    folders_.clear();
    adminsRead_ = {};
  }

  uint64_t walks() const { return walks_.load(std::memory_order_relaxed); }

 private:
  struct File {
    dev_t dev;
    ino_t ino;
    struct timespec mtime, ctime;
    bool safe;
    Clock::time_point checked;
  };
  struct Folder {
    bool safe;
    Clock::time_point checked;
  };

  template <class Map>
  static void trim(Map& m, Clock::time_point now) {
    for (auto it = m.begin(); it != m.end();) {
      it = now - it->second.checked >= kPlacesRecheck ? m.erase(it) : std::next(it);
    }
    if (m.size() >= kMaxRemembered) m.clear();
  }

  // The administrators: the members of the group "admin", and accounts whose
  // own group it is. Read again after kPlacesRecheck.
  void readAdmins(Clock::time_point now) {
    if (adminsRead_ != Clock::time_point{} && now - adminsRead_ < kPlacesRecheck) return;
    adminsRead_ = now;
    admins_ = {0};
    adminGroup_ = gid_t(-1);
    if (const group* g = ::getgrnam("admin")) {
      adminGroup_ = g->gr_gid;
      for (char** m = g->gr_mem; m && *m; ++m) {
        if (const passwd* pw = ::getpwnam(*m)) admins_.insert(pw->pw_uid);
      }
    }
  }

  bool ownedByAdmin(const struct stat& st) const {
    bool admin = admins_.contains(st.st_uid);
    if (!admin && adminGroup_ != gid_t(-1)) {
      if (const passwd* pw = ::getpwuid(st.st_uid)) admin = pw->pw_gid == adminGroup_;
    }
    bool groupWrites = (st.st_mode & S_IWGRP) != 0 && st.st_gid != kWheel && st.st_gid != adminGroup_;
    return admin && !groupWrites && (st.st_mode & S_IWOTH) == 0;
  }

  bool folderSafe(const std::string& macPath, Clock::time_point now) {
    const std::string full = systemPath(macPath);
    if (auto it = folders_.find(full); it != folders_.end() && now - it->second.checked < kPlacesRecheck) {
      return it->second.safe;
    }
    struct stat st{};
    bool safe = ::lstat(full.c_str(), &st) == 0 && ownedByAdmin(st);
    if (folders_.size() >= kMaxRemembered) trim(folders_, now);
    folders_[full] = Folder{safe, now};
    return safe;
  }

  std::mutex mu_;
  std::unordered_map<std::string, File> files_;
  std::unordered_map<std::string, Folder> folders_;
  std::unordered_set<uid_t> admins_;
  gid_t adminGroup_ = gid_t(-1);
  Clock::time_point adminsRead_{};
  std::atomic<uint64_t> walks_{0};
};

}  // namespace

std::string_view withoutVolumePrefix(std::string_view path) {
  for (std::string_view alias :
       {"/System/Volumes/Data/", "/System/Volumes/Preboot/Cryptexes/App/", "/System/Cryptexes/App/"}) {
    if (path.starts_with(alias)) {
      path.remove_prefix(alias.size() - 1);
      break;
    }
  }
  return path;
}

bool systemFolder(std::string_view path) {
  path = withoutVolumePrefix(path);
  for (std::string_view f : kSystemFolders) {
    if (path.starts_with(f)) return true;
  }
  return false;
}

bool appFolder(std::string_view path) {
  path = withoutVolumePrefix(path);
  return path.starts_with("/Applications/") || path.starts_with("/System/Applications/");
}

AdminPlaces::AdminPlaces() = default;

bool AdminPlaces::contains(std::string_view path) { return PlaceMemory::shared().contains(path); }

void forgetAdminPlaces() { PlaceMemory::shared().forget(); }

uint64_t adminPlaceWalks() { return PlaceMemory::shared().walks(); }

bool protectedAt(std::string_view path, AdminPlaces& admin) {
  std::string_view p = withoutVolumePrefix(path);
  for (std::string_view own : kProtectedPaths) {
    if (p == own) return admin.contains(path);
  }
  return false;
}

bool protectedBundle(std::string_view bundlePath, AdminPlaces& admin) {
  std::string_view p = withoutVolumePrefix(bundlePath);
  for (std::string_view own : kProtectedPaths) {
    size_t app = own.find(".app/");
    if (app != std::string_view::npos && p == own.substr(0, app + 4)) return admin.contains(bundlePath);
  }
  return false;
}

}  // namespace velmo
