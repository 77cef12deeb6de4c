/*
 * Sends the log to a file in the data directory, removing an oversized one before logging opens
 * the path.
 */
#include "cli/log_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/log.h"
#include "base/settings.h"

namespace velmo {

void setUpLog() {
  (void)makeDirs(dataDir(), 0755);
  std::string path = dataFile("guard.log");
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogLimitBytes) ::unlink(path.c_str());
  logToFile(path);
}

}  // namespace velmo
