// The HTTP client of the installer and the uninstaller: they run before the
// filter answers (or after it has gone), so their names resolve over the
// built-in DNS-over-HTTPS servers, never the system resolver.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "net/http_client.h"

namespace velmo {

inline constexpr std::chrono::milliseconds kDirectClientTimeout{30000};

// A client with a 30-second limit on an upstream built from the built-in
// default configuration.
std::shared_ptr<net::HttpClient> directClient(asio::any_io_executor ex);

}  // namespace velmo
