// udp_relay: the least a DNS forwarder can do, for bench/compare --doh.
//
//   udp_relay LISTEN_PORT UPSTREAM_PORT
//
// Takes a datagram on 127.0.0.1:LISTEN_PORT, passes it to 127.0.0.1:UPSTREAM_PORT
// (plain DNS), waits up to a second for the answer and sends it back: one query
// at a time, one blocking thread, no parsing, no TLS. Its added latency over
// asking the upstream directly is what one more process in the path costs on
// the machine (wake-ups, context switches, loopback), which every forwarder
// pays before doing any work of its own. Built by bench/compare with the
// system's compiler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: udp_relay LISTEN_PORT UPSTREAM_PORT\n");
    return 2;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int in = socket(AF_INET, SOCK_DGRAM, 0);
  const int up = socket(AF_INET, SOCK_DGRAM, 0);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (in < 0 || up < 0 || bind(in, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("udp_relay: listen");
    return 1;
  }
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("udp_relay: upstream");
    return 1;
  }
  unsigned char buf[4096];
  for (;;) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    ssize_t n = recvfrom(in, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (n <= 0 || send(up, buf, static_cast<size_t>(n), 0) != n) continue;
    pollfd p{up, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) continue;  // lost: the client times out too
    n = recv(up, buf, sizeof buf, 0);
    if (n > 0) sendto(in, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), plen);
  }
}
