#include "upstream/doh_http2.h"

#include <algorithm>
#include <cstring>

#include "base/version.h"

namespace velmo::dns::doh {
namespace {

// Receive window of the connection (and of each stream): many answers may be
// in flight at once, and each may be up to 64 KB.
constexpr int32_t kWindow = 1 << 24;

Http2Session& sessionOf(void* user) { return *static_cast<Http2Session*>(user); }

}  // namespace

std::unique_ptr<Http2Session> Http2Session::start(const Http2Target& target, uint32_t beforeSettings, Error& err) {
  std::unique_ptr<Http2Session> s(new Http2Session(target, std::max<uint32_t>(beforeSettings, 1)));
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The server's limit until its SETTINGS say otherwise.
  nghttp2_option_set_peer_max_concurrent_streams(opt, s->beforeSettings_);
  int rv = nghttp2_session_client_new2(&s->h2_, callbacks(), s.get(), opt);
  nghttp2_option_del(opt);
  if (rv == 0) {
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
    rv = nghttp2_submit_settings(s->h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  }
  if (rv == 0) rv = nghttp2_session_set_local_window_size(s->h2_, NGHTTP2_FLAG_NONE, 0, kWindow);
  if (rv != 0) {
    err = Error::New(std::string("http2: ") + nghttp2_strerror(rv));
    return nullptr;
  }
  return s;
}

Http2Session::~Http2Session() {
  if (h2_) nghttp2_session_del(h2_);
}

bool Http2Session::hasRoom() const {
  uint32_t limit = settingsRead_ ? serverLimit() : beforeSettings_;
  return streams_.size() < limit;
}

bool Http2Session::ping() { return nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, nullptr) == 0; }

bool Http2Session::submit(const std::shared_ptr<Call>& c) {
  static const std::string ua = std::string("velmo-guard/") + kVersion;
  static const std::string kType = "application/dns-message";
  std::string length = std::to_string(c->body.size());
  auto nv = [](const std::string& n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string kMethod = ":method", kPost = "POST", kScheme = ":scheme", kHttps = "https",
                           kAuthority = ":authority", kPath = ":path", kCT = "content-type", kAccept = "accept",
                           kLength = "content-length", kUA = "user-agent";
  const nghttp2_nv headers[] = {nv(kMethod, kPost),  nv(kScheme, kHttps), nv(kAuthority, target_.authority),
                                nv(kPath, target_.path), nv(kCT, kType),      nv(kAccept, kType),
                                nv(kLength, length),  nv(kUA, ua)};
  nghttp2_data_provider body;
  body.source.ptr = c.get();
  body.read_callback = &Http2Session::readBody;
  int32_t id = nghttp2_submit_request(h2_, nullptr, headers, std::size(headers), &body, c.get());
  if (id < 0) {  // its stream IDs ran out
    goingAway_ = true;
    return false;
  }
  c->stream = id;
  streams_.emplace(id, c);
  return true;
}

void Http2Session::cancel(const Call& c) {
  if (c.stream > 0 && streams_.count(c.stream)) nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, c.stream, NGHTTP2_CANCEL);
}

Error Http2Session::serialise() {
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(h2_, &data);
    if (n < 0) {
      justSent_.clear();
      return Error::New(std::string("http2: ") + nghttp2_strerror(int(n)));
    }
    if (n == 0) break;
    pending_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    for (Call* c : justSent_) {
      auto it = streams_.find(c->stream);
      if (it != streams_.end()) pendingEnds_.emplace_back(it->second, pending_.size());
    }
    justSent_.clear();
  }
  return {};
}

std::string_view Http2Session::beginWrite() {
  out_.swap(pending_);
  pending_.clear();
  outEnds_.swap(pendingEnds_);
  pendingEnds_.clear();
  return out_;
}

void Http2Session::endWrite(size_t n) {
  for (auto& [c, end] : outEnds_) {
    if (end <= n) c->delivered = true;
  }
  outEnds_.clear();
  out_.clear();
}

