#include "system/plist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "base/file.h"

namespace velmo {

namespace {

// Two enforcement passes at once share the ".new" name; each takes its turn so
// that neither renames the other's half-written file.
std::mutex& writerLock(const std::string& path) {
  static std::mutex registryMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(registryMu);
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string plistFor(const std::vector<Pref>& prefs) {
  std::vector<const Pref*> sorted;
  sorted.reserve(prefs.size());
  for (const auto& p : prefs) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Pref* a, const Pref* b) { return a->key < b->key; });

  std::string out(kPlistPrologue);
  for (const Pref* p : sorted) {
    out += "\t<key>" + xmlEscape(p->key) + "</key>\n";
    if (p->b) {
      out += *p->b ? "\t<true/>\n" : "\t<false/>\n";
    } else if (p->i) {
      out += "\t<integer>" + std::to_string(*p->i) + "</integer>\n";
    } else if (p->s) {
      out += "\t<string>" + xmlEscape(*p->s) + "</string>\n";
    } else {
      out += "\t<array>\n";
      if (p->array) {
        for (const auto& e : *p->array) out += "\t\t<string>" + xmlEscape(e) + "</string>\n";
      }
      out += "\t</array>\n";
    }
  }
  out += "</dict>\n</plist>\n";
  return out;
}

Error writeRootFile(const std::string& path, std::string_view data, mode_t mode) {
  std::lock_guard g(writerLock(path));
  const std::string tmp = path + ".new";
  // O_NOFOLLOW: a link planted at the ".new" name must not redirect the write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errnoError("open", tmp, errno);
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errnoError(op, tmp, e);
  };
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += size_t(n);
  }
  while (::fchown(fd, 0, 0) != 0 && errno == EINTR) {
  }
  (void)::fchmod(fd, mode);  // whatever the file-creation mask took away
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

}  // namespace velmo
