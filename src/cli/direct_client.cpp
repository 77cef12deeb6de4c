#include "cli/direct_client.h"

#include "policy/config.h"
#include "upstream/doh.h"

namespace velmo {

std::shared_ptr<net::HttpClient> directClient(asio::any_io_executor ex) {
  ServerConfig d = Defaults();
  auto doh = dns::DoH::newDoH(ex, d.Upstream.URL, d.Upstream.Bootstrap);
  return doh->httpClient(kDirectClientTimeout);
}

}  // namespace velmo
