// One HTTP/2 session (nghttp2) on a connection to a DoH server. Requests
// become streams; their frames are serialised for the connection to write,
// and the bytes it reads end streams. No I/O happens here: the connection
// (doh_transport.cpp) writes what beginWrite() hands out and feeds in what it
// reads, then takes what became of the streams from takeEnded().
//
// A new session sends at most kStreamsBeforeSettings requests until the
// server's SETTINGS are read (fewer when an earlier connection to the server
// was allowed fewer): a server that allows fewer streams refuses the rest,
// and the requests that would wait anyway lose nothing by waiting one round
// trip for the number.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "upstream/doh_call.h"

namespace velmo::dns::doh {

inline constexpr uint32_t kStreamsBeforeSettings = 4;

// What every request of a session carries.
struct Http2Target {
  std::string authority, path;
  size_t maxReply = 65535;  // reply body bytes kept; the rest is dropped
};

class Http2Session {
 public:
  // What became of one stream.
  struct Ended {
    enum Kind { answered, unprocessed, reset };
    std::shared_ptr<Call> call;
    Kind kind;
    Call::Unprocessed why = Call::Unprocessed::refused;  // unprocessed: why it may go again
    uint32_t code = 0;                                   // reset: the HTTP/2 error code
  };

  // A client session with its SETTINGS queued for writing, taking at most
  // `beforeSettings` streams until the server's SETTINGS are read; null with
  // `err` set when nghttp2 fails. `target` must outlive the session.
  static std::unique_ptr<Http2Session> start(const Http2Target& target, uint32_t beforeSettings, Error& err);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Takes new streams: no GOAWAY got, stream IDs left, the session alive.
  bool usable() const { return !goingAway_ && nghttp2_session_want_read(h2_); }
  // A new stream fits under the server's limit (kStreamsBeforeSettings until
  // its SETTINGS are read). Requests are kept out of the session while it is
  // full: one the session held back would be serialised later, its HEADERS
  // among other requests' frames (some servers refuse that).
  bool hasRoom() const;
  bool settingsRead() const { return settingsRead_; }
  // The streams the server allows at once (as if unlimited until its SETTINGS are read).
  uint32_t serverLimit() const {
    return nghttp2_session_get_remote_settings(h2_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }
  size_t openStreams() const { return streams_.size(); }
  // Calls f(const std::shared_ptr<Call>&) for each request on a stream.
  template <class F>
  void forEachCall(F&& f) const {
    for (const auto& [id, c] : streams_) f(c);
  }

  // Begins `c` as a stream and serialises its frames. False when the session
  // takes no more streams (it is going away from then on).
  bool submit(const std::shared_ptr<Call>& c);
  // Resets the stream of a request its caller gave up on.
  void cancel(const Call& c);
  // Queues a PING: a live server answers it at once, whatever its streams wait for.
  bool ping();

  // Serialises what the session has to send. An error ends the connection.
  Error serialise();
  // The bytes to write next (empty when there are none); valid until endWrite.
  std::string_view beginWrite();
  // The write ended with `n` of its bytes on the connection (all of them, or
  // fewer when it failed): the requests whose every byte is among them are
  // delivered; the others were not written whole.
  void endWrite(size_t n);
  // Bytes read from the connection. An error ends the connection.
  Error feed(const uint8_t* data, size_t n);

  // What became of streams since the last call, in order.
  std::vector<Ended> takeEnded() { return std::exchange(ended_, {}); }
  // The requests still on the session, taken off it (the connection ended).
  // Those of a write still under way count as delivered: some of their bytes
  // may be on the wire.
  std::vector<std::shared_ptr<Call>> release(bool writeUnderWay);

 private:
  Http2Session(const Http2Target& t, uint32_t beforeSettings) : target_(t), beforeSettings_(beforeSettings) {}
  static nghttp2_session_callbacks* callbacks();
  static int onHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t,
                      uint8_t, void*);
  static int onData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int onClose(nghttp2_session*, int32_t, uint32_t, void*);
  static int onFrame(nghttp2_session*, const nghttp2_frame*, void*);
  static int onFrameSent(nghttp2_session*, const nghttp2_frame*, void*);
  static int onFrameNotSent(nghttp2_session*, const nghttp2_frame*, int, void*);
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);

  const Http2Target& target_;
  const uint32_t beforeSettings_;
  nghttp2_session* h2_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Call>> streams_;
  // Frames serialised since the last write began, written next. Each
  // request's frames are serialised as soon as it is submitted, so that its
  // HEADERS and DATA lie next to each other on the wire (some servers take one
  // request body at a time and refuse a stream whose HEADERS arrive in the
  // middle of another's).
  std::string pending_, out_;
  // Where the last frame of each request ends, in `pending_` and in `out_`:
  // once the bytes up to there are written, the request is delivered.
  std::vector<std::pair<std::shared_ptr<Call>, size_t>> pendingEnds_, outEnds_;
  std::vector<Call*> justSent_;  // requests whose last frame the session has just serialised
  std::vector<Ended> ended_;
  bool goingAway_ = false, settingsRead_ = false;
};

}  // namespace velmo::dns::doh
