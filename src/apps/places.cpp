#include "apps/places.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <array>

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

AdminPlaces::AdminPlaces() {
  admins_.insert(0);
  // The administrators: the members of the group "admin", and accounts
  // whose own group it is. Read once per pass.
  if (const group* g = ::getgrnam("admin")) {
    adminGroup_ = g->gr_gid;
    for (char** m = g->gr_mem; m && *m; ++m) {
      if (const passwd* pw = ::getpwnam(*m)) admins_.insert(pw->pw_uid);
    }
  }
}

bool AdminPlaces::safe(const std::string& macPath) {
  auto it = checked_.find(macPath);
  if (it != checked_.end()) return it->second;
  struct stat st{};
  bool ok = ::lstat(systemPath(macPath).c_str(), &st) == 0;
  if (ok) {
    bool admin = admins_.contains(st.st_uid);
    if (!admin && adminGroup_ != gid_t(-1)) {
      if (const passwd* pw = ::getpwuid(st.st_uid)) admin = pw->pw_gid == adminGroup_;
    }
    bool groupWrites = (st.st_mode & S_IWGRP) != 0 && st.st_gid != kWheel && st.st_gid != adminGroup_;
    ok = admin && !groupWrites && (st.st_mode & S_IWOTH) == 0;
  }
  checked_.emplace(macPath, ok);
  return ok;
}

bool AdminPlaces::contains(std::string_view path) {
  if (!path.starts_with("/") || !systemFolder(path)) return false;
  // Every element from the top folder down to the file itself.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string element(path.substr(0, at));
    if (!safe(element)) return false;
    if (at == std::string_view::npos) return true;
  }
}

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
