#include "system/plist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"

namespace velmo {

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
  // O_NOFOLLOW: a link planted at the ".new" name must not redirect the write.
  return replaceVia(path, path + ".new", data, mode, O_NOFOLLOW, [&](int fd) -> Error {
    while (::fchown(fd, 0, 0) != 0 && errno == EINTR) {
    }
    (void)::fchmod(fd, mode);  // whatever the file-creation mask took away
    return {};
  });
}

}  // namespace velmo
