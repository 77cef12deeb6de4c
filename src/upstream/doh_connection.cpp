#include "upstream/doh_connection.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "base/log.h"
#include "net/http_client.h"

namespace velmo::dns::doh {
namespace {

using Done = std::function<void(Error, bool)>;

struct Dialing {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<const ConnectTarget> target;
  Done done;
};

void startPhase(const std::shared_ptr<Conn>& conn, std::chrono::milliseconds limit) {
  conn->phaseExpired = false;
  conn->phase.expires_after(limit);
  conn->phase.async_wait([conn, gen = ++conn->phaseGen](std::error_code ec) {
    if (ec || gen != conn->phaseGen || conn->state == Conn::closed) return;
    conn->phaseExpired = true;
    std::error_code ignored;
    conn->tls.lowest_layer().close(ignored);
  });
}

void handshake(std::shared_ptr<Dialing> d) {
  auto& conn = d->conn;
  startPhase(conn, d->target->tlsTimeout);
  conn->tls.async_handshake(asio::ssl::stream_base::client, [d](std::error_code ec) {
    auto& conn = d->conn;
    bool expired = conn->phaseExpired;
    endPhase(*conn);
    if (conn->state == Conn::closed) return;
    const std::string& where = d->target->where;
    if (ec) {
      return d->done(expired ? failure(ForwardFailure::timeout, fmt::format("{}: timeout (TLS handshake)", where))
                             : failure(ForwardFailure::tls, fmt::format("{}: tls: {}", where, errorText(ec))),
                     false);
    }
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(conn->tls.native_handle(), &proto, &len);
    d->done({}, len == 2 && proto[0] == 'h' && proto[1] == '2');
  });
}

void dial(std::shared_ptr<Dialing> d, size_t i) {
  auto& conn = d->conn;
  const auto& t = *d->target;
  if (i >= t.addrs.size()) {
    Error err = conn->lastError ? conn->lastError
                                : failure(ForwardFailure::connect, fmt::format("{}: no usable bootstrap address", t.where));
    return d->done(std::move(err), false);
  }
  startPhase(conn, t.connectTimeout);
  asio::ip::tcp::endpoint ep(t.addrs[i], t.port);
  conn->tls.lowest_layer().async_connect(ep, [d, i](std::error_code ec) {
    auto& conn = d->conn;
    bool expired = conn->phaseExpired;
    endPhase(*conn);
    if (conn->state == Conn::closed) return;
    if (ec) {
      const std::string& where = d->target->where;
      conn->lastError = expired ? failure(ForwardFailure::timeout, fmt::format("{}: timeout (connect)", where))
                                : failure(ForwardFailure::connect, fmt::format("{}: {}", where, errorText(ec)));
      std::error_code ignored;
      conn->tls.lowest_layer().close(ignored);
      return dial(d, i + 1);
    }
    std::error_code ignored;
    conn->tls.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    handshake(d);
  });
}

}  // namespace

std::shared_ptr<asio::ssl::context> tlsContext() {
  std::string bundle = net::trustedBundlePath();
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<asio::ssl::context>> cache;
  std::lock_guard g(mu);
  if (auto c = cache[bundle].lock()) return c;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  std::error_code ec;
  if (bundle.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(bundle, ec);
  }
  if (ec) logf("https: cannot load the trusted authorities: {}", ec.message());
  ctx->set_verify_mode(asio::ssl::verify_peer);
  static const unsigned char alpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx->native_handle(), alpn, sizeof alpn - 1);
  cache[bundle] = ctx;
  return ctx;
}

std::string errorText(const std::error_code& ec) {
  std::string s = ec.message();
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] + 32);
  return s;
}

Unread unread(Conn& conn) {
  char b;
  for (;;) {
    ssize_t n = ::recv(conn.tls.lowest_layer().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Unread::data;
    if (n == 0) return Unread::ended;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Unread::nothing : Unread::ended;
  }
}

void endPhase(Conn& conn) {
  ++conn.phaseGen;
  conn.phase.cancel();
}

void connect(const std::shared_ptr<Conn>& conn, std::shared_ptr<const ConnectTarget> target, Done done) {
  SSL* ssl = conn->tls.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (target->hostIsIP) {
    X509_VERIFY_PARAM_set1_ip_asc(param, target->host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, target->host.c_str());
    X509_VERIFY_PARAM_set1_host(param, target->host.c_str(), target->host.size());
  }
  dial(std::make_shared<Dialing>(Dialing{conn, std::move(target), std::move(done)}), 0);
}

}  // namespace velmo::dns::doh
