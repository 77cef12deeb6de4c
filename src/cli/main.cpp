#include <csignal>
#include <cstdio>
#include <string_view>

#include "base/version.h"

namespace {

constexpr const char* kUsage =
    "usage: velmo-guard install --code CODE | uninstall --passcode-file FILE | status | run | service | version";

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  std::string_view cmd = argv[1];
  if (cmd == "version") {
    std::printf("%s\n", velmo::kVersion);
    return 0;
  }
  std::fprintf(stderr, "%s\n", kUsage);
  return 2;
}
