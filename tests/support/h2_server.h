// An HTTPS server on loopback that speaks only HTTP/2 (ALPN "h2", nghttp2),
// for tests of the DoH transport's HTTP/2 path. One thread per connection;
// a request's handler runs on its connection's thread once the whole request
// has arrived (a slow handler holds up that connection only).
//
//   velmo::testing::H2Server srv([](const H2Server::Request& req, H2Server::Response& res) {
//     res.body = "...";
//   });
//   srv.url("/dns-query", "doh.test");   // https://doh.test:<port>/dns-query
//   srv.connections();                   // connections accepted so far
//   srv.dropConnections();               // ends the open ones, as a restarting server would
//
// Behaviours of real servers that a client must cope with, switched on at run time:
//   srv.oneRequestAtATime = true;   // refuses a stream begun while another request is incomplete
//   srv.goAwayAfter = 50;           // each connection goes away after its 50th request
//   srv.maxStreams = 1;             // advertises 1 concurrent stream and refuses any beyond it
//   srv.answerDelay = 400ms;        // each answer goes out 400 ms after its request arrived
//   res.dropConnection = true;      // (in the handler) ends the connection instead of answering
// A connection reads maxStreams when it begins; the others apply from the
// next request on.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "https_server.h"

namespace velmo::testing {

class H2Server {
 public:
  struct Request {
    std::string method, path, authority;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };
  struct Response {
    int status = 200;
    std::string contentType = "application/dns-message";
    std::string body;
    bool dropConnection = false;  // end the connection (TCP) instead of answering
  };
  using Handler = std::function<void(const Request&, Response&)>;

  // Binds a free port on 127.0.0.1 (and [::1] when opts.ipv6); the
  // certificate names opts.names, signed by opts.ca (default: the shared test CA).
  explicit H2Server(Handler handler, const HttpsOptions& opts = {});
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;
  int connections() const { return accepted_.load(); }
  void dropConnections();

  // Takes one request at a time per connection, as knot-resolver's DoH does:
  // a stream whose HEADERS or DATA arrive while another stream's request has
  // not ended is refused with REFUSED_STREAM.
  std::atomic<bool> oneRequestAtATime{false};
  // When > 0: once a connection has received this many requests, it sends a
  // GOAWAY naming the last of them; later streams are left unprocessed. Once
  // the requests it named are answered the server closes the connection, as
  // nginx does (reading on for a while so that the client's late frames do
  // not turn the close into a reset).
  std::atomic<int> goAwayAfter{0};
  // The SETTINGS_MAX_CONCURRENT_STREAMS each connection advertises. A stream
  // begun while this many are open is refused with REFUSED_STREAM, before
  // and after the client has acknowledged the SETTINGS, as nginx does.
  std::atomic<int> maxStreams{100};
  // Each answer goes out this long after its request arrived; the handler
  // runs at once and the connection goes on serving its other streams.
  std::atomic<std::chrono::milliseconds> answerDelay{std::chrono::milliseconds(0)};
  std::atomic<int> refusedStreams{0};  // REFUSED_STREAM sent
  std::atomic<int> requests{0};        // requests handed to the handler

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX
  std::vector<int> listeners_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;  // guards open_ and threads_
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace velmo::testing
