#include "net/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace velmo::net {
namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

std::string getPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || !p) return {};
  std::string s(p);
  curl_free(p);
  return s;
}

}  // namespace

std::string lowerHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  return host;
}

Result<URLParts> parseURL(const std::string& url) {
  auto bad = [&] { return Error::New(fmt::format("bad url \"{}\"", redactURL(url))); };
  URLHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return bad();
  URLParts p;
  p.scheme = lowerHost(getPart(u.get(), CURLUPART_SCHEME));
  if (p.scheme != "http" && p.scheme != "https") return bad();
  std::string host = getPart(u.get(), CURLUPART_HOST);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    p.ipv6Literal = true;
  }
  p.host = lowerHost(host);
  if (p.host.empty()) return bad();
  std::string port = getPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.port = port.empty() ? 0 : std::strtol(port.c_str(), nullptr, 10);
  if (p.port <= 0 || p.port > 65535) return bad();
  return p;
}

std::string requestTarget(const std::string& url) {
  URLHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "/";
  std::string target = getPart(u.get(), CURLUPART_PATH);
  if (target.empty()) target = "/";
  std::string query = getPart(u.get(), CURLUPART_QUERY);
  if (!query.empty()) target += "?" + query;
  return target;
}

bool sameOrigin(const URLParts& a, const URLParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string redactURL(const std::string& url) {
  std::string s = url.substr(0, url.find_first_of("?#"));
  // Drop user info ("scheme://user:pass@host/...").
  auto start = s.find("://");
  if (start != std::string::npos) {
    auto hostEnd = s.find('/', start + 3);
    auto at = s.rfind('@', hostEnd == std::string::npos ? s.size() : hostEnd);
    if (at != std::string::npos && at > start) s.erase(start + 3, at - start - 2);
  }
  return s;
}

}  // namespace velmo::net
