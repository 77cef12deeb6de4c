#include "apps/names.h"

#include <array>

namespace velmo {

namespace {

constexpr std::array<std::string_view, 18> kProtected = {
    // this system's own programs
    "velmo", "velmō", "velmo.exe", "velmō.exe", "velmo-guard", "velmo-guard.exe",
    // Windows system programs
    "explorer.exe", "systemsettings.exe", "taskmgr.exe", "applicationframehost.exe", "securityhealthsystray.exe",
    "sechealthui.exe", "msedgewebview2.exe", "onedrive.exe", "textinputhost.exe", "screenclippinghost.exe",
    // the Mac's settings app under its two names
    "system settings", "system preferences"};

}  // namespace

bool isProtectedProgram(std::string_view key) {
  for (std::string_view p : kProtected) {
    if (p == key) return true;
  }
  return false;
}

}  // namespace velmo
