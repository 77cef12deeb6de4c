#include <gtest/gtest.h>

#include "upstream/doh_transport.h"

namespace velmo::dns::http1 {
namespace {

TEST(Http1Response, Parses) {
  struct Case {
    const char* what;
    std::string in;
    bool eof;
    Parse want;
    int status = 0;
    std::string body = {};
    bool keepAlive = true;
    size_t consumed = 0;  // 0: all of `in`
  };
  const std::string lengthResp = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  const Case cases[] = {
      {"length", lengthResp + "HTTP/1.1", false, Parse::done, 200, "abc", true, lengthResp.size()},
      {"length, short", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nabc", false, Parse::needMore},
      {"length, peer closed early", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", true, Parse::truncated},
      {"head incomplete", "HTTP/1.1 200 OK\r\nContent-Le", false, Parse::needMore},
      {"head cut by the close", "HTTP/1.1 200 OK\r\nContent-Le", true, Parse::truncated},
      {"closed before any byte (a kept-alive connection the server ended)", "", true, Parse::truncated},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nab\r\n1\r\nc\r\n0\r\nX-T: 1\r\n\r\n", false,
       Parse::done, 200, "abc", true},
      {"chunked, last chunk missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", false,
       Parse::needMore},
      {"chunked, cut by the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", true,
       Parse::truncated},
      {"chunked, bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", false, Parse::bad},
      {"no length: to the end", "HTTP/1.1 200 OK\r\n\r\nabc", true, Parse::done, 200, "abc", false},
      {"no length, still open", "HTTP/1.1 200 OK\r\n\r\nabc", false, Parse::needMore},
      {"connection close", "HTTP/1.1 503 Busy\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false, Parse::done,
       503, "", false},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, Parse::done, 200, "x", false},
      {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", false,
       Parse::done, 200, "x", true},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\nHTTP", false, Parse::done, 204, "", true, 27},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, Parse::bad},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", false, Parse::bad},
      {"header without colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", false, Parse::bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response r;
    ASSERT_EQ(parseResponse(c.in, c.eof, 100, r), c.want);
    if (c.want != Parse::done) continue;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.keepAlive, c.keepAlive);
    EXPECT_EQ(r.consumed, c.consumed ? c.consumed : c.in.size());
  }
}

TEST(Http1Response, ABodyBeyondTheLimitIsCutAndTheConnectionNotReused) {
  const std::string big(50, 'x');
  const std::string heads[] = {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
                               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n", "HTTP/1.1 200 OK\r\n\r\n"};
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    Response r;
    ASSERT_EQ(parseResponse(head + big, false, 40, r), Parse::done);
    EXPECT_EQ(r.body, big.substr(0, 40));
    EXPECT_FALSE(r.keepAlive);
  }
}

}  // namespace
}  // namespace velmo::dns::http1
