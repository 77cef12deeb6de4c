// The HTTP/2 test server's limits, seen by a bare nghttp2 client (not the
// transport the server is there to test): what it advertises, which streams
// it refuses, what its GOAWAY names and when it closes, and that late answers
// do not hold up the other streams of a connection.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "support/h2_server.h"
#include "support/process.h"

namespace velmo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One HTTP/2 connection driven by hand: requests are submitted and written in
// one go, and what the server sends is read and recorded.
class RawClient {
 public:
  explicit RawClient(int port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    fd_ = loopbackConnect(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &RawClient::onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &RawClient::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &RawClient::onClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Until the server's SETTINGS are read, send as many streams as asked.
    nghttp2_option_set_peer_max_concurrent_streams(opt, 1000);
    nghttp2_session_client_new2(&s_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~RawClient() {
    nghttp2_session_del(s_);
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  bool connected() const { return connected_; }

  // Submits `n` POST requests and writes them; their stream IDs.
  std::vector<int32_t> send(int n) {
    static const std::string kBody = "q";
    auto nv = [](const char* a, const char* b) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(a)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(b)), std::strlen(a), std::strlen(b),
                        NGHTTP2_NV_FLAG_NONE};
    };
    nghttp2_nv hdrs[] = {nv(":method", "POST"), nv(":scheme", "https"), nv(":authority", "doh.test"),
                         nv(":path", "/dns-query")};
    std::vector<int32_t> ids;
    for (int i = 0; i < n; ++i) {
      nghttp2_data_provider prd;
      prd.source.ptr = nullptr;
      prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t, uint32_t* flags, nghttp2_data_source*,
                             void*) -> ssize_t {
        buf[0] = 'q';
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 1;
      };
      ids.push_back(nghttp2_submit_request(s_, nullptr, hdrs, 4, &prd, nullptr));
    }
    flush();
    return ids;
  }

  // Reads until `done()` holds, the server closes, or `limit` passes; false
  // when the time ran out.
  template <class Done>
  bool readUntil(Done done, std::chrono::milliseconds limit = 5s) {
    uint8_t buf[16384];
    for (auto end = Clock::now() + limit; !done();) {
      if (closed_) return true;
      if (Clock::now() >= end) return false;
      pollfd p{fd_, POLLIN, 0};
      if (SSL_pending(ssl_) == 0 && ::poll(&p, 1, 20) <= 0) continue;
      int got = SSL_read(ssl_, buf, sizeof buf);
      if (got <= 0) {
        closed_ = true;
        closedAt = Clock::now();
        continue;
      }
      nghttp2_session_mem_recv(s_, buf, static_cast<size_t>(got));
      flush();
    }
    return true;
  }

  int64_t advertisedStreams = -1;  // SETTINGS_MAX_CONCURRENT_STREAMS
  int32_t goAwayLast = -1;         // the last stream ID of the GOAWAY
  uint32_t goAwayCode = 0;
  std::set<int32_t> answered;               // streams whose answer ended with their close
  std::map<int32_t, uint32_t> closedWith;   // stream -> error code it was closed with
  std::map<int32_t, Clock::time_point> closedAt_;
  bool closed() const { return closed_; }
  Clock::time_point closedAt{};

 private:
  void flush() {
    const uint8_t* data = nullptr;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(s_, &data)) > 0) {
      if (SSL_write(ssl_, data, static_cast<int>(n)) <= 0) return;
    }
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<RawClient*>(user);
    if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) {
      for (size_t i = 0; i < f->settings.niv; ++i) {
        if (f->settings.iv[i].settings_id == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) {
          self->advertisedStreams = f->settings.iv[i].value;
        }
      }
    } else if (f->hd.type == NGHTTP2_GOAWAY) {
      self->goAwayLast = f->goaway.last_stream_id;
      self->goAwayCode = f->goaway.error_code;
    }
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t*, size_t, void* user) {
    static_cast<RawClient*>(user)->gotData_.insert(id);
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<RawClient*>(user);
    self->closedWith[id] = code;
    self->closedAt_[id] = Clock::now();
    if (code == NGHTTP2_NO_ERROR && self->gotData_.count(id)) self->answered.insert(id);
    return 0;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  nghttp2_session* s_ = nullptr;
  std::set<int32_t> gotData_;
};

