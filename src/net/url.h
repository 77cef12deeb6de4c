// URL helpers of the HTTP client (internal to net/).
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::net {

struct URLParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case, without IPv6 brackets or a trailing dot
  long port = 0;       // explicit or the scheme's default
  bool ipv6Literal = false;
};

// Parses an absolute http(s) URL; anything else fails "bad url %q".
Result<URLParts> parseURL(const std::string& url);

// What an HTTP request line names for `url`: its path (at least "/") and query.
std::string requestTarget(const std::string& url);

// Same scheme, host and port.
bool sameOrigin(const URLParts& a, const URLParts& b);

// The URL without query, fragment or user info, for error texts.
std::string redactURL(const std::string& url);

std::string lowerHost(std::string host);
bool isIPLiteral(const std::string& s);

}  // namespace velmo::net