Error Http2Session::feed(const uint8_t* data, size_t n) {
  ssize_t rv = nghttp2_session_mem_recv(h2_, data, n);
  if (rv < 0) return Error::New(std::string("http2: ") + nghttp2_strerror(int(rv)));
  return {};
}

std::vector<std::shared_ptr<Call>> Http2Session::release(bool writeUnderWay) {
  if (writeUnderWay) {
    for (auto& [c, end] : outEnds_) c->delivered = true;
  }
  outEnds_.clear();
  pendingEnds_.clear();
  std::vector<std::shared_ptr<Call>> calls;
  calls.reserve(streams_.size());
  for (auto& [id, c] : streams_) calls.push_back(std::move(c));
  streams_.clear();
  goingAway_ = true;
  return calls;
}

// ---- nghttp2's callbacks ----

int Http2Session::onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                           const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto* c = static_cast<Call*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (!c || namelen != 7 || std::memcmp(name, ":status", 7) != 0) return 0;
  int status = 0;
  for (size_t i = 0; i < valuelen && i < 3; ++i) status = status * 10 + (value[i] - '0');
  c->status = status;
  return 0;
}

int Http2Session::onData(nghttp2_session* s, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
  auto* c = static_cast<Call*>(nghttp2_session_get_stream_user_data(s, stream));
  if (!c) return 0;
  size_t maxReply = sessionOf(user).target_.maxReply;
  if (c->reply.size() < maxReply) {
    c->reply.append(reinterpret_cast<const char*>(data), std::min(len, maxReply - c->reply.size()));
  }
  return 0;
}

int Http2Session::onClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
  Http2Session& self = sessionOf(user);
  auto it = self.streams_.find(stream);
  if (it == self.streams_.end()) return 0;
  Ended e{std::move(it->second), Ended::reset};
  self.streams_.erase(it);
  if (code == NGHTTP2_NO_ERROR && e.call->status != 0) {
    e.kind = Ended::answered;
  } else if (code == NGHTTP2_REFUSED_STREAM) {
    // Not processed: refused outright, or above the last stream of a GOAWAY
    // (the session closes those with this code).
    e.kind = Ended::unprocessed;
    e.why = self.goingAway_ ? Call::Unprocessed::goingAway : Call::Unprocessed::refused;
  } else {
    e.code = code;
  }
  self.ended_.push_back(std::move(e));
  return 0;
}

int Http2Session::onFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
  Http2Session& self = sessionOf(user);
  if (f->hd.type == NGHTTP2_GOAWAY) self.goingAway_ = true;
  if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) self.settingsRead_ = true;
  return 0;
}

// The session serialised a frame; it is handed out by the same
// nghttp2_session_mem_send call that runs this.
int Http2Session::onFrameSent(nghttp2_session* s, const nghttp2_frame* f, void* user) {
  if ((f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  if (auto* c = static_cast<Call*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id))) {
    sessionOf(user).justSent_.push_back(c);
  }
  return 0;
}

// A request's HEADERS could not be sent (the connection is going away):
// nothing of it left this process.
int Http2Session::onFrameNotSent(nghttp2_session*, const nghttp2_frame* f, int, void* user) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  Http2Session& self = sessionOf(user);
  auto it = self.streams_.find(f->hd.stream_id);
  if (it == self.streams_.end()) return 0;
  self.ended_.push_back({std::move(it->second), Ended::unprocessed, Call::Unprocessed::goingAway});
  self.streams_.erase(it);
  self.goingAway_ = true;
  return 0;
}

ssize_t Http2Session::readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                               nghttp2_data_source* src, void*) {
  auto* c = static_cast<Call*>(src->ptr);
  size_t n = std::min(len, c->body.size() - c->sent);
  std::memcpy(buf, c->body.data() + c->sent, n);
  c->sent += n;
  if (c->sent == c->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

nghttp2_session_callbacks* Http2Session::callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_header_callback(c, &Http2Session::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, &Http2Session::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, &Http2Session::onClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, &Http2Session::onFrame);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, &Http2Session::onFrameSent);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(c, &Http2Session::onFrameNotSent);
    return c;
  }();
  return cbs;
}

}  // namespace velmo::dns::doh