H2Server::Handler answerOK() {
  return [](const H2Server::Request&, H2Server::Response& res) { res.body = "ok"; };
}

// Streams beyond the advertised limit are refused, each on its own, and the
// connection lives on; streams within it, once the client knows the limit,
// are all served as earlier ones close.
TEST(H2Server, RefusesStreamsBeyondItsLimit) {
  H2Server srv(answerOK());
  srv.maxStreams = 5;
  srv.answerDelay = 300ms;  // so that the first five are still open when the rest arrive
  RawClient c(srv.port());
  ASSERT_TRUE(c.connected());
  auto first = c.send(12);  // before anything of the server has been read
  ASSERT_TRUE(c.readUntil([&] { return c.closedWith.size() == 12; }));
  EXPECT_EQ(c.advertisedStreams, 5);
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(c.closedWith[first[i]], i < 5 ? NGHTTP2_NO_ERROR : NGHTTP2_REFUSED_STREAM) << "stream " << first[i];
  }
  EXPECT_EQ(c.answered.size(), 5u);

  // The SETTINGS read, the client holds back what is beyond the limit.
  auto second = c.send(8);
  ASSERT_TRUE(c.readUntil([&] { return c.closedWith.size() == 20; }));
  for (int32_t id : second) EXPECT_TRUE(c.answered.count(id)) << "stream " << id;
  EXPECT_FALSE(c.closed());
  EXPECT_EQ(c.goAwayLast, -1);
  EXPECT_EQ(srv.refusedStreams.load(), 7);
  EXPECT_EQ(srv.requests.load(), 13);
}

// Late answers go out side by side: fifty requests answered 300 ms late all
// arrive about 300 ms later, not one after another.
TEST(H2Server, LateAnswersDoNotHoldUpEachOther) {
  H2Server srv(answerOK());
  srv.answerDelay = 300ms;
  RawClient c(srv.port());
  ASSERT_TRUE(c.connected());
  const auto t0 = Clock::now();
  auto ids = c.send(50);
  ASSERT_TRUE(c.readUntil([&] { return c.answered.size() == ids.size(); }));
  for (int32_t id : ids) {
    const auto after = c.closedAt_[id] - t0;
    EXPECT_GE(after, 290ms) << "stream " << id;
    EXPECT_LT(after, 2s) << "stream " << id;
  }
}

// After its tenth request the server goes away naming that stream: the
// streams above it are left unprocessed, the ten are answered, and then the
// server closes the connection on its own.
TEST(H2Server, GoesAwayAfterItsNthRequestAndClosesOnceThoseAreAnswered) {
  H2Server srv(answerOK());
  srv.goAwayAfter = 10;
  srv.answerDelay = 100ms;  // the GOAWAY goes out while all ten are still open
  RawClient c(srv.port());
  ASSERT_TRUE(c.connected());
  auto ids = c.send(30);
  ASSERT_TRUE(c.readUntil([&] { return false; }, 3s));  // ends only when the server closes
  ASSERT_TRUE(c.closed());
  EXPECT_EQ(c.goAwayLast, ids[9]);
  EXPECT_EQ(c.goAwayCode, NGHTTP2_NO_ERROR);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i < 10) {
      EXPECT_TRUE(c.answered.count(ids[i])) << "stream " << ids[i];
    } else {
      EXPECT_FALSE(c.answered.count(ids[i])) << "stream " << ids[i];
    }
  }
  EXPECT_EQ(srv.requests.load(), 10);
  EXPECT_LT(c.closedAt - c.closedAt_[ids[9]], 1s);
}

}  // namespace
}  // namespace velmo::testing
